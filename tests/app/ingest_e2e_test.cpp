// The built program's ingest command between a real JetStream server and a
// real ClickHouse: frames published by the program's own NATS sink (a real
// recording replayed) land in ClickHouse once each, with several ingest
// processes, a process killed between a commit and its acknowledgement, and
// a database restarted under it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../clickhouse/rows.hpp"
#include "../clickhouse/test_server.hpp"
#include "../nats/nats_test_support.hpp"
#include "app/league_harness.hpp"
#include "clickhouse/client.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
// A real recording of 390 records.
const std::string kShort = testing::Recording("disk_short.ibt");
constexpr int kRecords = 390;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the embedded engine cannot run under sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif

// One session table's rows as ClickHouse folds them.
struct TableRows {
  uint64_t rows = 0;   // count() FINAL
  uint64_t ticks = 0;  // distinct session ticks
  uint64_t firstTick = 0;
  uint64_t lastTick = 0;
  uint64_t raw = 0;  // count() without FINAL: copies not merged yet
};

class IngestE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clickhouse_ = new clickhouse::testing::TestServer();
    ASSERT_TRUE(clickhouse_->ok()) << clickhouse_->log();
  }
  static void TearDownTestSuite() {
    delete clickhouse_;
    clickhouse_ = nullptr;
  }
  void SetUp() override {
    TORVI_SKIP_WITHOUT_RECORDINGS();
    ASSERT_EQ(nats_.StartError(), "");
    // Each test in a database of its own.
    database_ =
        fmt::format("ingest_{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    chAddr_ = Addr();
    ASSERT_TRUE(Exec("CREATE DATABASE IF NOT EXISTS " + database_)) << database_;
  }

  Process Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kBinary);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    return Process(std::move(args), std::move(env), cwd_.Path().string());
  }
  // The recording published once by the program's NATS sink (a session of
  // its own); batch > 1 publishes arrays of frames.
  void Publish(int batch, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "-tui=false",      "-replay.file=" + kShort,   "-replay.loop=false",
        "-replay.unpaced", "-metrics.enabled=false",   "-clickhouse.enabled=false",
        "-nats.enabled",   "-nats.url=" + nats_.URL(), fmt::format("-nats.batch-size={}", batch),
        "-log.interval=1h"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = Run(std::move(args));
    ASSERT_EQ(p.Wait(120s), 0) << p.Stderr();
  }
  Process Ingest(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"ingest",
                                     "-nats.url=" + nats_.URL(),
                                     "-clickhouse.addr=" + chAddr_,
                                     "-clickhouse.db=" + database_,
                                     "-metrics.enabled=false",
                                     "-log.interval=1s",
                                     "-shutdown.timeout=10s"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args), std::move(env));
  }
  static std::string Addr() { return clickhouse_->Address(clickhouse_->native()); }

  bool Exec(const std::string& sql) { return clickhouse::testing::ExecOn(chAddr_, sql); }
  // Rows of the query as text, one vector per row; empty on failure.
  std::vector<std::vector<std::string>> Query(const std::string& sql,
                                              const std::string& addr = "") {
    return clickhouse::testing::QueryRows(addr.empty() ? chAddr_ : addr, sql);
  }
  // Every session table of the test's database and its rows.
  std::map<std::string, TableRows> Tables() {
    std::map<std::string, TableRows> out;
    for (const auto& row : Query(fmt::format(
             "SELECT name FROM system.tables WHERE database = '{}' ORDER BY name", database_))) {
      const std::string table = database_ + ".`" + row[0] + "`";
      auto r = Query(fmt::format(
          "SELECT count(), uniqExact(session_tick), min(session_tick), max(session_tick), "
          "(SELECT count() FROM {0}) FROM {0} FINAL",
          table));
      if (r.size() != 1) continue;
      out[row[0]] = {std::stoull(r[0][0]), std::stoull(r[0][1]), std::stoull(r[0][2]),
                     std::stoull(r[0][3]), std::stoull(r[0][4])};
    }
    return out;
  }
  // Waits until `sessions` tables hold every record (bounded; a failing run
  // ends at the time-out with what was there).
  std::map<std::string, TableRows> WaitForAllRows(size_t sessions, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::map<std::string, TableRows> tables;
    for (;;) {
      tables = Tables();
      size_t complete = 0;
      for (const auto& [name, t] : tables) complete += t.rows >= kRecords ? 1 : 0;
      if (complete >= sessions || std::chrono::steady_clock::now() >= until) return tables;
      std::this_thread::sleep_for(100ms);
    }
  }
  // Every table holds every tick of the recording exactly once.
  static void ExpectEveryFrameOnce(const std::map<std::string, TableRows>& tables,
                                   size_t sessions) {
    ASSERT_EQ(tables.size(), sessions);
    for (const auto& [name, t] : tables) {
      SCOPED_TRACE(name);
      EXPECT_EQ(t.rows, static_cast<uint64_t>(kRecords));
      EXPECT_EQ(t.ticks, static_cast<uint64_t>(kRecords));
      EXPECT_EQ(t.firstTick, 0u);
      EXPECT_EQ(t.lastTick, static_cast<uint64_t>(kRecords - 1));
    }
  }
  static void Stop(Process& p) {
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
    EXPECT_NE(p.Stderr().find("[Shutdown] Clean exit complete."), std::string::npos) << p.Stderr();
  }
  // The figure after "<label>: " in the process's last status line.
  static int64_t LastFigure(const std::string& log, const std::string& label) {
    const size_t at = log.rfind(label + ": ");
    if (at == std::string::npos) return -1;
    return std::stoll(log.substr(at + label.size() + 2));
  }

  static clickhouse::testing::TestServer* clickhouse_;
  nats::testing::TestServer nats_;
  testing::TempDir cwd_;
  std::string database_;
  std::string chAddr_;  // where the ingest writes and the helpers read
};
clickhouse::testing::TestServer* IngestE2ETest::clickhouse_ = nullptr;

