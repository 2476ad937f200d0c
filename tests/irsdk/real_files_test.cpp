// Decodes the simulator's own recordings and checks every record against an
// independent reading of the file's bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "irsdk/replay_reader.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi::irsdk {
namespace {

// Reads the whole file as raw bytes, so the expected values come from the file itself and not from
// the reader under test.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Finds a variable's descriptor by scanning the raw descriptor table.
int32_t OffsetOf(const std::vector<uint8_t>& file, const std::string& name, int32_t* type) {
  // NumVars is the header word at byte 24 and the descriptor table offset is the word at byte 28.
  // Each descriptor is 144 bytes, with the type at +0, the record offset at +4 and the name at
  // +16.
  int32_t numVars = LoadLE<int32_t>(&file[24]);
  int32_t varOffset = LoadLE<int32_t>(&file[28]);
  int32_t found = -1;
  for (int32_t i = 0; i < numVars; ++i) {
    const uint8_t* v = &file[static_cast<size_t>(varOffset + 144 * i)];
    // The name field holds up to 32 bytes and need not end in a zero, hence strnlen. The loop does
    // not stop at a match, so with duplicate names the last one wins. An absent name returns -1
    // and leaves *type untouched.
    if (std::string(reinterpret_cast<const char*>(v + 16),
                    strnlen(reinterpret_cast<const char*>(v + 16), 32)) == name) {
      found = LoadLE<int32_t>(v + 4);
      *type = LoadLE<int32_t>(v);
    }
  }
  return found;
}

class RealFileTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RealFileTest, DecodesEveryRecordTheHeaderPromises) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  std::string path = testing::Recording(GetParam());
  auto file = Slurp(path);
  ASSERT_GT(file.size(), 144u) << path;
  // BufLen is the word at byte 36, and the first buffer entry's offset at byte 52 is where records
  // start. Byte 140 holds the record count from the disk sub-header.
  const int32_t bufLen = LoadLE<int32_t>(&file[36]);
  const int32_t dataStart = LoadLE<int32_t>(&file[52]);
  const int32_t records = LoadLE<int32_t>(&file[140]);
  int32_t speedType = 0, timeType = 0, lapType = 0, flagsType = 0;
  const int32_t speedAt = OffsetOf(file, "Speed", &speedType);
  const int32_t timeAt = OffsetOf(file, "SessionTime", &timeType);
  const int32_t lapAt = OffsetOf(file, "Lap", &lapType);
  const int32_t flagsAt = OffsetOf(file, "SessionFlags", &flagsType);
  ASSERT_GE(speedAt, 0);
  ASSERT_EQ(timeType, kTypeDouble);

  // An unpaced, non-looping reader hands out records back to back. The loop below leaves only on
  // kEndOfStream; any other error fails the test.
  ReplayReader reader(path, false, ReplayReader::kUnpaced);
  auto ctx = Context::Background();
  ASSERT_TRUE(reader.Connect(ctx).has_value());
  int32_t count = 0;
  while (true) {
    auto f = reader.ReadFrame(ctx);
    if (!f) {
      ASSERT_TRUE(f.error().Is(ErrorKind::kEndOfStream)) << f.error().Message();
      break;
    }
    // Record n sits at dataStart + n × bufLen. For example, with dataStart 5000 and bufLen 1000,
    // record 3 starts at byte 8000, and its SessionTick must be 3.
    const uint8_t* rec =
        &file[static_cast<size_t>(dataStart) + static_cast<size_t>(count) * bufLen];
    ASSERT_EQ((*f)->SessionTick, count);
    ASSERT_EQ((*f)->Speed, LoadLE<float>(rec + speedAt));
    ASSERT_EQ((*f)->SessionTime, LoadLE<double>(rec + timeAt));
    ASSERT_EQ((*f)->Lap, LoadLE<int32_t>(rec + lapAt));
    ASSERT_EQ((*f)->SessionFlags, LoadLE<uint32_t>(rec + flagsAt));
    ++count;
  }
  // Every record the sub-header promises must be delivered, and there must be at least one.
  EXPECT_EQ(count, records);
  EXPECT_GT(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Shared, RealFileTest,
                         ::testing::Values("disk_short.ibt", "disk_amg_lap.ibt"));

TEST(RealFileTest, ShortRecordingCarriesItsSessionFacts) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  ReplayReader reader(testing::Recording("disk_short.ibt"), false, ReplayReader::kUnpaced);
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  // This recording's table holds 276 descriptors. DriverCarIdx 0 and a non-default track name show
  // that the session text was parsed.
  EXPECT_EQ(reader.VarHeaders().size(), 276u);
  SessionMetadata m = reader.Metadata();
  EXPECT_EQ(m.DriverCarIdx, 0);
  EXPECT_FALSE(m.DriverUserName.empty());
  EXPECT_NE(m.TrackDisplayName, "Unknown Track");
  EXPECT_GT(m.SessionStartDate, 0);
}

TEST(RealFileTest, FragmentWithoutHeaderIsRejected) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  // Looping is on, yet the broken header is refused at Connect before any record is read.
  ReplayReader reader(testing::Recording("invalid_fragment.ibt"), true, ReplayReader::kUnpaced);
  auto s = reader.Connect(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("invalid .ibt header")) << s.error().Message();
}

TEST(RealFileTest, LiveMemoryDumpDecodes) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto dump = Slurp(testing::Recording("live_memory_dump.bin"));
  // The live-memory image uses the same header layout, so Header::Decode and the 144-byte
  // descriptor stride apply to it directly.
  Header h = Header::Decode(dump.data());
  ASSERT_GT(h.NumVars, 0);
  std::vector<VarHeader> vars;
  for (int32_t i = 0; i < h.NumVars; ++i) {
    vars.push_back(VarHeader::Decode(&dump[static_cast<size_t>(h.VarHeaderOffset + 144 * i)]));
  }
  VarMap m(vars);
  ASSERT_TRUE(m.Get("CarIdxTrackSurface").second);
  EXPECT_EQ(m.Get("CarIdxTrackSurface").first.Count, 64);
  std::string text(reinterpret_cast<const char*>(&dump[static_cast<size_t>(h.SessionInfoOffset)]),
                   static_cast<size_t>(h.SessionInfoLen));
  SessionMetadata meta = ParseSessionInfo(text);
  EXPECT_NE(meta.TrackDisplayName, "Unknown Track");
  int best = 0;
  // Picks the buffer entry with the highest TickCount. Only a strictly greater count moves best,
  // so on a tie the lower index stays.
  for (int i = 1; i < h.NumBuf; ++i) {
    if (h.VarBuf[i].TickCount > h.VarBuf[best].TickCount) best = i;
  }
  // BufLen bytes from that entry's offset form the record passed to ExtractFrame along with its
  // tick count, which must come back as SessionTick.
  Bytes rec(&dump[static_cast<size_t>(h.VarBuf[best].BufOffset)], static_cast<size_t>(h.BufLen));
  auto f = m.ExtractFrame(rec, h.VarBuf[best].TickCount);
  EXPECT_EQ(f->CarIdxTrackSurface.size(), 64u);
  EXPECT_EQ(f->SessionTick, h.VarBuf[best].TickCount);
}

}  // namespace
}  // namespace torvi::irsdk
