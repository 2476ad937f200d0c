/*
 * Tests Frame's helpers: names for session flag bits, the derived values ComputeDerived stores and
 * the accessors that fall back to computing them, unit conversions whose expected numbers pin the
 * exact mix of float and double arithmetic, and ExtractLastName's reduction of a driver name to
 * one lowercase word.
 */
#include "telemetry/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvi::telemetry {
namespace {

// Bits without a name are shown as eight hex digits only when no named bit is set; with a named
// bit present, as in 0x00200004, the unnamed bits are dropped, and the summary joins the names
// with " | ".
TEST(FrameFlagsTest, NamesAndSummary) {
  struct Case {
    uint32_t flags;
    std::vector<std::string> names;
    std::string summary;
  } cases[] = {
      {0, {"Clear"}, "Clear"},
      {0x0000000C, {"Green", "Yellow"}, "Green | Yellow"},
      {0x00200000, {"0x00200000"}, "0x00200000"},
      {0x08000000, {"0x08000000"}, "0x08000000"},
      {0x00200004, {"Green"}, "Green"},
      {0x80000000, {"StartGo"}, "StartGo"},
      {0x00100001, {"Checkered", "Repair"}, "Checkered | Repair"},
  };
  for (const auto& c : cases) {
    Frame f;
    f.SessionFlags = c.flags;
    EXPECT_EQ(f.FlagNames(), c.names) << std::hex << c.flags;
    EXPECT_EQ(f.FlagsSummary(), c.summary) << std::hex << c.flags;
  }
}

// With all 32 bits set, 25 names come back, in order from the lowest bit.
TEST(FrameFlagsTest, AllBitsGiveAllNamesInOrder) {
  Frame f;
  f.SessionFlags = 0xFFFFFFFF;
  std::vector<std::string> want = {
      "Checkered",     "White",       "Green",      "Yellow",       "Red",
      "Blue",          "Debris",      "Crossed",    "YellowWaving", "OneLapToGreen",
      "GreenHeld",     "TenToGo",     "FiveToGo",   "RandomWaving", "Caution",
      "CautionWaving", "Black",       "Disqualify", "Servicible",   "Furled",
      "Repair",        "StartHidden", "StartReady", "StartSet",     "StartGo"};
  EXPECT_EQ(f.FlagNames(), want);
  EXPECT_TRUE(f.HasFlag(kFlagGreen | kFlagRed));
  f.SessionFlags = kFlagYellow;
  // With neither bit of the mask set, HasFlag is false.
  EXPECT_FALSE(f.HasFlag(kFlagGreen | kFlagRed));
}

// Each result is exact in float: 10 m/s times 2.2369363f is 22.369364, times 3.6 is 36 km/h, a
// 0.25 lap fraction is 25 percent, and 9.80665 over 9.80665 is 1 g.
TEST(FrameDerivedTest, ComputesInSinglePrecision) {
  Frame f;
  f.Speed = 10;
  f.LapDistPct = 0.25f;
  f.LatAccel = 9.80665f;
  f.ComputeDerived();
  EXPECT_EQ(f.SpeedMPHVal, 2.2369363f * 10.0f);
  EXPECT_EQ(f.SpeedMPHVal, 22.369364f);
  EXPECT_EQ(f.SpeedKMH(), 36.0f);
  EXPECT_EQ(f.LapPct, 25.0f);
  EXPECT_EQ(f.LatG, 1.0f);
  EXPECT_EQ(f.LongG, 0.0f);
  EXPECT_EQ(f.TotalG, 1.0f);
}

// The squares are summed in float in lat, long, vert order, then the root and the division by
// 9.80665 are done in double and narrowed once, so repeating those steps gives the bit-exact
// result.
TEST(FrameDerivedTest, TotalGSumsSquaresInFloatThenDividesInDouble) {
  Frame f;
  f.LatAccel = 3.3f;
  f.LongAccel = -7.1f;
  f.VertAccel = 9.9f;
  f.ComputeDerived();
  float sum = 3.3f * 3.3f;
  sum += -7.1f * -7.1f;
  sum += 9.9f * 9.9f;
  EXPECT_EQ(f.TotalG, static_cast<float>(std::sqrt(static_cast<double>(sum)) / 9.80665));
  EXPECT_EQ(f.TotalGVal(), f.TotalG);
}

// Stale stored values are overwritten: with zero raw inputs, every derived value becomes 0.
TEST(FrameDerivedTest, ZeroRawValuesGiveZeroDerived) {
  Frame f;
  f.SpeedMPHVal = 5;
  f.TotalG = 3;
  f.ComputeDerived();
  EXPECT_EQ(f.SpeedMPHVal, 0);
  EXPECT_EQ(f.LatG, 0);
  EXPECT_EQ(f.LongG, 0);
  EXPECT_EQ(f.VertG, 0);
  EXPECT_EQ(f.TotalG, 0);
}

// A stored value is used unless it compares equal to zero, so -0 still falls back (20 m/s gives
// 44.738728) while NaN is returned as stored; a stored LapPct of 12 wins over the 50 computed from
// 0.5.
TEST(FrameDerivedTest, AccessorsFallBackOnlyWhenStoredIsZero) {
  Frame f;
  f.Speed = 20;
  EXPECT_EQ(f.SpeedMPH(), 44.738728f);
  f.SpeedMPHVal = -0.0f;
  EXPECT_EQ(f.SpeedMPH(), 44.738728f);
  f.SpeedMPHVal = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(f.SpeedMPH()));
  f.SpeedMPHVal = 7;
  EXPECT_EQ(f.SpeedMPH(), 7);

