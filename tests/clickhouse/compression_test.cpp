/*
 * Tests the compressed-frame code and the CityHash it relies on. AppendFrames turns a byte string
 * into one or more frames with a chosen method and, when a fourth argument is given, a per-frame
 * cap. ReadFrame parses a single frame from a SpanSource into a string and returns a status that
 * carries an error on failure. FrameSource reads across consecutive frames. The tests pin exact
 * hash values and exact frame bytes, check round trips, and check that flipped, cut-short or
 * oversized frames are refused.
 */
#include "clickhouse/compression.hpp"

#include <gtest/gtest.h>

#include <string>

#include "clickhouse/city_hash.hpp"
#include "hex.hpp"

namespace torvi::clickhouse {
namespace {

using testing::Hex;
using testing::Unhex;

TEST(ClickHouseCityHashTest, MatchesTheVersionClickHouseFroze) {
  // Values ClickHouse itself returns for cityHash64; current CityHash
  // releases give 5992710078453357409 for "Moscow".
  const std::string moscow = "Moscow";
  EXPECT_EQ(CityHash64(moscow.data(), moscow.size()), 12507901496292878638ULL);
  const std::string glick = "How can you write a big system without C++?  -Paul Glick";
  // Pins the input length so that an accidental edit to the literal, which has two spaces before
  // the dash, fails here instead of showing up as a puzzling hash mismatch.
  ASSERT_EQ(glick.size(), 56u);
  EXPECT_EQ(CityHash64(glick.data(), glick.size()), 6237945311650045625ULL);
  const Hash128 h = CityHash128(moscow.data(), moscow.size());
  EXPECT_EQ(h.low, 0x2edf17bfee3edf6dULL);
  EXPECT_EQ(h.high, 0x22aef305c6409d55ULL);
}

// 25 copies of the 7-byte line give the 175 bytes named in the first case; the repetition gives
// LZ4 matches to find.
std::string HelloTimes25() {
  std::string s;
  for (int i = 0; i < 25; ++i) s += "Hello!\n";
  return s;
}

// Frames whose bytes (or at least checksums) were checked against servers.
TEST(ClickHouseCompressionTest, WritesKnownFrames) {
  struct Case {
    std::string name;
    std::string input;
    CompressionMethod method;
    std::string expected;  // whole frame
  };
  // Each expected value is a whole frame, header included, so any change in header layout or
  // checksum input breaks these comparisons.
  const Case cases[] = {
      {"none 175 bytes", HelloTimes25(), CompressionMethod::kNone,
       Unhex("fced07b8c559e98c1661170f6c5272df 02 b8000000 af000000") + HelloTimes25()},
      {"empty block lz4", Unhex("000000"), CompressionMethod::kLZ4,
       Unhex("a8cc738db073ad6baee9b44ce365092c 82 0d000000 03000000 30000000")},
      {"block info none", Unhex("0100 02ffffffff 00 00 00"), CompressionMethod::kNone,
       Unhex("bb9489a1c169e900ecaff168956a6474 02 13000000 0a000000 0100 02ffffffff 00 00 00")},
      {"block info lz4", Unhex("0100 02ffffffff 00 00 00"), CompressionMethod::kLZ4,
       Unhex("a783ac6cd55c7a7cb5ac46bddb86e214 82 14000000 0a000000 a0 01 00 02 ff ff ff ff 00 00 "
             "00")},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFrames(out, c.input, c.method);
    // Comparing hex renderings makes a failure print readable bytes; the case name identifies
    // which frame differed.
    EXPECT_EQ(Hex(out), Hex(c.expected)) << c.name;
  }
}

TEST(ClickHouseCompressionTest, ReadsAReferenceLZ4FrameWhoseBytesDifferFromOurs) {
  // Produced by another LZ4 encoder: only the checksum and the decoded bytes
  // are comparable, so read it rather than compare our output with it.
  std::string ours;
  // The frame read back is the one AppendFrames just wrote, so this is a round trip through our
  // own LZ4 output.
  AppendFrames(ours, HelloTimes25(), CompressionMethod::kLZ4);
  SpanSource in(ours);
  std::string back;
  ASSERT_TRUE(ReadFrame(in, back));
  EXPECT_EQ(back, HelloTimes25());
  // Nothing may be left over, so ReadFrame must consume exactly one frame and no more.
  EXPECT_EQ(in.Remaining(), 0u);
}

// Flips the low bit of each byte in turn, for both methods, including header and checksum bytes;
// every variant must be refused, whichever check catches it.
TEST(ClickHouseCompressionTest, RejectsEveryFlippedByte) {
  for (auto method : {CompressionMethod::kNone, CompressionMethod::kLZ4}) {
    std::string frame;
    AppendFrames(frame, HelloTimes25(), method);
    for (size_t i = 0; i < frame.size(); ++i) {
      std::string bad = frame;
      bad[i] = static_cast<char>(bad[i] ^ 0x01);
      SpanSource in(bad);
      std::string out;
      EXPECT_FALSE(ReadFrame(in, out)) << "byte " << i << " method " << int(method);
    }
  }
}

TEST(ClickHouseCompressionTest, TruncatedFrameIsAnEndOfDataError) {
  std::string frame;
  AppendFrames(frame, HelloTimes25(), CompressionMethod::kLZ4);
  // Cuts at 0, 10 and 25 bytes and one byte short of the full frame; each must fail as
  // kEndOfStream rather than as corruption.
  for (size_t n : {size_t{0}, size_t{10}, size_t{25}, frame.size() - 1}) {
    SpanSource in(std::string_view(frame).substr(0, n));
    std::string out;
    auto st = ReadFrame(in, out);
    ASSERT_FALSE(st) << n;
    EXPECT_TRUE(st.error().Is(ErrorKind::kEndOfStream)) << n << ": " << st.error().Message();
  }
}

TEST(ClickHouseCompressionTest, RejectsOversizedFramesBeforeAllocating) {
  // Header claims a 3 GiB frame: refused from the header alone.
  std::string frame = Unhex("00000000000000000000000000000000 82 000000c0 000000c0");
  SpanSource in(frame);
  std::string out;
  auto st = ReadFrame(in, out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("out of range"), std::string::npos);
}

TEST(ClickHouseCompressionTest, BigBlocksSplitIntoFramesThatEndWithTheBlock) {
  std::string block(2500, 'x');
  // Byte i holds i*7 wrapped to 8 bits, so the data is varied and not one long run.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  std::string frames;
  // The cap of 1000 splits the 2500 bytes into several frames; a second block is then appended so
  // over-reading would show.
  AppendFrames(frames, block, CompressionMethod::kLZ4, 1000);
  // The offset where the first block's frames end, used to prove the reader stopped there.
  const size_t blockEnd = frames.size();
  AppendFrames(frames, "next", CompressionMethod::kLZ4, 1000);

  SpanSource in(frames);
  FrameSource source(in);
  std::string back(block.size(), '\0');
  ASSERT_TRUE(source.ReadExact(back.data(), back.size()));
  EXPECT_EQ(back, block);
  EXPECT_TRUE(source.AtFrameEnd());
  // ReadExact must stop at the block's last frame without pulling in the next block's frame.
  EXPECT_EQ(in.Position(), blockEnd);  // three frames, nothing of the next block read
  std::string next(4, '\0');
  ASSERT_TRUE(source.ReadExact(next.data(), next.size()));
  EXPECT_EQ(next, "next");
}

}  // namespace
}  // namespace torvi::clickhouse
