/*
 * Checks that VarMap indexes variable headers by name and reads little-endian values from a record
 * span. Any read whose name is missing, or whose bytes fall before the start or past the end of
 * the span, gives zero. ExtractFrame fills a telemetry frame field by field through those same
 * reads and adds derived values. Var and RecordBuilder build the headers and the records the tests
 * read.
 */
#include "irsdk/var_map.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace torvi::irsdk {
namespace {

// Builds a header of the given type, offset and element count, with the name stored through
// SetName.
VarHeader Var(std::string_view name, int32_t type, int32_t offset, int32_t count = 1) {
  VarHeader v;
  v.Type = type;
  v.Offset = offset;
  v.Count = count;
  v.SetName(name);
  return v;
}

// The unnamed header is dropped from Headers, and the two "Speed" entries leave one header, which
// is the later one at offset 4. A missing name gives found false and a default header: offset 0
// and an empty name.
TEST(VarMapTest, IndexSkipsUnnamedAndLaterDuplicateWins) {
  VarHeader unnamed = Var("", kTypeInt, 0);
  VarMap m({Var("Speed", kTypeFloat, 0), unnamed, Var("Speed", kTypeFloat, 4)});
  EXPECT_EQ(m.Headers.size(), 1u);
  auto [v, ok] = m.Get("Speed");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v.Offset, 4);
  auto [none, found] = m.Get("Missing");
  EXPECT_FALSE(found);
  EXPECT_EQ(none.Offset, 0);
  EXPECT_EQ(none.CleanName(), "");

  // A name that fills the whole Name array with no terminator is still indexed, under all 32
  // characters.
  VarHeader longName;
  longName.Name.fill('X');
  VarMap n({longName});
  EXPECT_TRUE(n.Get(std::string(32, 'X')).second);
}

// In a 16-byte record an int at offset 12 uses bytes 12 to 15 and fits. At offset 13 it would need
// byte 16, so it reads 0, and a negative offset also reads 0. The float at 12 fails against a
// 15-byte span, because 12 + 4 > 15.
TEST(VarMapTest, ReadsRespectRecordBounds) {
  std::vector<uint8_t> rec(16, 0);
  StoreLE<int32_t>(rec.data() + 12, -5);
  VarMap m({Var("AtEnd", kTypeInt, 12), Var("PastEnd", kTypeInt, 13), Var("Neg", kTypeInt, -4),
            Var("F", kTypeFloat, 12)});
  EXPECT_EQ(m.ReadInt32(rec, "AtEnd"), -5);
  EXPECT_EQ(m.ReadUInt32(rec, "AtEnd"), static_cast<uint32_t>(-5));
  EXPECT_EQ(m.ReadInt32(rec, "PastEnd"), 0);
  EXPECT_EQ(m.ReadInt32(rec, "Neg"), 0);
  EXPECT_EQ(m.ReadInt32(rec, "Missing"), 0);
  EXPECT_EQ(m.ReadFloat32(std::span<const uint8_t>(rec.data(), 15), "F"), 0);
}

// The 8-byte read is used only for headers declared double. A float header is read as 4 bytes and
// widened, so 2.5f comes back as exactly 2.5.
TEST(VarMapTest, ReadFloat64FollowsTheDeclaredType) {
  std::vector<uint8_t> rec(16, 0);
  StoreLE<double>(rec.data(), 123.456);
  StoreLE<float>(rec.data() + 8, 2.5f);
  VarMap m({Var("D", kTypeDouble, 0), Var("F", kTypeFloat, 8), Var("DShort", kTypeDouble, 12)});
  EXPECT_EQ(m.ReadFloat64(rec, "D"), 123.456);
  EXPECT_EQ(m.ReadFloat64(rec, "F"), 2.5);
  EXPECT_EQ(m.ReadFloat64(rec, "DShort"), 0);  // 8 bytes would pass the end
}

