#include "irsdk/windows_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "irsdk/ibt_writer.hpp"
#include "irsdk/memory_shared_memory.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi::irsdk {
namespace {

namespace off = header_offset;

constexpr const char* kInfo =
    "WeekendInfo:\n TrackDisplayName: Live Ring\nDriverInfo:\n DriverCarIdx: 0\n Drivers:\n"
    " - CarIdx: 0\n   UserName: Ada Quill\n";

// A live region: header, descriptors, session text and four record buffers
// whose "Speed" is 100 + slot, stamped with the given ticks.
std::vector<uint8_t> Region(std::array<int32_t, 4> ticks, int32_t numBuf = 4,
                            std::string info = kInfo) {
  IbtWriter w;
  w.AddVar("Speed", kTypeFloat);
  w.AddVar("Lap", kTypeInt);
  w.SetSessionInfo(info);
  IbtFile f = w.Build();
  f.withSubHeader = false;
  f.header.VarHeaderOffset = static_cast<int32_t>(kHeaderSize);
  f.header.SessionInfoOffset = f.header.VarHeaderOffset + 2 * static_cast<int32_t>(kVarHeaderSize);
  const int32_t first = f.header.SessionInfoOffset + 1024;
  f.header.NumBuf = numBuf;
  std::string bytes = f.Serialize();
  bytes.resize(static_cast<size_t>(first + 4 * f.header.BufLen), '\0');
  std::vector<uint8_t> region(bytes.begin(), bytes.end());
  for (int i = 0; i < 4; ++i) {
    const int32_t at = first + i * f.header.BufLen;
    StoreLE<int32_t>(&region[off::kVarBuf + 16 * i], ticks[i]);
    StoreLE<int32_t>(&region[off::kVarBuf + 16 * i + 4], at);
    StoreLE<float>(&region[at], 100.0f + i);
    StoreLE<int32_t>(&region[at + 4], 7);
  }
  return region;
}

struct Fixture {
  std::shared_ptr<MemorySharedMemory> os = std::make_shared<MemorySharedMemory>();
  WindowsReader reader{os};
  Context ctx = Context::Background();
  Result<telemetry::FramePtr> Read() { return reader.ReadFrame(ctx); }
};

TEST(WindowsReaderTest, PicksTheNewestBufferOnceAndLowerSlotOnTies) {
  Fixture t;
  t.os->region = Region({100, 103, 103, 102});
  auto f = t.Read();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_NE(*f, nullptr);
  EXPECT_EQ((*f)->SessionTick, 103);
  EXPECT_EQ((*f)->Speed, 101.0f);
  EXPECT_EQ((*f)->Lap, 7);
  EXPECT_EQ((*f)->DriverName, "Ada Quill");
  EXPECT_EQ((*f)->TrackName, "Live Ring");
  auto again = t.Read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nullptr);
  StoreLE<int32_t>(&t.os->region[off::kVarBuf + 16 * 3], 104);
  EXPECT_EQ((*t.Read())->Speed, 103.0f);
}

TEST(WindowsReaderTest, BufferCountOutsideOneToFourExaminesAllFour) {
  for (int32_t numBuf : {0, 7}) {
    Fixture t;
    t.os->region = Region({1, 2, 3, 9}, numBuf);
    EXPECT_EQ((*t.Read())->SessionTick, 9) << numBuf;
  }
  Fixture two;
  two.os->region = Region({1, 2, 3, 9}, 2);
  EXPECT_EQ((*two.Read())->SessionTick, 2);
}

TEST(WindowsReaderTest, NoTickYetGivesNothing) {
  Fixture t;
  t.os->region = Region({-1, -1, -1, -1});
  auto f = t.Read();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, nullptr);
}

