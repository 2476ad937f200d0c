#include "config/value_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvi::config {
namespace {

constexpr auto kSyntax = ParseFailure::kSyntax;
constexpr auto kRange = ParseFailure::kRange;

TEST(ValueTextTest, ParsesIntegers) {
  struct Case {
    const char* text;
    IntSyntax syntax;
    std::expected<int64_t, ParseFailure> want;
  } cases[] = {
      {"42", IntSyntax::kDecimal, 42},
      {"+42", IntSyntax::kDecimal, 42},
      {"-42", IntSyntax::kDecimal, -42},
      {"0x10", IntSyntax::kDecimal, std::unexpected(kSyntax)},
      {"1_000", IntSyntax::kDecimal, std::unexpected(kSyntax)},
      {"010", IntSyntax::kDecimal, 10},
      {"", IntSyntax::kDecimal, std::unexpected(kSyntax)},
      {" 1", IntSyntax::kDecimal, std::unexpected(kSyntax)},
      {"9223372036854775807", IntSyntax::kDecimal, INT64_MAX},
      {"-9223372036854775808", IntSyntax::kDecimal, INT64_MIN},
      {"9223372036854775808", IntSyntax::kDecimal, std::unexpected(kRange)},
      {"99999999999999999999", IntSyntax::kDecimal, std::unexpected(kRange)},
      {"0x1F", IntSyntax::kLiteral, 31},
      {"0X1f", IntSyntax::kLiteral, 31},
      {"-0x10", IntSyntax::kLiteral, -16},
      {"0o17", IntSyntax::kLiteral, 15},
      {"017", IntSyntax::kLiteral, 15},
      {"0b101", IntSyntax::kLiteral, 5},
      {"0", IntSyntax::kLiteral, 0},
      {"1_000", IntSyntax::kLiteral, 1000},
      {"0x_ff", IntSyntax::kLiteral, 255},
      {"08", IntSyntax::kLiteral, std::unexpected(kSyntax)},
      {"0x", IntSyntax::kLiteral, std::unexpected(kSyntax)},
      {"0b2", IntSyntax::kLiteral, std::unexpected(kSyntax)},
      {"1__0", IntSyntax::kLiteral, std::unexpected(kSyntax)},
      {"_1", IntSyntax::kLiteral, std::unexpected(kSyntax)},
      {"1_", IntSyntax::kLiteral, std::unexpected(kSyntax)},
      {"+-1", IntSyntax::kLiteral, std::unexpected(kSyntax)},
      {"0x8000000000000000", IntSyntax::kLiteral, std::unexpected(kRange)},
      {"-0x8000000000000000", IntSyntax::kLiteral, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIntText(c.text, c.syntax), c.want) << c.text;
  }
}

TEST(ValueTextTest, ParsesBooleansInTheirTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBoolText(f), false);
  }
  for (const char* bad : {"", "yes", "tRUE", "on", "2", " true"}) {
    EXPECT_FALSE(ParseBoolText(bad).has_value()) << bad;
  }
}

TEST(ValueTextTest, ParsesFloats) {
  struct Case {
    const char* text;
    double want;
  } ok[] = {
      {"1", 1},
      {"-0.5", -0.5},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5},
      {"2.5e3", 2500},
      {"1E-2", 0.01},
      {"1_000.5", 1000.5},
      {"1e-400", 0},
      {"inf", INFINITY},
      {"-Infinity", -INFINITY},
  };
  for (const auto& c : ok) {
    auto got = ParseFloatText(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_TRUE(std::isnan(*ParseFloatText("NaN")));
  for (const char* bad :
       {"", ".", "abc", "1.2.3", "1e", "1e+", "--1", "1x", "_1", "+nan", "0x1p3"}) {
    EXPECT_EQ(ParseFloatText(bad), std::unexpected(kSyntax)) << bad;
  }
  EXPECT_EQ(ParseFloatText("1e400"), std::unexpected(kRange));
}

TEST(ValueTextTest, StoreTextKeepsTheVariableOnFailure) {
  int64_t n = 7;
  EXPECT_EQ(StoreText(&n, "0x10", IntSyntax::kDecimal), kSyntax);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(StoreText(&n, "0x10", IntSyntax::kLiteral), std::nullopt);
  EXPECT_EQ(n, 16);
  Duration d{5};
  EXPECT_EQ(StoreText(&d, "5", IntSyntax::kLiteral), kSyntax);
  EXPECT_EQ(d, Duration(5));
  EXPECT_EQ(StoreText(&d, "1m30s", IntSyntax::kLiteral), std::nullopt);
  EXPECT_EQ(d, std::chrono::seconds(90));
  std::string s = "x";
  EXPECT_EQ(StoreText(&s, "", IntSyntax::kLiteral), std::nullopt);
  EXPECT_EQ(s, "");
}

TEST(ValueTextTest, QuotesLikeAProgrammer) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9 \xC2\xB5s", "\"caf\xC3\xA9 \xC2\xB5s\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xFF", R"("\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.text), c.want) << c.text;
}

TEST(ValueTextTest, FormatsFloatsShortest) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {0, "0"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatText(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace torvi::config
