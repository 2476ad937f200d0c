// torvi-client import end to end: the built program imports real
// recordings into the Debian 18.x server (into a configured table in the
// types that server knows) and into the embedded modern store (a table per
// session), each file once, again after a crash half-way, past a bad file,
// with ibt-dump's values at the recording's own time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "clickhouse/client.hpp"
#include "clickhouse/old_telemetry_table.hpp"
#include "clickhouse/sink.hpp"
#include "clickhouse/table_layout.hpp"
#include "clickhouse/test_server.hpp"
#include "irsdk/ibt_writer.hpp"
#include "irsdk/replay_reader.hpp"
#include "support/process.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kDump = std::string(TORVI_BINARY_DIR) + "/tools/ibt-dump/ibt-dump";
const std::string kSamples = std::string(TORVI_SOURCE_DIR) + "/samples";
const std::string kShort = testing::Recording("disk_short.ibt");
const std::string kLap = testing::Recording("disk_amg_lap.ibt");
constexpr int64_t kSampleRows = 12624, kShortRows = 390, kLapRows = 3371;

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Where an import writes, and how the test reads it back.
class Store {
 public:
  virtual ~Store() = default;
  // False (with why) when the store cannot run here.
  virtual std::string Unavailable() const { return {}; }
  virtual std::vector<std::string> Args() const = 0;
  // The rows of a query as tab-separated text, a line each.
  virtual std::string Rows(const std::string& sql) = 0;
  // Every imported telemetry row, as a FROM clause.
  virtual std::string Telemetry() const = 0;
  // Every imported lap, as a FROM clause.
  virtual std::string Laps() const = 0;
  // The timestamp column in milliseconds, and what the column keeps of it.
  virtual std::string TimestampMs() const = 0;
  virtual int64_t TimestampPrecisionMs() const = 0;
  // Blocks an insert carries: many over the network, one on the embedded
  // store.
  virtual int64_t BlocksPerInsert() const = 0;
};

// The Debian server, with the telemetry table configured in its types; or
// two of them as the shards of a cluster, the table made on both as the
// program makes its own (a Distributed table over local ones), the import
// told the cluster and reading back through the first node.
class ServerStore final : public Store {
 public:
  explicit ServerStore(bool cluster)
      : server_(cluster ? "clickhouse-cluster.sh" : "clickhouse-server.sh") {
    if (!server_.ok()) return;
    clickhouse::Options o;
    o.address = server_.Address(server_.native());
    auto client = clickhouse::Client::Open(o);
    if (!client) return;
    client_ = std::move(*client);
    cluster_ = server_.Get("CLUSTER");
    auto [ctx, release] = Context::WithTimeout(Context::Background(), 60s);
    const clickhouse::TableLayout layout(cluster_);
    created_ =
        clickhouse::ExecEach(*client_, ctx,
                             layout.Create(clickhouse::testing::OldTelemetryTableSQL(
                                               clickhouse::QualifiedTable("default", "telemetry")),
                                           "default", "telemetry", clickhouse::kTelemetryShardKey))
            .has_value();
    release();
  }
  std::string Unavailable() const override {
    if (!server_.ok()) return "clickhouse-server did not start: " + server_.log();
    return created_ ? "" : "the telemetry table could not be created";
  }
  std::vector<std::string> Args() const override {
    std::vector<std::string> args = {"-clickhouse.addr=" + server_.Address(server_.native()),
                                     "-clickhouse.table=telemetry"};
    if (!cluster_.empty()) args.push_back("-clickhouse.cluster=" + cluster_);
    return args;
  }
  // The rows each node keeps of a table (its local table on a cluster).
  std::vector<int64_t> RowsPerNode(const std::string& table) {
    std::vector<int64_t> out;
    for (const char* key : {"NATIVE1", "NATIVE2"}) {
      clickhouse::Options o;
      o.address = "127.0.0.1:" + server_.Get(key);
      auto client = clickhouse::Client::Open(o);
      if (!client) return {};
      auto [ctx, release] = Context::WithTimeout(Context::Background(), 30s);
      auto r = (*client)->Query(ctx, "SELECT count() FROM default.`" + table + "_local`");
      release();
      EXPECT_TRUE(r.has_value()) << key << ": " << (r ? "" : r.error().Message());
      if (!r || r->rows != 1) return {};
      out.push_back(std::atoll(r->columns[0].values[0].c_str()));
    }
    return out;
  }
  bool Clustered() const { return !cluster_.empty(); }
  std::string Rows(const std::string& sql) override {
    auto [ctx, release] = Context::WithTimeout(Context::Background(), 30s);
    auto r = client_->Query(ctx, sql);
    release();
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Message());
    if (!r) return {};
    std::string out;
    for (uint64_t i = 0; i < r->rows; ++i) {
      for (size_t c = 0; c < r->columns.size(); ++c) {
        if (c > 0) out += '\t';
        out += r->columns[c].values[i];
      }
      out += '\n';
    }
    return out;
  }
  std::string Telemetry() const override { return "default.telemetry"; }
  std::string Laps() const override { return "default.telemetry_laps"; }
  std::string TimestampMs() const override { return "toInt64(toUnixTimestamp(timestamp)) * 1000"; }
  int64_t TimestampPrecisionMs() const override { return 1000; }
  int64_t BlocksPerInsert() const override { return 16; }

 private:
  clickhouse::testing::TestServer server_;
  std::unique_ptr<clickhouse::Client> client_;
  std::string cluster_;
  bool created_ = false;
};