TEST(WindowsReaderTest, TimeoutAndDisconnection) {
  Fixture t;
  t.os->region = Region({5, 0, 0, 0});
  t.os->waits = {WaitResult::kTimeout};
  auto quiet = t.Read();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(*quiet, nullptr);  // timed out, status still up
  t.os->waits = {WaitResult::kFailed};
  EXPECT_EQ((*t.Read())->SessionTick, 5);  // a failed wait counts as a signal

  StoreLE<int32_t>(&t.os->region[off::kStatus], 0);
  t.os->waits = {WaitResult::kTimeout};
  auto gone = t.Read();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "simulator disconnected");
  EXPECT_FALSE(t.reader.IsConnected());
  EXPECT_EQ(t.os->unmaps, 1);
  EXPECT_EQ(t.os->closes, 2);  // event and region
  // The next read tries to attach again.
  auto again = t.Read();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "iRacing memory mapped header status is disconnected");
}

// No new tick for the stall limit: the region is let go and opened again.
// A simulator gone, made anew, or whose region nobody else maps is lost (the
// read says why and the reader is closed); a paused one is mapped again
// with nothing read twice.
TEST(WindowsReaderTest, AStalledRegionIsLookedForAgain) {
  struct Case {
    const char* name;
    bool available;
    uint64_t identityAfter;
    bool mappedElsewhere;
    std::string error;  // empty: still attached, nothing lost
  };
  const Case cases[] = {
      {"paused", true, 7, true, ""},
      {"gone", false, 7, true, "no new data for 0 s, and its shared memory is gone"},
      {"started again", true, 8, true,
       "no new data for 0 s, and its shared memory was made anew: it was started again"},
      {"killed, region left behind", true, 7, false,
       "no new data for 0 s, and the program that made its shared memory is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto os = std::make_shared<MemorySharedMemory>();
    os->region = Region({100, 0, 0, 0});
    os->identity = 7;
    WindowsReader reader(os, 100, std::chrono::milliseconds(0));
    auto first = reader.ReadFrame(Context::Background());
    ASSERT_TRUE(first.has_value() && *first != nullptr);
    const uint64_t version = reader.MetadataVersion();
    os->available = c.available;
    os->identity = c.identityAfter;
    os->mappedElsewhere = c.mappedElsewhere;
    auto again = reader.ReadFrame(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      EXPECT_EQ(*again, nullptr);  // the same record is not read twice
      EXPECT_TRUE(reader.IsConnected());
      EXPECT_EQ(reader.MetadataVersion(), version);  // the session stays
      // A new tick after the pause is read.
      StoreLE<int32_t>(&os->region[off::kVarBuf], 101);
      auto next = reader.ReadFrame(Context::Background());
      ASSERT_TRUE(next.has_value() && *next != nullptr);
      EXPECT_EQ((*next)->SessionTick, 101);
    } else {
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().Message(), c.error);
      EXPECT_FALSE(reader.IsConnected());
      EXPECT_EQ(os->maps, os->unmaps);  // nothing of the old region kept
    }
  }
}

TEST(WindowsReaderTest, AttachErrors) {
  Fixture missing;
  missing.os->available = false;
  EXPECT_EQ(missing.Read().error().Message(),
            "iRacing memory map not available (is simulator running?): The system cannot find the "
            "file specified");

  Fixture small;
  small.os->region.assign(50, 1);
  EXPECT_TRUE(small.Read().error().Message().starts_with("iRacing memory map is too small"));

  // Descriptors said to lie far outside the region are never read.
  Fixture outside;
  outside.os->region = Region({1, 0, 0, 0});
  StoreLE<int32_t>(&outside.os->region[24], 1'000'000);
  EXPECT_TRUE(outside.Read().error().Message().starts_with("iRacing memory map layout is invalid"));
  EXPECT_EQ(outside.os->unmaps, 1);

  // A record buffer outside the region: the reader lets go and reattaches.
  Fixture buffer;
  buffer.os->region = Region({1, 0, 0, 0});
  StoreLE<int32_t>(&buffer.os->region[off::kVarBuf + 4], 1 << 30);
  EXPECT_TRUE(buffer.Read().error().Message().starts_with("iRacing memory map layout is invalid"));
  EXPECT_FALSE(buffer.reader.IsConnected());
}

