// The schema dump's statement run by the modern engine (embedded): every
// sample file's statement executes and creates one column per variable plus
// the timestamp, duplicate and hostile names included.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "clickhouse/chdb_engine.hpp"
#include "irsdk/ibt_writer.hpp"
#include "irsdk/replay_reader.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using clickhouse::testing::Engine;

class SchemaEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the embedded engine cannot run under sanitizers";
#endif
    ASSERT_TRUE(Engine::Get().ok()) << Engine::Get().why();
  }

  // Runs the file's statement and returns the table's columns as the engine
  // reports them, or fails.
  std::vector<std::string> Columns(const std::string& path, size_t* variables) {
    // Connect has to come first: without it the reader's statement holds only the timestamp
    // column, as the fixture test beside this one shows.
    irsdk::ReplayReader reader(path, false, 1);
    auto connected = reader.Connect(Context::Background());
    EXPECT_TRUE(connected.has_value()) << path << ": " << connected.error().Message();
    if (!connected) return {};
    // Each call gets its own table, named from the process id and a per-fixture counter, for
    // example dump_4242_0 and then dump_4242_1. Repeated calls and parallel test processes
    // therefore never share a table.
    const std::string table = fmt::format("dump_{}_{}", ::getpid(), counter_++);
    *variables = 0;
    // Variables whose CleanName is empty are not counted, so the caller's expectation is this
    // count plus the one timestamp column.
    for (const auto& v : reader.VarHeaders()) *variables += v.CleanName().empty() ? 0 : 1;
    // Query reports failure as returned text beginning with "ERROR" rather than by failing. So the
    // check is on the text, and it is an EXPECT so the columns are still read.
    const std::string created = Engine::Get().Query(reader.GenerateClickHouseDDL("default", table));
    EXPECT_FALSE(created.starts_with("ERROR")) << path << ": " << created;
    const std::string names = Engine::Get().Query(
        fmt::format("SELECT name FROM system.columns WHERE database = 'default' AND table = '{}' "
                    "ORDER BY position",
                    table));
    // The table is dropped before the output is parsed. IF EXISTS keeps this quiet when creation
    // failed.
    Engine::Get().Query("DROP TABLE IF EXISTS default." + table);
    std::vector<std::string> out;
    size_t start = 0;
    // Each output row ends in '\n', so cutting at every newline yields one column name per row.
    // Empty output yields an empty list, which the callers' checks then reject.
    for (size_t nl; (nl = names.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(names.substr(start, nl - start));
    }
    return out;
  }

  int counter_ = 0;
};

TEST_F(SchemaEngineTest, EverySampleFileExecutes) {
  // Only the first path is in the source tree; the other two need the recordings, so the test
  // skips without them.
  TORVI_SKIP_WITHOUT_RECORDINGS();
  const std::string files[] = {
      std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt",
      testing::Recording("disk_short.ibt"),
      testing::Recording("disk_amg_lap.ibt"),
  };
  for (const std::string& path : files) {
    size_t variables = 0;
    const auto columns = Columns(path, &variables);
    ASSERT_FALSE(columns.empty()) << path;
    // The extra column is the generated timestamp, which the next line requires to come first.
    EXPECT_EQ(columns.size(), variables + 1) << path;
    EXPECT_EQ(columns.front(), "timestamp") << path;
  }
}

// Twins get stable suffixes, hostile names and texts stay data, and a file
// without SessionTick still has a valid ordering key.
TEST_F(SchemaEngineTest, DuplicateAndHostileNames) {
  testing::TempDir dir;
  irsdk::IbtWriter w;
  w.AddVar("Speed", irsdk::kTypeFloat, 1, "GPS vehicle speed", "m/s");
  // A second "Speed" becomes Speed_2, so the genuine "Speed_2" added next must move on to
  // Speed_2_2, and the third "Speed" becomes Speed_3.
  w.AddVar("Speed", irsdk::kTypeFloat, 1, "second", "");
  w.AddVar("Speed_2", irsdk::kTypeInt, 1);
  w.AddVar("Speed", irsdk::kTypeDouble, 1);
  // A variable named like the generated column is renamed timestamp_2 instead of clashing with it.
  w.AddVar("timestamp", irsdk::kTypeInt, 1);
  w.AddVar("Odd", 9, 1);
  // The name carries a backquote, a backslash and a terminal escape sequence, and the description
  // carries SQL text. The engine must keep all of it as a column name and comment, not as
  // statement text.
  w.AddVar("a`b\\c\x1b[2J", irsdk::kTypeInt, 1, "x\\', 1); DROP TABLE t; --\x1b]0;t\a", "m'");
  w.AddRecord();
  const std::string path = dir.File("dups.ibt");
  ASSERT_TRUE(irsdk::WriteFileBytes(path, w.Build().Serialize()).has_value());
  size_t variables = 0;
  const auto columns = Columns(path, &variables);
  EXPECT_EQ(columns, (std::vector<std::string>{"timestamp", "Speed", "Speed_2", "Speed_2_2",
                                               "Speed_3", "timestamp_2", "Odd",
                                               // TabSeparated escapes the backslash
                                               "a`b\\\\c\x1b[2J"}));
  irsdk::ReplayReader reader(path, false, 1);
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  const std::string ddl = reader.GenerateClickHouseDDL("default", "t");
  EXPECT_NE(
      ddl.find("    Speed_2 Float32 COMMENT 'second (duplicate of Speed, variable 1)' CODEC("),
      std::string::npos)
      << ddl;
  EXPECT_NE(ddl.find("    Speed_3 Float64 COMMENT 'duplicate of Speed, variable 3' CODEC("),
            std::string::npos)
      << ddl;
  EXPECT_NE(ddl.find("ORDER BY timestamp\n"), std::string::npos);
  // The name still has its escape byte in the engine, yet the statement text must hold none raw,
  // so it is written escaped inside the quoted identifier.
  EXPECT_EQ(ddl.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace torvi
