// The built torvi-client with the DuckDB store (clickhouse.addr=duckdb:FILE):
// real recordings replayed and imported into it, compared with the embedded
// ClickHouse store, read back with -query, a kill mid-run, and the ways it
// can fail to open.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "irsdk/ibt_writer.hpp"
#include "support/process.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// The [ClickHouse] lines of a run's output.
std::vector<std::string> StoreLines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : Split(err, '\n')) {
    if (line.find("[ClickHouse]") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Two cells hold the same values: the same text, or numbers (a comma-
// separated list of them) equal once parsed, since the engines print a
// float's shortest form each in its own way ("1e-06", "1e-6").
bool SameCell(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto xs = Split(a, ','), ys = Split(b, ',');
  if (xs.size() != ys.size()) return false;
  for (size_t i = 0; i < xs.size(); ++i) {
    char* endA = nullptr;
    char* endB = nullptr;
    const double x = std::strtod(xs[i].c_str(), &endA);
    const double y = std::strtod(ys[i].c_str(), &endB);
    if (*endA != '\0' || *endB != '\0' || xs[i].empty() || x != y) return false;
  }
  return true;
}

// The embedded ClickHouse engine crashes under the sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class DuckDbE2ETest : public ::testing::Test {
 protected:
  Process Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kBinary);
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "TZ=UTC", "HOME=" + cwd_.Path().string()});
    return Process(std::move(args), std::move(env), cwd_.Path().string());
  }
  Process Replay(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-tui=false",
                                     "-replay.file=" + file,
                                     "-replay.loop=false",
                                     "-replay.speed=100",
                                     "-metrics.enabled=false",
                                     "-nats.enabled=false",
                                     "-clickhouse.addr=duckdb:" + store_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args));
  }
  // The query's tab-separated output; fails the test on an error.
  std::string Rows(const std::string& addr, const std::string& sql) {
    auto q = Run({"-clickhouse.addr=" + addr, "-query", sql});
    EXPECT_EQ(q.Wait(60s), 0) << sql << "\n" << q.Stderr();
    return q.Stdout();
  }
  std::string Duck(const std::string& sql) { return Rows("duckdb:" + store_, sql); }
  // The telemetry tables of the DuckDB file.
  std::vector<std::string> Tables() {
    return Split(Duck("SELECT table_name FROM information_schema.tables WHERE table_name LIKE "
                      "'%_telemetry' ORDER BY 1"),
                 '\n');
  }

  testing::TempDir cwd_;
  const std::string store_ = cwd_.File("store/telemetry.duckdb");
};

// Every frame read becomes one row; a second replay of the same file adds a
// session table of its own, as the other stores do.
TEST_F(DuckDbE2ETest, ReplayStoresEveryFrameRead) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto replay = Replay(testing::Recording("disk_amg_lap.ibt"));
  ASSERT_EQ(replay.Wait(60s), 0) << replay.Stderr();
  const std::string err = replay.Stderr();
  EXPECT_NE(err.find("[ClickHouse] Connected to the DuckDB store " + store_ +
                     " (dynamic session tables enabled)"),
            std::string::npos)
      << err;
  ASSERT_NE(err.find("[Reader] End of replay file reached (3371 frames)"), std::string::npos)
      << err;
  const auto tables = Tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(tables[0], R"(session_\d+_[0-9a-f]{8}_\w+_iracing_telemetry)"))
      << tables[0];
  EXPECT_EQ(
      Duck(fmt::format("SELECT count(*), count(DISTINCT session_tick) FROM \"{}\"", tables[0])),
      "3371\t3371\n");
  // The replay ends once the last partial batch is in, not a tick later.
  EXPECT_EQ(testing::CountOf(err, "Waiting for the outputs"), 0u) << err;
  // The first session table is said as the start-up check says it, once
  // the output's thread has made it: the schema verified, then the table.
  std::vector<std::string> tableLines;
  for (const std::string& line : StoreLines(err)) {
    if (line.find("Verified schema") != std::string::npos ||
        line.find("Session table") != std::string::npos) {
      tableLines.push_back(line.substr(line.find("[ClickHouse]")));
    }
  }
  EXPECT_EQ(tableLines, (std::vector<std::string>{
                            "[ClickHouse] Verified schema for table default." + tables[0],
                            "[ClickHouse] Session table created/verified: default." + tables[0]}))
      << err;
}

