/*
 * Converts between Duration and text. ParseDuration reads an optional sign and then
 * number-and-unit pairs, adding each pair's nanoseconds into an unsigned total that may reach
 * 2^63. FormatDuration writes the compact form right to left into a fixed buffer. Both work on the
 * magnitude as uint64_t and apply the sign last, so the most negative count parses and formats,
 * while the same magnitude without a minus sign is refused.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

namespace torvi {
namespace {

// Every malformed-input error quotes the whole text as given, sign included, not just the part
// still being parsed.
Error Invalid(std::string_view original) {
  return Error("time: invalid duration \"" + std::string(original) + "\"");
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// A unit is looked up by exact match on the letters after a number, so case matters: "S" or "Ms"
// is an unknown unit.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each loop pass consumes one number and its unit and removes them from the front of text until
// nothing is left.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare zero is the only number accepted without a unit: "0s" goes through the loop, while "5"
  // fails as missing its unit.
  if (text == "0") return Duration(0);
  // A lone sign, like empty text, is invalid.
  if (text.empty()) return std::unexpected(Invalid(original));

  // The limit is 2^63, one past INT64_MAX, so the most negative count can be reached; a positive
  // result is checked against kMax - 1 at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || IsDigit(text[0]))) return std::unexpected(Invalid(original));
    // Integer part.
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < text.size() && IsDigit(text[i])) {
      // Overflow is only flagged here and whole may wrap afterwards; the flag alone decides the
      // result once the digits are consumed.
      if (whole > (kMax - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kMax) overflow = true;
      ++i;
    }
    if (overflow) return std::unexpected(Invalid(original));
    // The integer part may be missing (".5s"), but then a fraction must be present.
    const bool hadWhole = i > 0;
    // Fraction: keep as many digits as fit, as a value and a scale.
    uint64_t frac = 0;
    // The fraction's value is frac / scale: ".25" gives frac 25 and scale 100.
    double scale = 1;
    bool hadFrac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      size_t start = i;
      bool saturated = false;
      while (i < text.size() && IsDigit(text[i])) {
        if (!saturated) {
          // Digits that no longer fit are skipped without rounding and change neither frac nor
          // scale, so a very long fraction loses only precision.
          if (frac > (std::numeric_limits<int64_t>::max() - 9) / 10) {
            saturated = true;
          } else {
            frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      hadFrac = i > start;
    }
    // A lone '.' with no digits on either side is invalid, while "5.s" and ".5s" are accepted.
    if (!hadWhole && !hadFrac) return std::unexpected(Invalid(original));
    // Unit.
    size_t u = i;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    // The unit runs up to the next digit or '.', so "1m30s" splits into "m" and then "30s".
    if (u == i) {
      return std::unexpected(
          Error("time: missing unit in duration \"" + std::string(original) + "\""));
    }
    std::string_view unitName = text.substr(i, u - i);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) {
      return std::unexpected(Error("time: unknown unit \"" + std::string(unitName) +
                                   "\" in duration \"" + std::string(original) + "\""));
    }
    // The check divides before multiplying, so the product below cannot wrap.
    if (whole > kMax / unit->nanos) return std::unexpected(Invalid(original));
    uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h": whole 1 gives 3.6e12, and frac 5 with scale 10 adds 5 * 3.6e11 = 1.8e12. The
      // conversion truncates, so "1.5ns" gives 1.
      value += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit->nanos) / scale));
      if (value > kMax) return std::unexpected(Invalid(original));
    }
    // Checking after each pair keeps total at or below 2^63, so adding the next value, also at
    // most 2^63, cannot wrap.
    total += value;
    if (total > kMax) return std::unexpected(Invalid(original));
    text.remove_prefix(u);
  }
  // Negating total - 1 avoids negating 2^63 as an int64: total 2^63 gives -(2^63 - 1) - 1, which
  // is INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(-static_cast<int64_t>(total - 1) - 1));
  // A positive magnitude must fit in int64, so 2^63 itself is refused here.
  if (total > kMax - 1) return std::unexpected(Invalid(original));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v's last `prec` digits as a fraction (trailing zeros dropped) before
// `end`, returns the new start and the remaining value.
char* FormatFrac(char* end, uint64_t& v, int prec) {
  // print turns on at the first nonzero digit from the right, so trailing zeros are dropped and an
  // all-zero fraction writes no point. For 1500000ns with prec 6 this writes ".5" and leaves v =
  // 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

// Zero writes a single '0' so that a unit is never bare, as in "1m0s".
char* FormatInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

// Writes backwards from the end of buf. The longest output, for INT64_MIN, is
// "-2562047h47m16.854775808s" at 25 bytes, well within 40.
std::string FormatDuration(Duration d) {
  char buf[40];
  char* end = buf + sizeof(buf);
  char* w = end;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Two's-complement negation in unsigned arithmetic, so INT64_MIN yields 2^63 without signed
  // overflow.
  if (neg) u = ~u + 1;
  // Below one second, the largest unit that fits is used with a fraction: 2500000ns becomes
  // "2.5ms".
  if (u < 1'000'000'000) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    } else if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      // The two-byte micro suffix is written in reverse byte order because the buffer fills from
      // its end.
      prec = 3;
      *--w = '\xB5';
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFrac(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    // From one second up, seconds carry nine fraction digits, and minutes and hours appear only
    // when nonzero above them: 90s gives "1m30s" and 3600s gives "1h0m0s".
    w = FormatFrac(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace torvi
