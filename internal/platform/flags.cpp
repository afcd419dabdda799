/*
 * Implements a command-line parser that writes straight into the caller's variables. The
 * definition methods store the default in the target and record the option with a typed pointer to
 * it. Parse then walks the arguments, finds each option and lets Set convert the text according to
 * the pointer's type. Failures pass through Failf, which prints the message and the usage before
 * the error is returned. Options must be defined before Parse runs, since an unknown name ends
 * parsing.
 */
#include "internal/platform/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace lw::platform {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

const Error ErrParse = Error::New("parse error");
const Error ErrRange = Error::New("value out of range");

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(ErrParse);
}

// An optional sign and decimal digits, within [lo, hi].
Result<int64_t> ParseInt(std::string_view s, int64_t lo, int64_t hi) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fail(ErrParse);
  // from_chars accepts a leading minus but not a plus, so "+7" is read as "7".
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(ErrRange);
  if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(ErrParse);
  // Catches values that fit in 64 bits but not in the target: 2147483648 parses here, yet exceeds
  // the upper bound passed for an int.
  if (v < lo || v > hi) return Fail(ErrRange);
  return v;
}

// A finite decimal number, optionally signed, with an optional exponent.
Result<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return Fail(ErrParse);
  // from_chars also reads "inf" and "nan": accept only digits, point, sign
  // and exponent.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return Fail(ErrParse);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(ErrRange);
  if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(ErrParse);
  if (!std::isfinite(v)) return Fail(ErrRange);
  return v;
}

// The shortest text that reads back as the same number: 2.0 gives "2" and 0 gives "0", which Usage
// relies on to recognise a zero default.
std::string FloatText(double v) { return fmt::format("{}", v); }

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// Appending may move the stored flags, so a pointer obtained from Find is good only until the next
// definition.
void FlagSet::Define(Flag f) {
  if (Find(f.name) != nullptr) throw std::logic_error(name_ + " flag redefined: " + f.name);
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  // def is moved from here, so the copy into *target has to come first.
  Define(Flag{std::move(name), std::move(usage), std::move(def), target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Define(Flag{std::move(name), std::move(usage), def ? "true" : "false", target});
}

void FlagSet::Int(int* target, std::string name, int def, std::string usage) {
  *target = def;
  Define(Flag{std::move(name), std::move(usage), std::to_string(def), target});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  Define(Flag{std::move(name), std::move(usage), std::to_string(def), target});
}

void FlagSet::Float(double* target, std::string name, double def, std::string usage) {
  *target = def;
  Define(Flag{std::move(name), std::move(usage), FloatText(def), target});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// The variant's pointer type selects the conversion. The boolean and numeric cases assign only
// after a successful parse, so a bad value leaves the target as it was.
Error FlagSet::Set(const Flag& f, std::string_view value) const {
  struct Visitor {
    std::string_view value;
    Error operator()(std::string* t) const {
      *t = std::string(value);
      return {};
    }
    Error operator()(bool* t) const {
      LW_TRY(*t, ParseBool(value));
      return {};
    }
    Error operator()(int* t) const {
      // Parsing within the limits of int makes the narrowing cast below lossless.
      LW_TRY(auto v, ParseInt(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
      *t = static_cast<int>(v);
      return {};
    }
    Error operator()(int64_t* t) const {
      LW_TRY(*t, ParseInt(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
      return {};
    }
    Error operator()(double* t) const {
      LW_TRY(*t, ParseFloat(value));
      return {};
    }
  };
  return std::visit(Visitor{value}, f.target);
}

Error FlagSet::Failf(Error err) const {
  if (out_ != nullptr) *out_ << err.message() << '\n' << Usage() << std::flush;
  return err;
}

// Options take effect one by one as they are read, so those before a faulty argument stay stored
// when an error is returned. The remaining arguments are filled in only on success; after an error
// or a help request Args() is empty.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Stops at an empty argument, a lone "-" or a plain word. Past this check there are at least
    // two characters, so name[0] below is valid.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the options
        // Steps past the "--" so that it does not end up among the remaining arguments.
        ++i;
        break;
      }
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failf(Errorf("bad flag syntax: %s", arg));

    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits: "--out=a=b" gives the value "a=b". has_value is kept apart from
    // the text because "-out=" supplies an empty value and must not consume the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    // The lookup comes before the help check, so a program's own "h" or "help" option takes
    // precedence.
    const Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        if (out_ != nullptr) *out_ << Usage() << std::flush;
        return ErrHelp;
      }
      return Failf(Errorf("flag provided but not defined: -%s", name));
    }

    if (std::holds_alternative<bool*>(f->target)) {
      if (!has_value) {
        *std::get<bool*>(f->target) = true;
        continue;
      }
      // %v copies only the text of the cause, so Is on the returned error does not find ErrParse
      // or ErrRange.
      if (Error e = Set(*f, value)) return Failf(Errorf("invalid boolean value %q for -%s: %v", value, name, e));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Failf(Errorf("flag needs an argument: -%s", name));
      // Takes the next argument even if it begins with a dash; the loop's own increment then moves
      // past it.
      value = args[++i];
    }
    if (Error e = Set(*f, value)) return Failf(Errorf("invalid value %q for flag -%s: %v", value, name, e));
  }
  // i is at the first argument that is not an option, just after "--", or at the end, which gives
  // an empty list.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves flags_ itself in definition order.
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    struct TypeName {
      const char* operator()(std::string*) const { return "string"; }
      const char* operator()(bool*) const { return ""; }
      const char* operator()(int*) const { return "int"; }
      const char* operator()(int64_t*) const { return "int"; }
      const char* operator()(double*) const { return "float"; }
    };
    std::string type = std::visit(TypeName{}, f->target);
    // The type is added before the length is measured: "  -v" has 4 characters and keeps its help
    // beside it, while "  -n int" has 8 and pushes the help to the next line.
    if (!type.empty()) line += " " + type;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Compares the recorded default text, not the target, so the usage reads the same before and
    // after parsing.
    bool zero = std::holds_alternative<std::string*>(f->target) ? f->def.empty()
                : std::holds_alternative<bool*>(f->target)      ? f->def == "false"
                                                                 : f->def == "0";
    if (!zero) {
      if (std::holds_alternative<std::string*>(f->target))
        line += " (default " + Quote(f->def) + ")";
      else
        line += " (default " + f->def + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

void ParseOrExit(FlagSet& fs, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Error err = fs.Parse(args);
  if (!err) return;
  // std::exit does not unwind the stack, so destructors of the caller's local objects do not run.
  std::exit(Is(err, ErrHelp) ? 0 : 2);
}

}  // namespace lw::platform
