// The built program against real servers that misbehave: frozen (SIGSTOP)
// or refusing. The replay must go on at its own pace whatever they do, and
// an interrupt must end the program within the shutdown deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../clickhouse/old_telemetry_table.hpp"
#include "../clickhouse/test_server.hpp"
#include "../nats/nats_test_support.hpp"
#include "clickhouse/client.hpp"
#include "irsdk/ibt_writer.hpp"
#include "support/process.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
// A real recording of 390 records: six and a half seconds at 1x.
const std::string kShort = testing::Recording("disk_short.ibt");

// Frozen servers are thawed whatever the test's outcome, so their own
// clean-up can stop them.
class Freezer {
 public:
  void Freeze(int pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    frozen_.push_back(pid);
  }
  ~Freezer() {
    for (int pid : frozen_) ::kill(pid, SIGCONT);
  }

 private:
  std::vector<int> frozen_;
};

class OutputsE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clickhouse_ = new clickhouse::testing::TestServer();
    ASSERT_TRUE(clickhouse_->ok()) << clickhouse_->log();
    clickhouse::Options o;
    o.address = clickhouse_->Address(clickhouse_->native());
    auto admin = std::move(*clickhouse::Client::Open(o));
    auto ctx = Context::WithTimeout(Context::Background(), 30s).first;
    ASSERT_TRUE(
        admin->Exec(ctx, clickhouse::testing::OldTelemetryTableSQL("default.laps")).has_value());
  }
  static void TearDownTestSuite() {
    delete clickhouse_;
    clickhouse_ = nullptr;
  }
  Process Run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    return Process(std::move(args), {"PATH=/usr/bin:/bin", "TZ=UTC"}, cwd_.Path().string());
  }
  static std::string ClickHouseAddr() { return clickhouse_->Address(clickhouse_->native()); }

  // The server goes away as a crashed one does: connections are refused
  // until Restart.
  static void KillClickHouse() {
    const int pid = clickhouse_->Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(20ms);
    }
  }
  static std::unique_ptr<clickhouse::Client> Admin() {
    clickhouse::Options o;
    o.address = ClickHouseAddr();
    return std::move(*clickhouse::Client::Open(o));
  }

  // The frames of the laps table and of the stream, other than those of
  // the drivers named in `others`: how many, how many ticks, the last one.
  struct Ticks {
    int64_t count = 0;
    int64_t distinct = 0;
    int64_t last = -1;
  };
  static Ticks StoredTicks(const std::string& others) {
    auto ctx = Context::WithTimeout(Context::Background(), 30s).first;
    auto rows = Admin()->Query(ctx,
                               "SELECT count(), uniqExact(session_tick), max(session_tick) "
                               "FROM default.laps WHERE driver_name != '" +
                                   others + "'");
    if (!rows) return {};
    return {
        std::stoll(rows->columns[0].values[0]), std::stoll(rows->columns[1].values[0]),
        std::stoll(rows->columns[0].values[0]) == 0 ? -1 : std::stoll(rows->columns[2].values[0])};
  }
  static Ticks StreamTicks(const std::string& url, const std::string& others) {
    nats::testing::StreamReader stream(url);
    std::set<int64_t> ticks;
    Ticks t;
    constexpr std::string_view kKey = "\"session_tick\":";
    for (const auto& m : stream.Messages("IRACING_TELEMETRY")) {
      if (m.data.find(others) != std::string::npos) continue;
      for (size_t at = m.data.find(kKey); at != std::string::npos; at = m.data.find(kKey, at + 1)) {
        const int64_t tick = std::atoll(m.data.c_str() + at + kKey.size());
        ++t.count;
        ticks.insert(tick);
        t.last = std::max(t.last, tick);
      }
    }
    t.distinct = static_cast<int64_t>(ticks.size());
    return t;
  }
  // A one-record recording of another driver.
  std::string OtherDriversRecording(const std::string& name) {
    irsdk::IbtWriter w;
    w.AddVar("SessionTime", irsdk::kTypeDouble);
    w.AddVar("Speed", irsdk::kTypeFloat);
    w.SetSessionInfo(
        "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   UserName: " + name + "\n");
    w.AddRecord();
    const std::string path = cwd_.File("other.ibt");
    EXPECT_TRUE(irsdk::WriteFileBytes(path, w.Build().Serialize()).has_value());
    return path;
  }

  static clickhouse::testing::TestServer* clickhouse_;
  testing::TempDir cwd_;
};
clickhouse::testing::TestServer* OutputsE2ETest::clickhouse_ = nullptr;

