// The built torvi-client with the embedded store (clickhouse.addr=local:DIR):
// real recordings replayed into it, read back with -query, and the ways it
// can fail to open.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "clickhouse/sink.hpp"
#include "irsdk/ibt_writer.hpp"
#include "support/process.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kDump = std::string(TORVI_BINARY_DIR) + "/tools/ibt-dump/ibt-dump";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// The engine crashes under the sanitizers; the tests that load it skip
// there (in the test's body: a skip in a helper would not end the test).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the embedded engine cannot run under sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif

class EmbeddedE2ETest : public ::testing::Test {
 protected:
  Process Run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    return Process(std::move(args), {"PATH=/usr/bin:/bin", "TZ=UTC"}, cwd_.Path().string());
  }
  Process Replay(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "-tui=false",        "-replay.file=" + file,   "-replay.loop=false",
        "-replay.speed=100", "-metrics.enabled=false", "-clickhouse.addr=local:" + store_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args));
  }
  Process Query(const std::string& sql) {
    return Run({"-clickhouse.addr=local:" + store_, "-query", sql});
  }
  // The query's tab-separated output; fails the test on an error.
  std::string Rows(const std::string& sql) {
    auto q = Query(sql);
    EXPECT_EQ(q.Wait(30s), 0) << sql << "\n" << q.Stderr();
    return q.Stdout();
  }
  // The telemetry tables in the store (the laps tables beside them left
  // out).
  std::vector<std::string> Tables() {
    return Split(Rows("SELECT name FROM system.tables WHERE database = 'default' AND name NOT IN "
                      "(SELECT concat(name, '_laps') FROM system.tables WHERE database = "
                      "'default') ORDER BY name"),
                 '\n');
  }

  testing::TempDir cwd_;
  const std::string store_ = cwd_.File("store");
};