// Two ingest processes share the consumer while two clients publish, one a
// frame per message and one arrays of frames: each session's table holds
// every frame once, and no message went to both processes.
TEST_F(IngestE2ETest, TwoProcessesShareTheConsumerAndStoreEachFrameOnce) {
  auto a = Ingest({"-ingest.batch-size=25"});
  auto b = Ingest({"-ingest.batch-size=25"});
  ASSERT_TRUE(a.WaitForStderr("[Torvi] Ingest running. Ready.", 60s)) << a.Stderr();
  ASSERT_TRUE(b.WaitForStderr("[Torvi] Ingest running. Ready.", 60s)) << b.Stderr();
  Publish(1);
  Publish(10);
  const auto tables = WaitForAllRows(2, 120s);
  Stop(a);
  Stop(b);
  ExpectEveryFrameOnce(tables, 2);
  // One message per frame, then 39 arrays of ten: 429 messages, shared.
  const std::string logA = a.Stderr(), logB = b.Stderr();
  EXPECT_EQ(LastFigure(logA, "Messages") + LastFigure(logB, "Messages"), kRecords + 39)
      << logA << logB;
  EXPECT_EQ(LastFigure(logA, "Frames") + LastFigure(logB, "Frames"), 2 * kRecords);
  EXPECT_EQ(LastFigure(logA, "Redelivered") + LastFigure(logB, "Redelivered"), 0);
}

// A process killed after ClickHouse committed its batch and before it
// acknowledged it: the batch comes again to the next process, and the
// table folds the copies. Nothing lost, nothing doubled.
TEST_F(IngestE2ETest, ProcessKilledBetweenCommitAndAcknowledgementLosesAndDoublesNothing) {
  Publish(1);
  auto crashed = Ingest({"-ingest.batch-size=100", "-ingest.ack-wait=2s"},
                        {"TORVI_INGEST_CRASH_AFTER_WRITES=1"});
  EXPECT_EQ(crashed.Wait(60s), -SIGKILL) << crashed.Stderr();
  // The first batch is in the table, unacknowledged.
  auto before = Tables();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before.begin()->second.rows, 100u);

  auto again = Ingest({"-ingest.batch-size=100", "-ingest.ack-wait=2s"});
  // The rows are complete before the unacknowledged batch comes again
  // (after the acknowledgement wait); the status line tells when it did.
  EXPECT_TRUE(again.WaitForStderr(fmt::format("Messages: {} |", kRecords), 120s)) << again.Stderr();
  const auto tables = WaitForAllRows(1, 120s);
  Stop(again);
  ExpectEveryFrameOnce(tables, 1);
  EXPECT_EQ(LastFigure(again.Stderr(), "Redelivered"), 100) << again.Stderr();
  // The copies are rows until a merge; after one, the count is exact
  // without FINAL too.
  ASSERT_TRUE(Exec(fmt::format("OPTIMIZE TABLE {}.`{}` FINAL", database_, tables.begin()->first)));
  EXPECT_EQ(Tables().begin()->second.raw, static_cast<uint64_t>(kRecords));
}

