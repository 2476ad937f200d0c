#include "irsdk/replay_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "irsdk/ibt_writer.hpp"
#include "support/temp_dir.hpp"

namespace torvi::irsdk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInfo =
    "WeekendInfo:\n TrackDisplayName: Test Ring\n SubSessionID: 0\nDriverInfo:\n DriverCarIdx: 0\n"
    " Drivers:\n - CarIdx: 0\n   UserName: Ada Quill\n   CarNumber: \"7\"\n";

// A small recording: Speed = record index, SessionTime = index / 60.
IbtWriter Recording(int records, std::string info = kInfo) {
  IbtWriter w;
  w.AddVar("SessionTime", kTypeDouble, 1, "Seconds since session start", "s");
  w.AddVar("Speed", kTypeFloat, 1, "GPS vehicle speed", "m/s");
  w.AddVar("Lap", kTypeInt);
  w.AddVar("TrackTemp", kTypeFloat);
  w.SetSessionInfo(std::move(info));
  w.SetSessionStartDate(1714568400);
  for (int i = 0; i < records; ++i) {
    size_t r = w.AddRecord();
    w.SetDouble(r, "SessionTime", i / 60.0);
    w.SetFloat(r, "Speed", static_cast<float>(i));
    w.SetInt(r, "Lap", 1 + i / 100);
    w.SetFloat(r, "TrackTemp", 31.5f);
  }
  return w;
}

std::string Write(const testing::TempDir& dir, const std::string& bytes,
                  const std::string& name = "f.ibt") {
  std::string path = dir.File(name);
  EXPECT_TRUE(WriteFileBytes(path, bytes).has_value());
  return path;
}

ReplayReader Unpaced(const std::string& path, bool loop) {
  return ReplayReader(path, loop, ReplayReader::kUnpaced);
}

TEST(ReplayReaderTest, DeliversEveryRecordThenEndOfStream) {
  testing::TempDir dir;
  auto path = Write(dir, Recording(5).Build().Serialize());
  auto reader = Unpaced(path, false);
  auto ctx = Context::Background();
  ASSERT_TRUE(reader.Connect(ctx).has_value());
  EXPECT_TRUE(reader.IsConnected());
  for (int i = 0; i < 5; ++i) {
    auto f = reader.ReadFrame(ctx);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ASSERT_NE(*f, nullptr);
    EXPECT_EQ((*f)->SessionTick, i);
    EXPECT_EQ((*f)->Speed, static_cast<float>(i));
    EXPECT_EQ((*f)->SessionTime, i / 60.0);
    EXPECT_EQ((*f)->TrackTemp, 31.5f);
    EXPECT_EQ((*f)->DriverName, "Ada Quill");
    EXPECT_EQ((*f)->CarNumber, "#7");
    EXPECT_EQ((*f)->TrackName, "Test Ring");
  }
  for (int again = 0; again < 2; ++again) {
    auto end = reader.ReadFrame(ctx);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
  }
  EXPECT_TRUE(reader.Close().has_value());
  EXPECT_FALSE(reader.IsConnected());
  EXPECT_EQ(reader.ReadFrame(ctx).error().Message(), "replay reader not connected");
  // Connecting again starts over at record 0.
  ASSERT_TRUE(reader.Connect(ctx).has_value());
  EXPECT_EQ((*reader.ReadFrame(ctx))->SessionTick, 0);
}