// Frozen outputs cannot hold the replay back: every record is read, the
// replay ends on its own, the wait for the outputs ends when they have
// written nothing for the shutdown time-out, and the shutdown gives up on
// them at its deadline and says how many frames were lost, with status 1.
// Before, each frame waited on the frozen server and 390 records took
// minutes, and then the program waited for the outputs until killed; the
// time-outs here only bound a failing run.
TEST_F(OutputsE2ETest, FrozenServersLeaveTheReplayAtItsPace) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  auto p =
      Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-metrics.enabled=false",
           "-clickhouse.table=laps", "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled",
           "-nats.url=" + natsServer.URL(), "-log.interval=1h", "-shutdown.timeout=2s"});
  ASSERT_TRUE(p.WaitForStderr("[Flags Change]", 60s)) << p.Stderr();
  Freezer freezer;
  freezer.Freeze(clickhouse_->Pid());
  freezer.Freeze(natsServer.Pid());
  ASSERT_TRUE(p.WaitForStderr("[Reader] End of replay file reached (390 frames)", 120s))
      << p.Stderr();
  // The replay is over; the outputs still hold frames for the frozen
  // servers and are waited for while they write, then given up on.
  EXPECT_EQ(p.Wait(60s), 1) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[Torvi] The outputs wrote nothing for 2s: ending with "), std::string::npos)
      << err;
  EXPECT_NE(err.find("[Shutdown] Exit complete: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Clean exit complete"), std::string::npos) << err;
}

// A ClickHouse that accepts connections and never answers (frozen before
// the program starts) holds back neither the loop nor NATS: the first frames
// go through while the start-up ping still waits, and its notice comes
// later, from the sink's own thread. Before, the loop began only after the
// ping had given up.
TEST_F(OutputsE2ETest, StartUpDoesNotWaitForAServerThatNeverAnswers) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  Freezer freezer;
  freezer.Freeze(clickhouse_->Pid());
  auto p =
      Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-metrics.enabled=false",
           "-clickhouse.table=laps", "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled",
           "-nats.url=" + natsServer.URL(), "-log.interval=1h", "-shutdown.timeout=2s"});
  nats::testing::StreamReader stream(natsServer.URL());
  const std::string notice = "[ClickHouse] Schema verification notice";
  // The first frame's line, then a message in the stream, both while the
  // ping has not yet given up.
  ASSERT_TRUE(p.WaitForStderr("[Flags Change]", 60s)) << p.Stderr();
  bool stored = false;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!stored && p.Stderr().find(notice) == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp) {
    auto info = stream.Info("IRACING_TELEMETRY");
    stored = info && info->msgs > 0;
    if (!stored) std::this_thread::sleep_for(10ms);
  }
  const std::string early = p.Stderr();
  EXPECT_TRUE(stored) << early;
  EXPECT_LT(early.find("[Flags Change]"), early.find(notice)) << early;
  ASSERT_TRUE(p.WaitForStderr(notice + " (will retry writes): ClickHouse ping failed", 60s))
      << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("[Reader] End of replay file reached (390 frames)", 120s))
      << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
  auto info = stream.Info("IRACING_TELEMETRY");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->msgs, 390u);
}