// ClickHouse restarted while frames are being ingested: the batches that
// fail are given back and written once it is up again.
TEST_F(IngestE2ETest, ClickHouseRestartedDuringIngestLosesNothing) {
  auto ingest = Ingest({"-ingest.batch-size=20"});
  ASSERT_TRUE(ingest.WaitForStderr("[Torvi] Ingest running. Ready.", 60s)) << ingest.Stderr();
  // At four times real time the recording takes about 1.6 s to publish.
  auto publisher = Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false",
                        "-replay.speed=4", "-metrics.enabled=false", "-clickhouse.enabled=false",
                        "-nats.enabled", "-nats.url=" + nats_.URL(), "-log.interval=1h"});
  // Once the first rows are in, the server goes down and comes back.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Tables().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(Tables().empty()) << ingest.Stderr();
  ASSERT_TRUE(clickhouse_->Restart()) << clickhouse_->log();
  EXPECT_EQ(publisher.Wait(120s), 0) << publisher.Stderr();
  const auto tables = WaitForAllRows(1, 120s);
  Stop(ingest);
  ExpectEveryFrameOnce(tables, 1);
}

// Through a two-shard cluster (tables made ON CLUSTER, Distributed over
// local ones): the same crash between commit and acknowledgement; the
// redelivered batch lands on the shard that holds the car and folds there.
TEST_F(IngestE2ETest, ClusterTablesFoldARedeliveredBatchAndHoldEveryFrameOnce) {
  clickhouse::testing::TestServer cluster("clickhouse-cluster.sh");
  ASSERT_TRUE(cluster.ok()) << cluster.log();
  const std::string name = cluster.Get("CLUSTER");
  const std::array<std::string, 2> nodes = {"127.0.0.1:" + cluster.Get("NATIVE1"),
                                            "127.0.0.1:" + cluster.Get("NATIVE2")};
  chAddr_ = nodes[0];
  ASSERT_TRUE(Exec(fmt::format("CREATE DATABASE IF NOT EXISTS {} ON CLUSTER {}", database_, name)));
  Publish(1);
  const std::vector<std::string> args = {"-ingest.batch-size=100", "-ingest.ack-wait=2s",
                                         "-clickhouse.cluster=" + name};
  auto crashed = Ingest(args, {"TORVI_INGEST_CRASH_AFTER_WRITES=1"});
  EXPECT_EQ(crashed.Wait(60s), -SIGKILL) << crashed.Stderr();
  auto again = Ingest(args);
  EXPECT_TRUE(again.WaitForStderr(fmt::format("Messages: {} |", kRecords), 120s)) << again.Stderr();
  Stop(again);
  EXPECT_EQ(LastFigure(again.Stderr(), "Redelivered"), 100) << again.Stderr();

  // Every node has both tables; the Distributed one reads every frame once.
  std::string table;
  for (const std::string& node : nodes) {
    const auto names =
        Query(fmt::format("SELECT name FROM system.tables WHERE database = '{}' ORDER BY name",
                          database_),
              node);
    ASSERT_EQ(names.size(), 2u) << node;
    table = names[0][0];
    EXPECT_EQ(names[1][0], table + "_local") << node;
  }
  const auto all = Tables();
  ASSERT_TRUE(all.contains(table));
  ExpectEveryFrameOnce({{table, all.at(table)}}, 1);
  // The recording is one car: its rows, copies and all, on one shard.
  std::vector<std::string> perNode;
  for (const std::string& node : nodes) {
    const auto r =
        Query(fmt::format("SELECT count() FROM {}.`{}_local` FINAL", database_, table), node);
    ASSERT_EQ(r.size(), 1u) << node;
    perNode.push_back(r[0][0]);
  }
  std::sort(perNode.begin(), perNode.end());
  EXPECT_EQ(perNode, (std::vector<std::string>{"0", std::to_string(kRecords)}));
}