TEST(WindowsReaderTest, WithoutAnEventItPollsAtOnce) {
  Fixture t;
  t.os->eventAvailable = false;
  t.os->region = Region({3, 0, 0, 0});
  EXPECT_EQ((*t.Read())->SessionTick, 3);
  EXPECT_EQ(*t.Read(), nullptr);
  EXPECT_EQ(t.os->waitCalls, 0);
}

TEST(WindowsReaderTest, SessionTextIsParsedAgainOnlyWhenItChanges) {
  Fixture t;
  t.os->region = Region({1, 0, 0, 0}, 4, "WeekendInfo:\n TrackDisplayName: First\n");
  StoreLE<int32_t>(&t.os->region[off::kSessionInfoUpdate], 4);
  ASSERT_TRUE(t.Read().has_value());
  EXPECT_EQ(t.reader.Metadata().TrackDisplayName, "First");
  // No user name yet: the text is parsed again on every frame.
  auto rewrite = [&](std::string_view text) {
    const int32_t at = LoadLE<int32_t>(&t.os->region[off::kSessionInfoOffset]);
    std::memcpy(&t.os->region[static_cast<size_t>(at)], text.data(), text.size());
    StoreLE<int32_t>(&t.os->region[off::kSessionInfoLen], static_cast<int32_t>(text.size()));
  };
  auto tick = [&](int32_t n) { StoreLE<int32_t>(&t.os->region[off::kVarBuf], n); };
  rewrite("WeekendInfo:\n TrackDisplayName: Second\n UserName: Bo\n");
  tick(2);
  ASSERT_TRUE(t.Read().has_value());
  EXPECT_EQ(t.reader.Metadata().TrackDisplayName, "Second");
  // Has a user name now: a changed text without a raised counter is ignored.
  rewrite("WeekendInfo:\n TrackDisplayName: Third\n UserName: Bo\n");
  tick(3);
  ASSERT_TRUE(t.Read().has_value());
  EXPECT_EQ(t.reader.Metadata().TrackDisplayName, "Second");
  StoreLE<int32_t>(&t.os->region[off::kSessionInfoUpdate], 5);
  tick(4);
  ASSERT_TRUE(t.Read().has_value());
  EXPECT_EQ(t.reader.Metadata().TrackDisplayName, "Third");
  // Metadata survives Close.
  ASSERT_TRUE(t.reader.Close().has_value());
  EXPECT_EQ(t.reader.Metadata().TrackDisplayName, "Third");
  // The simulator restarted: its counter starts low again, and its first
  // text is read all the same.
  rewrite("WeekendInfo:\n TrackDisplayName: Fourth\n UserName: Bo\n");
  StoreLE<int32_t>(&t.os->region[off::kSessionInfoUpdate], 1);
  tick(1);
  ASSERT_TRUE(t.Read().has_value());
  EXPECT_EQ(t.reader.Metadata().TrackDisplayName, "Fourth");
}

TEST(WindowsReaderTest, LiveMemorySnapshotDecodes) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  std::ifstream in(testing::Recording("live_memory_dump.bin"), std::ios::binary);
  Fixture t;
  t.os->region.assign(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(t.os->region.size(), kHeaderSize);
  Header h = Header::Decode(t.os->region.data());
  int best = 0;
  for (int i = 1; i < h.NumBuf; ++i) {
    if (h.VarBuf[i].TickCount > h.VarBuf[best].TickCount) best = i;
  }
  auto f = t.Read();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_NE(*f, nullptr);
  EXPECT_EQ((*f)->SessionTick, h.VarBuf[best].TickCount);
  EXPECT_EQ((*f)->CarIdxTrackSurface.size(), 64u);
  VarMap m(t.reader.VarHeaders());
  Bytes rec(&t.os->region[static_cast<size_t>(h.VarBuf[best].BufOffset)],
            static_cast<size_t>(h.BufLen));
  EXPECT_EQ((*f)->Speed, m.ReadFloat32(rec, "Speed"));
  EXPECT_EQ((*f)->RPM, m.ReadFloat32(rec, "RPM"));
  EXPECT_FALSE(t.reader.Metadata().DriverUserName.empty());
}

}  // namespace
}  // namespace torvi::irsdk