TEST(ReplayReaderTest, LoopingStartsOverAtRecordZero) {
  testing::TempDir dir;
  auto path = Write(dir, Recording(3).Build().Serialize());
  auto reader = Unpaced(path, true);
  auto ctx = Context::Background();
  ASSERT_TRUE(reader.Connect(ctx).has_value());
  std::vector<int32_t> ticks;
  for (int i = 0; i < 7; ++i) ticks.push_back((*reader.ReadFrame(ctx))->SessionTick);
  EXPECT_EQ(ticks, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST(ReplayReaderTest, SummaryAndMetadata) {
  testing::TempDir dir;
  auto path = Write(dir, Recording(4).Build().Serialize());
  auto reader = Unpaced(path, false);
  EXPECT_EQ(reader.Summary(), "Replay file not loaded");
  EXPECT_EQ(reader.Metadata(), SessionMetadata{});
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  int32_t bufLen = Recording(0).BufLen();
  EXPECT_EQ(reader.Summary(), "File: " + path +
                                  "\nTick Rate: 60 Hz\nTotal Records: 4\nVariables: 4\n"
                                  "Frame Buffer Size: " +
                                  std::to_string(bufLen) + " bytes\n");
  EXPECT_EQ(reader.Metadata().SessionStartDate, 1714568400);
  EXPECT_EQ(reader.Metadata().CarSummary(), "#7 iRacing Vehicle");
  EXPECT_EQ(reader.VarHeaders().size(), 4u);
  EXPECT_EQ(reader.VarHeaders()[1].CleanName(), "Speed");
}

TEST(ReplayReaderTest, PacingIntervalFollowsRateAndSpeed) {
  testing::TempDir dir;
  auto base = Recording(1).Build();
  auto path60 = Write(dir, base.Serialize(), "60.ibt");
  auto zeroRate = base;
  zeroRate.header.TickRate = 0;
  auto path0 = Write(dir, zeroRate.Serialize(), "0.ibt");
  struct Case {
    std::string path;
    double speed;
    int64_t want;
  } cases[] = {
      {path60, 1, 16'666'666}, {path60, 2, 8'333'333},   {path60, 0.5, 33'333'333},
      {path60, 0, 16'666'666}, {path60, -3, 16'666'666}, {path0, 1, 16'666'666},
  };
  for (const auto& c : cases) {
    ReplayReader r(c.path, false, c.speed);
    ASSERT_TRUE(r.Connect(Context::Background()).has_value());
    EXPECT_EQ(r.Interval().count(), c.want) << c.path << " x" << c.speed;
  }
}

TEST(ReplayReaderTest, CancelledWaitReturnsContextErrorAndKeepsTheRecord) {
  testing::TempDir dir;
  auto path = Write(dir, Recording(3).Build().Serialize());
  ReplayReader reader(path, false, 1e-6);  // an interval of hours
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(reader.Connect(ctx).has_value());
  cancel();
  // The first frame needs no wait, so cancellation is not looked at.
  auto first = reader.ReadFrame(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->SessionTick, 0);
  auto waited = reader.ReadFrame(ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Message(), "context canceled");
  ReplayReader fast(path, false, ReplayReader::kUnpaced);
  ASSERT_TRUE(fast.Connect(ctx).has_value());
  (void)fast.ReadFrame(ctx);
  EXPECT_EQ((*fast.ReadFrame(ctx))->SessionTick, 1);
}

TEST(ReplayReaderTest, ConnectErrors) {
  testing::TempDir dir;
  auto good = Recording(2).Build();
  std::string bytes = good.Serialize();

  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", "", "failed to read .ibt header: EOF"});
  cases.push_back({"short", bytes.substr(0, 50), "failed to read .ibt header: unexpected EOF"});
  cases.push_back(
      {"nosub", bytes.substr(0, 120), "failed to read .ibt disk sub-header: unexpected EOF"});
  // Truncated inside the third descriptor: the first missing one is named.
  cases.push_back(
      {"vars", bytes.substr(0, 144 + 144 * 2 + 10), "failed reading var header 2: unexpected EOF"});
  auto badSeek = good;
  badSeek.header.VarHeaderOffset = -5;
  cases.push_back({"seek", badSeek.Serialize(), "failed to seek to var headers: seek "});
  auto badData = good;
  badData.header.VarBuf[0].BufOffset = -1;
  cases.push_back({"data", badData.Serialize(), "failed to seek to data buffer: seek "});
  auto noVars = good;
  noVars.header.NumVars = 0;
  cases.push_back({"novars", noVars.Serialize(), "invalid .ibt header: 0 variables"});
  auto zeroLen = good;
  zeroLen.header.BufLen = 0;
  cases.push_back({"zerolen", zeroLen.Serialize(), "invalid .ibt header: record length 0"});
  auto hugeLen = good;
  hugeLen.header.BufLen = 2'000'000'000;
  cases.push_back(
      {"hugelen", hugeLen.Serialize(), "invalid .ibt header: record length 2000000000"});
  auto hugeVars = good;
  hugeVars.header.NumVars = 2'000'000'000;
  cases.push_back({"hugevars", hugeVars.Serialize(), "failed reading var header "});

  for (const auto& c : cases) {
    auto path = Write(dir, c.bytes, c.name + ".ibt");
    auto reader = Unpaced(path, false);
    auto s = reader.Connect(Context::Background());
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(s.error().Message().starts_with(c.want)) << c.name << ": " << s.error().Message();
    EXPECT_FALSE(reader.IsConnected());
    EXPECT_EQ(reader.Summary(), "Replay file not loaded");
  }
  auto missing = Unpaced(dir.File("nope.ibt"), false);
  EXPECT_EQ(missing.Connect(Context::Background()).error().Message(),
            "failed to open .ibt file " + dir.File("nope.ibt") + ": open " + dir.File("nope.ibt") +
                ": no such file or directory");
}

TEST(ReplayReaderTest, MissingOrBrokenSessionInfoLeavesMetadataEmpty) {
  testing::TempDir dir;
  auto noInfo = Recording(1, "").Build();
  // The text's offset or length patched to point past the end of the file.
  auto patched = [](size_t at, int32_t value) {
    std::string bytes = Recording(1).Build().Serialize();
    StoreLE<int32_t>(reinterpret_cast<uint8_t*>(bytes.data()) + at, value);
    return bytes;
  };
  for (const auto& [name, bytes] : {std::pair{"none", noInfo.Serialize()},
                                    {"outside", patched(20, 1'000'000'000)},
                                    {"huge", patched(16, 2'000'000'000)}}) {
    auto path = Write(dir, bytes, std::string(name) + ".ibt");
    auto reader = Unpaced(path, false);
    ASSERT_TRUE(reader.Connect(Context::Background()).has_value()) << name;
    SessionMetadata m = reader.Metadata();
    EXPECT_EQ(m.TrackDisplayName, "") << name;
    EXPECT_EQ(m.CarNumber, "") << name;
    EXPECT_EQ(m.SessionStartDate, 1714568400) << name;
    auto f = reader.ReadFrame(Context::Background());
    ASSERT_TRUE(f.has_value()) << name;
    EXPECT_EQ((*f)->TrackName, "");
  }
}

TEST(ReplayReaderTest, StartDateFallsBackToModificationTime) {
  testing::TempDir dir;
  IbtWriter w = Recording(1);
  w.SetSessionStartDate(0);
  auto path = Write(dir, w.Build().Serialize());
  auto when = std::filesystem::file_time_type::clock::now() - 48h;
  std::filesystem::last_write_time(path, when);
  auto reader = Unpaced(path, false);
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  auto want = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(when).time_since_epoch())
                  .count();
  EXPECT_EQ(reader.Metadata().SessionStartDate, want);
}

TEST(ReplayReaderTest, RecordCountEdges) {
  testing::TempDir dir;
  auto ctx = Context::Background();
  // No records claimed: the end at once, or record 0 again and again.
  auto zero = Recording(2).Build();
  zero.sub.SessionRecordCount = 0;
  auto zeroPath = Write(dir, zero.Serialize(), "zero.ibt");
  auto once = Unpaced(zeroPath, false);
  ASSERT_TRUE(once.Connect(ctx).has_value());
  EXPECT_TRUE(once.ReadFrame(ctx).error().Is(ErrorKind::kEndOfStream));
  auto looping = Unpaced(zeroPath, true);
  ASSERT_TRUE(looping.Connect(ctx).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*looping.ReadFrame(ctx))->SessionTick, 0);
}

TEST(ReplayReaderTest, ShortFileEndsCleanlyOrLoopsWithoutStalling) {
  testing::TempDir dir;
  auto ctx = Context::Background();
  // The sub-header claims 1000 records; the file holds 3 and half a record.
  auto shortFile = Recording(3).Build();
  shortFile.sub.SessionRecordCount = 1000;
  std::string bytes = shortFile.Serialize();
  bytes.append(static_cast<size_t>(shortFile.header.BufLen / 2), '\x7f');
  auto path = Write(dir, bytes);

  auto once = Unpaced(path, false);
  ASSERT_TRUE(once.Connect(ctx).has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(once.ReadFrame(ctx).has_value());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(once.ReadFrame(ctx).error().Is(ErrorKind::kEndOfStream));

  auto loop = Unpaced(path, true);
  ASSERT_TRUE(loop.Connect(ctx).has_value());
  std::vector<int32_t> ticks;
  for (int i = 0; i < 8; ++i) {
    auto f = loop.ReadFrame(ctx);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ticks.push_back((*f)->SessionTick);
  }
  EXPECT_EQ(ticks, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0, 1}));

  // Not a single whole record: the end, never a frame of garbage.
  auto none = Recording(1).Build();
  none.sub.SessionRecordCount = 5;
  std::string noneBytes = none.Serialize();
  noneBytes.resize(noneBytes.size() - 1);
  auto nonePath = Write(dir, noneBytes, "none.ibt");
  auto noneLoop = Unpaced(nonePath, true);
  ASSERT_TRUE(noneLoop.Connect(ctx).has_value());
  EXPECT_TRUE(noneLoop.ReadFrame(ctx).error().Is(ErrorKind::kEndOfStream));
}

TEST(ReplayReaderTest, DescriptorsOutsideTheRecordReadAsZero) {
  testing::TempDir dir;
  IbtWriter w;
  w.AddVar("Speed", kTypeFloat);
  VarHeader far;
  far.Type = kTypeFloat;
  far.Offset = 1 << 30;
  far.SetName("RPM");
  w.AddRawVar(far);
  VarHeader neg;
  neg.Type = kTypeInt;
  neg.Offset = -8;
  neg.SetName("Gear");
  w.AddRawVar(neg);
  VarHeader arr;
  arr.Type = kTypeInt;
  arr.Offset = 0;
  arr.Count = 1 << 20;
  arr.SetName("CarIdxTrackSurface");
  w.AddRawVar(arr);
  w.SetBufLen(4);
  size_t r = w.AddRecord();
  w.SetFloat(r, "Speed", 12.5f);
  auto path = Write(dir, w.Build().Serialize());
  auto reader = Unpaced(path, false);
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  auto f = reader.ReadFrame(Context::Background());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Speed, 12.5f);
  EXPECT_EQ((*f)->RPM, 0);
  EXPECT_EQ((*f)->Gear, 0);
  // An absurd element count does not size the list.
  ASSERT_EQ((*f)->CarIdxTrackSurface.size(), 64u);
  EXPECT_EQ((*f)->CarIdxTrackSurface[1], 0);
}

}  // namespace
}  // namespace torvi::irsdk
