// A league night on loopback, the whole chain at once: twenty cars and a
// twenty-first with a spool publish through the program's NATS sink to a
// three-server JetStream cluster (stream on all three), two ingest
// processes of the built program write the stream into ClickHouse 18.x.
// Meanwhile one server is stopped and started again, the spool car is cut
// off from every server for ten seconds, an ingest process dies between a
// commit and its acknowledgement, and ClickHouse is restarted. In the end
// every frame is stored exactly once, the spool is empty and every count
// agrees.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include "../clickhouse/test_server.hpp"
#include "app/league_harness.hpp"

namespace torvi::league {
namespace {

using testing::Process;

constexpr int kCars = 20;
// The simulator's rate: 1,260 messages a second in all, which three
// servers keeping three copies take on a busy 2-core machine.
constexpr double kHz = 60;
constexpr auto kCut = 10s;

// The sum of N over the ingest's "...: N messages will be delivered again"
// lines: batches written whose acknowledgement may be lost.
int64_t AcksInDoubt(const std::string& log) {
  static const std::regex line(R"(: (\d+) messages will be delivered again)");
  int64_t n = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    n += std::stoll((*it)[1].str());
  }
  return n;
}

TEST(LeagueChain, EveryFrameOnceThroughNodeRestartCutOffIngestCrashAndClickHouseRestart) {
  testing::TempDir dir;
  clickhouse::testing::TestServer clickhouse;
  ASSERT_TRUE(clickhouse.ok()) << clickhouse.log();
  const std::string addr = clickhouse.Address(clickhouse.native());
  const std::string database = "league";
  ASSERT_TRUE(ExecOn(addr, "CREATE DATABASE IF NOT EXISTS league"));
  ASSERT_EQ(Tables(addr, database).size(), 0u);

  Cluster cluster(dir.Path().string());
  ASSERT_EQ(cluster.StartError(), "");
  ASSERT_TRUE(cluster.MakeStream(60s));
  CutProxy proxy(cluster.Ports());
  ASSERT_TRUE(proxy.Ok(3));

  // The ingest process that dies asks first, so that it gets a batch.
  const std::vector<std::string> ingestArgs = {"-ingest.batch-size=200", "-ingest.ack-wait=3s",
                                               "-metrics.enabled=false"};
  const std::string cwd = dir.Path().string();
  auto doomed = StartIngest(cluster.URLs(), addr, database, cwd, ingestArgs,
                            {"TORVI_INGEST_CRASH_AFTER_WRITES=1"});
  ASSERT_TRUE(Poll([&] { return Consumer(cluster.URLs()).waiting >= 1; }, 60s, 100ms))
      << doomed->Stderr();
  auto steady = StartIngest(cluster.URLs(), addr, database, cwd, ingestArgs);
  ASSERT_TRUE(steady->WaitForStderr("[Torvi] Ingest running. Ready.", 60s)) << steady->Stderr();

  nats::testing::LogCapture log;
  std::vector<std::unique_ptr<Car>> cars;
  for (int i = 1; i <= kCars; ++i) {
    nats::Config cfg;
    cfg.URL = cluster.URLs();
    cfg.Replicas = 3;
    cars.push_back(std::make_unique<Car>(i, cfg, log.Log()));
    ASSERT_EQ(cars.back()->Error(), "");
  }
  nats::testing::LogCapture spoolLog;
  nats::Config spoolCfg;
  spoolCfg.URL = proxy.URLs();
  spoolCfg.Replicas = 3;
  spoolCfg.SpoolDir = dir.File("spool");
  Car spoolCar(kCars + 1, spoolCfg, spoolLog.Log());
  ASSERT_EQ(spoolCar.Error(), "");
  for (auto& car : cars) car->Run(kHz);
  spoolCar.Run(kHz);

  auto everyCarPast = [&](const std::vector<int64_t>& marks, int64_t more) {
    return nats::testing::Eventually(
        [&] {
          for (size_t i = 0; i < cars.size(); ++i) {
            if (cars[i]->Stats().msgsPublished < marks[i] + more) return false;
          }
          return true;
        },
        60s);
  };
  auto marks = [&] {
    std::vector<int64_t> out;
    for (auto& car : cars) out.push_back(car->Stats().msgsPublished);
    return out;
  };
  ASSERT_TRUE(everyCarPast(std::vector<int64_t>(cars.size(), 0), 50)) << log.All();
  ASSERT_TRUE(nats::testing::Eventually([&] { return spoolCar.Stats().msgsPublished >= 50; }, 60s))
      << spoolLog.All();

  // The spool car loses every server.
  proxy.Cut();
  const auto cutAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(nats::testing::Eventually([&] { return spoolCar.Stats().framesSpooled > 0; }, 60s))
      << spoolLog.All();

  // An ingest process dies between its first commit and its
  // acknowledgement; another takes its place.
  EXPECT_EQ(doomed->Wait(60s), -SIGKILL) << doomed->Stderr();
  auto replacement = StartIngest(cluster.URLs(), addr, database, cwd, ingestArgs);

  // The server the cars are connected to (the first URL) is stopped; they
  // go on through the others, and it comes back.
  const auto beforeKill = marks();
  cluster.Node(0).Halt();
  EXPECT_TRUE(everyCarPast(marks(), 50)) << log.All();
  ASSERT_TRUE(cluster.Node(0).Restart()) << cluster.Node(0).StartError();

  // ClickHouse goes down and comes back while the ingest writes.
  ASSERT_TRUE(clickhouse.Restart()) << clickhouse.log();

  // The cut lasts its ten seconds (a fault's length, not a wait on
  // anything); then the spool is sent.
  std::this_thread::sleep_until(cutAt + kCut);
  proxy.Restore();
  EXPECT_TRUE(nats::testing::Eventually(
      [&] {
        const auto s = spoolCar.Stats();
        return s.framesUnspooled == s.framesSpooled && s.msgsPublished > 50;
      },
      60s))
      << spoolLog.All();
  EXPECT_TRUE(everyCarPast(beforeKill, 100)) << log.All();

  int64_t pushed = 0;
  std::map<std::string, int> expected;  // driver -> frames pushed (ticks 0..n-1)
  std::vector<Car*> all;
  for (auto& car : cars) all.push_back(car.get());
  all.push_back(&spoolCar);
  for (Car* car : all) car->Stop();
  // Closed together: each sends what it still holds.
  std::vector<Status> closed(all.size());
  {
    std::vector<std::jthread> closing;
    for (size_t i = 0; i < all.size(); ++i) {
      closing.emplace_back([&, i] { closed[i] = all[i]->Close(90s); });
    }
  }
  for (size_t i = 0; i < all.size(); ++i) {
    Car* car = all[i];
    SCOPED_TRACE(car->Number());
    EXPECT_TRUE(closed[i]) << closed[i].error().Message();
    EXPECT_EQ(car->Refused(), 0);
    const nats::Counters s = car->Stats();
    EXPECT_EQ(s.framesDropped + s.framesUnconfirmed + s.msgsFailed, 0)
        << log.All() << spoolLog.All();
    EXPECT_EQ(s.framesPublished, car->Pushed());
    EXPECT_EQ(s.framesSpooled, s.framesUnspooled);
    pushed += car->Pushed();
    expected[CarFrame(car->Number(), 0)->DriverName] = car->Pushed();
  }
  const nats::Counters spooled = spoolCar.Stats();
  EXPECT_GT(spooled.framesSpooled, 0) << spoolLog.All();
  EXPECT_FALSE(spoolLog.Matching("[NATS] Server away: keeping messages in the spool ").empty())
      << spoolLog.All();
  // Nothing waits on disk.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(spoolCfg.SpoolDir)) {
    EXPECT_NE(entry.path().extension(), ".seg") << entry.path();
  }