// The embedded store in a folder of the test's own, a table per session.
class EmbeddedStore final : public Store {
 public:
  std::string Unavailable() const override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "the embedded engine cannot run under sanitizers";
#else
    return {};
#endif
  }
  std::vector<std::string> Args() const override { return {"-clickhouse.addr=local:" + dir_}; }
  std::string Rows(const std::string& sql) override {
    Process q({kBinary, "-clickhouse.addr=local:" + dir_, "-query", sql}, {"PATH=/usr/bin:/bin"},
              cwd_.Path().string());
    EXPECT_EQ(q.Wait(60s), 0) << sql << "\n" << q.Stderr();
    return q.Stdout();
  }
  std::string Telemetry() const override {
    return "merge('default', '^session_.*_iracing_telemetry$')";
  }
  std::string Laps() const override { return "merge('default', '^session_.*_laps$')"; }
  std::string TimestampMs() const override { return "toUnixTimestamp64Milli(timestamp)"; }
  int64_t TimestampPrecisionMs() const override { return 1; }
  int64_t BlocksPerInsert() const override { return 1; }

 private:
  testing::TempDir cwd_;
  const std::string dir_ = cwd_.File("store");
};

enum class Kind { kServer, kEmbedded, kCluster };

class ImportE2ETest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() != Kind::kEmbedded) {
      store_ = std::make_unique<ServerStore>(GetParam() == Kind::kCluster);
    } else {
      store_ = std::make_unique<EmbeddedStore>();
    }
    if (const std::string why = store_->Unavailable(); !why.empty()) {
      skip_ = why;
    }
  }

  Process Import(std::vector<std::string> paths, std::vector<std::string> extra = {},
                 std::vector<std::string> env = {}) {
    std::vector<std::string> args = {kBinary, "import"};
    for (auto& a : store_->Args()) args.push_back(a);
    for (auto& a : extra) args.push_back(a);
    for (auto& p : paths) args.push_back(p);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    return Process(std::move(args), std::move(env), work_.Path().string());
  }
  std::string Rows(const std::string& sql) { return store_->Rows(sql); }
  int64_t Count(const std::string& where = "1") {
    return std::atoll(
        Rows(fmt::format("SELECT count() FROM {} WHERE {}", store_->Telemetry(), where)).c_str());
  }
  // The laps, and those that are the same lap twice.
  std::string LapCounts() {
    return Rows(fmt::format("SELECT count(), count() - uniqExact(session, lap, end_time) FROM {}",
                            store_->Laps()));
  }
  // Rows that are the same record twice.
  int64_t Duplicates() {
    return std::atoll(Rows(fmt::format("SELECT count() - uniqExact(timestamp, session_tick, "
                                       "driver_name) FROM {}",
                                       store_->Telemetry()))
                          .c_str());
  }

  testing::TempDir work_;
  std::unique_ptr<Store> store_;
  std::string skip_;
};

#define SKIP_WHEN_UNAVAILABLE() \
  if (!skip_.empty()) GTEST_SKIP() << skip_

