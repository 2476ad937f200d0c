/*
 * Tests the JSON encoder for telemetry frames, first through the single-value writers for 32- and
 * 64-bit floats, timestamps and strings, then through whole frames and batches. Float text is
 * checked against fixed expectations and against a reference built on std::to_chars over random
 * bit patterns. Frame text is checked for key order, keys left out when empty, null in place of
 * non-finite values, and agreement with the count NonFiniteValues reports. The helpers At, F32 and
 * F64 build UTC time points and wrap the appenders so that a failed append fails the test.
 */
#include "telemetry/frame_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "frame_fields.hpp"

namespace torvi::telemetry {
namespace {

using namespace std::chrono;

// Calendar fields go through sys_days, so the result is UTC, and a year before 1970 gives a
// negative time since the epoch.
TimePoint At(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns) {
  return TimePoint(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(hh) +
                   minutes(mm) + seconds(ss) + nanoseconds(ns));
}

// A failed append is recorded by the EXPECT, but whatever text was written is still returned for
// the comparison.
std::string F32(float v) {
  std::string out;
  EXPECT_TRUE(AppendJSONFloat32(v, out).has_value());
  return out;
}
std::string F64(double v) {
  std::string out;
  EXPECT_TRUE(AppendJSONFloat64(v, out).has_value());
  return out;
}

// Magnitudes from 1e-6 up to below 1e21 are written in fixed form and all others with an exponent
// that has no zero padding, each in the fewest digits that read back to the same value at the
// value's own width.
TEST(FrameJSONTest, FloatsAreShortestAtTheirOwnWidth) {
  EXPECT_EQ(F32(22.369364f), "22.369364");
  EXPECT_EQ(F32(0.1f), "0.1");
  EXPECT_EQ(F64(0.1), "0.1");
  // Widening 0.1f to double exposes the float's exact value, so the float writer must pick its
  // digits at 32-bit precision.
  EXPECT_EQ(F64(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(F32(0), "0");
  EXPECT_EQ(F32(-0.0f), "-0");
  EXPECT_EQ(F32(36), "36");
  EXPECT_EQ(F64(1e-6), "0.000001");
  EXPECT_EQ(F64(1e-7), "1e-7");
  EXPECT_EQ(F64(1.5e21), "1.5e+21");
  EXPECT_EQ(F64(1e20), "100000000000000000000");
  EXPECT_EQ(F64(1.234e-10), "1.234e-10");
  EXPECT_EQ(F64(-2.5e-300), "-2.5e-300");
  EXPECT_EQ(F32(1e21f), "1e+21");
  EXPECT_EQ(F32(9.99e-7f), "9.99e-7");
  EXPECT_EQ(F32(std::numeric_limits<float>::max()), "3.4028235e+38");
}

// JSON has no NaN or infinity: each is written as null and counted, and the
// rest of the frame goes out as it is (a recording or the simulator can hold
// such values; the frame is not lost for one of them).
TEST(FrameJSONTest, NonFiniteValuesAreWrittenAsNull) {
  // Each non-finite value goes into a float field, a double field and a raw var; RPM is finite so
  // that the key after speed shows the frame carries on.
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    Frame f;
    f.Speed = static_cast<float>(v);
    f.SessionTime = v;
    f.RawVars["x"] = v;
    f.RPM = 1200;
    auto got = MarshalFrame(f);
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->find("\"speed\":null,\"rpm\":1200,"), std::string::npos) << *got;
    EXPECT_NE(got->find("\"session_time\":null,"), std::string::npos) << *got;
    EXPECT_NE(got->find("\"raw_vars\":{\"x\":null}"), std::string::npos) << *got;
    // Three fields were set non-finite, so the count is 3.
    EXPECT_EQ(NonFiniteValues(f), 3);
    EXPECT_EQ(F32(static_cast<float>(v)), "null");
    EXPECT_EQ(F64(v), "null");
  }
}

// The count covers every floating-point value the JSON form writes: with
// all of them NaN, it equals the nulls in the text.
TEST(FrameJSONTest, NonFiniteValuesCountsEveryNullOfTheText) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Frame f;
  f.SessionTime = f.SessionTimeRemain = nan;
  // FloatFields gives pointers to the frame's float fields; with the two double session times and
  // raw var "a" also NaN, every floating-point value except raw var "b" becomes null.
  for (float* v : testing::FloatFields(f)) *v = nan;
  f.RawVars["a"] = nan;
  f.RawVars["b"] = 1;
  auto got = MarshalFrame(f);
  ASSERT_TRUE(got.has_value());
  int nulls = 0;
  // Restarting the search one past each hit counts every occurrence of "null" in the text.
  for (size_t at = got->find("null"); at != std::string::npos; at = got->find("null", at + 1)) {
    ++nulls;
  }
  EXPECT_EQ(nulls, 30) << *got;
  EXPECT_EQ(NonFiniteValues(f), nulls);
}

// Fraction digits are written only as far as the last nonzero one and left out when zero:
// 500'000'000 ns gives ".5" and 10 ns gives ".00000001"; the 1969 case shows a time before the
// epoch keeps its earlier second.
TEST(FrameJSONTest, TimestampIsRFC3339NanoUTC) {
  struct Case {
    TimePoint t;
    const char* want;
  } cases[] = {
      {At(2024, 5, 1, 13, 20, 0, 0), "\"2024-05-01T13:20:00Z\""},
      {At(2024, 5, 1, 13, 20, 0, 500'000'000), "\"2024-05-01T13:20:00.5Z\""},
      {At(2024, 5, 1, 13, 20, 0, 123'456'789), "\"2024-05-01T13:20:00.123456789Z\""},
      {At(1999, 12, 31, 23, 59, 59, 10), "\"1999-12-31T23:59:59.00000001Z\""},
      {TimePoint{}, "\"1970-01-01T00:00:00Z\""},
      {At(1969, 12, 31, 23, 59, 59, 1), "\"1969-12-31T23:59:59.000000001Z\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSONTime(c.t, out).has_value());
    EXPECT_EQ(out, c.want);
  }
}

TEST(FrameJSONTest, StringsAreEscapedAndMadeValid) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&\"\\", R"("\u003cb\u003e\u0026\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("x\0y\x01\x1f", 5), R"("x\u0000y\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Br\xC3\xBCnn \xF0\x9F\x8F\x81", "\"Br\xC3\xBCnn \xF0\x9F\x8F\x81\""},
      {"bad\xFFtext", R"("bad\ufffdtext")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate half
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong slash
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(c.in, out);
    EXPECT_EQ(out, c.want);
  }
}