// Import into DuckDB and into the embedded ClickHouse store give the same
// tables: the same laps (times, sectors, validity) and the same values in
// every column for 50 sampled ticks; importing again stores nothing twice.
TEST_F(DuckDbE2ETest, ImportMatchesTheEmbeddedClickHouseStoreAndIsExactlyOnce) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  if (kSanitized) GTEST_SKIP() << "the embedded engine cannot run under sanitizers";
  const std::string chdb = cwd_.File("chdb");
  // A real recording (one lap, no completed one) and the sample (three).
  const std::vector<std::string> files = {testing::Recording("disk_amg_lap.ibt"), kSample};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& addr : {"duckdb:" + store_, "local:" + chdb}) {
      std::vector<std::string> args = {"import", "-clickhouse.addr=" + addr};
      args.insert(args.end(), files.begin(), files.end());
      auto import = Run(args);
      ASSERT_EQ(import.Wait(120s), 0) << addr << "\n" << import.Stderr();
      EXPECT_NE(import.Stderr().find(round == 0 ? "[Import] Summary: 2 imported, 0 skipped"
                                                : "[Import] Summary: 0 imported, 2 skipped"),
                std::string::npos)
          << addr << "\n"
          << import.Stderr();
    }
  }
  const auto tables = Tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(Duck("SELECT count(*) FROM torvi_imports WHERE complete = 1"), "2\n");
  size_t laps = 0;
  for (const std::string& t : tables) {
    EXPECT_EQ(Duck(fmt::format("SELECT count(*) = count(DISTINCT session_tick), count(*) IN "
                               "(3371, 12624) FROM \"{}\"",
                               t)),
              "true\ttrue\n");
    struct Pair {
      std::string what, duck, clickhouse;
    };
    const Pair pairs[] = {
        {"laps",
         fmt::format("SELECT lap, lap_time, valid, time_from_sim, faults, "
                     "array_to_string(sector_times, ','), top_speed, fuel_used FROM \"{}_laps\" "
                     "ORDER BY lap, end_time",
                     t),
         fmt::format("SELECT lap, lap_time, valid, time_from_sim, faults, "
                     "arrayStringConcat(arrayMap(x -> toString(x), sector_times), ','), "
                     "top_speed, fuel_used FROM default.`{}_laps` ORDER BY lap, end_time",
                     t)},
        {"ticks",
         fmt::format("SELECT epoch_ms(timestamp), * EXCLUDE (timestamp, car_idx_track_surface), "
                     "array_to_string(car_idx_track_surface, ',') FROM \"{}\" WHERE "
                     "session_tick % 67 = 0 ORDER BY session_tick LIMIT 50",
                     t),
         fmt::format("SELECT toUnixTimestamp64Milli(timestamp), * EXCEPT (timestamp, "
                     "car_idx_track_surface), arrayStringConcat(arrayMap(x -> toString(x), "
                     "car_idx_track_surface), ',') FROM default.`{}` WHERE session_tick % 67 = 0 "
                     "ORDER BY session_tick LIMIT 50",
                     t)},
    };
    for (const Pair& p : pairs) {
      const auto duck = Split(Duck(p.duck), '\n');
      const auto ch = Split(Rows("local:" + chdb, p.clickhouse), '\n');
      ASSERT_EQ(duck.size(), ch.size()) << t << " " << p.what;
      if (p.what == "laps") {
        laps += duck.size();
      } else {
        EXPECT_EQ(duck.size(), 50u) << t;
      }
      for (size_t r = 0; r < duck.size(); ++r) {
        const auto a = Split(duck[r], '\t'), b = Split(ch[r], '\t');
        ASSERT_EQ(a.size(), b.size()) << t << " " << p.what << " row " << r;
        for (size_t c = 0; c < a.size(); ++c) {
          EXPECT_TRUE(SameCell(a[c], b[c])) << t << " " << p.what << " row " << r << " column " << c
                                            << ": " << a[c] << " vs " << b[c];
        }
      }
    }
  }
  EXPECT_GE(laps, 3u);
}

// A program killed mid-replay leaves every completed insert in the file,
// each tick once, and the next program opens it (the log replayed).
TEST_F(DuckDbE2ETest, AKillMidReplayKeepsEveryCompletedInsertOnce) {
  auto first = Run({"-tui=false", "-replay.file=" + kSample, "-replay.loop=false",
                    "-replay.speed=10", "-metrics.enabled=false", "-nats.enabled=false",
                    "-log.interval=1s", "-clickhouse.batch-size=60",
                    "-clickhouse.flush-interval=100ms", "-clickhouse.addr=duckdb:" + store_});
  ASSERT_TRUE(first.WaitForStderr("[ClickHouse] Session table created/verified: ", 60s))
      << first.Stderr();
  // Three progress lines later a few seconds of inserts have ended.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (testing::CountOf(first.Stderr(), "[Telemetry] Tick:") < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << first.Stderr();
    std::this_thread::sleep_for(50ms);
  }
  first.Signal(SIGKILL);
  ASSERT_EQ(first.Wait(30s), -SIGKILL);
  const auto tables = Tables();
  ASSERT_EQ(tables.size(), 1u);
  const auto counts = Split(Duck(fmt::format("SELECT count(*), count(DISTINCT session_tick), "
                                             "max(session_tick) - min(session_tick) + 1 FROM "
                                             "\"{}\"",
                                             tables[0])),
                            '\t');
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_GT(std::atoi(counts[0].c_str()), 0);
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_EQ(counts[1] + "\n", counts[2]);
}

