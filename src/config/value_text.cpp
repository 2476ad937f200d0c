/*
 * Converts configuration values between text and typed form: it parses bools, integers, floats and
 * durations into whatever a ValueRef points at, and renders strings and floats for messages.
 * ParseIntText handles only the sign and the int64 range, leaving digits, base prefixes and
 * overflow to ParseUintText. Both, like ParseFloatText, check underscore placement with
 * UnderscoresOk after the digits are read. Failures come back as ParseFailure, kRange for overflow
 * and kSyntax for everything else, and StoreText writes a non-string target only when its parse
 * succeeds.
 */
#include "config/value_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/utf8.hpp"

namespace torvi::config {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores may only stand between digits, or between a base prefix and a
// digit: "1_000" and "0x_ff" but not "_1", "1__0" or "1_".
bool UnderscoresOk(std::string_view s) {
  // saw is the state after each character: "1__0" fails at the second underscore, since saw is
  // then '_' rather than '0', and "1_" fails at the end.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  // After the sign, a 0b, 0o or 0x prefix counts as a digit run, so "0x_ff" passes; after 0x the
  // letters a to f count as digits too.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

ParseFailure AsFailure(ParseFailure failure) { return failure; }
// Durations report an Error, which maps to kSyntax, so a duration never fails as out of range.
ParseFailure AsFailure(const Error&) { return ParseFailure::kSyntax; }

template <class T, class E>
std::optional<ParseFailure> Store(T* target, std::expected<T, E> parsed) {
  if (!parsed) return AsFailure(parsed.error());
  *target = std::move(*parsed);
  return std::nullopt;
}

int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  const char l = Lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // 99 is above every base used here (at most 16), so the digit check rejects the character as
  // syntax.
  return 99;
}

}  // namespace

std::string_view FailureText(ParseFailure failure) {
  return failure == ParseFailure::kRange ? "value out of range" : "parse error";
}

std::expected<bool, ParseFailure> ParseBoolText(std::string_view text) {
  // Only these exact, case-sensitive spellings are accepted: "tRUE", "yes" and "on" all fail.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::unexpected(ParseFailure::kSyntax);
}