  // The stream holds each frame once (a message sent again is a duplicate).
  auto info = nats::testing::StreamReader(cluster.Node(2).URL()).Info(kStream);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->msgs, static_cast<uint64_t>(pushed));

  // The consumer has nothing left, and every frame is in ClickHouse.
  ConsumerState left;
  EXPECT_TRUE(Poll(
      [&] {
        left = Consumer(cluster.URLs());
        return left.pending == 0 && left.ackPending == 0;
      },
      180s, 200ms))
      << left.pending << " pending, " << left.ackPending << " unacknowledged\n"
      << steady->Stderr() << replacement->Stderr();
  std::optional<uint64_t> stored;
  EXPECT_TRUE(Poll(
      [&] {
        stored = StoredFrames(addr, database);
        return stored == static_cast<uint64_t>(pushed);
      },
      60s, 500ms))
      << (stored ? *stored : 0) << " of " << pushed << "\n"
      << steady->Stderr() << replacement->Stderr();
  for (auto* p : {steady.get(), replacement.get()}) {
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(60s), 0) << p->Stderr();
    EXPECT_NE(p->Stderr().find("[Shutdown] Clean exit complete."), std::string::npos)
        << p->Stderr();
  }

  // Per car: the set of ticks stored is the set published, each once, with
  // copies folded (FINAL) and counted by the table's key without it.
  const auto tables = Tables(addr, database);
  EXPECT_EQ(tables.size(), all.size());
  std::map<std::string, int> seen;
  for (const std::string& t : tables) {
    SCOPED_TRACE(t);
    const std::string table = fmt::format("{}.`{}`", database, t);
    for (const auto& row :
         QueryRows(addr, fmt::format("SELECT driver_name, count(), uniqExact(session_tick), "
                                     "min(session_tick), max(session_tick) FROM {} FINAL "
                                     "GROUP BY driver_name ORDER BY driver_name",
                                     table))) {
      const int n = expected.count(row[0]) ? expected[row[0]] : -1;
      EXPECT_EQ(row[1], std::to_string(n)) << row[0];
      EXPECT_EQ(row[2], std::to_string(n)) << row[0];
      EXPECT_EQ(row[3], "0") << row[0];
      EXPECT_EQ(row[4], std::to_string(n - 1)) << row[0];
      seen[row[0]] += 1;
    }
    const auto keys = QueryRows(
        addr, fmt::format("SELECT count() FROM (SELECT driver_name FROM {} GROUP BY timestamp, "
                          "session_tick, car_number, driver_name) ",
                          table));
    const auto final = QueryRows(addr, fmt::format("SELECT count() FROM {} FINAL", table));
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(final.size(), 1u);
    EXPECT_EQ(keys[0][0], final[0][0]);
  }
  EXPECT_EQ(seen.size(), expected.size());
  for (const auto& [driver, tablesHolding] : seen) EXPECT_EQ(tablesHolding, 1) << driver;

  // The ingest's own counts: every frame acknowledged once by the two that
  // lived, except a batch whose acknowledgement is in doubt (counted when
  // it comes again) or one acknowledged twice after a redelivery.
  int64_t frames = 0, redelivered = 0, doubt = 0;
  for (auto* p : {steady.get(), replacement.get()}) {
    const std::string err = p->Stderr();
    frames += LastFigure(err, "Frames");
    redelivered += LastFigure(err, "Redelivered");
    doubt += AcksInDoubt(err);
    EXPECT_EQ(LastFigure(err, "Skipped"), 0) << err;
  }
  // The crashed process's batch came again.
  EXPECT_GE(redelivered, 1);
  EXPECT_GE(frames, pushed - doubt);
  EXPECT_LE(frames, pushed + redelivered);
  RecordProperty("frames", static_cast<int>(pushed));
  RecordProperty("spooled", static_cast<int>(spooled.framesSpooled));
  RecordProperty("ingested", static_cast<int>(frames));
  RecordProperty("redelivered", static_cast<int>(redelivered));
}

}  // namespace
}  // namespace torvi::league
