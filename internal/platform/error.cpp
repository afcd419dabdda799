/*
 * Implements errors as shared nodes that hold a text and a list of causes, together with the
 * printf-like formatter that builds their messages. Errorf text goes through Format, which expands
 * each verb with FormatOne and collects the errors given to %w; these become the causes of the new
 * node. Is and Unwrap later follow those links. Sprintf shares the same path but collects nothing.
 * An Error without a node stands for "no error".
 */
#include "internal/platform/error.h"

#include <fmt/format.h>

#include <cstring>

namespace lw::platform {

namespace {
// message() returns a reference, so the empty text for a null error must be an object that
// outlives the call.
const std::string kEmpty;
}

const std::string& Error::message() const { return node_ ? node_->text : kEmpty; }

// Yields direct causes only, sharing their nodes, so identity comparisons with Is still hold on
// the results. A null error or one without causes gives an empty vector.
std::vector<Error> Error::Unwrap() const {
  std::vector<Error> out;
  if (!node_) return out;
  for (auto& w : node_->wrapped) out.push_back(Error(w));
  return out;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = std::move(text);
  return Error(std::move(n));
}

// Null causes are dropped, so every entry in wrapped points to a node and Is can follow it without
// a check. The text is used as given; the causes' messages are not added to it.
Error Error::Wrapping(std::string text, const std::vector<Error>& causes) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = std::move(text);
  for (auto& c : causes)
    if (c) n->wrapped.push_back(std::shared_ptr<const detail::ErrorNode>(c.node_));
  return Error(std::move(n));
}

// Compares node identity, not text: two errors made separately with the same message do not match,
// while copies of one Error do. The search covers err itself and its causes at any depth, with an
// explicit stack instead of recursion. Raw pointers suffice because err keeps the whole tree alive
// during the call.
bool Is(const Error& err, const Error& target) {
  // A null target matches only a null error.
  if (!target) return !err;
  std::vector<const detail::ErrorNode*> stack;
  if (err.node()) stack.push_back(err.node());
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    if (n == target.node()) return true;
    for (auto& w : n->wrapped) stack.push_back(w.get());
  }
  return false;
}

// Puts the non-null messages on separate lines and keeps those errors as causes. If all are null
// or the list is empty, the result is null, so callers can join results unconditionally.
Error Join(const std::vector<Error>& errs) {
  std::vector<Error> live;
  std::string text;
  for (auto& e : errs) {
    if (!e) continue;
    // Testing live rather than text keeps the separator even when an earlier message is empty.
    if (!live.empty()) text += '\n';
    text += e.message();
    live.push_back(e);
  }
  if (live.empty()) return Error();
  return Error::Wrapping(std::move(text), live);
}

// strerrordesc_np returns null for an unknown number, which then reads like "errno 9999".
std::string ErrnoDescription(int err) {
  const char* d = strerrordesc_np(err);
  return d ? std::string(d) : "errno " + std::to_string(err);
}

