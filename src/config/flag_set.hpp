// A command-line option parser of the single-dash kind: -name value,
// -name=value, one or two dashes; booleans never take a separate value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.hpp"
#include "config/value_text.hpp"

namespace torvi::config {

// How an option's default value appears in the usage listing.
enum class Secrecy {
  kNone,    // shown as it is
  kSecret,  // never shown
  kURL,     // shown with the password of a user:password@ part masked
};

// The parser's request to end the process: the text for standard error and
// the exit status (0 after a help request, 2 after a malformed command line).
struct FlagExit {
  int status = 0;
  std::string text;
};

// Options are bound to variables owned by the caller; each option's default
// is its variable's value when it is registered. Not thread-safe.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Bool(std::string name, bool* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);
  void Float(std::string name, double* target, std::string help);
  void String(std::string name, std::string* target, std::string help,
              Secrecy secrecy = Secrecy::kNone);
  void Dur(std::string name, Duration* target, std::string help);

  // Stores every option given into its variable. Stops at the first
  // argument that is not an option, or after "--". Returns nothing on
  // success, else what to print and the exit status: one of the messages
  // "flag provided but not defined: -%s", "flag needs an argument: -%s",
  // "invalid value %q for flag -%s: %v", "bad flag syntax: %s" followed by
  // the usage listing (status 2), or the usage listing alone for -h/-help
  // (status 0). Variables set before a failure keep their new values.
  std::optional<FlagExit> Parse(std::span<const std::string> args);

  // The arguments after the point where parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and every option in alphabetical order: "  -name type",
  // then the help text on an indented line with "(default ...)" unless the
  // default is the type's zero value or the option is secret.
  std::string Usage() const;

 private:
  struct Flag {
    std::string help;
    ValueRef target;
    std::string defaultText;  // the value when registered, in its text form
    Secrecy secrecy = Secrecy::kNone;
  };

  void add(std::string name, ValueRef target, std::string help, Secrecy secrecy);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted for the listing
  std::vector<std::string> rest_;
};

}  // namespace torvi::config
