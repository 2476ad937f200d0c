// Text forms of option values: the parsers shared by the environment layer,
// the option parser and the YAML decoder, and the quoting used in messages.
// Private to the config module: other modules use its public headers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.hpp"

namespace torvi::config {

// Why a text did not parse; the option parser prints FailureText of it.
enum class ParseFailure { kSyntax, kRange };

// "parse error" or "value out of range".
std::string_view FailureText(ParseFailure failure);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::expected<bool, ParseFailure> ParseBoolText(std::string_view text);

// How an integer may be written.
enum class IntSyntax {
  kDecimal,  // optional sign and decimal digits only
  kLiteral,  // also 0x, 0o, 0b or a leading 0 (octal), and "_" between digits
};

// A signed 64-bit integer; kRange when it does not fit.
std::expected<int64_t, ParseFailure> ParseIntText(std::string_view text, IntSyntax syntax);

// An unsigned 64-bit integer (no sign accepted).
std::expected<uint64_t, ParseFailure> ParseUintText(std::string_view text, IntSyntax syntax);

// Decimal or exponent notation with an optional sign ("1", "-0.5", "2.5e3",
// "1_000.5"), or inf, infinity, nan in any case. kRange when the magnitude
// overflows a double.
std::expected<double, ParseFailure> ParseFloatText(std::string_view text);

// The text in double quotes; quotes, backslashes, control characters and
// invalid UTF-8 escaped ("a\"b", "\n", "\x01", "\u0085").
std::string QuoteText(std::string_view text);

// The shortest text that reads back as the same double, in exponent form
// below 1e-4 and from 1e6 on: "1", "0.5", "1e+06", "+Inf", "NaN".
std::string FormatFloatText(double value);

// Visitor of lambdas for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A variable of one of the option value types.
using ValueRef = std::variant<bool*, int64_t*, double*, std::string*, Duration*>;

// Parses text in the variable's form (bool, integer in intSyntax, float,
// text taken as it is, duration) and stores it. On failure the variable
// keeps its value and the reason is returned.
std::optional<ParseFailure> StoreText(ValueRef target, std::string_view text, IntSyntax intSyntax);

}  // namespace torvi::config