// A second program on a file in use gets one line naming the first one's
// PID and runs on without the store; the first one's rows stay whole.
TEST_F(DuckDbE2ETest, AFileInUseIsOneLineAndTheRunGoesOn) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto first =
      Run({"-tui=false", "-replay.file=" + kSample, "-replay.speed=1", "-metrics.enabled=false",
           "-nats.enabled=false", "-clickhouse.addr=duckdb:" + store_});
  ASSERT_TRUE(first.WaitForStderr("[ClickHouse] Session table created/verified: ", 60s))
      << first.Stderr();
  auto second = Replay(testing::Recording("disk_short.ibt"));
  ASSERT_EQ(second.Wait(60s), 0) << second.Stderr();
  const std::string err = second.Stderr();
  const auto lines = StoreLines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_NE(lines[0].find(fmt::format("the DuckDB store {} is in use by another program (PID {}): "
                                      "close that program",
                                      store_, first.Pid())),
            std::string::npos)
      << lines[0];
  EXPECT_NE(err.find("[Reader] End of replay file reached (390 frames)"), std::string::npos) << err;
  first.Signal(SIGINT);
  ASSERT_EQ(first.Wait(60s), 0) << first.Stderr();
  const auto tables = Tables();
  ASSERT_EQ(tables.size(), 1u);
}

// A missing or unusable library, a file that is no DuckDB database, and a
// folder in the file's place: one line each, that output off, the replay
// runs to its end; -query says the same and fails.
TEST_F(DuckDbE2ETest, AnUnusableLibraryOrFileIsOneLineAndNoStore) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  const std::string garbage = cwd_.File("garbage.so");
  ASSERT_TRUE(irsdk::WriteFileBytes(garbage, "not a library"));
  const std::string notDuck = cwd_.File("notes.duckdb");
  ASSERT_TRUE(irsdk::WriteFileBytes(notDuck, std::string(8192, 'x')));
  std::filesystem::create_directories(cwd_.File("a-folder"));
  const std::string how = "install it with scripts/install-deps.sh";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> cause;  // texts the line holds
  };
  const Case cases[] = {
      {"missing library",
       {"-clickhouse.duckdb-library=" + cwd_.File("nope/libduckdb.so")},
       {"load DuckDB: libduckdb.so not found at " + cwd_.File("nope/libduckdb.so"), how,
        "-clickhouse.duckdb-library or TORVI_CLICKHOUSE_DUCKDB_LIBRARY"}},
      {"no shared library",
       {"-clickhouse.duckdb-library=" + garbage},
       {"load DuckDB: load " + garbage + ": ", how}},
      {"another library",
       {"-clickhouse.duckdb-library=/lib/x86_64-linux-gnu/libm.so.6"},
       {"/lib/x86_64-linux-gnu/libm.so.6 is not a usable DuckDB library (no duckdb_open_ext)",
        how}},
      {"not a database",
       {"-clickhouse.addr=duckdb:" + notDuck},
       {"open the DuckDB store " + notDuck + ": the file is not a DuckDB database"}},
      {"a folder",
       {"-clickhouse.addr=duckdb:" + cwd_.File("a-folder")},
       {"open the DuckDB store " + cwd_.File("a-folder") + ": a folder, not a file"}},
  };
  for (const Case& c : cases) {
    auto replay = Replay(testing::Recording("disk_short.ibt"), c.args);
    ASSERT_EQ(replay.Wait(60s), 0) << c.name << "\n" << replay.Stderr();
    const std::string err = replay.Stderr();
    const auto lines = StoreLines(err);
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
    if (query[0].starts_with("-clickhouse.duckdb-library")) {
      query.push_back("-clickhouse.addr=duckdb:" + store_);
    }
    query.insert(query.end(), {"-query", "SELECT 1"});
    auto q = Run(query);
    EXPECT_EQ(q.Wait(30s), 1) << c.name;
    EXPECT_EQ(q.Stdout(), "") << c.name;
    EXPECT_NE(q.Stderr().find(c.cause[0]), std::string::npos) << c.name << "\n" << q.Stderr();
  }
}