// A frame's negative zeros (a steering wheel at rest reads -0) in the
// shortest form, as the single-value path writes them.
TEST(FrameJSONTest, NegativeZeroInAFrameIsMinusZero) {
  // The check for "e+00" makes sure a zero is not written in exponent form.
  Frame f;
  f.SteeringWheelAngle = -0.0f;
  f.SessionTime = -0.0;
  auto got = MarshalFrame(f);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("\"steering_wheel_angle\":-0,"), std::string::npos) << *got;
  EXPECT_NE(got->find("\"session_time\":-0,"), std::string::npos) << *got;
  EXPECT_EQ(got->find("e+00"), std::string::npos) << *got;
}

// A default frame keeps its zero numeric keys but has no sub_session_id, car_idx_track_surface,
// string fields or raw_vars.
TEST(FrameJSONTest, EmptyFrameLeavesOutOmitemptyKeys) {
  Frame f;
  f.ComputeDerived();
  auto got = MarshalFrame(f);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "{\"timestamp\":\"1970-01-01T00:00:00Z\",\"session_tick\":0,\"session_time\":0,"
            "\"session_time_remain\":0,\"session_num\":0,\"session_unique_id\":0,"
            "\"session_state\":0,\"session_flags\":0,\"lap\":0,\"lap_dist\":0,\"lap_dist_pct\":0,"
            "\"speed\":0,\"rpm\":0,\"gear\":0,\"throttle\":0,\"brake\":0,\"clutch\":0,"
            "\"steering_wheel_angle\":0,\"fuel_level\":0,\"fuel_level_pct\":0,\"lat_accel\":0,"
            "\"long_accel\":0,\"vert_accel\":0,\"yaw\":0,\"pitch\":0,\"roll\":0,\"yaw_rate\":0,"
            "\"pitch_rate\":0,\"roll_rate\":0,\"track_temp\":0,\"air_temp\":0,\"speed_mph\":0,"
            "\"lap_pct\":0,\"lat_g\":0,\"long_g\":0,\"vert_g\":0,\"total_g\":0}");
}

