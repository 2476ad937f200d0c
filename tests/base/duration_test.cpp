/*
 * Tests ParseDuration and FormatDuration against tables of text and nanosecond values. The tables
 * cover accepted forms with signs, fractions and mixed units, the exact error message for each
 * kind of bad text, compact output that keeps zero fields after the largest unit, and
 * format-then-parse round trips.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace torvi {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesValidForms) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"1m30s", 90s},
      {"250ms", 250ms},
      {"1.5h", 90min},
      {"-2s", -2s},
      {"+5s", 5s},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"10ns", 10ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  // The cases reach both ends of int64 nanoseconds: INT64_MIN parses with its minus sign, while
  // the same digits without the sign are rejected further down. Both escaped unit spellings must
  // give the same 3 us as "us".
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1s-2s", "time: unknown unit \"s-\" in duration \"1s-2s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
  };
  // "1s-2s" shows that the unit runs until the next digit, so "s-" is an unknown unit.
  // 9223372036854775808ns is one past INT64_MAX and fails as invalid, not as an unknown unit.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(DurationTest, FormatsCompactly) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"}, {1500us, "1.5ms"}, {2s, "2s"},
      {90s, "1m30s"},   {1h, "1h0m0s"},    {1h + 500ms, "1h0m0.5s"},
      {-2s, "-2s"},     {50ms, "50ms"},    {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // 1500 ns prints as 1.5 with the escaped unit, and an hour keeps its zero minute and second
  // fields, as "1h0m0s". INT64_MIN prints its full magnitude after the sign.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  // 3723000000000 ns is 1h2m3s. Each value must come back to the same count after formatting and
  // parsing.
  for (Duration d : {Duration(1), Duration(999), Duration(123456789), Duration(3723000000000)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace torvi