// Values JSON cannot hold (NaN, infinities; a live simulator can produce
// them as a mutated recording does) cost no frame: every frame reaches both
// outputs, NATS carries those values as null, ClickHouse as they are, and
// ibt-dump writes every frame and says how many values became null.
TEST_F(OutputsE2ETest, NonFiniteValuesCostNoFrame) {
  constexpr int kRecords = 20;
  irsdk::IbtWriter w;
  w.AddVar("SessionTime", irsdk::kTypeDouble);
  w.AddVar("Speed", irsdk::kTypeFloat);
  w.AddVar("RPM", irsdk::kTypeFloat);
  w.AddVar("Lap", irsdk::kTypeInt);
  w.SetSessionInfo(
      "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   UserName: Ada Quill\n");
  w.SetSessionStartDate(1714568400);
  for (int i = 0; i < kRecords; ++i) {
    const size_t r = w.AddRecord();
    w.SetDouble(r, "SessionTime", i / 60.0);
    w.SetFloat(r, "Speed", 30);
    w.SetFloat(r, "RPM", 5000);
    w.SetInt(r, "Lap", 1);
  }
  // Rebuilt with the odd values in place.
  irsdk::IbtFile file = w.Build();
  auto put = [&](int record, int var, auto value) {
    std::memcpy(file.records[record].data() + file.vars[var].Offset, &value, sizeof(value));
  };
  put(3, 1, std::numeric_limits<float>::quiet_NaN());
  put(8, 2, std::numeric_limits<float>::infinity());
  put(12, 0, -std::numeric_limits<double>::infinity());
  const std::string path = cwd_.File("odd.ibt");
  ASSERT_TRUE(irsdk::WriteFileBytes(path, file.Serialize()).has_value());

  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  auto p = Run({"-tui=false", "-replay.file=" + path, "-replay.loop=false", "-replay.unpaced",
                "-metrics.enabled=false", "-clickhouse.table=laps",
                "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled",
                "-nats.url=" + natsServer.URL(), "-log.interval=1h"});
  ASSERT_EQ(p.Wait(120s), 0) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("not encodable"), std::string::npos) << p.Stderr();

  nats::testing::StreamReader stream(natsServer.URL());
  const auto messages = stream.Messages("IRACING_TELEMETRY");
  ASSERT_EQ(messages.size(), static_cast<size_t>(kRecords));
  std::string all;
  for (const auto& m : messages) all += m.data + "\n";
  EXPECT_NE(all.find("\"speed\":null,"), std::string::npos) << all;
  EXPECT_NE(all.find("\"rpm\":null,"), std::string::npos) << all;
  EXPECT_NE(all.find("\"session_time\":null,"), std::string::npos) << all;

  clickhouse::Options o;
  o.address = ClickHouseAddr();
  auto admin = std::move(*clickhouse::Client::Open(o));
  auto ctx = Context::WithTimeout(Context::Background(), 30s).first;
  auto rows = admin->Query(ctx,
                           "SELECT count(), uniqExact(session_tick), countIf(isNaN(speed)), "
                           "countIf(isInfinite(rpm)), countIf(isInfinite(session_time)) "
                           "FROM default.laps");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(rows->columns[0].values[0], std::to_string(kRecords));
  EXPECT_EQ(rows->columns[1].values[0], std::to_string(kRecords));
  EXPECT_EQ(rows->columns[2].values[0], "1");
  EXPECT_EQ(rows->columns[3].values[0], "1");
  EXPECT_EQ(rows->columns[4].values[0], "1");

  // The speed's NaN is also its derived miles per hour: four values.
  Process dump({std::string(TORVI_BINARY_DIR) + "/tools/ibt-dump/ibt-dump", path}, {},
               cwd_.Path().string());
  ASSERT_EQ(dump.Wait(60s), 0) << dump.Stderr();
  EXPECT_EQ(dump.Stderr(), "ibt-dump: 4 NaN or infinite values written as null\n");
  const std::string lines = dump.Stdout();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kRecords);
}

// Both servers away in the middle of a replay and back before the program
// ends: the replay ends only once the spool has gone out too, every frame
// in both outputs. Before, the program ended with most of ClickHouse's
// frames still in its spool and no line saying so.
TEST_F(OutputsE2ETest, AReplayEndsOnlyOnceTheSpoolHasGoneOut) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  auto p =
      Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-replay.speed=0.25",
           "-metrics.enabled=false", "-clickhouse.table=laps",
           "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled", "-nats.url=" + natsServer.URL(),
           "-spool.dir=" + cwd_.File("spool"), "-log.interval=1h", "-shutdown.timeout=2m"});
  ASSERT_TRUE(p.WaitForStderr("[Flags Change]", 60s)) << p.Stderr();
  KillClickHouse();
  natsServer.Halt();
  ASSERT_TRUE(p.WaitForStderr("keeping frames in the spool", 60s)) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("keeping messages in the spool", 60s)) << p.Stderr();
  // NATS first: it sends its spool with the frames that still come.
  ASSERT_TRUE(natsServer.Restart()) << natsServer.StartError();
  ASSERT_TRUE(clickhouse_->Restart()) << clickhouse_->log();
  ASSERT_EQ(p.Wait(240s), 0) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("stay in the spool"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("for the next run"), std::string::npos) << p.Stderr();
  const Ticks stored = StoredTicks("-");
  EXPECT_EQ(stored.count, 390);
  EXPECT_EQ(stored.distinct, 390);
  const Ticks streamed = StreamTicks(natsServer.URL(), "no such driver");
  EXPECT_EQ(streamed.count, 390);
  EXPECT_EQ(streamed.distinct, 390);
}

// A replay whose ClickHouse stays away: the program does not wait for it
// without end; one line says how many frames the spool keeps for the next
// run.
TEST_F(OutputsE2ETest, AReplayWhoseServerStaysAwaySaysWhatTheSpoolKeeps) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  KillClickHouse();
  auto p = Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-replay.unpaced",
                "-metrics.enabled=false", "-clickhouse.table=laps",
                "-clickhouse.addr=" + ClickHouseAddr(), "-spool.dir=" + cwd_.File("spool"),
                "-log.interval=1h", "-shutdown.timeout=2s"});
  ASSERT_EQ(p.Wait(120s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[ClickHouse] 390 frames stay in the spool " + cwd_.File("spool") +
                     "/clickhouse for the next run (the server did not take them)"),
            std::string::npos)
      << err;
  ASSERT_TRUE(clickhouse_->Restart()) << clickhouse_->log();
}