TEST(FrameJSONTest, FullFrameInFieldOrder) {
  Frame f;
  f.Timestamp = At(2024, 5, 1, 13, 20, 0, 250'000'000);
  f.SessionTick = 42;
  f.SessionTime = 123.5;
  f.SessionTimeRemain = 600;
  f.SessionNum = 2;
  f.SessionUniqueID = 7;
  f.SubSessionID = 99;
  f.SessionState = 4;
  f.SessionFlags = 0x80000004;
  f.Lap = 3;
  f.LapDist = 1500.25f;
  f.LapDistPct = 0.5f;
  f.Speed = 10;
  f.RPM = 7000;
  f.Gear = -1;
  f.Throttle = 1;
  f.Brake = 0.25f;
  f.Clutch = 0;
  f.SteeringWheelAngle = -0.5f;
  f.FuelLevel = 40;
  f.FuelLevelPct = 0.75f;
  f.LatAccel = 9.80665f;
  f.CarIdxTrackSurface = {3, -1, 0};
  f.DriverName = "Ada <Q>";
  f.CarNumber = "#12";
  f.CarName = "Car";
  f.TrackName = "Track";
  f.TrackCity = "City";
  f.TrackCountry = "Land";
  f.TrackLength = "5.1 km";
  // Given with "b" first, the raw vars still come out with "a" first.
  f.RawVars = {{"b", 2}, {"a", 0.5}};
  f.ComputeDerived();
  auto got = MarshalFrame(f);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got,
            "{\"timestamp\":\"2024-05-01T13:20:00.25Z\",\"session_tick\":42,\"session_time\":123.5,"
            "\"session_time_remain\":600,\"session_num\":2,\"session_unique_id\":7,"
            "\"sub_session_id\":99,\"session_state\":4,\"session_flags\":2147483652,\"lap\":3,"
            "\"lap_dist\":1500.25,\"lap_dist_pct\":0.5,\"speed\":10,\"rpm\":7000,\"gear\":-1,"
            "\"throttle\":1,\"brake\":0.25,\"clutch\":0,\"steering_wheel_angle\":-0.5,"
            "\"fuel_level\":40,\"fuel_level_pct\":0.75,\"lat_accel\":9.80665,\"long_accel\":0,"
            "\"vert_accel\":0,\"yaw\":0,\"pitch\":0,\"roll\":0,\"yaw_rate\":0,\"pitch_rate\":0,"
            "\"roll_rate\":0,\"track_temp\":0,\"air_temp\":0,\"car_idx_track_surface\":[3,-1,0],"
            "\"driver_name\":\"Ada \\u003cQ\\u003e\",\"car_number\":\"#12\",\"car_name\":\"Car\","
            "\"track_name\":\"Track\",\"track_city\":\"City\",\"track_country\":\"Land\","
            "\"track_length\":\"5.1 km\",\"speed_mph\":22.369364,\"lap_pct\":50,\"lat_g\":1,"
            "\"long_g\":0,\"vert_g\":0,\"total_g\":1,\"raw_vars\":{\"a\":0.5,\"b\":2}}");
}

