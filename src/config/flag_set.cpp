/*
 * Registers options bound to variables the caller owns, and records each option's default as text
 * when it is registered. Parse then writes values straight into those variables, while Usage
 * builds the listing from the sorted map. Because the default is captured in add, each variable
 * must hold its default before it is registered, and registration must happen before Parse.
 * Whatever follows the parsed options is kept for Args.
 */
#include "config/flag_set.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/strings.hpp"
#include "config/value_text.hpp"

namespace torvi::config {

// Registering a name twice replaces the earlier option (insert_or_assign), both its target and its
// recorded default.
void FlagSet::add(std::string name, ValueRef target, std::string help, Secrecy secrecy) {
  // The text is taken from the variable's value at this moment, so Usage keeps showing it even
  // after Parse overwrites the variable.
  std::string text = std::visit(Overloaded{
                                    [](bool* v) -> std::string { return *v ? "true" : "false"; },
                                    [](int64_t* v) { return fmt::format("{}", *v); },
                                    [](double* v) { return FormatFloatText(*v); },
                                    [](std::string* v) { return *v; },
                                    [](Duration* v) { return FormatDuration(*v); },
                                },
                                target);
  flags_.insert_or_assign(std::move(name), Flag{std::move(help), target, std::move(text), secrecy});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  add(std::move(name), target, std::move(help), Secrecy::kNone);
}
void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  add(std::move(name), target, std::move(help), Secrecy::kNone);
}
void FlagSet::Float(std::string name, double* target, std::string help) {
  add(std::move(name), target, std::move(help), Secrecy::kNone);
}
void FlagSet::String(std::string name, std::string* target, std::string help, Secrecy secrecy) {
  add(std::move(name), target, std::move(help), secrecy);
}
void FlagSet::Dur(std::string name, Duration* target, std::string help) {
  add(std::move(name), target, std::move(help), Secrecy::kNone);
}

std::optional<FlagExit> FlagSet::Parse(std::span<const std::string> args) {
  // Every malformed case gets status 2 with the usage listing appended to its message.
  auto fail = [this](std::string message) { return FlagExit{2, message + "\n" + Usage()}; };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash stops parsing and stays in rest_. For
    // example, ["-poll", "30", "file.ibt"] leaves ["file.ibt"].
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // This rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string_view> value;
    // The search starts at 1 because name[0] is already known not to be '='. Only the first '='
    // splits, so "-a=b=c" gives name "a" and value "b=c".
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help only ask for usage when no option of that name is registered.
      if (name == "help" || name == "h") return FlagExit{0, Usage()};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    const ValueRef target = it->second.target;
    if (std::holds_alternative<bool*>(target)) {
      // "-flag false" therefore sets true and leaves "false" as a non-option that ends parsing;
      // only "-flag=false" sets it false.
      if (!value) value = "true";  // never takes the next argument
    } else if (!value) {
      if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    // Options stored before a failure keep their new values, because nothing is rolled back.
    const std::optional<ParseFailure> failure = StoreText(target, *value, IntSyntax::kLiteral);
    if (failure) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", QuoteText(*value), name,
                              FailureText(*failure)));
    }
  }
  // i counts every consumed argument, including a "--", so rest_ starts just after it.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    struct Shape {
      std::string_view type;
      std::string_view zero;
    };
    const Shape shape = std::visit(Overloaded{
                                       [](bool*) {
                                         return Shape{"", "false"};
                                       },
                                       [](int64_t*) {
                                         return Shape{"int", "0"};
                                       },
                                       [](double*) {
                                         return Shape{"float", "0"};
                                       },
                                       [](std::string*) {
                                         return Shape{"string", ""};
                                       },
                                       [](Duration*) {
                                         return Shape{"duration", "0s"};
                                       },
                                   },
                                   flag.target);
    out += "  -" + name;
    if (!shape.type.empty()) out += fmt::format(" {}", shape.type);
    out += "\n    \t" + flag.help;
    // The default is left out when its text equals the type's zero text. An int registered at 0
    // shows nothing, while one registered at 60 shows "(default 60)".
    if (flag.secrecy != Secrecy::kSecret && flag.defaultText != shape.zero) {
      if (std::holds_alternative<std::string*>(flag.target)) {
        // For kURL options, the password in a user:password@ part is masked before the text is
        // quoted.
        const std::string shown =
            flag.secrecy == Secrecy::kURL ? RedactURL(flag.defaultText) : flag.defaultText;
        out += " (default " + QuoteText(shown) + ")";
      } else {
        out += " (default " + flag.defaultText + ")";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace torvi::config