// Messages that can never be stored among good ones: one that is no frame
// JSON, and a frame whose time the table's DateTime column cannot hold
// (before 1970). ClickHouse refuses the batch; the ingest writes it again
// a message at a time, skips (acknowledges and counts) the two, stores the
// rest, and goes on instead of being handed the same batch forever.
TEST_F(IngestE2ETest, MessagesThatCanNeverBeStoredAreSkippedNotRetriedForever) {
  Publish(1);
  {
    nats::testing::StreamReader stream(nats_.URL());
    ASSERT_TRUE(stream.Ok());
    const auto first = stream.MessageAt("IRACING_TELEMETRY", 1);
    ASSERT_TRUE(first);
    std::string early = first->data;
    const size_t at = early.find("\"timestamp\":\"");
    ASSERT_NE(at, std::string::npos) << early;
    early.replace(at + 13, 4, "1960");
    ASSERT_TRUE(stream.Publish(first->subject, "not a frame"));
    ASSERT_TRUE(stream.Publish(first->subject, early));
  }
  auto ingest = Ingest({"-ingest.batch-size=500"});
  EXPECT_TRUE(ingest.WaitForStderr(fmt::format("Messages: {} |", kRecords + 2), 120s))
      << ingest.Stderr();
  const auto tables = WaitForAllRows(1, 60s);
  Stop(ingest);
  ExpectEveryFrameOnce(tables, 1);
  const std::string log = ingest.Stderr();
  EXPECT_EQ(LastFigure(log, "Skipped"), 2) << log;
  EXPECT_EQ(LastFigure(log, "Frames"), kRecords) << log;
  EXPECT_NE(log.find("writing them one by one"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot take"), std::string::npos) << log;
}

// Debian's stock ClickHouse 18.16 (a user at the server's defaults) will
// not make a table with LowCardinality columns. That is the server's
// matter, not the messages': the ingest acknowledges nothing and skips
// nothing, gives the batch back every time, and says so once, with the
// server's refusal and what to do. A table made beforehand in the types
// the server knows then takes every frame, once.
TEST_F(IngestE2ETest, ATableTheServerWillNotMakeLeavesTheMessagesInTheStream) {
  Publish(1);
  const std::string stock = "-clickhouse.user=stock";
  auto refused = Ingest({stock, "-ingest.batch-size=500"});
  // Given back, delivered again and given back again.
  EXPECT_TRUE(refused.WaitForStderr(fmt::format("Redelivered: {} |", 2 * kRecords), 120s))
      << refused.Stderr();
  Stop(refused);
  const std::string log = refused.Stderr();
  const std::string line =
      fmt::format("[Ingest] Batch of {} messages given back: failed to create table {}.`session_",
                  kRecords, database_);
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said once\n" << log;
  const std::string said = log.substr(at, log.find('\n', at) - at);
  for (const std::string text : {"code 44: DB::Exception: Cannot create table with column",
                                 "LowCardinality", "allow_experimental_low_cardinality_type = 1",
                                 "scripts/telemetry-columns-18x.txt", "-clickhouse.table"}) {
    EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
  }
  EXPECT_EQ(LastFigure(log, "Messages"), 0) << log;
  EXPECT_EQ(LastFigure(log, "Skipped"), 0) << log;
  EXPECT_TRUE(Tables().empty());
  const auto consumer = league::Consumer(nats_.URL());
  EXPECT_EQ(consumer.pending + consumer.ackPending, kRecords);

  std::ifstream columns(std::string(TORVI_SOURCE_DIR) + "/scripts/telemetry-columns-18x.txt");
  std::string text, part;
  while (std::getline(columns, part)) {
    if (!part.starts_with("#")) text += part + "\n";
  }
  ASSERT_TRUE(Exec(
      fmt::format("CREATE TABLE {}.made ({}) ENGINE = ReplacingMergeTree() ORDER BY (timestamp, "
                  "session_tick, car_number, driver_name)",
                  database_, text)));
  auto again = Ingest({stock, "-clickhouse.table=made", "-ingest.batch-size=500"});
  EXPECT_TRUE(again.WaitForStderr(fmt::format("Messages: {} |", kRecords), 120s)) << again.Stderr();
  const auto tables = WaitForAllRows(1, 60s);
  Stop(again);
  ExpectEveryFrameOnce(tables, 1);
  EXPECT_EQ(again.Stderr().find("given back"), std::string::npos) << again.Stderr();
}

// The configured table dropped under a running ingest: the next batch's
// insert finds it missing, the writer makes it again and writes the batch
// there, acknowledging nothing before it is stored.
TEST_F(IngestE2ETest, ATableDroppedUnderTheIngestIsMadeAgainForTheNextBatch) {
  Publish(1);
  auto ingest = Ingest({"-clickhouse.table=shared", "-ingest.batch-size=500"});
  ASSERT_TRUE(ingest.WaitForStderr(fmt::format("Messages: {} |", kRecords), 120s))
      << ingest.Stderr();
  ASSERT_TRUE(Exec(fmt::format("DROP TABLE {}.shared", database_)));
  Publish(1);
  EXPECT_TRUE(ingest.WaitForStderr(fmt::format("Messages: {} |", 2 * kRecords), 120s))
      << ingest.Stderr();
  const auto tables = WaitForAllRows(1, 60s);
  Stop(ingest);
  // The second session's frames, each once; the first went with the table.
  ExpectEveryFrameOnce(tables, 1);
  EXPECT_EQ(LastFigure(ingest.Stderr(), "Skipped"), 0) << ingest.Stderr();
}

// A subject whose session token holds a quote and semicolons: its frame
// goes into a table named from the token cleaned as the direct path names
// tables, which anyone can type.
TEST_F(IngestE2ETest, AHostileSubjectNamesATableAnyoneCanType) {
  Publish(1);
  {
    nats::testing::StreamReader stream(nats_.URL());
    ASSERT_TRUE(stream.Ok());
    const auto first = stream.MessageAt("IRACING_TELEMETRY", 1);
    ASSERT_TRUE(first);
    ASSERT_TRUE(stream.Publish("telemetry.iracing.session.1`;DROP_TABLE_y;--", first->data));
  }
  auto ingest = Ingest({"-ingest.batch-size=500"});
  EXPECT_TRUE(ingest.WaitForStderr(fmt::format("Messages: {} |", kRecords + 1), 120s))
      << ingest.Stderr();
  Stop(ingest);
  const auto tables = Tables();
  ASSERT_EQ(tables.size(), 2u);
  ASSERT_TRUE(tables.contains("session_1DROP_TABLE_y_rensburg_iracing_telemetry"))
      << tables.begin()->first;
  EXPECT_EQ(tables.at("session_1DROP_TABLE_y_rensburg_iracing_telemetry").rows, 1u);
  for (const auto& [name, t] : tables) {
    EXPECT_EQ(
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
        std::string::npos)
        << name;
  }
}

using league::Consumer;

// All of it at once, as a league night goes: two clients publishing at
// four times real time (one frame per message, arrays of ten), two ingest
// processes, one of them killed between a commit and its acknowledgement and
// started again, and ClickHouse restarted once while they write. Every frame
// is stored exactly once.
TEST_F(IngestE2ETest, KilledProcessAndRestartedClickHouseTogetherLoseAndDoubleNothing) {
  const std::vector<std::string> small = {"-ingest.batch-size=20", "-ingest.ack-wait=2s"};
  // The stream as a client makes it, before anything is published.
  {
    nats::Config sink;
    sink.URL = nats_.URL();
    auto made = nats::Client::NewClient(sink);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    ASSERT_TRUE((*made)->Close().has_value());
  }
  // The doomed process asks first, so the server's first messages are its
  // (pull requests are served oldest first).
  auto doomed = Ingest(small, {"TORVI_INGEST_CRASH_AFTER_WRITES=1"});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Consumer(nats_.URL()).waiting < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(Consumer(nats_.URL()).waiting, 1) << doomed.Stderr();
  auto steady = Ingest(small);
  ASSERT_TRUE(steady.WaitForStderr("[Torvi] Ingest running. Ready.", 60s)) << steady.Stderr();
  auto client = [&](int batch) {
    return std::vector<std::string>{
        "-tui=false",      "-replay.file=" + kShort,   "-replay.loop=false",
        "-replay.speed=4", "-metrics.enabled=false",   "-clickhouse.enabled=false",
        "-nats.enabled",   "-nats.url=" + nats_.URL(), fmt::format("-nats.batch-size={}", batch),
        "-log.interval=1h"};
  };
  auto singles = Run(client(1));
  auto arrays = Run(client(10));
  // The doomed process dies after its first batch is committed.
  EXPECT_EQ(doomed.Wait(120s), -SIGKILL) << doomed.Stderr();
  ASSERT_TRUE(clickhouse_->Restart()) << clickhouse_->log();
  auto replacement = Ingest(small);
  EXPECT_EQ(singles.Wait(120s), 0) << singles.Stderr();
  EXPECT_EQ(arrays.Wait(120s), 0) << arrays.Stderr();
  const auto tables = WaitForAllRows(2, 120s);
  Stop(steady);
  Stop(replacement);
  ExpectEveryFrameOnce(tables, 2);
}

// An interrupt while the batch in hand waits on a frozen ClickHouse: the
// program ends at the shutdown deadline (not the insert's own 10 s), gives
// the batch back, and the next process stores it once.
TEST_F(IngestE2ETest, InterruptWithABatchInHandEndsAtTheDeadlineAndGivesItBack) {
  Publish(1);
  std::vector<int> frozen{clickhouse_->Pid()};
  ASSERT_GT(frozen[0], 0);
  ASSERT_EQ(::kill(frozen[0], SIGSTOP), 0);
  auto thaw = [&] {
    for (int pid : frozen) ::kill(pid, SIGCONT);
    frozen.clear();
  };
  auto p = Ingest({"-ingest.batch-size=100", "-shutdown.timeout=2s"});
  // The batch is in the process's hands once the server counts it as
  // handed out.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Consumer(nats_.URL()).ackPending != 100 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Consumer(nats_.URL()).ackPending, 100) << p.Stderr();
  p.Signal(SIGINT);
  const auto exited = p.Wait(60s);
  thaw();
  EXPECT_EQ(exited, 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[Ingest] Batch of 100 messages given back: "), std::string::npos) << err;
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  EXPECT_NE(err.find("[Shutdown] Clean exit complete."), std::string::npos) << err;

  auto again = Ingest({"-ingest.batch-size=100"});
  EXPECT_TRUE(again.WaitForStderr(fmt::format("Messages: {} |", kRecords), 120s)) << again.Stderr();
  const auto tables = WaitForAllRows(1, 120s);
  Stop(again);
  ExpectEveryFrameOnce(tables, 1);
  EXPECT_EQ(LastFigure(again.Stderr(), "Redelivered"), 100) << again.Stderr();
}

int FreePort() { return torvi::testing::FreeLoopbackPort(); }

// A three-server JetStream cluster with the stream kept on all three: the
// server the ingest process reads from is stopped while frames flow and
// started again. The process moves to another server, what it had not
// acknowledged comes again, and every frame is stored once.
TEST_F(IngestE2ETest, ClusterNodeLostUnderTheConsumerLosesAndDoublesNothing) {
  std::array<int, 3> routes{FreePort(), FreePort(), FreePort()};
  std::string routeList;
  for (int p : routes) {
    routeList += fmt::format("{}nats-route://127.0.0.1:{}", routeList.empty() ? "" : ", ", p);
  }
  std::vector<std::unique_ptr<nats::testing::TestServer>> servers;
  for (int i = 0; i < 3; ++i) {
    const std::string conf = cwd_.File(fmt::format("node{}.conf", i));
    std::ofstream(conf) << fmt::format(
        "server_name: node{}\ncluster {{\n  name: torvi\n  listen: 127.0.0.1:{}\n"
        "  routes: [{}]\n}}\n",
        i, routes[i], routeList);
    servers.push_back(std::make_unique<nats::testing::TestServer>(conf));
    ASSERT_EQ(servers.back()->StartError(), "");
  }
  const std::string urls =
      fmt::format("{},{},{}", servers[0]->URL(), servers[1]->URL(), servers[2]->URL());
  // The stream on all three, as a client with -nats.replicas=3 makes it,
  // once the cluster has a leader.
  nats::Config sink;
  sink.URL = urls;
  sink.Replicas = 3;
  ASSERT_TRUE(nats::testing::Eventually(
      [&] {
        auto made = nats::Client::NewClient(sink);
        if (!made) return false;
        (void)(*made)->Close();
        return nats::testing::StreamReader(servers[1]->URL()).Info("IRACING_TELEMETRY").has_value();
      },
      60s));

  // The first URL is the one read from: servers are tried in order.
  auto ingest = Ingest({"-nats.url=" + urls, "-ingest.batch-size=20", "-ingest.ack-wait=2s"});
  auto client = Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false",
                     "-replay.speed=2", "-metrics.enabled=false", "-clickhouse.enabled=false",
                     "-nats.enabled", "-nats.url=" + urls, "-nats.replicas=3", "-log.interval=1h"});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Tables().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(Tables().empty()) << ingest.Stderr();
  servers[0]->Halt();
  EXPECT_TRUE(ingest.WaitForStderr("[Ingest] NATS reconnected to ", 60s)) << ingest.Stderr();
  EXPECT_EQ(client.Wait(120s), 0) << client.Stderr();
  ASSERT_TRUE(servers[0]->Restart()) << servers[0]->StartError();
  const auto tables = WaitForAllRows(1, 120s);
  Stop(ingest);
  ExpectEveryFrameOnce(tables, 1);
}

// The modern engine (the embedded store) folds a redelivered batch the same
// way, in tables with the modern types.
TEST_F(IngestE2ETest, ModernEngineFoldsARedeliveredBatchToo) {
  SKIP_UNDER_SANITIZERS();
  const std::string store = cwd_.File("store");
  auto probe = Run({"-clickhouse.addr=local:" + store, "-query", "SELECT 1"});
  if (probe.Wait(60s) != 0) GTEST_SKIP() << "no embedded engine: " << probe.Stderr();
  Publish(10);
  const std::vector<std::string> args = {"-clickhouse.addr=local:" + store,
                                         "-clickhouse.db=default", "-ingest.batch-size=20",
                                         "-ingest.ack-wait=2s"};
  auto crashed = Ingest(args, {"TORVI_INGEST_CRASH_AFTER_WRITES=1"});
  EXPECT_EQ(crashed.Wait(60s), -SIGKILL) << crashed.Stderr();
  auto again = Ingest(args);
  // Every frame of the stream: the status line counts them.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until &&
         again.Stderr().find(fmt::format("Frames: {} ", kRecords)) == std::string::npos) {
    std::this_thread::sleep_for(100ms);
  }
  Stop(again);
  EXPECT_EQ(LastFigure(again.Stderr(), "Redelivered"), 20) << again.Stderr();
  auto query = [&](const std::string& sql) {
    auto q = Run({"-clickhouse.addr=local:" + store, "-query", sql});
    EXPECT_EQ(q.Wait(60s), 0) << q.Stderr();
    return q.Stdout();
  };
  std::string table =
      query("SELECT name FROM system.tables WHERE database = 'default' AND name LIKE 'session_%'");
  ASSERT_TRUE(table.ends_with('\n')) << table;
  table.pop_back();
  EXPECT_EQ(query(fmt::format("SELECT count(), uniqExact(session_tick), min(session_tick), "
                              "max(session_tick), toTypeName(any(timestamp)) FROM `{}` FINAL",
                              table)),
            fmt::format("{0}\t{0}\t0\t{1}\tDateTime64(3, \\'UTC\\')\n", kRecords, kRecords - 1));
}