// "duckdb:" alone is the file in the Documents folder, made with its folder.
TEST_F(DuckDbE2ETest, TheShortFormIsTheFileInDocuments) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto replay = Run({"-tui=false", "-replay.file=" + testing::Recording("disk_short.ibt"),
                     "-replay.loop=false", "-replay.speed=100", "-metrics.enabled=false",
                     "-nats.enabled=false", "-clickhouse.addr=duckdb:"});
  ASSERT_EQ(replay.Wait(60s), 0) << replay.Stderr();
  const std::string file = cwd_.File("Documents/torvi-client/telemetry.duckdb");
  EXPECT_NE(replay.Stderr().find("[ClickHouse] Connected to the DuckDB store " + file),
            std::string::npos)
      << replay.Stderr();
  EXPECT_EQ(Rows("duckdb:" + file,
                 "SELECT sum(estimated_size) > 0, count(*) FROM duckdb_tables() WHERE table_name "
                 "LIKE '%_telemetry'"),
            "true\t1\n");
  EXPECT_EQ(Rows("duckdb:",
                 "SELECT count(*) FROM information_schema.tables WHERE table_name LIKE "
                 "'%_telemetry'"),
            "1\n");
}

// -query prints tab-separated rows (tabs and line feeds in values escaped)
// and fails with DuckDB's message; COPY writes Parquet.
TEST_F(DuckDbE2ETest, QueryPrintsRowsAndCopiesToParquet) {
  EXPECT_EQ(Duck("SELECT 1 AS a, 'x' || chr(9) || 'y' AS b UNION ALL SELECT 2, 'z' ORDER BY a"),
            "1\tx\\ty\n2\tz\n");
  // Lists as DuckDB prints them, a trailing semicolon or not.
  EXPECT_EQ(Duck("SELECT [1.5::DOUBLE, 2.25] AS a, 7 AS b, ['x', NULL] AS c, NULL::INT[] AS d;"),
            "[1.5, 2.25]\t7\t[x, NULL]\tNULL\n");
  auto bad = Run({"-clickhouse.addr=duckdb:" + store_, "-query", "SELECT nope FROM nowhere"});
  EXPECT_EQ(bad.Wait(30s), 1);
  EXPECT_EQ(bad.Stdout(), "");
  EXPECT_NE(bad.Stderr().find("Catalog Error"), std::string::npos) << bad.Stderr();
  const std::string parquet = cwd_.File("out.parquet");
  EXPECT_EQ(
      Duck(fmt::format("COPY (SELECT range AS n FROM range(5)) TO '{}' (FORMAT parquet)", parquet)),
      "5\n");
  EXPECT_EQ(Duck(fmt::format("SELECT sum(n) FROM '{}'", parquet)), "10\n");
}

// A disk that fills during a run: the inserts that cannot commit keep their
// frames in the spool, said once per outage, and the next run, with room
// again, stores every frame once. The file lives on a small tmpfs of its
// own (mounting one needs root).
TEST_F(DuckDbE2ETest, ADiskThatFillsKeepsTheFramesForTheNextRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string mountPoint = cwd_.File("small");
  std::filesystem::create_directories(mountPoint);
  if (std::system(("mount -t tmpfs -o size=1500k tmpfs " + mountPoint + " 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << "this machine does not let the test mount a file system";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount " + dir).c_str()); }
  } unmount{mountPoint};
  const std::string file = mountPoint + "/telemetry.duckdb";
  const std::string spool = cwd_.File("spool");
  auto replay = [&] {
    return Run({"-tui=false", "-replay.file=" + kSample, "-replay.loop=false", "-replay.unpaced",
                "-metrics.enabled=false", "-nats.enabled=false", "-shutdown.timeout=3s",
                "-spool.dir=" + spool, "-clickhouse.addr=duckdb:" + file});
  };
  auto first = replay();
  ASSERT_EQ(first.Wait(120s), 0) << first.Stderr();
  const std::string err = first.Stderr();
  EXPECT_EQ(testing::CountOf(err, "No space left on device (keeping frames in the spool " + spool +
                                      "/clickhouse, retrying with back-off)"),
            1u)
      << err;
  EXPECT_EQ(testing::CountOf(err, "Dropped"), 0u) << err;
  EXPECT_NE(err.find("frames stay in the spool " + spool + "/clickhouse for the next run"),
            std::string::npos)
      << err;

  ASSERT_EQ(std::system(("mount -o remount,size=64m " + mountPoint).c_str()), 0);
  auto second = replay();
  ASSERT_EQ(second.Wait(120s), 0) << second.Stderr();
  const std::string tables = Rows("duckdb:" + file,
                                  "SELECT table_name FROM information_schema.tables WHERE "
                                  "table_name LIKE '%_telemetry' ORDER BY 1");
  const auto names = Split(tables, '\n');
  ASSERT_EQ(names.size(), 2u) << tables;
  for (const std::string& t : names) {
    EXPECT_EQ(Rows("duckdb:" + file, fmt::format("SELECT count(*), count(DISTINCT session_tick) "
                                                 "FROM \"{}\"",
                                                 t)),
              "12624\t12624\n")
        << t;
  }
}

}  // namespace
}  // namespace torvi