TEST_P(ImportE2ETest, ASecondImportOfTheSameRecordingsSkipsThemAll) {
  SKIP_WHEN_UNAVAILABLE();
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto first = Import({kSamples, kShort, kLap});
  ASSERT_EQ(first.Wait(120s), 0) << first.Stderr();
  EXPECT_NE(first.Stderr().find("[Import] Summary: 3 imported, 0 skipped, 0 failed, 16385 rows"),
            std::string::npos)
      << first.Stderr();
  EXPECT_EQ(Count(), kSampleRows + kShortRows + kLapRows);
  const std::string laps = LapCounts();
  EXPECT_GT(std::atoll(laps.c_str()), 0) << laps;
  EXPECT_TRUE(laps.ends_with("\t0\n")) << laps;

  auto second = Import({kSamples, kLap, kShort, kShort});
  ASSERT_EQ(second.Wait(120s), 0) << second.Stderr();
  const std::string err = second.Stderr();
  EXPECT_NE(err.find("[Import] Summary: 0 imported, 3 skipped, 0 failed, 0 rows"),
            std::string::npos)
      << err;
  for (const std::string& path : {kSamples + "/demo.ibt", kShort, kLap}) {
    EXPECT_NE(err.find("[Import] " + path + ": skipped, already imported"), std::string::npos)
        << path << "\n"
        << err;
  }
  EXPECT_EQ(Count(), kSampleRows + kShortRows + kLapRows);
  EXPECT_EQ(Duplicates(), 0);
  EXPECT_EQ(LapCounts(), laps);
  EXPECT_EQ(Rows("SELECT count(), sum(complete), sum(rows), uniqExact(content_hash) FROM "
                 "default.torvi_imports"),
            fmt::format("6\t3\t{}\t3\n", kSampleRows + kShortRows + kLapRows));
  if (auto* server = dynamic_cast<ServerStore*>(store_.get()); server && server->Clustered()) {
    // The rows are in the shards' local tables, the manifest and the laps
    // too; the Distributed tables read them all.
    for (const auto& [table, rows] :
         std::map<std::string, int64_t>{{"telemetry", kSampleRows + kShortRows + kLapRows},
                                        {"torvi_imports", 6},
                                        {"telemetry_laps", std::atoll(laps.c_str())}}) {
      const auto perNode = server->RowsPerNode(table);
      ASSERT_EQ(perNode.size(), 2u) << table;
      EXPECT_EQ(perNode[0] + perNode[1], rows) << table;
    }
  }
}

// A crash half-way leaves some rows and started imports; the next import
// redoes those files, and every record is there once. Here the file
// imported first is whole, but its "complete" row had not gone out yet (it
// waits up to a second for others'), so it is redone as well.
TEST_P(ImportE2ETest, AnImportCutOffHalfWayIsRedoneWithoutDuplicates) {
  SKIP_WHEN_UNAVAILABLE();
  TORVI_SKIP_WITHOUT_RECORDINGS();
  // Blocks of 100 rows: the crash comes after 9600 rows.
  auto crash =
      Import({kSamples, kLap}, {"-import.jobs=1", "-import.block-rows=100"},
             {fmt::format("TORVI_IMPORT_CRASH_AFTER_INSERTS={}", 96 / store_->BlocksPerInsert())});
  ASSERT_EQ(crash.Wait(120s), 3) << crash.Stderr();
  const int64_t partial = Count();
  EXPECT_GT(partial, kLapRows);
  EXPECT_LT(partial, kLapRows + kSampleRows);
  EXPECT_EQ(Rows("SELECT countIf(complete = 1), countIf(complete = 0) FROM default.torvi_imports"),
            "0\t2\n");

  auto again = Import({kLap, kSamples}, {"-import.jobs=2"});
  ASSERT_EQ(again.Wait(120s), 0) << again.Stderr();
  EXPECT_NE(again.Stderr().find("[Import] Summary: 2 imported, 0 skipped, 0 failed"),
            std::string::npos)
      << again.Stderr();
  EXPECT_EQ(Count(), kLapRows + kSampleRows);
  EXPECT_EQ(Duplicates(), 0);
  EXPECT_EQ(Count("driver_name = 'Ada Quill Jr.'"), kSampleRows);
  const std::string laps = LapCounts();
  EXPECT_GT(std::atoll(laps.c_str()), 0) << laps;
  EXPECT_TRUE(laps.ends_with("\t0\n")) << laps;
  EXPECT_EQ(Rows("SELECT countIf(complete = 1), countIf(complete = 0) FROM default.torvi_imports"),
            "2\t2\n");

  auto third = Import({kLap, kSamples});
  ASSERT_EQ(third.Wait(120s), 0) << third.Stderr();
  EXPECT_NE(third.Stderr().find("[Import] Summary: 0 imported, 2 skipped, 0 failed"),
            std::string::npos)
      << third.Stderr();
}