// The array always has Count elements, even past the record. Here the record holds ten ints, so 64
// elements give 1 to 10 followed by 54 zeros. "NegOff" starts at -4, so its first element is out
// of bounds and reads 0, and the next two read 1 and 2.
TEST(VarMapTest, Int32ArrayHasCountElementsZeroPastTheRecord) {
  std::vector<uint8_t> rec(40, 0);
  for (int i = 0; i < 10; ++i) StoreLE<int32_t>(rec.data() + 4 * i, i + 1);
  VarMap m({Var("CarIdxTrackSurface", kTypeInt, 0, 64), Var("Zero", kTypeInt, 0, 0),
            Var("NegOff", kTypeInt, -4, 3)});
  auto v = m.ReadInt32Array(rec, "CarIdxTrackSurface");
  ASSERT_EQ(v.size(), 64u);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[9], 10);
  EXPECT_EQ(v[10], 0);
  EXPECT_EQ(v[63], 0);
  EXPECT_TRUE(m.ReadInt32Array(rec, "Zero").empty());
  EXPECT_TRUE(m.ReadInt32Array(rec, "Missing").empty());
  EXPECT_EQ(m.ReadInt32Array(rec, "NegOff"), (std::vector<int32_t>{0, 1, 2}));
}

// Lays each value right after the previous one in a zeroed 256-byte buffer. `next` is the offset
// of the next free byte.
struct RecordBuilder {
  std::vector<VarHeader> vars;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(256, 0);
  int32_t next = 0;
  template <class T>
  void Add(std::string_view name, int32_t type, T value) {
    vars.push_back(Var(name, type, next));
    StoreLE<T>(bytes.data() + next, value);
    next += static_cast<int32_t>(sizeof(T));
  }
};

TEST(VarMapTest, ExtractFrameReadsEveryFieldAndDerives) {
  RecordBuilder r;
  r.Add<double>("SessionTime", kTypeDouble, 100.5);
  r.Add<float>("SessionTimeRemain", kTypeFloat, 60.25f);  // a float widened
  r.Add<int32_t>("SessionNum", kTypeInt, 2);
  r.Add<int32_t>("SessionUniqueID", kTypeInt, 9);
  r.Add<int32_t>("SessionState", kTypeInt, 4);
  r.Add<uint32_t>("SessionFlags", kTypeBitField, 0x80000004u);
  r.Add<int32_t>("Lap", kTypeInt, 3);
  r.Add<float>("LapDist", kTypeFloat, 1200.5f);
  r.Add<float>("LapDistPct", kTypeFloat, 0.25f);
  r.Add<float>("Speed", kTypeFloat, 10.0f);
  r.Add<float>("RPM", kTypeFloat, 6500.0f);
  r.Add<int32_t>("Gear", kTypeFloat, 4);  // declared float, read as int bytes
  r.Add<float>("Throttle", kTypeFloat, 0.75f);
  r.Add<float>("Brake", kTypeFloat, 0.125f);
  r.Add<float>("Clutch", kTypeFloat, 1.0f);
  r.Add<float>("SteeringWheelAngle", kTypeFloat, -0.5f);
  r.Add<float>("FuelLevel", kTypeFloat, 42.0f);
  r.Add<float>("FuelLevelPct", kTypeFloat, 0.5f);
  r.Add<float>("LatAccel", kTypeFloat, 9.80665f);
  r.Add<float>("LongAccel", kTypeFloat, 0.0f);
  r.Add<float>("VertAccel", kTypeFloat, 0.0f);
  r.Add<float>("Yaw", kTypeFloat, 1.0f);
  r.Add<float>("Pitch", kTypeFloat, 2.0f);
  r.Add<float>("Roll", kTypeFloat, 3.0f);
  r.Add<float>("YawRate", kTypeFloat, 4.0f);
  r.Add<float>("PitchRate", kTypeFloat, 5.0f);
  r.Add<float>("RollRate", kTypeFloat, 6.0f);
  r.Add<float>("TrackTempCrew", kTypeFloat, 28.0f);
  r.Add<float>("TrackTemp", kTypeFloat, 31.5f);
  r.Add<float>("AirTemp", kTypeFloat, 21.0f);
  r.Add<int32_t>("CarIdxTrackSurface", kTypeInt, 3);
  // The last variable becomes a two-element array. Its second int is written at `next`, which Add
  // did not advance, so the array reads {3, 1}.
  r.vars.back().Count = 2;
  StoreLE<int32_t>(r.bytes.data() + r.next, 1);
  VarMap m(r.vars);
  auto before = std::chrono::system_clock::now();
  auto f = m.ExtractFrame(r.bytes, 77);
  EXPECT_GE(f->Timestamp, before);
  EXPECT_EQ(f->SessionTick, 77);
  EXPECT_EQ(f->SessionTime, 100.5);
  EXPECT_EQ(f->SessionTimeRemain, 60.25);
  EXPECT_EQ(f->SessionNum, 2);
  EXPECT_EQ(f->SessionUniqueID, 9);
  EXPECT_EQ(f->SessionState, 4);
  EXPECT_EQ(f->SessionFlags, 0x80000004u);
  EXPECT_EQ(f->Lap, 3);
  EXPECT_EQ(f->LapDist, 1200.5f);
  EXPECT_EQ(f->Gear, 4);
  EXPECT_EQ(f->Clutch, 1.0f);
  EXPECT_EQ(f->RollRate, 6.0f);
  EXPECT_EQ(f->TrackTemp, 28.0f);  // the crew reading wins when non-zero
  EXPECT_EQ(f->AirTemp, 21.0f);
  EXPECT_EQ(f->CarIdxTrackSurface, (std::vector<int32_t>{3, 1}));
  // The derived values are checked here: 10 m/s becomes 22.369364 mph, a LapDistPct of 0.25
  // becomes 25, and a LatAccel of 9.80665 becomes 1 g. The fields below have no variable in the
  // record, so they keep their defaults.
  EXPECT_EQ(f->SpeedMPHVal, 22.369364f);
  EXPECT_EQ(f->LapPct, 25.0f);
  EXPECT_EQ(f->LatG, 1.0f);
  EXPECT_EQ(f->SubSessionID, 0);
  EXPECT_TRUE(f->DriverName.empty());
  EXPECT_TRUE(f->RawVars.empty());
}

