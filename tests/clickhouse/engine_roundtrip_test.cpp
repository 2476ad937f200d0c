// What the encoder writes in Native format must read back exactly through a
// modern ClickHouse engine (libchdb, loaded at run time; never linked).
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "chdb_engine.hpp"
#include "clickhouse/block.hpp"

namespace torvi::clickhouse {
namespace {

using testing::Engine;

// Each test gets its own temporary file for the encoded blocks, removed in TearDown.
class ClickHouseEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The engine is an uninstrumented 500 MB library with its own allocator
    // and threads; it crashes under the sanitizers' interceptors. The plain
    // build runs these checks.
    GTEST_SKIP() << "the embedded engine cannot run under sanitizers";
#endif
    // The engine is loaded once; if that fails, why() gives the reason in the failure message.
    ASSERT_TRUE(Engine::Get().ok()) << Engine::Get().why();
    // The process id and a per-test counter keep concurrent test processes and successive tests
    // from sharing a file.
    path_ = fmt::format("/tmp/torvi-native-{}-{}.bin", getpid(), counter_++);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Writes the blocks (HTTP's Native form: no BlockInfo) to a file the
  // engine reads, and returns the engine's rendering of sql over it.
  std::string ReadBack(const std::vector<const InsertBlock*>& blocks, const std::string& sql) {
    std::string bytes;
    // Blocks are encoded one after another into a single byte string, in the order given.
    for (const auto* b : blocks) b->Encode(bytes, false);
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the engine opens the file.
    std::ofstream(path_, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string q = sql;
    const std::string marker = "$file";
    // Only the first "$file" is replaced; if sql has none, find returns npos and
    // std::string::replace throws std::out_of_range.
    q.replace(q.find(marker), marker.size(), fmt::format("file('{}', Native)", path_));
    return Engine::Get().Query(q);
  }

  std::string path_;
  static inline int counter_ = 0;
};

TEST_F(ClickHouseEngineTest, ModernTypesReadBackExactly) {
  auto block = InsertBlock::Create({{"ts", "DateTime64(3, 'UTC')"},
                                    {"lc", "LowCardinality(String)"},
                                    {"arr", "Array(Int32)"},
                                    {"f", "Float32"},
                                    {"flag", "UInt8"},
                                    {"us", "DateTime64(6)"},
                                    {"n", "Nullable(Int64)"}});
  ASSERT_TRUE(block) << block.error().Message();
  using Sys = std::chrono::system_clock;
  // The same instant is stored in a millisecond column and a microsecond column, so the output
  // shows .123 for ts and .123456 for us.
  const auto t = Sys::time_point(std::chrono::microseconds(1700000000123456LL));
  const float inf = std::numeric_limits<float>::infinity();
  // Arguments follow column order; bool true lands in the UInt8 flag column as 1.
  ASSERT_TRUE(block->Append(t, "Smith", std::vector<int32_t>{-1, 0, 3}, 0.1f, true, t,
                            std::optional<int64_t>(-5)));
  ASSERT_TRUE(block->Append(t + std::chrono::milliseconds(1), "", std::vector<int32_t>{}, -inf,
                            false, t, std::nullopt));
  // The float is compared through its raw bits, so denorm_min must come back as bit pattern 1,
  // shown by hex as 01.
  ASSERT_TRUE(block->Append(t, "Grüße", std::vector<int32_t>{2147483647},
                            std::numeric_limits<float>::denorm_min(), uint8_t{1},
                            Sys::time_point(std::chrono::microseconds(-1)), std::nullopt));
  const std::string out = ReadBack(
      {&*block},
      "SELECT toTypeName(ts), ts, lc, arr, hex(reinterpretAsUInt32(f)), flag, us, n FROM $file");
  // The engine's output is tab-separated, with NULL as \N, quotes escaped by backslashes and an
  // empty string as an empty field.
  EXPECT_EQ(out,
            "DateTime64(3, \\'UTC\\')\t2023-11-14 22:13:20.123\tSmith\t[-1,0,3]\t3DCCCCCD\t1\t"
            "2023-11-14 22:13:20.123456\t-5\n"
            "DateTime64(3, \\'UTC\\')\t2023-11-14 22:13:20.124\t\t[]\tFF800000\t0\t"
            "2023-11-14 22:13:20.123456\t\\N\n"
            "DateTime64(3, \\'UTC\\')\t2023-11-14 22:13:20.123\tGrüße\t[2147483647]\t01\t1\t"
            "1969-12-31 23:59:59.999999\t\\N\n");
}

TEST_F(ClickHouseEngineTest, LowCardinalityDictionariesOfEveryIndexWidth) {
  // Dictionary sizes just at and past the 256 and 65536 boundaries, where the index width of a
  // LowCardinality column must grow.
  for (size_t keys : {size_t{256}, size_t{257}, size_t{65537}}) {
    auto block = InsertBlock::Create({{"k", "LowCardinality(String)"}, {"i", "UInt32"}});
    ASSERT_TRUE(block);
    for (size_t i = 0; i < keys; ++i) ASSERT_TRUE(block->Append(fmt::format("key-{}", i), i));
    // A repeated key in the last row, with i equal to keys, so i % keys is 0; for 256 keys that
    // gives 257 rows, 256 distinct values and 257 matches.
    ASSERT_TRUE(block->Append("key-0", keys));
    const std::string out = ReadBack(
        {&*block}, "SELECT count(), uniqExact(k), countIf(k = concat('key-', toString(i % " +
                       std::to_string(keys) + "))) FROM $file");
    EXPECT_EQ(out, fmt::format("{}\t{}\t{}\n", keys + 1, keys, keys + 1)) << keys;
  }
}

TEST_F(ClickHouseEngineTest, ConcatenatedBlocksWithFreshDictionaries) {
  // Covers a nullable LowCardinality and a LowCardinality nested in an array, both of which need
  // their own dictionaries.
  auto first = InsertBlock::Create(
      {{"s", "LowCardinality(Nullable(String))"}, {"a", "Array(LowCardinality(String))"}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Append("x", std::vector<std::string>{"p", "q"}));
  ASSERT_TRUE(first->Append(std::nullopt, std::vector<std::string>{}));
  // Same columns as the first block, but a new block with its own dictionaries, so "q" is encoded
  // again rather than referring to the first block.
  auto second = InsertBlock::Create(first->Columns());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Append("y", std::vector<std::string>{"q"}));
  // Two blocks may be read in parallel: the order is asked for.
  EXPECT_EQ(ReadBack({&*first, &*second}, "SELECT s, a FROM $file ORDER BY s NULLS LAST"),
            "x\t['p','q']\ny\t['q']\n\\N\t[]\n");
}

}  // namespace
}  // namespace torvi::clickhouse
