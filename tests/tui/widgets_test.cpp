/*
 * Table-driven tests pin the text and colour output of the terminal widgets: the delta, pedal and
 * track-progress bars, the lap time and sector lines, log entries fitted to a width, flag colours
 * and badges, and the track length and name strings. Most checks run the output through StripAnsi
 * and compare only the visible text. A few tests switch the colour profile to true colour and
 * search for a 24-bit foreground escape just before a glyph. The profile is never restored, so
 * checks that run afterwards strip codes and do not depend on it.
 */
#include "tui/widgets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/style.hpp"

namespace torvi::tui {
namespace {

// "[" + filled "█" + empty "░" + "]" + tail, built by appending (g++ 12 warns
// falsely about chains of string +).
std::string Bar(int filled, int empty, const char* tail) {
  // Each glyph is several UTF-8 bytes but fills one cell, so Bar(4, 6, "  46%") yields ten cells
  // between the brackets, followed by the tail.
  std::string out = "[";
  for (int k = 0; k < filled; ++k) out.append("█");
  for (int k = 0; k < empty; ++k) out.append("░");
  out.append("]").append(tail);
  return out;
}

// The delta bar fills from its centre: left when ahead, right when behind,
// whole at the range, nothing without a delta.
TEST(TuiWidgets, DeltaBar) {
  struct Case {
    int width;
    std::optional<double> delta;
    std::string want;
  };
  // The width counts both brackets and the centre mark, so 13 leaves 5 cells on each side. The
  // cases fill a whole side at a delta of 2: -1 gives 2.5 cells, rounded up to 3, and 0.8 gives
  // exactly 2. Deltas past 2, such as -9 and 5, stop at a full side, and NaN draws the same bar as
  // no delta.
  for (const Case& c : std::vector<Case>{
           {13, std::nullopt, "[░░░░░│░░░░░]"},
           {13, 0.0, "[░░░░░│░░░░░]"},
           {13, -1.0, "[░░███│░░░░░]"},  // half the range: half the side, rounded up
           {13, 0.8, "[░░░░░│██░░░]"},
           {13, -9.0, "[█████│░░░░░]"},
           {13, 2.0, "[░░░░░│█████]"},
           {14, 5.0, "[░░░░░│██████]"},  // an odd cell goes to the right side
           {3, -2.0, "[███│░░░░]"},      // below 6 cells: 10
           {13, std::nan(""), "[░░░░░│░░░░░]"},
       }) {
    // value_or(-99) lets a failure message show the missing-delta case as a number.
    EXPECT_EQ(StripAnsi(RenderDeltaBar(c.width, c.delta)), c.want)
        << c.width << " " << c.delta.value_or(-99);
  }
}

// Lap times as the cockpit prints them: an invalid last lap says so, the
// sectors not driven yet are dashes.
TEST(TuiWidgets, LapTimesAndSectors) {
  // A default state prints a placeholder for every time and every sector.
  telemetry::LapTimingState t;
  EXPECT_EQ(StripAnsi(RenderLapTimes(t)),
            "TIME --:--.---  LAST --:--.---  BEST --:--.---  DELTA -.---");
  EXPECT_EQ(StripAnsi(RenderSectors(t)), "S1 --.--- S2 --.--- S3 --.---");
  // Under a minute the time has no minutes field (12.5 shows as "12.500"), while 61.25 shows as
  // "1:01.250". The delta is cut to three decimals, so -0.1234 shows as -0.123.
  t.CurrentTime = 12.5;
  t.Delta = -0.1234;
  auto lap = std::make_shared<telemetry::TimedLap>();
  lap->Time = 61.25;
  lap->Valid = false;
  t.Last = lap;
  // Only the first sector is set, so S2 and S3 keep their dashes.
  t.CurrentSectors = {{12.5, telemetry::SectorMark::kSlower}};
  EXPECT_EQ(StripAnsi(RenderLapTimes(t)),
            "TIME 12.500  LAST 1:01.250 inv  BEST --:--.---  DELTA -0.123");
  EXPECT_EQ(StripAnsi(RenderSectors(t)), "S1 12.500 S2 --.--- S3 --.---");
  // The simulator's time for a lap not seen whole carries no verdict; the
  // delta says why it has no value before our own valid lap.
  lap->FromSim = true;
  t.Delta.reset();
  t.NoReference = true;
  EXPECT_EQ(StripAnsi(RenderLapTimes(t)),
            "TIME 12.500  LAST 1:01.250  BEST --:--.---  DELTA no reference lap yet");
  SetColorProfile(ColorProfile::kTrueColor);
  // 234;179;8 are the decimal values of the hex colour #eab308.
  EXPECT_NE(RenderSectors(t).find("\x1b[38;2;234;179;8m12.500"), std::string::npos)
      << "a slower sector in amber";
}

// A log entry too long for the box keeps its tag, its first clause and its
// end (the reason); one that fits is left alone.
TEST(TuiWidgets, LongLogEntriesKeepTheirReason) {
  const std::string notice =
      "[ClickHouse] Schema verification notice (will retry writes): ClickHouse ping failed: "
      "connect to 127.0.0.1:9000: connect: connection refused";
  const std::string table =
      "[ClickHouse] Warning: Could not create session table "
      "default.session_1714568400_adef348a_quill_iracing_telemetry: failed to create table: "
      "Code: 62. DB::Exception: Syntax error";
  struct Case {
    std::string entry;
    int width;
    std::string want;
  };
  // At width 200 the entry is returned unchanged. Narrower widths keep the bracketed tag, trim
  // from the middle behind "…", and keep the end of the message. The last case checks that the
  // letters with umlauts around the cut arrive whole.
  const Case cases[] = {
      {notice, 200, notice},
      {notice, 108,
       "[ClickHouse] Schema verification notice (will retry writes): …to 127.0.0.1:9000: "
       "connect: connection refused"},
      {notice, 60, "[ClickHouse] Schema …0.0.1:9000: connect: connection refused"},
      {table, 108,
       "[ClickHouse] Warning: …uill_iracing_telemetry: failed to create table: Code: 62. "
       "DB::Exception: Syntax error"},
      {"[ClickHouse] über " + std::string(30, 'x') + " ünd", 20, "[ClickHouse] …xx ünd"},
  };
  for (const Case& c : cases) {
    const std::string got = FitLogEntry(c.entry, c.width);
    EXPECT_EQ(got, c.want) << c.width;
    // Width counts display cells, not bytes, so "…" and "ü" each count as one cell.
    EXPECT_LE(Width(got), c.width);
  }
}

TEST(TuiWidgets, PedalBars) {
  struct Case {
    int width;
    float value;
    std::string want;
  };
  // Values are clamped to 0..1, and NaN counts as 0. The fill is truncated: width 3 is widened to
  // 15 cells, and 0.5 of 15 is 7.5, which gives 7 filled cells. Width 5 is kept. Throttle and
  // brake share this layout and differ only in colour.
  for (const Case& c : std::vector<Case>{
           {10, 0.46f, Bar(4, 6, "  46%")},
           {10, -0.2f, Bar(0, 10, "   0%")},
           {10, 1.7f, Bar(10, 0, " 100%")},
           {3, 0.5f, Bar(7, 8, "  50%")},
           {5, 1.0f, Bar(5, 0, " 100%")},
           {10, std::nanf(""), Bar(0, 10, "   0%")},
       }) {
    EXPECT_EQ(StripAnsi(RenderThrottleBar(c.width, c.value)), c.want) << c.width << " " << c.value;
    EXPECT_EQ(StripAnsi(RenderBrakeBar(c.width, c.value)), c.want) << c.width << " " << c.value;
  }
  SetColorProfile(ColorProfile::kTrueColor);
  // The throttle fill is green and the brake fill is red, while the empty cells are grey in both.
  EXPECT_NE(RenderThrottleBar(10, 0.5f).find("\x1b[38;2;34;197;94m█"), std::string::npos);
  EXPECT_NE(RenderBrakeBar(10, 0.5f).find("\x1b[38;2;239;68;68m█"), std::string::npos);
  EXPECT_NE(RenderBrakeBar(10, 0.5f).find("\x1b[38;2;55;65;81m░"), std::string::npos);
}

TEST(TuiWidgets, TrackProgressBar) {
  struct Case {
    int width;
    float value;
    std::string want;
  };
  // The percentage has one decimal. 0.255 of 60 cells is 15.3, so 15 cells are filled. Width 9 is
  // widened to 30 cells, and 2.0 is clamped to 100%.
  for (const Case& c : std::vector<Case>{
           {60, 0.255f, Bar(15, 45, "  25.5%")},
           {9, 1.0f, Bar(30, 0, " 100.0%")},
           {10, 2.0f, Bar(10, 0, " 100.0%")},
           {10, 0.0f, Bar(0, 10, "   0.0%")},
       }) {
    EXPECT_EQ(StripAnsi(RenderTrackProgressBar(c.width, "#22c55e", c.value)), c.want);
  }
  SetColorProfile(ColorProfile::kTrueColor);
  // The caller's hex colour comes out as its RGB escape, with #ef4444 becoming 239;68;68.
  const std::string bar = RenderTrackProgressBar(10, "#ef4444", 0.5f);
  EXPECT_NE(bar.find("\x1b[38;2;239;68;68m█"), std::string::npos);
  EXPECT_NE(bar.find("\x1b[38;2;55;65;81m░"), std::string::npos);
}

TEST(TuiWidgets, FlagColourAndBadge) {
  struct Case {
    uint32_t flags;
    const char* color;
    const char* badge;
  };
  // With no frame there is a fixed colour and a NO DATA badge instead of any flag reading.
  EXPECT_EQ(GetFlagColor(nullptr), "#00f2fe");
  EXPECT_EQ(StripAnsi(RenderFlagBadge(nullptr)), "[ NO DATA ]");
  // Colour and badge are chosen separately: 0x14 takes a red colour but keeps the green badge, and
  // 0x8000 is yellow with a clear badge. Badges for a raised flag are padded with a space on each
  // side. When 0x2 and 0x1 are both set (0x3), the white badge wins.
  for (const Case& c : std::vector<Case>{
           {0x0, "#22c55e", "[ TRACK CLEAR ]"},
           {0x4, "#22c55e", " [ GREEN FLAG ] "},
           {0x14, "#ef4444", " [ GREEN FLAG ] "},
           {0x8000, "#eab308", "[ TRACK CLEAR ]"},
           {0x8, "#eab308", " [ CAUTION // SAFETY CAR ] "},
           {0x100, "#eab308", " [ CAUTION // SAFETY CAR ] "},
           {0x4000, "#eab308", " [ CAUTION // SAFETY CAR ] "},
           {0x200, "#eab308", "[ TRACK CLEAR ]"},
           {0x400, "#eab308", "[ TRACK CLEAR ]"},
           {0x2, "#f8fafc", " [ WHITE FLAG (1 TO GO) ] "},
           {0x1, "#ffffff", " [ CHECKERED FLAG ] "},
           {0x3, "#f8fafc", " [ WHITE FLAG (1 TO GO) ] "},
           {0x10000, "#ef4444", " [ BLACK FLAG PENALTY ] "},
           {0x20000, "#ef4444", "[ TRACK CLEAR ]"},
           {0x10, "#ef4444", "[ TRACK CLEAR ]"},
           {0x20, "#22c55e", "[ TRACK CLEAR ]"},
       }) {
    telemetry::Frame f;
    f.SessionFlags = c.flags;
    EXPECT_EQ(GetFlagColor(&f), c.color) << std::hex << c.flags;
    EXPECT_EQ(StripAnsi(RenderFlagBadge(&f)), c.badge) << std::hex << c.flags;
  }
  SetColorProfile(ColorProfile::kTrueColor);
  telemetry::Frame black;
  black.SessionFlags = telemetry::kFlagBlack;
  // The whole badge is bold, with white text on a red background, and is closed by a reset.
  EXPECT_EQ(RenderFlagBadge(&black),
            "\x1b[1;38;2;255;255;255;48;2;239;68;68m [ BLACK FLAG PENALTY ] \x1b[0m");
}

TEST(TuiWidgets, TrackDistance) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A number with mi or km, in any letter case and in either order, is printed in both units with
  // two decimals. A bare number is read as km, and outer spaces are trimmed. An empty string, text
  // without a number and text with more than a number and a unit are returned unchanged.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"2.50 mi", "2.50 mi / 4.02 km"},
           {"4.01 km", "2.49 mi / 4.01 km"},
           {"3.7", "2.30 mi / 3.70 km"},
           {"2.5 miles (4.0 km)", "2.5 miles (4.0 km)"},
           {"long", "long"},
           {"  5.2 KM  ", "3.23 mi / 5.20 km"},
           {"7 MI", "7.00 mi / 11.27 km"},
           {"km 3", "1.86 mi / 3.00 km"},
       }) {
    EXPECT_EQ(FormatTrackDistance(c.in), c.want) << c.in;
  }
}

// With no display name a fixed fallback name is printed. The length in both units is added in
// parentheses only when TrackLength is non-empty.
TEST(TuiWidgets, TrackInfo) {
  irsdk::SessionMetadata m;
  m.TrackLength = "4.01 km";
  EXPECT_EQ(FormatTrackInfo(m), "iRacing Speedway");
  m.TrackDisplayName = "Spa";
  EXPECT_EQ(FormatTrackInfo(m), "Spa (2.49 mi / 4.01 km)");
  m.TrackLength.clear();
  EXPECT_EQ(FormatTrackInfo(m), "Spa");
}

}  // namespace
}  // namespace torvi::tui