  Frame g;
  g.LatAccel = 9.80665f;
  g.LongAccel = -9.80665f;
  g.VertAccel = 19.6133f;
  g.LapDistPct = 0.5f;
  EXPECT_EQ(g.LatGVal(), 1.0f);
  EXPECT_EQ(g.LongGVal(), -1.0f);
  EXPECT_EQ(g.VertGVal(), 19.6133f / 9.80665f);
  EXPECT_EQ(g.LapPctVal(), 50.0f);
  g.LapPct = 12;
  EXPECT_EQ(g.LapPctVal(), 12.0f);
  Frame h = g;
  h.ComputeDerived();
  EXPECT_EQ(g.TotalGVal(), h.TotalG);
}

// Radians become degrees by widening to double, multiplying by 57.29577951308232 and narrowing
// back.
TEST(FrameDerivedTest, SteeringDegreesWidenThenRound) {
  Frame f;
  f.SteeringWheelAngle = 1.5f;
  EXPECT_EQ(f.SteeringWheelAngleDeg(),
            static_cast<float>(static_cast<double>(1.5f) * 57.29577951308232));
}

// Names are lowercased and stripped of quotes, apostrophes, commas and bytes outside ASCII;
// suffixes such as Jr., II, III, PhD, Esq., MD and V are dropped unless nothing else is left, any
// casing of "driver" gives an empty result, and a no-break space separates words.
TEST(ExtractLastNameTest, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Ada Quill Jr.", "quill"},
      {"\"Ada Quill Jr.\"", "quill"},
      {"Anna Smith II III", "smith"},
      {"Tom O'Dare", "odare"},
      {"Smith, Jr.", "smith"},
      {"Jr", "jr"},
      {"DRIVER", ""},
      {"dRiVeR", ""},
      {"\"driver\"", ""},
      {"Ida Br\xC3\xBCnn", "brnn"},
      {"", ""},
      {"    ", ""},
      {"\"\"\"", ""},
      {"  Max   Power  ", "power"},
      {"Jean-Luc Picard PhD", "picard"},
      {"Bob Esq. MD", "bob"},
      {"Bob\xC2\xA0Marley", "marley"},  // a no-break space separates fields
      {"Li V", "li"},
      {"\xE5\xBC\xA0\xE4\xBC\x9F", ""},
      {"R2D2", "r2d2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractLastName(c.name), c.want) << c.name;
  Frame f;
  f.DriverName = "Ada Quill Jr.";
  EXPECT_EQ(f.DriverLastName(), "quill");
}

}  // namespace
}  // namespace torvi::telemetry