// The DuckDB store keeps one row per frame too: a redelivered batch is left
// out as it is inserted, by the table's key on the frame's identity.
TEST_F(IngestE2ETest, DuckDbStoreHoldsARedeliveredBatchOnce) {
  const std::string store = cwd_.File("telemetry.duckdb");
  Publish(10);
  const std::vector<std::string> args = {"-clickhouse.addr=duckdb:" + store,
                                         "-clickhouse.db=default", "-ingest.batch-size=20",
                                         "-ingest.ack-wait=2s"};
  auto crashed = Ingest(args, {"TORVI_INGEST_CRASH_AFTER_WRITES=1"});
  EXPECT_EQ(crashed.Wait(60s), -SIGKILL) << crashed.Stderr();
  auto again = Ingest(args);
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until &&
         again.Stderr().find(fmt::format("Frames: {} ", kRecords)) == std::string::npos) {
    std::this_thread::sleep_for(100ms);
  }
  Stop(again);
  EXPECT_EQ(LastFigure(again.Stderr(), "Redelivered"), 20) << again.Stderr();
  EXPECT_EQ(again.Stderr().find("Warning"), std::string::npos) << again.Stderr();
  auto query = [&](const std::string& sql) {
    auto q = Run({"-clickhouse.addr=duckdb:" + store, "-query", sql});
    EXPECT_EQ(q.Wait(60s), 0) << q.Stderr();
    return q.Stdout();
  };
  std::string table =
      query("SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'session_%'");
  ASSERT_TRUE(table.ends_with('\n')) << table;
  table.pop_back();
  EXPECT_EQ(query(fmt::format("SELECT count(*), count(DISTINCT session_tick), min(session_tick), "
                              "max(session_tick) FROM \"{}\"",
                              table)),
            fmt::format("{0}\t{0}\t0\t{1}\n", kRecords, kRecords - 1));
}

}  // namespace
}  // namespace torvi
