#include "telemetry/frame_json_read.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "frame_fields.hpp"
#include "telemetry/frame_json.hpp"

namespace torvi::telemetry {
namespace {

using namespace std::chrono;

std::string JSON(const Frame& f) {
  std::string out;
  EXPECT_TRUE(AppendFrameJSON(f, out).has_value());
  return out;
}

// A frame whose every field holds an arbitrary finite value.
Frame RandomFrame(std::mt19937_64& rng) {
  auto f32 = [&] {
    for (;;) {
      const float v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
      if (std::isfinite(v)) return v;
    }
  };
  auto f64 = [&] {
    for (;;) {
      const double v = std::bit_cast<double>(rng());
      if (std::isfinite(v)) return v;
    }
  };
  auto i32 = [&] { return static_cast<int32_t>(rng()); };
  Frame f;
  f.Timestamp = TimePoint(nanoseconds(static_cast<int64_t>(rng() % 4'000'000'000'000'000'000ULL)));
  f.SessionTick = i32();
  f.SessionTime = f64();
  f.SessionTimeRemain = f64();
  f.SessionNum = i32();
  f.SessionUniqueID = i32();
  f.SubSessionID = i32();
  f.SessionState = i32();
  f.SessionFlags = static_cast<uint32_t>(rng());
  f.Lap = i32();
  f.Gear = i32();
  for (float* v : testing::FloatFields(f)) *v = f32();
  f.CarIdxTrackSurface = {i32(), -1, 3};
  f.DriverName = "Ida \"Q\" Brünn <&>\x01\t\\";
  f.CarNumber = "#12";
  f.CarName = "Car \xF0\x9F\x8F\x8E";
  f.TrackName = "Track";
  f.TrackCity = "City";
  f.TrackCountry = "Country";
  f.TrackLength = "3.7 km";
  f.RawVars = {{"Extra", f64()}, {"Other", 0.5}};
  return f;
}

// What the sink writes reads back to a frame that writes the same text:
// every value, at its own width, for arbitrary bit patterns.
TEST(FrameJSONReadTest, WhatTheSinkWritesReadsBackExactly) {
  std::mt19937_64 rng(19);
  for (int i = 0; i < 2000; ++i) {
    const Frame f = RandomFrame(rng);
    const std::string text = JSON(f);
    auto back = ParseFrameJSON(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
    ASSERT_EQ(JSON(*back), text);
    ASSERT_EQ(back->Timestamp, f.Timestamp);
    ASSERT_EQ(std::bit_cast<uint32_t>(back->LatG), std::bit_cast<uint32_t>(f.LatG));
    ASSERT_EQ(std::bit_cast<uint64_t>(back->SessionTime), std::bit_cast<uint64_t>(f.SessionTime));
  }
}

// Both message forms: one object, or an array of them in order.
TEST(FrameJSONReadTest, ReadsOneObjectOrAnArrayOfFrames) {
  std::mt19937_64 rng(7);
  std::vector<FramePtr> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(std::make_shared<Frame>(RandomFrame(rng)));
  std::string array;
  ASSERT_TRUE(AppendFramesJSON(frames, array).has_value());

  std::vector<FramePtr> out;
  ASSERT_TRUE(AppendFramesFromJSON(JSON(*frames[0]), out).has_value());
  ASSERT_TRUE(AppendFramesFromJSON(array, out).has_value());
  ASSERT_TRUE(AppendFramesFromJSON(" [ ] ", out).has_value());
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(JSON(*out[0]), JSON(*frames[0]));
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(JSON(*out[i + 1]), JSON(*frames[i]));
}

// A non-finite value goes out as null and reads back as NaN, which is
// written as null again: the spool and the ingest keep the frame, and the
// value stays "no value" rather than becoming a zero.
TEST(FrameJSONReadTest, NullReadsBackAsNaN) {
  Frame f;
  f.Speed = std::numeric_limits<float>::infinity();
  f.SessionTime = std::numeric_limits<double>::quiet_NaN();
  f.RawVars["x"] = -std::numeric_limits<double>::infinity();
  f.RPM = 3000;
  const std::string once = JSON(f);
  auto back = ParseFrameJSON(once);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(std::isnan(back->Speed));
  EXPECT_TRUE(std::isnan(back->SessionTime));
  EXPECT_TRUE(std::isnan(back->RawVars.at("x")));
  EXPECT_EQ(back->RPM, 3000);
  EXPECT_EQ(JSON(*back), once);
}

// Other writers: unknown keys of any shape are skipped, nulls and missing
// keys leave zero values (NaN in floating-point fields), escapes decode.
TEST(FrameJSONReadTest, ToleratesOtherWritersForms) {
  auto f = ParseFrameJSON(
      R"({"future":{"a":[1,{"b":null}],"c":"}"},"session_tick":42,"speed":null,)"
      R"("driver_name":"A\u00e9\ud83c\udfce\/\n","timestamp":"2026-01-02T03:04:05.5+01:00",)"
      R"("lap_pct":1e2,"flag":true})");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->SessionTick, 42);
  EXPECT_TRUE(std::isnan(f->Speed));
  EXPECT_EQ(f->SessionNum, 0);
  EXPECT_EQ(f->LapPct, 100);
  EXPECT_EQ(f->DriverName, "A\xC3\xA9\xF0\x9F\x8F\x8E/\n");
  EXPECT_EQ(f->Timestamp, TimePoint(sys_days(year(2026) / 1 / 2).time_since_epoch() + hours(2) +
                                    minutes(4) + seconds(5) + milliseconds(500)));
}

// Malformed payloads fail as a whole and add nothing.
TEST(FrameJSONReadTest, MalformedPayloadsFailAndAddNothing) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "expected '{'"},
      {"[{}, ", "expected '{'"},
      {R"({"session_tick":1.5})", "session_tick"},
      {R"({"session_tick":2147483648})", "session_tick"},
      {R"({"session_flags":-1})", "session_flags"},
      {R"({"speed":"fast"})", "speed"},
      {R"({"speed":1e999})", "speed"},
      {R"({"driver_name":"\x"})", "driver_name"},
      {R"({"timestamp":"2026-02-30T00:00:00Z"})", "timestamp"},
      {R"({"timestamp":"2026-01-01 00:00:00Z"})", "timestamp"},
      {R"({"timestamp":"0001-01-01T00:00:00Z"})", "out of range"},
      {R"({"car_idx_track_surface":[1,]})", "car_idx_track_surface"},
      {R"({} {})", "text after"},
      {R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}", "nesting"},
  };
  for (const auto& [text, cause] : cases) {
    std::vector<FramePtr> out{std::make_shared<Frame>()};
    auto s = AppendFramesFromJSON(text, out);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_NE(s.error().Message().find(cause), std::string::npos)
        << text << ": " << s.error().Message();
    EXPECT_EQ(out.size(), 1u) << text;
  }
}

}  // namespace
}  // namespace torvi::telemetry