// Frames keep the order of the vector; an empty batch is "[]".
TEST(FrameJSONTest, BatchIsAnArrayInOrder) {
  auto a = std::make_shared<Frame>();
  a->SessionTick = 1;
  auto b = std::make_shared<Frame>();
  b->SessionTick = 2;
  std::vector<FramePtr> frames = {a, b};
  auto got = MarshalFrames(frames);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->starts_with("[{\"timestamp\""));
  EXPECT_NE(got->find("},{\"timestamp\""), std::string::npos);
  EXPECT_LT(got->find("\"session_tick\":1"), got->find("\"session_tick\":2"));
  EXPECT_TRUE(got->ends_with("}]"));
  EXPECT_EQ(*MarshalFrames({}), "[]");

  // A value JSON cannot hold costs neither the frame nor the batch.
  auto odd = std::make_shared<Frame>();
  // An infinite value in a third frame becomes null without losing the batch.
  odd->RPM = std::numeric_limits<float>::infinity();
  frames.push_back(odd);
  auto withOdd = MarshalFrames(frames);
  ASSERT_TRUE(withOdd.has_value());
  EXPECT_NE(withOdd->find("\"rpm\":null,"), std::string::npos) << *withOdd;
}

}  // namespace
}  // namespace torvi::telemetry

namespace torvi::telemetry {
namespace {

// The standard library's shortest text in the layout the encoder promises,
// as a reference for the faster digits the encoder uses.
template <class F>
std::string ReferenceText(F value) {
  char buf[64];
  const F abs = std::fabs(value);
  // Zero is left out of the test so that 0 and -0 take the fixed form, and the bounds are compared
  // at the value's own width.
  const bool exp = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  // Without a precision, to_chars writes the shortest text that reads back to the same value.
  auto res = exp ? std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // to_chars pads the exponent to two digits, so "1e-07" has 'e' four from the end and '0' two
  // from the end; erasing that '0' gives "1e-7", while "1e-10" and positive exponents, which start
  // at 21, are untouched.
  if (exp && text.size() >= 4 && text[text.size() - 4] == 'e' && text[text.size() - 3] == '-' &&
      text[text.size() - 2] == '0') {
    text.erase(text.size() - 2, 1);
  }
  return text;
}

// Random bit patterns over the whole range (a fixed seed), and the values
// at the layout's edges, come out as the reference writes them.
TEST(FrameJSONTest, FloatTextMatchesTheShortestReference) {
  // A fixed seed makes a failing value repeatable.
  std::mt19937_64 rng(20261215);
  // Non-finite values are written as null, which the reference has no form for, so they are
  // skipped.
  auto check = [](auto v) {
    if (!std::isfinite(v)) return;
    std::string got;
    // An ASSERT inside the lambda returns only from the lambda, so the loop goes on to the next
    // value.
    ASSERT_TRUE(sizeof(v) == 4 ? AppendJSONFloat32(static_cast<float>(v), got)
                               : AppendJSONFloat64(static_cast<double>(v), got));
    // Hexfloat shows the exact bits of a value that fails.
    EXPECT_EQ(got, ReferenceText(v)) << std::hexfloat << v;
  };
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = rng();
    check(std::bit_cast<double>(bits));
    // The low 32 bits of the same draw are read as a float, so each draw tests one double and one
    // float.
    check(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  }
  // The list sits on both sides of the 1e-6 and 1e21 switches and includes the smallest subnormal
  // double and the largest double.
  for (double v : {0.0, -0.0, 1e-6, 9.99999e-7, 1e21, 9.99999e20, 0.1, 1.0, 123456.0, 1e-7, 5e-324,
                   1.7976931348623157e308, 100.0, 0.000123}) {
    check(v);
    check(static_cast<float>(v));
  }
}

}  // namespace
}  // namespace torvi::telemetry