std::expected<uint64_t, ParseFailure> ParseUintText(std::string_view text, IntSyntax syntax) {
  if (text.empty()) return std::unexpected(ParseFailure::kSyntax);
  const std::string_view whole = text;
  const bool literal = syntax == IntSyntax::kLiteral;
  uint64_t base = 10;
  // "0x" alone has size 2, so it is read as octal and fails on the x; "010" is 8, and "0" alone is
  // 0 because its digit string is then empty.
  if (literal && text[0] == '0') {
    const char p = text.size() >= 3 ? Lower(text[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : (p == 'o' ? 8 : 16);
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : text) {
    // Underscores are skipped here and judged afterwards on the whole text; outside literal syntax
    // an underscore reaches DigitValue and fails.
    if (c == '_' && literal) {
      underscores = true;
      continue;
    }
    const auto d = static_cast<uint64_t>(DigitValue(c));
    if (d >= base) return std::unexpected(ParseFailure::kSyntax);
    // Tests n*base+d against the maximum without overflowing: in base 10 with n =
    // 1844674407370955161, d = 5 still fits and d = 6 gives kRange.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      return std::unexpected(ParseFailure::kRange);
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoresOk(whole)) return std::unexpected(ParseFailure::kSyntax);
  return n;
}

std::expected<int64_t, ParseFailure> ParseIntText(std::string_view text, IntSyntax syntax) {
  bool neg = false;
  // The sign is taken here, so "+0x10" is 16, and "--1" fails as syntax when the second '-'
  // reaches the digit check.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = ParseUintText(text, syntax);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    // A negative magnitude may reach 2^63, so "-9223372036854775808" yields the int64 minimum
    // through the unsigned negation; a positive one must stay below 2^63.
    if (*magnitude > kLimit) return std::unexpected(ParseFailure::kRange);
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude >= kLimit) return std::unexpected(ParseFailure::kRange);
  return static_cast<int64_t>(*magnitude);
}

std::expected<double, ParseFailure> ParseFloatText(std::string_view text) {
  std::string_view body = text;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  // Infinity may be spelt in any case with an optional sign; NaN is accepted only unsigned.
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (body.size() == text.size() && EqualFold(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Mantissa digits with an optional point, then an optional exponent.
  std::string clean;
  clean.reserve(text.size());
  if (sign < 0) clean.push_back('-');
  size_t i = 0;
  size_t digits = 0;
  bool point = false;
  bool underscores = false;
  // clean collects the sign, digits and a single point without underscores, for strtod; a second
  // point ends the loop, so "1.2.3" fails below as leftover text.
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (IsDigit(c)) {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == '_') {
      underscores = true;
      continue;
    } else {
      break;
    }
    clean.push_back(c);
  }
  // Only mantissa digits count, so ".", "-" and "e5" are syntax errors.
  if (digits == 0) return std::unexpected(ParseFailure::kSyntax);
  if (i < body.size() && Lower(body[i]) == 'e') {
    clean.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    size_t expDigits = 0;
    for (; i < body.size(); ++i) {
      if (body[i] == '_') {
        underscores = true;
        continue;
      }
      if (!IsDigit(body[i])) break;
      clean.push_back(body[i]);
      ++expDigits;
    }
    if (expDigits == 0) return std::unexpected(ParseFailure::kSyntax);
  }
  if (i != body.size()) return std::unexpected(ParseFailure::kSyntax);
  // Checked on the whole text, so "1_000.5" passes while "1_.5" fails.
  if (underscores && !UnderscoresOk(text)) return std::unexpected(ParseFailure::kSyntax);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(clean.c_str(), &end);
  // Only overflow to infinity is a range error: "1e400" fails, while "1e-400" returns its
  // underflowed value.
  if (errno == ERANGE && std::isinf(value)) return std::unexpected(ParseFailure::kRange);
  return value;
}

// Printable ASCII is kept, C escapes name the common controls, other controls and DEL become \xNN,
// and valid UTF-8 is kept except for the code points escaped below.
std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += fmt::format("\\x{:02x}", b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is escaped byte by byte.
    char32_t cp = 0;
    const size_t len = DecodeUTF8(text.substr(i), cp);
    const auto rune = static_cast<uint32_t>(cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
      continue;
    }
    // C1 controls and the invisible format characters are escaped.
    if (rune <= 0x9F || rune == 0xAD || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) {
      out += fmt::format("\\u{:04x}", rune);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// Uses the shortest round-trip digits, and the exponent picks the layout: 123456 prints "123456",
// 1e6 prints "1e+06", 0.0001 prints "0.0001" and 0.00001 prints "1e-05".
std::string FormatFloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  auto sci =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string text(buf.data(), sci.ptr);
  // The scientific form always contains an e, and atoi reads a signed exponent such as "+05" or
  // "-05".
  const int exponent = std::atoi(text.c_str() + text.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

std::optional<ParseFailure> StoreText(ValueRef target, std::string_view text, IntSyntax intSyntax) {
  // The pointer type picks the parser; intSyntax matters only for int64 targets, and strings are
  // stored verbatim and never fail.
  return std::visit(Overloaded{
                        [&](bool* v) { return Store(v, ParseBoolText(text)); },
                        [&](int64_t* v) { return Store(v, ParseIntText(text, intSyntax)); },
                        [&](double* v) { return Store(v, ParseFloatText(text)); },
                        [&](std::string* v) {
                          *v = text;
                          return std::optional<ParseFailure>();
                        },
                        [&](Duration* v) { return Store(v, ParseDuration(text)); },
                    },
                    target);
}

}  // namespace torvi::config