// Killed while both servers are away, then started again with the same
// spool: every frame read before the kill is in both outputs exactly once.
// Before, ClickHouse lacked the last frames (those its queue held in
// memory); now they go to the spool as they come. The two outputs may
// differ by the one frame being handed out at the kill.
TEST_F(OutputsE2ETest, AKillDuringAnOutageLosesNoSpooledFrame) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  const std::string spool = "-spool.dir=" + cwd_.File("spool");
  {
    auto p = Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-replay.speed=0.5",
                  "-metrics.enabled=false", "-clickhouse.table=laps",
                  "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled",
                  "-nats.url=" + natsServer.URL(), spool, "-log.interval=1h"});
    ASSERT_TRUE(p.WaitForStderr("[Flags Change]", 60s)) << p.Stderr();
    KillClickHouse();
    natsServer.Halt();
    ASSERT_TRUE(p.WaitForStderr("keeping frames in the spool", 60s)) << p.Stderr();
    ASSERT_TRUE(p.WaitForStderr("keeping messages in the spool", 60s)) << p.Stderr();
    p.Signal(SIGKILL);
    ASSERT_EQ(p.Wait(60s), -SIGKILL);
  }
  ASSERT_TRUE(clickhouse_->Restart()) << clickhouse_->log();
  ASSERT_TRUE(natsServer.Restart()) << natsServer.StartError();
  // The next run writes both spools first and ends once they are out.
  const std::string other = "Zed Later";
  auto next =
      Run({"-tui=false", "-replay.file=" + OtherDriversRecording(other), "-replay.loop=false",
           "-metrics.enabled=false", "-clickhouse.table=laps",
           "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled", "-nats.url=" + natsServer.URL(),
           spool, "-log.interval=1h", "-shutdown.timeout=1m"});
  ASSERT_EQ(next.Wait(240s), 0) << next.Stderr();
  EXPECT_EQ(next.Stderr().find("stay in the spool"), std::string::npos) << next.Stderr();
  EXPECT_EQ(next.Stderr().find("for the next run"), std::string::npos) << next.Stderr();
  const Ticks stored = StoredTicks(other);
  const Ticks streamed = StreamTicks(natsServer.URL(), other);
  EXPECT_GT(stored.count, 0);
  EXPECT_EQ(stored.count, stored.distinct);
  EXPECT_EQ(stored.count, stored.last + 1);
  EXPECT_EQ(streamed.count, streamed.distinct);
  EXPECT_EQ(streamed.count, streamed.last + 1);
  EXPECT_LE(streamed.last, stored.last);
  EXPECT_GE(streamed.last, stored.last - 1);
}