// Every record of a real recording becomes one row, with the values
// ibt-dump decodes from the same file.
TEST_F(EmbeddedE2ETest, ReplayOfARealRecordingStoresEveryRecordWithIbtDumpsValues) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  SKIP_UNDER_SANITIZERS();
  const std::string file = testing::Recording("disk_amg_lap.ibt");
  auto replay = Replay(file);
  ASSERT_EQ(replay.Wait(60s), 0) << replay.Stderr();
  EXPECT_NE(replay.Stderr().find("[ClickHouse] Connected to local:" + store_ +
                                 " (dynamic session tables enabled)"),
            std::string::npos)
      << replay.Stderr();
  const auto tables = Tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(tables[0], R"(session_\d+_[0-9a-f]{8}_\w+_iracing_telemetry)"))
      << tables[0];

  Process dump({kDump, file}, {"PATH=/usr/bin:/bin"}, cwd_.Path().string());
  ASSERT_EQ(dump.Wait(30s), 0) << dump.Stderr();
  const auto frames = Split(dump.Stdout(), '\n');
  ASSERT_EQ(frames.size(), 3371u);

  // Column, its key in ibt-dump's JSON; numbers are compared as the
  // column's type holds them.
  struct Field {
    std::string column, key;
    bool float32;
  };
  const std::vector<Field> fields = {
      {"session_time", "session_time", false},
      {"lap", "lap", false},
      {"lap_dist", "lap_dist", true},
      {"speed", "speed", true},
      {"speed_mph", "speed_mph", true},
      {"rpm", "rpm", true},
      {"gear", "gear", false},
      {"throttle", "throttle", true},
      {"brake", "brake", true},
      {"steering_angle", "steering_wheel_angle", true},
      {"fuel_level", "fuel_level", true},
      {"lat_accel", "lat_accel", true},
      {"yaw_rate", "yaw_rate", true},
      {"session_flags", "session_flags", false},
      {"lat_g", "lat_g", true},
      {"total_g", "total_g", true},
      {"lap_pct", "lap_pct", true},
  };
  std::string columns = "session_tick";
  for (const Field& f : fields) columns += ", " + f.column;
  columns += ", driver_name, track_name";
  const auto rows = Split(
      Rows(fmt::format("SELECT {} FROM default.`{}` ORDER BY session_tick", columns, tables[0])),
      '\n');
  ASSERT_EQ(rows.size(), frames.size());

  std::map<std::string, std::string> byTick;  // ibt-dump's lines by tick
  for (const std::string& frame : frames) {
    std::string tick;
    ASSERT_TRUE(RE2::PartialMatch(frame, R"re("session_tick":(\d+))re", &tick));
    ASSERT_TRUE(byTick.emplace(tick, frame).second) << "tick " << tick << " twice";
  }
  for (const std::string& row : rows) {
    const auto values = Split(row, '\t');
    ASSERT_EQ(values.size(), fields.size() + 3) << row;
    const std::string& frame = byTick[values[0]];
    ASSERT_FALSE(frame.empty()) << "no frame for tick " << values[0];
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string text;
      ASSERT_TRUE(
          RE2::PartialMatch(frame, "\"" + fields[i].key + R"re(":(-?[0-9.eE+-]+))re", &text))
          << fields[i].key;
      const double want = std::strtod(text.c_str(), nullptr);
      const double got = std::strtod(values[i + 1].c_str(), nullptr);
      if (fields[i].float32) {
        EXPECT_EQ(static_cast<float>(got), static_cast<float>(want))
            << fields[i].column << " at tick " << values[0];
      } else {
        EXPECT_EQ(got, want) << fields[i].column << " at tick " << values[0];
      }
    }
    std::string driver, track;
    ASSERT_TRUE(RE2::PartialMatch(frame, R"re("driver_name":"([^"]*)")re", &driver));
    ASSERT_TRUE(RE2::PartialMatch(frame, R"re("track_name":"([^"]*)")re", &track));
    EXPECT_EQ(values[fields.size() + 1], driver);
    EXPECT_EQ(values[fields.size() + 2], track);
  }
}

// A table made before the derived columns existed gets them on start-up,
// and the rows written then carry them.
TEST_F(EmbeddedE2ETest, AnOlderTableGetsTheDerivedColumns) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  SKIP_UNDER_SANITIZERS();
  std::string old = clickhouse::GetCreateTableSQL("default", "old_laps");
  old = old.substr(0, old.find(",\n    lat_g Float32")) + "\n" + old.substr(old.find(") ENGINE"));
  Rows(old);
  ASSERT_EQ(Rows("SELECT count() FROM system.columns WHERE table = 'old_laps'"), "41\n");

  auto replay = Replay(testing::Recording("disk_short.ibt"), {"-clickhouse.table=old_laps"});
  ASSERT_EQ(replay.Wait(60s), 0) << replay.Stderr();
  EXPECT_NE(replay.Stderr().find("(table default.old_laps verified)"), std::string::npos)
      << replay.Stderr();
  EXPECT_EQ(Rows("SELECT count() FROM system.columns WHERE table = 'old_laps'"), "46\n");
  EXPECT_EQ(Rows("SELECT count(), countIf(lap_pct > 0), countIf(total_g > 0) FROM "
                 "default.old_laps"),
            "390\t390\t390\n");
  EXPECT_EQ(Tables(), std::vector<std::string>{"old_laps"});
}

// Configured tables the rows could not go into as written. A name the
// engine reads as a file pattern (it accepts CREATE TABLE for it without
// making a table) is refused at start-up in one line, never "verified". A
// table made from -dump-schema (the file's own variables, not the
// telemetry columns) is said to lack the columns; with a spool its frames
// wait there, and once the table is gone the next run makes it and stores
// every frame once.
TEST_F(EmbeddedE2ETest, AConfiguredTableTheRowsCannotGoIntoIsSaidAndItsFramesKept) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  SKIP_UNDER_SANITIZERS();
  const std::string file = testing::Recording("disk_short.ibt");
  struct Case {
    std::string table;
    std::string character;
  };
  for (const Case& c :
       {Case{"t_{sessionid}", "{"}, Case{"t}", "}"}, Case{"laps*", "*"}, Case{"which?", "?"}}) {
    auto replay = Replay(file, {"-clickhouse.table=" + c.table});
    ASSERT_EQ(replay.Wait(60s), 0) << c.table << "\n" << replay.Stderr();
    std::vector<std::string> lines;
    for (const std::string& line : Split(replay.Stderr(), '\n')) {
      if (line.find("[ClickHouse]") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << c.table << "\n" << replay.Stderr();
    EXPECT_NE(lines[0].find(fmt::format(
                  "[ClickHouse] Warning: Could not initialize client: the table name \"{}\" holds "
                  "\"{}\": a configured table is used as written",
                  c.table, c.character)),
              std::string::npos)
        << lines[0];
  }
  EXPECT_EQ(Tables(), std::vector<std::string>{});

  auto dump = Run({"-dump-schema", "-replay.file=" + file, "-clickhouse.table=wide"});
  ASSERT_EQ(dump.Wait(30s), 0) << dump.Stderr();
  Rows(dump.Stdout());
  const std::string spool = cwd_.File("spool");
  auto kept = Replay(file, {"-clickhouse.table=wide", "-spool.dir=" + spool});
  ASSERT_EQ(kept.Wait(60s), 0) << kept.Stderr();
  const std::string err = kept.Stderr();
  EXPECT_EQ(err.find("Verified schema"), std::string::npos) << err;
  EXPECT_EQ(err.find("verified)"), std::string::npos) << err;
  EXPECT_NE(err.find("[ClickHouse] Schema verification notice (will retry writes): table "
                     "default.`wide` lacks the columns session_time, session_tick, "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ClickHouse] 390 frames stay in the spool"), std::string::npos) << err;
  EXPECT_EQ(Rows("SELECT count() FROM default.wide"), "0\n");
  // An import into it is refused before any file is read.
  auto import = Run({"import", "-clickhouse.addr=local:" + store_, "-clickhouse.table=wide", file});
  EXPECT_EQ(import.Wait(60s), 1) << import.Stderr();
  EXPECT_NE(import.Stderr().find(
                "[Import] Cannot import: table default.`wide` lacks the columns session_time, "),
            std::string::npos)
      << import.Stderr();

  Rows("DROP TABLE default.wide");
  auto again = Replay(file, {"-clickhouse.table=wide", "-spool.dir=" + spool, "-replay.loop=false",
                             "-clickhouse.enabled=true"});
  ASSERT_EQ(again.Wait(60s), 0) << again.Stderr();
  EXPECT_NE(again.Stderr().find("(table default.wide verified)"), std::string::npos)
      << again.Stderr();
  // The spooled frames and the second replay's: the same 390 ticks twice,
  // each copy once.
  EXPECT_EQ(Rows("SELECT count(), uniqExact(session_tick) FROM default.wide"), "780\t390\n");
}

// The engine reads the configuration the program gives it: a config.xml
// in the working directory (which the engine would otherwise read as its
// own) changes none of its settings. The store inserts on its own cadence.
TEST_F(EmbeddedE2ETest, AConfigXmlInTheWorkingDirectoryChangesNothing) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  SKIP_UNDER_SANITIZERS();
  const std::string settings =
      "SELECT * FROM (SELECT name, value FROM system.server_settings WHERE name IN "
      "('max_thread_pool_free_size', 'max_parts_cleaning_thread_pool_size', "
      "'background_pool_size') UNION ALL SELECT name, value FROM system.merge_tree_settings "
      "WHERE name IN ('max_cleanup_delay_period', 'cleanup_delay_period', "
      "'parts_to_throw_insert')) "
      "ORDER BY name FORMAT TSV";
  const std::string alone = Rows(settings);
  ASSERT_NE(alone.find("max_parts_cleaning_thread_pool_size\t2\n"), std::string::npos) << alone;
  ASSERT_NE(alone.find("max_cleanup_delay_period\t30\n"), std::string::npos) << alone;

  ASSERT_TRUE(irsdk::WriteFileBytes(
      cwd_.File("config.xml"),
      "<clickhouse><max_thread_pool_free_size>777</max_thread_pool_free_size>"
      "<max_parts_cleaning_thread_pool_size>77</max_parts_cleaning_thread_pool_size>"
      "<background_pool_size>7</background_pool_size><merge_tree>"
      "<max_cleanup_delay_period>777</max_cleanup_delay_period>"
      "<cleanup_delay_period>77</cleanup_delay_period>"
      "<parts_to_throw_insert>1</parts_to_throw_insert></merge_tree></clickhouse>"));
  EXPECT_EQ(Rows(settings), alone);
  auto replay = Replay(testing::Recording("disk_short.ibt"));
  ASSERT_EQ(replay.Wait(60s), 0) << replay.Stderr();
  EXPECT_NE(replay.Stderr().find("[ClickHouse] Ingestion worker active (batch=600, flush=5s)"),
            std::string::npos)
      << replay.Stderr();
  const auto tables = Tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(Rows(fmt::format("SELECT count() FROM default.`{}`", tables[0])), "390\n");
}

// A library that is missing or is no libchdb, and a folder that cannot be
// one: one start-up line saying why, the program runs on without the
// ClickHouse output, and -query fails with the same cause.
TEST_F(EmbeddedE2ETest, AnUnusableLibraryOrFolderIsOneLineAndNoSink) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  const std::string garbage = cwd_.File("garbage.so");
  ASSERT_TRUE(irsdk::WriteFileBytes(garbage, "not a library"));
  const std::string file = cwd_.File("a-file");
  ASSERT_TRUE(irsdk::WriteFileBytes(file, "x"));
  const std::string how = "install it with scripts/install-deps.sh";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> cause;  // texts the line holds
  };
  const Case cases[] = {
      {"missing library",
       {"-clickhouse.local-library=" + cwd_.File("nope/libchdb.so")},
       {"load the embedded ClickHouse engine: libchdb.so not found at " +
            cwd_.File("nope/libchdb.so"),
        how, "-clickhouse.local-library or TORVI_CLICKHOUSE_LOCAL_LIBRARY"}},
      {"no shared library",
       {"-clickhouse.local-library=" + garbage},
       {"load the embedded ClickHouse engine: load " + garbage + ": ", how}},
      {"another library",
       {"-clickhouse.local-library=/lib/x86_64-linux-gnu/libm.so.6"},
       {"/lib/x86_64-linux-gnu/libm.so.6 is not a usable libchdb (no chdb_connect)", how}},
      {"folder is a file",
       {"-clickhouse.addr=local:" + file},
       {"open the store folder " + file + ": "}},
      {"no folder", {"-clickhouse.addr=local:"}, {"no store folder after \"local:\""}},
  };
  for (const Case& c : cases) {
    auto replay = Replay(testing::Recording("disk_short.ibt"), c.args);
    ASSERT_EQ(replay.Wait(60s), 0) << c.name << "\n" << replay.Stderr();
    const std::string err = replay.Stderr();
    std::vector<std::string> lines;
    for (const std::string& line : Split(err, '\n')) {
      if (line.find("[ClickHouse]") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << err;
    EXPECT_NE(lines[0].find("[ClickHouse] Warning: Could not initialize client: failed to open "
                            "ClickHouse connection: "),
              std::string::npos)
        << c.name << "\n"
        << lines[0];
    for (const std::string& text : c.cause) {
      EXPECT_NE(lines[0].find(text), std::string::npos) << c.name << "\n" << lines[0];
    }
    EXPECT_NE(err.find("[Reader] End of replay file reached (390 frames)"), std::string::npos)
        << c.name << "\n"
        << err;

    std::vector<std::string> query = c.args;
    if (query[0].starts_with("-clickhouse.local-library")) {
      query.push_back("-clickhouse.addr=local:" + store_);
    }
    query.insert(query.end(), {"-query", "SELECT 1"});
    auto q = Run(query);
    EXPECT_EQ(q.Wait(30s), 1) << c.name;
    EXPECT_EQ(q.Stdout(), "") << c.name;
    EXPECT_NE(q.Stderr().find(c.cause[0]), std::string::npos) << c.name << "\n" << q.Stderr();
  }
}

// A second program on a folder in use is refused with the first one's PID
// and changes nothing; the first one's rows stay whole.
TEST_F(EmbeddedE2ETest, ASecondProgramOnTheSameFolderFailsClearly) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  SKIP_UNDER_SANITIZERS();
  auto first = Run({"-tui=false", "-replay.file=" + kSample, "-replay.speed=1",
                    "-metrics.enabled=false", "-clickhouse.addr=local:" + store_});
  ASSERT_TRUE(first.WaitForStderr("[ClickHouse] Session table created/verified: ", 30s))
      << first.Stderr();
  const std::string inUse = fmt::format(
      "the store {} is in use by another program (PID {}); stop it or use another "
      "folder",
      store_, first.Pid());

  auto second = Replay(testing::Recording("disk_short.ibt"));
  ASSERT_EQ(second.Wait(60s), 0) << second.Stderr();
  EXPECT_NE(second.Stderr().find("[ClickHouse] Warning: Could not initialize client: failed to "
                                 "open ClickHouse connection: " +
                                 inUse),
            std::string::npos)
      << second.Stderr();
  auto query = Query("SELECT 1");
  EXPECT_EQ(query.Wait(30s), 1);
  EXPECT_NE(query.Stderr().find(inUse), std::string::npos) << query.Stderr();

  first.Signal(SIGINT);
  ASSERT_EQ(first.Wait(30s), 0) << first.Stderr();
  const auto tables = Tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(
      Rows(fmt::format("CHECK TABLE default.`{}` SETTINGS check_query_single_value_result = 1",
                       tables[0])),
      "1\n");
  const std::string rows = Rows(fmt::format(
      "SELECT count() > 0, count() = uniqExact(session_tick), min(driver_name) FROM default.`{}`",
      tables[0]));
  EXPECT_EQ(rows, "1\t1\tAda Quill Jr.\n");
}

TEST_F(EmbeddedE2ETest, QueryPrintsTabSeparatedRowsAndFailsWithTheEnginesMessage) {
  SKIP_UNDER_SANITIZERS();
  EXPECT_EQ(Rows("SELECT number, toString(number * 2) AS s, 'a\\tb' FROM numbers(3)"),
            "0\t0\ta\\tb\n1\t2\ta\\tb\n2\t4\ta\\tb\n");
  // The query's own FORMAT wins.
  EXPECT_EQ(Rows("SELECT 1 AS x FORMAT CSVWithNames"), "\"x\"\n1\n");
  // Statements run too, and what they make stays in the folder.
  EXPECT_EQ(Rows("CREATE TABLE default.t (a UInt8) ENGINE = MergeTree ORDER BY a; "
                 "INSERT INTO default.t VALUES (7)"),
            "");
  EXPECT_EQ(Rows("SELECT a FROM default.t"), "7\n");

  struct Case {
    std::string sql;
    std::string message;
  };
  const Case cases[] = {
      {"SELEC 1", "Code: 62. DB::Exception: Syntax error"},
      {"SELECT * FROM default.nope", "Code: 60. DB::Exception: Unknown table"},
  };
  for (const Case& c : cases) {
    auto q = Query(c.sql);
    EXPECT_EQ(q.Wait(30s), 1) << c.sql;
    EXPECT_EQ(q.Stdout(), "") << c.sql;
    EXPECT_TRUE(q.Stderr().starts_with(c.message)) << c.sql << "\n" << q.Stderr();
  }

  auto server = Run({"-clickhouse.addr=127.0.0.1:9000", "-query", "SELECT 1"});
  EXPECT_EQ(server.Wait(30s), 2);
  EXPECT_EQ(server.Stderr(),
            "-query reads a local store: give -clickhouse.addr=local:DIR or duckdb:FILE (not "
            "\"127.0.0.1:9000\")\n");
}

// On a terminal the result is an aligned table, and stored text cannot
// drive the terminal.
TEST_F(EmbeddedE2ETest, QueryOnATerminalPrintsATable) {
  SKIP_UNDER_SANITIZERS();
  const std::string script = "/usr/bin/script";
  if (::access(script.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << script << " for a terminal";
  const std::string cmd = kBinary + " -clickhouse.addr=local:" + store_ +
                          " -query \"SELECT number AS n, concat('a', char(27), '[2Jb') AS s FROM "
                          "numbers(2)\"";
  Process p({script, "-qec", cmd, "/dev/null"}, {"PATH=/usr/bin:/bin", "TERM=dumb"},
            cwd_.Path().string());
  ASSERT_EQ(p.Wait(30s), 0) << p.Stderr();
  const std::string out = p.Stdout();
  EXPECT_NE(out.find("┌─n─┬─s─"), std::string::npos) << out;
  EXPECT_NE(out.find("│ 1 │ a\xEF\xBF\xBD"
                     "b "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

}  // namespace
}  // namespace torvi