// Lowers the first letter so the text can follow a prefix: "No such file or directory" starts with
// "no". Two leading capitals are taken as an abbreviation and kept.
std::string ErrnoText(int err) {
  std::string s = ErrnoDescription(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Returns the text in double quotes with control characters, quotes and backslashes escaped. Bytes
// from 0x80 up are kept when lead and continuation bytes fit together, and otherwise written as
// \xHH.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy a valid sequence as it stands, escape a bad byte.
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length test comes first so that the loop below cannot read past the end; a sequence cut
    // short by the end of the text is escaped instead.
    bool valid = len > 0 && i + len <= s.size();
    for (int k = 1; valid && k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) valid = false;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only the one byte is consumed, so scanning resumes at the next one: e2 followed by "("
      // gives \xe2 and then a plain "(".
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out += '"';
  return out;
}

namespace detail {
namespace {

// One parsed format directive. Width and precision use -1 for "not given", because a precision of
// 0 is meaningful.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Width counts bytes, not characters, and never shortens the text. Left alignment wins over zero
// fill.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = sp.width - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign: "-5" at width 4 becomes "-005".
    size_t signpos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(signpos, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

// A verb that suits the argument's kind returns from the switch. Any other combination breaks out
// to the default text, so a mismatch such as %d with a string prints the string instead of
// failing.
std::string FormatOne(const FmtArg& a, const Spec& sp) {
  switch (sp.verb) {
    case 'd':
      if (a.kind == FmtArg::kInt) return Pad((sp.plus && a.i >= 0 ? "+" : "") + std::to_string(a.i), sp, true);
      if (a.kind == FmtArg::kUint) return Pad((sp.plus ? "+" : "") + std::to_string(a.u), sp, true);
      break;
    case 'x':
    case 'X': {
      bool up = sp.verb == 'X';
      if (a.kind == FmtArg::kInt)
        return Pad(up ? fmt::format("{:X}", a.i) : fmt::format("{:x}", a.i), sp, true);
      if (a.kind == FmtArg::kUint)
        return Pad(up ? fmt::format("{:X}", a.u) : fmt::format("{:x}", a.u), sp, true);
      if (a.kind == FmtArg::kStr || a.kind == FmtArg::kErr) {
        // message() returns a reference into the error's node, so the view stays valid while the
        // loop reads it.
        std::string_view s = a.kind == FmtArg::kStr ? a.s : std::string_view(a.e.message());
        std::string out;
        for (unsigned char c : s) out += up ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
        return Pad(out, sp, false);
      }
      break;
    }
    case 'f':
    case 'g':
    case 'e':
      if (a.kind == FmtArg::kDouble) {
        // %f and %e fall back to six decimals; %g without a precision uses fmt's shortest form
        // that reads back as the same value.
        int p = sp.prec;
        std::string s = sp.verb == 'f'   ? fmt::format("{:.{}f}", a.d, p < 0 ? 6 : p)
                        : sp.verb == 'e' ? fmt::format("{:.{}e}", a.d, p < 0 ? 6 : p)
                        : p < 0          ? fmt::format("{}", a.d)
                                         : fmt::format("{:.{}g}", a.d, p);
        return Pad(s, sp, true);
      }
      if (a.kind == FmtArg::kInt) return Pad(std::to_string(a.i), sp, true);
      break;
    case 'q':
      if (a.kind == FmtArg::kStr) return Pad(Quote(a.s), sp, false);
      if (a.kind == FmtArg::kErr) return Pad(Quote(a.e.message()), sp, false);
      break;
    case 't':
      if (a.kind == FmtArg::kBool) return Pad(a.b ? "true" : "false", sp, false);
      break;
    default:
      break;
  }
  // %s, %v, %w and any verb that does not fit the argument: the default text.
  std::string s;
  switch (a.kind) {
    case FmtArg::kStr: s = std::string(a.s); break;
    case FmtArg::kInt: s = std::to_string(a.i); break;
    case FmtArg::kUint: s = std::to_string(a.u); break;
    case FmtArg::kDouble: s = fmt::format("{}", a.d); break;
    case FmtArg::kBool: s = a.b ? "true" : "false"; break;
    case FmtArg::kErr: s = a.e ? a.e.message() : "<nil>"; break;
  }
  // Precision shortens strings only, counted in bytes, and is applied before padding: "%5.2s" with
  // "abc" gives three spaces and "ab".
  if (sp.prec >= 0 && a.kind == FmtArg::kStr && static_cast<int>(s.size()) > sp.prec) s.resize(sp.prec);
  return Pad(s, sp, a.kind == FmtArg::kInt || a.kind == FmtArg::kUint || a.kind == FmtArg::kDouble);
}

// Copies plain text and expands directives in the order flags, width, precision, verb, taking one
// argument for each. Arguments beyond the last directive are ignored. wrapped may be null when
// causes are not wanted.
std::string Format(std::string_view f, std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 32);
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      char fl = f[j];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // Leading zeros were already taken as flags, so "%08x" arrives here with zero set and only the
    // 8 to read.
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[j] - '0');
      ++j;
    }
    if (j < f.size() && f[j] == '.') {
      // A period without digits means precision 0, not "not given".
      ++j;
      sp.prec = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') sp.prec = sp.prec * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[j];
    // Leaves i on the verb; the loop's own increment then steps past it.
    i = j;
    // Too few arguments leave a visible mark such as "%!d(MISSING)" in the text, and formatting
    // goes on.
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    FmtArg& a = args[argi++];
    // Null errors are not collected, though they still print as "<nil>".
    if (sp.verb == 'w' && wrapped && a.kind == FmtArg::kErr && a.e) wrapped->push_back(a.e);
    out += FormatOne(a, sp);
  }
  return out;
}

}  // namespace

// Without a non-null %w argument the list stays empty and the result is an error with no causes.
Error ErrorfImpl(std::string_view format, std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  std::string text = Format(format, args, &wrapped);
  return Error::Wrapping(std::move(text), wrapped);
}

// With no list to fill, %w prints the message just as %v does.
std::string SprintfImpl(std::string_view format, std::vector<FmtArg>& args) {
  return Format(format, args, nullptr);
}

}  // namespace detail
}  // namespace lw::platform