// A folder holding a fragment that is no recording, a recording cut short
// by a crash and a missing path: the fragment and the path are one line
// each with its cause, the cut-short file goes in for what it holds (its
// line says so), the others go in (a copy of one of them once), and the
// exit status says that not all did.
TEST_P(ImportE2ETest, ABadFileAmongGoodOnesIsReportedAndTheRestImported) {
  SKIP_WHEN_UNAVAILABLE();
  TORVI_SKIP_WITHOUT_RECORDINGS();
  const std::string bytes = Slurp(kShort);
  ASSERT_EQ(bytes.size(), 471844u);
  const std::string cut = work_.File("cut/short.ibt");
  std::filesystem::create_directories(work_.File("cut"));
  ASSERT_TRUE(irsdk::WriteFileBytes(cut, std::string_view(bytes).substr(0, 200000)));
  // Cut short long ago (a crash), not a recording still being written: what
  // it holds is imported, and said.
  std::filesystem::last_write_time(cut, std::filesystem::file_time_type::clock::now() - 1h);
  // The same content under another name is the same recording.
  const std::string copy = work_.File("cut/copy.ibt");
  ASSERT_TRUE(irsdk::WriteFileBytes(copy, bytes));

  auto run = Import({testing::RecordingsDir(), work_.File("cut"), kSamples, work_.File("missing")});
  ASSERT_EQ(run.Wait(120s), 1) << run.Stderr();
  const std::string err = run.Stderr();
  const std::string fragment = testing::Recording("invalid_fragment.ibt");
  for (const std::string& line :
       {"[Import] Failed " + fragment + ": invalid .ibt header: 0 variables",
        // 136 whole records of 1072 bytes after the 53764 bytes before them.
        "[Import] Imported " + cut + " (136 rows into ",
        std::string("; the file was cut short: 136 of 390 records)"),
        "[Import] Failed " + work_.File("missing") + ": no such file or directory",
        "[Import] " + (copy < kShort ? kShort : copy) +
            ": skipped, the same content as another file of this import",
        std::string("[Import] Summary: 4 imported, 1 skipped, 2 failed, 16521 rows")}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(Count(), kSampleRows + kShortRows + kLapRows + 136);
}

// A recording the simulator is still writing (changed seconds ago, its
// header's record count at odds with its length) is skipped with one line
// and leaves nothing behind, whatever the disagreement; once complete it is
// imported whole, once. A file cut short long ago (a crash) is imported
// for the records its header counts.
TEST_P(ImportE2ETest, ARecordingStillBeingWrittenIsImportedOnceWhenComplete) {
  SKIP_WHEN_UNAVAILABLE();
  TORVI_SKIP_WITHOUT_RECORDINGS();
  const std::string whole = Slurp(kShort);
  constexpr size_t kCountAt = 112 + 28;  // the disk sub-header's record count
  auto withCount = [](std::string bytes, int32_t count) {
    std::memcpy(bytes.data() + kCountAt, &count, sizeof(count));
    return bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case writing[] = {
      {"count behind the records", withCount(whole, 100)},
      {"no count yet", withCount(whole, 0)},
      {"records behind the count", whole.substr(0, 200000)},
  };
  const std::string path = work_.File("live/session.ibt");
  std::filesystem::create_directories(work_.File("live"));
  for (const Case& c : writing) {
    ASSERT_TRUE(irsdk::WriteFileBytes(path, c.bytes));
    auto run = Import({path});
    ASSERT_EQ(run.Wait(120s), 0) << c.name << "\n" << run.Stderr();
    const std::string err = run.Stderr();
    EXPECT_NE(err.find("[Import] " + path + ": still being written; import it after the session"),
              std::string::npos)
        << c.name << "\n"
        << err;
    EXPECT_NE(err.find("[Import] Summary: 0 imported, 1 skipped, 0 failed, 0 rows"),
              std::string::npos)
        << c.name << "\n"
        << err;
  }
  ASSERT_TRUE(irsdk::WriteFileBytes(path, whole));
  auto complete = Import({path});
  ASSERT_EQ(complete.Wait(120s), 0) << complete.Stderr();
  EXPECT_NE(complete.Stderr().find("[Import] Summary: 1 imported, 0 skipped, 0 failed, 390 rows"),
            std::string::npos)
      << complete.Stderr();
  // Nothing of the skipped attempts (their content differs, so they would
  // have had tables and manifest rows of their own).
  EXPECT_EQ(Count(), kShortRows);
  EXPECT_EQ(Duplicates(), 0);

  // Another recording, cut off by a crash an hour ago with its count behind.
  std::string lap = Slurp(kLap);
  const std::string crashed = work_.File("live/crashed.ibt");
  ASSERT_TRUE(irsdk::WriteFileBytes(crashed, withCount(std::move(lap), 1000)));
  std::filesystem::last_write_time(crashed, std::filesystem::file_time_type::clock::now() - 1h);
  auto old = Import({work_.File("live")});
  ASSERT_EQ(old.Wait(120s), 0) << old.Stderr();
  EXPECT_NE(old.Stderr().find("[Import] Summary: 1 imported, 1 skipped, 0 failed, 1000 rows"),
            std::string::npos)
      << old.Stderr();
  EXPECT_EQ(Count(), kShortRows + 1000);
  EXPECT_EQ(Duplicates(), 0);
}

// Every record of a real recording is one row with ibt-dump's values, at
// the recording's own time (its session start plus the session time) and
// with its own tick.
TEST_P(ImportE2ETest, RowsHoldIbtDumpsValuesAtTheRecordingsOwnTime) {
  SKIP_WHEN_UNAVAILABLE();
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto run = Import({kShort});
  ASSERT_EQ(run.Wait(120s), 0) << run.Stderr();

  Process dump({kDump, kShort}, {"PATH=/usr/bin:/bin"}, work_.Path().string());
  ASSERT_EQ(dump.Wait(30s), 0) << dump.Stderr();
  const auto frames = Split(dump.Stdout(), '\n');
  ASSERT_EQ(frames.size(), static_cast<size_t>(kShortRows));

  // The file's own start date and SessionTick values, read from its bytes.
  const std::string bytes = Slurp(kShort);
  int64_t start = 0;
  std::memcpy(&start, bytes.data() + 112, 8);
  ASSERT_GT(start, 1600000000);
  irsdk::ReplayReader reader(kShort, false, 1);
  ASSERT_TRUE(reader.Connect(Context::Background()));
  int32_t tickOffset = -1;
  for (const auto& v : reader.VarHeaders()) {
    if (v.CleanName() == "SessionTick") tickOffset = v.Offset;
  }
  ASSERT_GE(tickOffset, 0);
  const int64_t dataStart = reader.FileHeader().VarBuf[0].BufOffset;
  const int64_t recordLen = reader.FileHeader().BufLen;

  struct Field {
    std::string column, key;
    bool float32;
  };
  const std::vector<Field> fields = {
      {"session_time", "session_time", false},
      {"lap", "lap", false},
      {"lap_dist", "lap_dist", true},
      {"speed", "speed", true},
      {"rpm", "rpm", true},
      {"gear", "gear", false},
      {"throttle", "throttle", true},
      {"brake", "brake", true},
      {"fuel_level", "fuel_level", true},
      {"lat_accel", "lat_accel", true},
      {"session_flags", "session_flags", false},
      {"total_g", "total_g", true},
  };
  std::string columns = fmt::format("{}, session_tick", store_->TimestampMs());
  for (const Field& f : fields) columns += ", " + f.column;
  const auto rows = Split(Rows(fmt::format("SELECT {}, driver_name FROM {} ORDER BY session_tick",
                                           columns, store_->Telemetry())),
                          '\n');
  ASSERT_EQ(rows.size(), frames.size());
  auto number = [](const std::string& frame, const std::string& key) {
    const size_t at = frame.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    return std::strtod(frame.c_str() + at + key.size() + 3, nullptr);
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto values = Split(rows[i], '\t');
    ASSERT_EQ(values.size(), fields.size() + 3) << rows[i];
    const std::string& frame = frames[i];
    const double sessionTime = number(frame, "session_time");
    // Whole nanoseconds of the session time, kept to the millisecond.
    const int64_t ns = std::llround(sessionTime * 1e9);
    const int64_t ms = start * 1000 + ns / 1000000;
    const int64_t p = store_->TimestampPrecisionMs();
    EXPECT_EQ(std::atoll(values[0].c_str()), ms / p * p) << "record " << i;
    int32_t tick = 0;
    std::memcpy(&tick, bytes.data() + dataStart + static_cast<int64_t>(i) * recordLen + tickOffset,
                4);
    EXPECT_EQ(std::atoll(values[1].c_str()), tick) << "record " << i;
    for (size_t k = 0; k < fields.size(); ++k) {
      const double want = number(frame, fields[k].key);
      const double got = std::strtod(values[k + 2].c_str(), nullptr);
      if (fields[k].float32) {
        EXPECT_EQ(static_cast<float>(got), static_cast<float>(want))
            << fields[k].column << " of record " << i;
      } else {
        EXPECT_EQ(got, want) << fields[k].column << " of record " << i;
      }
    }
    EXPECT_EQ(values.back(), "George v Rensburg");
  }
  if (GetParam() == Kind::kEmbedded) {
    // The table a replay of the file names: its start date, a suffix, the
    // driver.
    const std::string tables = Rows(
        "SELECT name FROM system.tables WHERE database = 'default' AND name LIKE "
        "'session%_iracing_telemetry'");
    EXPECT_TRUE(tables.starts_with(fmt::format("session_{}_", start)) &&
                tables.ends_with("_rensburg_iracing_telemetry\n"))
        << tables;
  }
}

// An import fills the laps table as a replay of the same file does: the
// same laps, times and verdicts.
TEST_P(ImportE2ETest, AnImportHasTheLapsOfAReplay) {
  SKIP_WHEN_UNAVAILABLE();
  std::vector<std::string> args = {kBinary,
                                   "-tui=false",
                                   "-replay.file=" + kSamples + "/demo.ibt",
                                   "-replay.loop=false",
                                   "-replay.unpaced",
                                   "-metrics.enabled=false"};
  for (auto& a : store_->Args()) args.push_back(a);
  Process replay(std::move(args), {"PATH=/usr/bin:/bin", "TZ=UTC"}, work_.Path().string());
  ASSERT_EQ(replay.Wait(120s), 0) << replay.Stderr();
  auto run = Import({kSamples});
  ASSERT_EQ(run.Wait(120s), 0) << run.Stderr();

  // Each session's laps: the replay's and the import's.
  std::map<std::string, std::string> bySession;
  for (const std::string& row :
       Split(Rows(fmt::format("SELECT session, lap, round(lap_time, 3), valid, faults, "
                              "arrayMap(t -> round(t, 3), sector_times) FROM {} ORDER BY session, "
                              "lap",
                              store_->Laps())),
             '\n')) {
    const size_t tab = row.find('\t');
    bySession[row.substr(0, tab)] += row.substr(tab + 1) + "\n";
  }
  ASSERT_EQ(bySession.size(), 2u);
  const std::string& a = bySession.begin()->second;
  const std::string& b = std::next(bySession.begin())->second;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 3) << a;
}

INSTANTIATE_TEST_SUITE_P(Stores, ImportE2ETest,
                         ::testing::Values(Kind::kServer, Kind::kEmbedded, Kind::kCluster),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::kServer:
                               return "DebianServer";
                             case Kind::kEmbedded:
                               return "EmbeddedStore";
                             case Kind::kCluster:
                               return "TwoShardCluster";
                           }
                           return "";
                         });

// Into Debian's 18.x server with no table made beforehand: the refusal of
// the table's statement is said in words (the server's age, the version
// needed, and where the columns in the old types are), not as the raw
// syntax error.
TEST(ImportOldServerE2ETest, AnOldServerRefusingTheTableIsPutInWords) {
  clickhouse::testing::TestServer server;
  if (!server.ok()) GTEST_SKIP() << "clickhouse-server did not start: " << server.log();
  testing::TempDir work;
  Process p({kBinary, "import", "-clickhouse.addr=" + server.Address(server.native()),
             kSamples + "/demo.ibt"},
            {"PATH=/usr/bin:/bin", "TZ=UTC"}, work.Path().string());
  EXPECT_EQ(p.Wait(60s), 1) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("demo.ibt: ClickHouse 18."), std::string::npos) << err;
  EXPECT_NE(err.find(" is too old for this statement"), std::string::npos) << err;
  EXPECT_NE(err.find("scripts/telemetry-columns-18x.txt"), std::string::npos) << err;
  EXPECT_EQ(err.find("CODEC"), std::string::npos) << "the raw statement error: " << err;
}

}  // namespace
}  // namespace torvi
