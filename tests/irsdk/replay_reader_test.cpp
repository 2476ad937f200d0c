/*
 * Exercises the replay reader against recordings built in memory with IbtWriter and written to a
 * temporary directory. A reader takes a path, a loop flag and a playback speed, and must be
 * connected before ReadFrame delivers frames. It reports kEndOfStream once the records run out,
 * and it can be closed and connected again. The tests also pin the pacing interval, cancellation
 * during a paced wait, and the exact message Connect returns for each broken or non-regular file.
 */
#include "irsdk/replay_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "irsdk/ibt_writer.hpp"
#include "support/temp_dir.hpp"

namespace torvi::irsdk {
namespace {

using namespace std::chrono_literals;

// Gives the track name and local car index 0, plus that car's driver and quoted number. Frames
// carry the number with a # prefix.
constexpr const char* kInfo =
    "WeekendInfo:\n TrackDisplayName: Test Ring\n SubSessionID: 0\nDriverInfo:\n DriverCarIdx: 0\n"
    " Drivers:\n - CarIdx: 0\n   UserName: Ada Quill\n   CarNumber: \"7\"\n";

// A small recording: Speed = record index, SessionTime = index / 60.
IbtWriter Recording(int records, std::string info = kInfo) {
  // Variables are added in this order, so descriptor 1 is Speed. Every value written is exact in
  // float or double, which lets the tests compare with plain equality.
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
    // Lap is 1 for records 0 to 99 and 2 from record 100.
    w.SetInt(r, "Lap", 1 + i / 100);
    w.SetFloat(r, "TrackTemp", 31.5f);
  }
  return w;
}

std::string Write(const testing::TempDir& dir, const std::string& bytes,
                  const std::string& name = "f.ibt") {
  std::string path = dir.File(name);
  // Uses EXPECT, not ASSERT, so a failed write is reported and the path is still returned; the
  // later Connect then fails with its own message.
  EXPECT_TRUE(WriteFileBytes(path, bytes).has_value());
  return path;
}

ReplayReader Unpaced(const std::string& path, bool loop) {
  // kUnpaced is passed as the speed, so reads do not wait between records.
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
  // End of stream repeats on every later read; with looping off there is no wrap.
  for (int again = 0; again < 2; ++again) {
    auto end = reader.ReadFrame(ctx);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
  }
  EXPECT_TRUE(reader.Close().has_value());
  EXPECT_FALSE(reader.IsConnected());
  // After Close, ReadFrame fails with a not-connected error rather than end of stream.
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
  // Seven reads over three records wrap twice: 0, 1, 2, 0, 1, 2, 0.
  for (int i = 0; i < 7; ++i) ticks.push_back((*reader.ReadFrame(ctx))->SessionTick);
  EXPECT_EQ(ticks, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST(ReplayReaderTest, SummaryAndMetadata) {
  testing::TempDir dir;
  auto path = Write(dir, Recording(4).Build().Serialize());
  auto reader = Unpaced(path, false);
  // Before Connect, the summary is a fixed placeholder and the metadata equals a
  // default-constructed value.
  EXPECT_EQ(reader.Summary(), "Replay file not loaded");
  EXPECT_EQ(reader.Metadata(), SessionMetadata{});
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  // BufLen is taken from a writer with no records, which relies on the record length depending
  // only on the variables.
  int32_t bufLen = Recording(0).BufLen();
  EXPECT_EQ(reader.Summary(), "File: " + path +
                                  "\nTick Rate: 60 Hz\nTotal Records: 4\nVariables: 4\n"
                                  "Frame Buffer Size: " +
                                  std::to_string(bufLen) + " bytes\n");
  EXPECT_EQ(reader.Metadata().SessionStartDate, 1714568400);
  // The session text has no car name, so the car summary pairs #7 with the default name.
  EXPECT_EQ(reader.Metadata().CarSummary(), "#7 iRacing Vehicle");
  EXPECT_EQ(reader.VarHeaders().size(), 4u);
  EXPECT_EQ(reader.VarHeaders()[1].CleanName(), "Speed");
}

TEST(ReplayReaderTest, PacingIntervalFollowsRateAndSpeed) {
  testing::TempDir dir;
  auto base = Recording(1).Build();
  auto path60 = Write(dir, base.Serialize(), "60.ibt");
  // A copy with TickRate 0 exercises the fallback rate.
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
  // The interval is 1e9/60 truncated, 16,666,666 ns, divided by the speed: speed 2 gives 8,333,333
  // and 0.5 gives 33,333,333. A speed of 0 or below acts as 1, and a tick rate of 0 acts as 60 Hz.
  for (const auto& c : cases) {
    ReplayReader r(c.path, false, c.speed);
    ASSERT_TRUE(r.Connect(Context::Background()).has_value());
    EXPECT_EQ(r.Interval().count(), c.want) << c.path << " x" << c.speed;
  }
}

TEST(ReplayReaderTest, CancelledWaitReturnsContextErrorAndKeepsTheRecord) {
  testing::TempDir dir;
  auto path = Write(dir, Recording(3).Build().Serialize());
  // At speed 1e-6 the interval is about 16,666,666 ns × 1,000,000, roughly 4.6 hours, so the
  // second read can only end through the context.
  ReplayReader reader(path, false, 1e-6);  // an interval of hours
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(reader.Connect(ctx).has_value());
  cancel();
  // The first frame needs no wait, so cancellation is not looked at.
  auto first = reader.ReadFrame(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->SessionTick, 0);
  // The second read has to wait, finds the context cancelled and fails with its message.
  auto waited = reader.ReadFrame(ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Message(), "context canceled");
  // An unpaced reader does not wait, so the same cancelled context still lets it connect and read
  // records 0 and 1 in order.
  ReplayReader fast(path, false, ReplayReader::kUnpaced);
  ASSERT_TRUE(fast.Connect(ctx).has_value());
  (void)fast.ReadFrame(ctx);
  EXPECT_EQ((*fast.ReadFrame(ctx))->SessionTick, 1);
}

// Hostile and broken files: each is refused at Connect with what is wrong
// with it, in the file's own terms, and nothing of the reader changes.
TEST(ReplayReaderTest, HostileAndBrokenFiles) {
  // Sizes and offsets come from the intact two-record file, so each expected message is computed
  // from its real layout.
  testing::TempDir dir;
  auto good = Recording(2).Build();
  std::string bytes = good.Serialize();
  const int64_t size = static_cast<int64_t>(bytes.size());
  const int64_t dataStart = good.header.VarBuf[0].BufOffset;
  const int32_t bufLen = good.header.BufLen;

  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // the whole message
  };
  std::vector<Case> cases;
  // The serialized file with one 32-bit field of its headers changed.
  auto patched = [&](size_t at, int32_t value) {
    // Each patch copies the whole file and overwrites four bytes, leaving every other field as
    // serialized.
    std::string out = bytes;
    StoreLE<int32_t>(reinterpret_cast<uint8_t*>(out.data()) + at, value);
    return out;
  };
  // Byte positions of header fields; the sub-header's record count is at 140.
  constexpr size_t kSessionInfoLen = 16, kSessionInfoOffset = 20, kNumVars = 24,
                   kVarHeaderOffset = 28, kBufLen = 36, kBufOffset = 52, kRecordCount = 140;
  // The header is 112 bytes and header plus disk sub-header is 144, so cuts at 50 and 120 fail at
  // those two stages.
  cases.push_back({"empty", "", "failed to read .ibt header: the file is empty"});
  cases.push_back({"short", bytes.substr(0, 50),
                   "failed to read .ibt header: truncated at byte 50 of 112 expected"});
  cases.push_back({"nosub", bytes.substr(0, 120),
                   "failed to read .ibt disk sub-header: truncated at byte 120 of 144 expected"});
  // Truncated inside the third descriptor: the first missing one is named.
  cases.push_back(
      {"vars", bytes.substr(0, 144 + 144 * 2 + 10),
       "failed to read .ibt file: truncated at byte 442 of 912 expected (0 of 2 records)"});
  // Cutting at dataStart keeps every header and descriptor but no record, which counts as 0 of 2.
  // Cutting three bytes off the end leaves the second record incomplete, 1 of 2.
  cases.push_back({"cut before the first record", bytes.substr(0, static_cast<size_t>(dataStart)),
                   fmt::format("failed to read .ibt file: truncated at byte {} of {} "
                               "expected (0 of 2 records)",
                               dataStart, size)});
  cases.push_back({"cut inside the second record", bytes.substr(0, bytes.size() - 3),
                   fmt::format("failed to read .ibt file: truncated at byte {} of {} "
                               "expected (1 of 2 records)",
                               size - 3, size)});
  // With 1000 records claimed, the expected size becomes dataStart + 1000 × bufLen, while the file
  // holds only its 2 real records.
  cases.push_back({"more records claimed", patched(kRecordCount, 1000),
                   fmt::format("failed to read .ibt file: truncated at byte {} of {} "
                               "expected (2 of 1000 records)",
                               size, dataStart + 1000 * int64_t{bufLen})});
  // A record count of 0 is refused outright rather than read as an empty recording.
  cases.push_back(
      {"no records", patched(kRecordCount, 0), "invalid .ibt disk sub-header: 0 records"});
  // Negative offsets are reported as lying outside the file, not as truncation.
  cases.push_back({"negative descriptor offset", patched(kVarHeaderOffset, -5),
                   fmt::format("invalid .ibt header: variable descriptors at offset -5 lie "
                               "outside the file of {} bytes",
                               size)});
  cases.push_back({"negative record offset", patched(kBufOffset, -1),
                   fmt::format("invalid .ibt header: records at offset -1 lie outside the file of "
                               "{} bytes",
                               size)});
  cases.push_back({"no variables", patched(kNumVars, 0), "invalid .ibt header: 0 variables"});
  cases.push_back(
      {"zero record length", patched(kBufLen, 0), "invalid .ibt header: record length 0"});
  // 2,000,000,000 × 2 records is 4,000,000,000 bytes past dataStart, beyond int32 range, so the
  // expected end is computed in 64 bits.
  cases.push_back({"huge record length", patched(kBufLen, 2'000'000'000),
                   fmt::format("failed to read .ibt file: truncated at byte {} of {} "
                               "expected (0 of 2 records)",
                               size, dataStart + 4'000'000'000)});
  // 2,000,000,000 descriptors of 144 bytes starting at offset 144 reach far past the file. This is
  // refused as an invalid header, not reported as truncation.
  cases.push_back(
      {"huge variable count", patched(kNumVars, 2'000'000'000),
       fmt::format("invalid .ibt header: 2000000000 variable descriptors at offset 144 reach "
                   "past the end of the file of {} bytes",
                   size)});
  // An offset or a length too large for the file is reported together with the other field's real
  // value.
  cases.push_back({"session text outside", patched(kSessionInfoOffset, 1'000'000'000),
                   fmt::format("invalid .ibt header: session information at offset 1000000000 "
                               "({} bytes) lies outside the file of {} bytes",
                               good.header.SessionInfoLen, size)});
  cases.push_back({"session text huge", patched(kSessionInfoLen, 2'000'000'000),
                   fmt::format("invalid .ibt header: session information at offset {} "
                               "(2000000000 bytes) lies outside the file of {} bytes",
                               good.header.SessionInfoOffset, size)});
  // Descriptors that reach outside the record, or cannot be read at all.
  auto withVar = [&](int32_t type, int32_t offset, int32_t count) {
    // Builds a file with one valid Speed variable, then a raw descriptor 1 with the given type,
    // offset and count, and a record length of 8 bytes.
    IbtWriter w;
    w.AddVar("Speed", kTypeFloat);
    VarHeader v;
    v.Type = type;
    v.Offset = offset;
    v.Count = count;
    // The name holds control bytes; the expected messages below show it as held in evil, not byte
    // for byte.
    v.SetName("Evil\x1b]0;x\a");
    w.AddRawVar(v);
    w.SetBufLen(8);
    w.AddRecord();
    return w.Build().Serialize();
  };
  const std::string evil = "Evil\xEF\xBF\xBD";
  // Offset 1 << 30 is 1073741824, and a count of 1 << 20 is 1048576 elements of 4 bytes, each far
  // beyond an 8-byte record.
  cases.push_back({"descriptor past the record", withVar(kTypeFloat, 1 << 30, 1),
                   "invalid .ibt variable descriptor 1 (" + evil +
                       "): 1 × 4 bytes at offset 1073741824 lie outside the record of 8 bytes"});
  cases.push_back({"descriptor at a negative offset", withVar(kTypeInt, -8, 1),
                   "invalid .ibt variable descriptor 1 (" + evil +
                       "): 1 × 4 bytes at offset -8 lie outside the record of 8 bytes"});
  cases.push_back({"descriptor with a huge count", withVar(kTypeInt, 0, 1 << 20),
                   "invalid .ibt variable descriptor 1 (" + evil +
                       "): 1048576 × 4 bytes at offset 0 lie outside the record of 8 bytes"});

  // Every case rewrites the same file name. A refused Connect must leave the reader disconnected
  // and still showing the not-loaded summary.
  for (const auto& c : cases) {
    auto path = Write(dir, c.bytes, "case.ibt");
    auto reader = Unpaced(path, false);
    auto s = reader.Connect(Context::Background());
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
    EXPECT_FALSE(reader.IsConnected());
    EXPECT_EQ(reader.Summary(), "Replay file not loaded");
  }
}

// What is not a file is refused by name, without waiting: a named pipe with
// no writer would otherwise block the open for ever.
TEST(ReplayReaderTest, NotARegularFile) {
  testing::TempDir dir;
  const std::string fifo = dir.File("pipe.ibt");
  // Creates a named pipe that has no writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string cause;
  };
  // dir.File("") names the directory itself, /dev/zero is a character device, and nope.ibt is
  // never created.
  const Case cases[] = {
      {fifo, "not a regular file (a named pipe)"},
      {dir.File(""), "is a directory"},
      {"/dev/zero", "not a regular file (a character device)"},
      {dir.File("nope.ibt"), "no such file or directory"},
  };
  for (const Case& c : cases) {
    auto reader = Unpaced(c.path, false);
    auto s = reader.Connect(Context::Background());
    ASSERT_FALSE(s.has_value()) << c.path;
    // The path appears twice, once in the reader's prefix and once in the open error.
    EXPECT_EQ(s.error().Message(),
              "failed to open .ibt file " + c.path + ": open " + c.path + ": " + c.cause);
  }
}

TEST(ReplayReaderTest, MissingSessionInfoLeavesMetadataEmpty) {
  testing::TempDir dir;
  // An empty session string is written, so the file carries no session text.
  auto path = Write(dir, Recording(1, "").Build().Serialize());
  auto reader = Unpaced(path, false);
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  SessionMetadata m = reader.Metadata();
  // ParseSessionInfo on empty text yields default names, but here the fields stay empty. The start
  // date still comes from the disk sub-header.
  EXPECT_EQ(m.TrackDisplayName, "");
  EXPECT_EQ(m.CarNumber, "");
  EXPECT_EQ(m.SessionStartDate, 1714568400);
  auto f = reader.ReadFrame(Context::Background());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->TrackName, "");
}

TEST(ReplayReaderTest, StartDateFallsBackToModificationTime) {
  testing::TempDir dir;
  IbtWriter w = Recording(1);
  // A start date of 0 in the sub-header triggers the fallback.
  w.SetSessionStartDate(0);
  auto path = Write(dir, w.Build().Serialize());
  // The modification time is moved 48 hours back so that it differs from the time of writing.
  auto when = std::filesystem::file_time_type::clock::now() - 48h;
  std::filesystem::last_write_time(path, when);
  auto reader = Unpaced(path, false);
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  // Converts the file-clock time to system-clock seconds since the epoch, the unit that
  // SessionStartDate holds.
  auto want = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(when).time_since_epoch())
                  .count();
  EXPECT_EQ(reader.Metadata().SessionStartDate, want);
}

}  // namespace
}  // namespace torvi::irsdk