// The crew reading is used unless it is zero or missing. -0.0 compares equal to zero, so it falls
// back to TrackTemp. NaN is not equal to zero, so a NaN crew reading is kept.
TEST(VarMapTest, TrackTemperatureFallsBackWhenCrewReadingIsZeroOrMissing) {
  struct Case {
    bool withCrew;
    float crew;
    bool withTrack;
    float track;
    float want;
  } cases[] = {
      {false, 0, true, 31.5f, 31.5f}, {true, 0, true, 31.5f, 31.5f},   {true, 28, true, 31.5f, 28},
      {true, 0, false, 0, 0},         {true, -0.0f, true, 5.0f, 5.0f},
  };
  for (const auto& c : cases) {
    RecordBuilder r;
    if (c.withCrew) r.Add<float>("TrackTempCrew", kTypeFloat, c.crew);
    if (c.withTrack) r.Add<float>("TrackTemp", kTypeFloat, c.track);
    EXPECT_EQ(VarMap(r.vars).ExtractFrame(r.bytes, 0)->TrackTemp, c.want);
  }
  RecordBuilder nan;
  nan.Add<float>("TrackTempCrew", kTypeFloat, std::nanf(""));
  nan.Add<float>("TrackTemp", kTypeFloat, 5.0f);
  EXPECT_TRUE(std::isnan(VarMap(nan.vars).ExtractFrame(nan.bytes, 0)->TrackTemp));
}

// The tick always comes from the argument, even with no variables. "Speed" at offset 1000 lies
// past the 4-byte record and reads 0, while "RPM" at offset 0 still reads 5000.
TEST(VarMapTest, ExtractFrameOfEmptyMapAndShortRecordGivesZeros) {
  VarMap empty;
  auto f = empty.ExtractFrame({}, 5);
  EXPECT_EQ(f->SessionTick, 5);
  EXPECT_EQ(f->Speed, 0);
  EXPECT_TRUE(f->CarIdxTrackSurface.empty());

  VarMap m({Var("Speed", kTypeFloat, 1000), Var("RPM", kTypeFloat, 0)});
  std::vector<uint8_t> rec(4);
  StoreLE<float>(rec.data(), 5000.0f);
  auto g = m.ExtractFrame(rec, 0);
  EXPECT_EQ(g->Speed, 0);
  EXPECT_EQ(g->RPM, 5000.0f);
}

}  // namespace
}  // namespace torvi::irsdk