// A wrong password is the configuration's fault, not the frames': they are
// kept (the spool), one line says the server refused the login, and a run
// with the right password writes them.
TEST_F(OutputsE2ETest, ARefusedLoginKeepsTheFramesAndSaysSoOnce) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  const std::string spool = "-spool.dir=" + cwd_.File("spool");
  auto p = Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-replay.unpaced",
                "-metrics.enabled=false", "-clickhouse.table=laps",
                "-clickhouse.addr=" + ClickHouseAddr(), "-clickhouse.user=torvi",
                "-clickhouse.password=wrong", spool, "-log.interval=1h", "-shutdown.timeout=2s"});
  ASSERT_EQ(p.Wait(120s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_EQ(testing::CountOf(err, "refused the login of user torvi"), 1u) << err;
  EXPECT_EQ(err.find("refused by the server"), std::string::npos) << err;
  EXPECT_NE(err.find("[ClickHouse] 390 frames stay in the spool"), std::string::npos) << err;
  EXPECT_EQ(err.find("wrong"), std::string::npos) << err;  // the password is never shown

  const std::string other = "Zed Later";
  auto next = Run({"-tui=false", "-replay.file=" + OtherDriversRecording(other),
                   "-replay.loop=false", "-metrics.enabled=false", "-clickhouse.table=laps",
                   "-clickhouse.addr=" + ClickHouseAddr(), "-clickhouse.user=torvi",
                   "-clickhouse.password=s3cret pass", spool, "-log.interval=1h"});
  ASSERT_EQ(next.Wait(120s), 0) << next.Stderr();
  const Ticks stored = StoredTicks(other);
  EXPECT_EQ(stored.count, 390);
  EXPECT_EQ(stored.distinct, 390);
}

// A configured table on the 18.x server: one that exists is checked, not
// sent a statement the server cannot parse; one that does not exist gets
// words on why the server cannot make it, and what works.
TEST_F(OutputsE2ETest, AConfiguredTableOnAnOldServerIsCheckedOrExplained) {
  const std::string other = "Zed Later";
  struct Case {
    std::string table;
    std::string line;
  };
  const Case cases[] = {
      {"laps", "[ClickHouse] Connected to " + ClickHouseAddr() + " (table default.laps verified)"},
      {"fresh", "[ClickHouse] Schema verification notice (will retry writes): ClickHouse 18.16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    auto p =
        Run({"-tui=false", "-replay.file=" + OtherDriversRecording(other), "-replay.loop=false",
             "-metrics.enabled=false", "-clickhouse.table=" + c.table,
             "-clickhouse.addr=" + ClickHouseAddr(), "-log.interval=1h", "-shutdown.timeout=1s"});
    // The table that cannot be made costs the recording's one frame: the
    // run ends by itself and says so.
    const bool refused = c.table == "fresh";
    ASSERT_EQ(p.Wait(60s), refused ? 1 : 0) << p.Stderr();
    const std::string err = p.Stderr();
    EXPECT_NE(err.find(refused ? "[Shutdown] Exit complete: 1 frames were lost (ClickHouse 1)"
                               : "[Shutdown] Clean exit complete."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(err.find("Syntax error"), std::string::npos) << err;
    if (c.table == "fresh") {
      EXPECT_NE(err.find("need ClickHouse 20.1 or later); a table made beforehand in the types it "
                         "knows and named with -clickhouse.table works"),
                std::string::npos)
          << err;
    }
  }
}

// A server that refuses the session table's statement (the 18.x server has
// no codecs) is asked again with back-off: one line, and the replay goes on.
// At its end the program waits for ClickHouse only while it writes: after
// the shutdown time-out without a row it ends, says how many frames were
// lost, and exits with status 1. Before, it waited at "Waiting for the
// outputs to write" until killed.
TEST_F(OutputsE2ETest, RefusedSessionTableIsRetriedQuietlyOffTheLoop) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto p =
      Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-metrics.enabled=false",
           "-clickhouse.addr=" + ClickHouseAddr(), "-log.interval=1h", "-shutdown.timeout=2s"});
  ASSERT_TRUE(p.WaitForStderr("[Reader] End of replay file reached (390 frames)", 120s))
      << p.Stderr();
  EXPECT_EQ(p.Wait(60s), 1) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_EQ(testing::CountOf(err, "Could not create session table"), 1u) << err;
  EXPECT_NE(err.find("[Torvi] Waiting for the outputs to write 390 buffered frames (Ctrl+C to "
                     "stop waiting)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Torvi] The outputs wrote nothing for 2s: ending with 390 frames unwritten"),
            std::string::npos)
      << err;
  EXPECT_NE(
      err.find("[ClickHouse] Shutdown deadline reached: 390 buffered frames were not written"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[Shutdown] Exit complete: 390 frames were lost (ClickHouse 390)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Clean exit complete"), std::string::npos) << err;
}

// With the servers frozen, an interrupt ends the program within the
// shutdown deadline, and a second one at once, with status 1.
TEST_F(OutputsE2ETest, InterruptsEndTheProgramWhileServersAreFrozen) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "second interrupt" : "one interrupt");
    auto p = Run({"-tui=false", "-replay.file=" + kShort, "-metrics.enabled=false",
                  "-clickhouse.table=laps", "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled",
                  "-nats.url=" + natsServer.URL(), "-log.interval=1h",
                  twice ? "-shutdown.timeout=10m" : "-shutdown.timeout=2s"});
    ASSERT_TRUE(p.WaitForStderr("[Flags Change]", 60s)) << p.Stderr();
    Freezer freezer;
    freezer.Freeze(clickhouse_->Pid());
    freezer.Freeze(natsServer.Pid());
    p.Signal(SIGINT);
    if (twice) {
      ASSERT_TRUE(p.WaitForStderr("[NATS] Draining JetStream message buffer", 60s)) << p.Stderr();
      p.Signal(SIGINT);
      EXPECT_EQ(p.Wait(60s), 1) << p.Stderr();
      EXPECT_NE(p.Stderr().find("[Signal] Received interrupt again, exiting at once"),
                std::string::npos)
          << p.Stderr();
    } else {
      EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
    }
  }
}

}  // namespace
}  // namespace torvi
