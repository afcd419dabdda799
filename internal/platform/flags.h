// Command-line options for the system's programs.
//
// The rules are those of Go's flag package, so every program reads its
// options the same way:
//   - an option is written "-name" or "--name";
//   - a value follows after "=" ("-out=key.txt") or as the next argument
//     ("-out key.txt"), whatever that argument looks like;
//   - a boolean option stands alone ("-force") or takes "=true"/"=false"
//     (also 1, t, T, TRUE, True and 0, f, F, FALSE, False); it never takes
//     the next argument;
//   - options end at the first argument that is not an option ("-" alone
//     counts as one) or after "--"; the rest is left in Args();
//   - "-h" and "-help" (when not defined as options) ask for the usage.
//
// Usage text: "Usage of <name>:" and then one entry per option, sorted by
// name: two blanks, "-name", the value type (none for booleans), then a new
// line of four blanks and a tab with the help text, and the default when it
// is not the zero value (texts quoted):
//   Usage of lumenward-vapid:
//     -force
//         overwrite an existing key file
//     -out string
//         path to write the key (default "dev/secrets/vapid_private.key")
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/error.h"

namespace lw::platform {

// "flag: help requested": Parse's result for -h or -help.
extern const Error ErrHelp;

class FlagSet {
 public:
  // `name` heads the usage text. Messages and usage go to standard error
  // until SetOutput says otherwise.
  explicit FlagSet(std::string name);

  // Defines an option that stores into *target, which is set to `def` now.
  // The target must outlive Parse. Defining a name twice throws
  // std::logic_error (a programming error).
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int(int* target, std::string name, int def, std::string usage);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);
  void Float(double* target, std::string name, double def, std::string usage);

  // Where messages and the usage go; nullptr discards them.
  void SetOutput(std::ostream* out) { out_ = out; }

  // Parses the arguments that follow the program name. Returns nil, ErrHelp
  // after printing the usage, or an option error after printing it and the
  // usage. Errors:
  //   flag provided but not defined: -<name>
  //   flag needs an argument: -<name>
  //   invalid boolean value "<value>" for -<name>: parse error
  //   invalid value "<value>" for flag -<name>: parse error | value out of range
  //   bad flag syntax: <argument>
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // The whole usage text, as printed.
  std::string Usage() const;

 private:
  using Target = std::variant<std::string*, bool*, int*, int64_t*, double*>;
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;  // the default, as text
    Target target;
  };
  void Define(Flag f);
  const Flag* Find(std::string_view name) const;
  Error Set(const Flag& f, std::string_view value) const;
  Error Failf(Error err) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::ostream* out_;
};

// Parses argv[1..argc) with fs and ends the process on an option error
// (status 2) or a help request (status 0), after fs has printed its message
// and usage to its output.
void ParseOrExit(FlagSet& fs, int argc, char** argv);

}  // namespace lw::platform
