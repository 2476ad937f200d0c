// The built program against real servers that misbehave: frozen (SIGSTOP)
// or refusing. The replay must go on at its own pace whatever they do, and
// an interrupt must end the program within the shutdown deadline.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../clickhouse/old_telemetry_table.hpp"
#include "../clickhouse/test_server.hpp"
#include "../nats/nats_test_support.hpp"
#include "clickhouse/client.hpp"
#include "irsdk/ibt_writer.hpp"
#include "support/free_port.hpp"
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
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";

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

// A replay faster than an output that can take nothing (its server away,
// no spool): once its queue has stayed full for the shutdown timeout the
// replay no longer waits for it, says so once, and reaches its end; every
// frame that output could not keep is counted in the last line and the
// exit status.
TEST_F(OutputsE2ETest, AReplayGoesOnWithoutAnOutputThatTakesNothing) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto p = Run({"-tui=false", "-replay.file=" + kSample, "-replay.loop=false", "-replay.unpaced",
                "-metrics.enabled=false", "-clickhouse.addr=" + closed, "-log.interval=1h",
                "-shutdown.timeout=2s"});
  ASSERT_EQ(p.Wait(120s), 1) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_EQ(testing::CountOf(err,
                             "[Torvi] ClickHouse took no frame for 2s: the replay goes on "
                             "without waiting for it (frames it has no room for are counted "
                             "as lost)"),
            1u)
      << err;
  EXPECT_NE(err.find("[Reader] End of replay file reached (12624 frames)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[Shutdown] Exit complete: 12624 frames were lost (ClickHouse 12624)"),
            std::string::npos)
      << err;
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

// Two programs on one spool folder (two consoles, a service and a manual
// run): the second is refused at start-up with one line naming the first,
// and touches nothing; the first keeps every frame its servers did not
// take, which a later run writes to both.
TEST_F(OutputsE2ETest, ASecondProgramOnTheSpoolFolderIsRefusedAndTheFirstKeepsItsFrames) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  const std::string dir = cwd_.File("spool");
  const std::string spool = "-spool.dir=" + dir;
  auto first =
      Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-replay.speed=0.5",
           "-metrics.enabled=false", "-clickhouse.table=laps",
           "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled", "-nats.url=" + natsServer.URL(),
           spool, "-log.interval=1h", "-shutdown.timeout=2s"});
  ASSERT_TRUE(first.WaitForStderr("[Flags Change]", 60s)) << first.Stderr();
  KillClickHouse();
  natsServer.Halt();
  ASSERT_TRUE(first.WaitForStderr("keeping frames in the spool", 60s)) << first.Stderr();
  ASSERT_TRUE(first.WaitForStderr("keeping messages in the spool", 60s)) << first.Stderr();
  {
    auto second =
        Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-metrics.enabled=false",
             "-clickhouse.table=laps", "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled",
             "-nats.url=" + natsServer.URL(), spool, "-log.interval=1h"});
    ASSERT_EQ(second.Wait(60s), 1) << second.Stderr();
    const std::string err = second.Stderr();
    const std::string line = "[Spool] Not starting: the spool folder " + dir +
                             " is in use by another program (PID " + std::to_string(first.Pid()) +
                             "); stop it or use another folder";
    EXPECT_EQ(testing::CountOf(err, line), 1u) << err;
    EXPECT_EQ(testing::CountOf(err, "[Spool]"), 1u) << err;
    EXPECT_EQ(err.find("[ClickHouse]"), std::string::npos) << "no output started: " << err;
    EXPECT_EQ(err.find("[NATS]"), std::string::npos) << "no output started: " << err;
  }
  ASSERT_EQ(first.Wait(120s), 0) << first.Stderr();
  const std::string err = first.Stderr();
  EXPECT_EQ(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(err.find("Dropped"), std::string::npos) << err;
  EXPECT_NE(err.find("frames stay in the spool " + dir + "/clickhouse for the next run"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[NATS] Spool " + dir + "/nats keeps "), std::string::npos) << err;
  // The next run writes both spools: every frame of the first is there once.
  ASSERT_TRUE(clickhouse_->Restart()) << clickhouse_->log();
  ASSERT_TRUE(natsServer.Restart()) << natsServer.StartError();
  const std::string other = "Zed Second";
  auto next =
      Run({"-tui=false", "-replay.file=" + OtherDriversRecording(other), "-replay.loop=false",
           "-metrics.enabled=false", "-clickhouse.table=laps",
           "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled", "-nats.url=" + natsServer.URL(),
           spool, "-log.interval=1h", "-shutdown.timeout=1m"});
  ASSERT_EQ(next.Wait(240s), 0) << next.Stderr();
  EXPECT_EQ(next.Stderr().find("for the next run"), std::string::npos) << next.Stderr();
  const Ticks stored = StoredTicks(other);
  EXPECT_EQ(stored.count, 390);
  EXPECT_EQ(stored.distinct, 390);
  const Ticks streamed = StreamTicks(natsServer.URL(), other);
  EXPECT_EQ(streamed.count, 390);
  EXPECT_EQ(streamed.distinct, 390);
}

// The number after `before` in text (the first such), or -1.
int64_t NumberAfter(const std::string& text, const std::string& before) {
  const size_t at = text.find(before);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + before.size());
}

// A spool segment's bytes.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Damages one byte in the middle of the payload of the middle record of a
// segment (how many records it holds depends on how the outage met the
// batches: a loaded machine may spool a few large ones); the frames that
// record held, or -1 without a record.
int64_t DamageMiddleRecord(const std::string& path) {
  const std::string bytes = ReadAll(path);
  std::vector<size_t> starts;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    starts.push_back(at);
    const uint32_t length = static_cast<unsigned char>(bytes[at]) |
                            static_cast<unsigned char>(bytes[at + 1]) << 8 |
                            static_cast<unsigned char>(bytes[at + 2]) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    at += 8 + length;
  }
  if (starts.empty()) return -1;
  const size_t middle = starts.size() / 2;
  const size_t start = starts[middle];
  const size_t end = middle + 1 < starts.size() ? starts[middle + 1] : bytes.size();
  const std::string payload = bytes.substr(start + 8, end - start - 8);
  const size_t at = start + 8 + payload.size() / 2;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(bytes[at] == '#' ? '%' : '#');
  return static_cast<int64_t>(testing::CountOf(payload, "{\"timestamp\":"));
}

// One byte of a spool damaged on disk costs the frames of its record and
// no more: the next run says so in records and frames, and writes every
// other frame.
TEST_F(OutputsE2ETest, ADamagedSpoolRecordCostsOnlyItsFrames) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  natsServer.Halt();
  KillClickHouse();
  const std::string dir = cwd_.File("spool");
  const std::string spool = "-spool.dir=" + dir;
  {
    auto p =
        Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-replay.unpaced",
             "-metrics.enabled=false", "-clickhouse.table=laps",
             "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled",
             "-nats.url=" + natsServer.URL(), spool, "-log.interval=1h", "-shutdown.timeout=2s"});
    ASSERT_EQ(p.Wait(120s), 0) << p.Stderr();
    ASSERT_NE(p.Stderr().find("[ClickHouse] 390 frames stay in the spool"), std::string::npos)
        << p.Stderr();
  }
  const int64_t chLost = DamageMiddleRecord(dir + "/clickhouse/0000000000000001.seg");
  const int64_t natsLost = DamageMiddleRecord(dir + "/nats/0000000000000001.seg");
  ASSERT_GT(chLost, 0) << ReadAll(dir + "/clickhouse/0000000000000001.seg").size();
  ASSERT_GT(natsLost, 0) << ReadAll(dir + "/nats/0000000000000001.seg").size();
  ASSERT_TRUE(clickhouse_->Restart()) << clickhouse_->log();
  ASSERT_TRUE(natsServer.Restart()) << natsServer.StartError();
  const std::string other = "Zed Damaged";
  auto next =
      Run({"-tui=false", "-replay.file=" + OtherDriversRecording(other), "-replay.loop=false",
           "-metrics.enabled=false", "-clickhouse.table=laps",
           "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled", "-nats.url=" + natsServer.URL(),
           spool, "-log.interval=1h", "-shutdown.timeout=1m"});
  ASSERT_EQ(next.Wait(240s), 0) << next.Stderr();
  const std::string err = next.Stderr();
  auto frames = [](int64_t n) { return fmt::format("{} frame{}", n, n == 1 ? "" : "s"); };
  EXPECT_EQ(testing::CountOf(err, "[ClickHouse] Spool: 1 damaged or incomplete record (" +
                                      frames(chLost) + ") cut from " + dir +
                                      "/clickhouse (0000000000000001.seg); the records around "
                                      "it are kept"),
            1u)
      << err;
  EXPECT_EQ(testing::CountOf(err, "[NATS] Spool: 1 damaged or incomplete record (" +
                                      frames(natsLost) + ") cut from " + dir +
                                      "/nats (0000000000000001.seg); the records around it are "
                                      "kept"),
            1u)
      << err;
  EXPECT_EQ(err.find("bytes of damaged"), std::string::npos) << err;
  const Ticks stored = StoredTicks(other);
  EXPECT_EQ(stored.count, 390 - chLost);
  EXPECT_EQ(stored.distinct, 390 - chLost);
  const Ticks streamed = StreamTicks(natsServer.URL(), other);
  EXPECT_EQ(streamed.count, 390 - natsLost);
  EXPECT_EQ(streamed.distinct, 390 - natsLost);
}

// The spool's disk fills while both servers are away (a file-size limit on
// the program, as a full disk refuses writes), then has room again while
// they are still away: each output says so once when it starts and once
// when it ends, with the frames lost meanwhile; those are counted as
// dropped, nothing torn is left, and every frame written reaches its
// server in the next run.
TEST_F(OutputsE2ETest, ASpoolDiskThatFillsAndFreesCostsOnlyWhatItRefused) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  nats::testing::TestServer natsServer;
  ASSERT_EQ(natsServer.StartError(), "");
  natsServer.Halt();
  KillClickHouse();
  const std::string dir = cwd_.File("spool");
  const std::string spool = "-spool.dir=" + dir;
  int64_t chLost = -1;
  int64_t natsLost = -1;
  {
    auto p =
        Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-replay.speed=0.5",
             "-metrics.enabled=false", "-clickhouse.table=laps",
             "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled",
             "-nats.url=" + natsServer.URL(), spool, "-log.interval=1h", "-shutdown.timeout=2s"});
    // Some 100 frames each, of the 390; room again once both have said it
    // is gone, with most of the replay (13 s) still to come.
    struct rlimit full {};
    full.rlim_cur = 100 << 10;
    full.rlim_max = RLIM_INFINITY;
    ASSERT_EQ(::prlimit(p.Pid(), RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(p.WaitForStderr("[ClickHouse] Spool: write spool segment", 60s)) << p.Stderr();
    ASSERT_TRUE(p.WaitForStderr("[NATS] Spool: write spool segment", 60s)) << p.Stderr();
    struct rlimit room {};
    room.rlim_cur = RLIM_INFINITY;
    room.rlim_max = RLIM_INFINITY;
    ASSERT_EQ(::prlimit(p.Pid(), RLIMIT_FSIZE, &room, nullptr), 0) << std::strerror(errno);
    // Frames the disk refused are lost, which a replay's exit status says.
    ASSERT_EQ(p.Wait(120s), 1) << p.Stderr();
    const std::string err = p.Stderr();
    for (const std::string tag : {"[ClickHouse]", "[NATS]"}) {
      SCOPED_TRACE(tag);
      const std::string seg =
          dir + (tag == "[NATS]" ? "/nats" : "/clickhouse") + "/0000000000000001.seg";
      EXPECT_EQ(testing::CountOf(err, tag + " Spool: write spool segment " + seg +
                                          ": File too large; frames are dropped and counted "
                                          "until it takes them again"),
                1u)
          << err;
      EXPECT_EQ(testing::CountOf(err, tag + " Spool: writing again; "), 1u) << err;
      const int64_t lost = NumberAfter(err, tag + " Spool: writing again; ");
      EXPECT_GT(lost, 0) << err;
      EXPECT_NE(err.find(fmt::format("{} Spool: writing again; {} frames could not be written "
                                     "meanwhile",
                                     tag, lost)),
                std::string::npos)
          << err;
      // Every lost frame is a dropped one, said with its reason.
      std::regex total(std::regex_replace(tag, std::regex(R"([\[\]])"), R"(\$&)") +
                       R"( Dropped \d+ frames \(spool not writable; (\d+) in all\))");
      int64_t said = -1;
      for (std::sregex_iterator it(err.begin(), err.end(), total), end; it != end; ++it) {
        said = std::stoll((*it)[1]);
      }
      EXPECT_EQ(said, lost) << err;
      (tag == "[NATS]" ? natsLost : chLost) = lost;
    }
    EXPECT_NE(err.find(fmt::format("[ClickHouse] {} frames stay in the spool", 390 - chLost)),
              std::string::npos)
        << err;
  }
  ASSERT_TRUE(clickhouse_->Restart()) << clickhouse_->log();
  ASSERT_TRUE(natsServer.Restart()) << natsServer.StartError();
  const std::string other = "Zed Full";
  auto next =
      Run({"-tui=false", "-replay.file=" + OtherDriversRecording(other), "-replay.loop=false",
           "-metrics.enabled=false", "-clickhouse.table=laps",
           "-clickhouse.addr=" + ClickHouseAddr(), "-nats.enabled", "-nats.url=" + natsServer.URL(),
           spool, "-log.interval=1h", "-shutdown.timeout=1m"});
  ASSERT_EQ(next.Wait(240s), 0) << next.Stderr();
  EXPECT_EQ(next.Stderr().find("damaged"), std::string::npos) << "nothing torn: " << next.Stderr();
  const Ticks stored = StoredTicks(other);
  EXPECT_EQ(stored.count, 390 - chLost);
  EXPECT_EQ(stored.distinct, 390 - chLost);
  const Ticks streamed = StreamTicks(natsServer.URL(), other);
  EXPECT_EQ(streamed.count, 390 - natsLost);
  EXPECT_EQ(streamed.distinct, 390 - natsLost);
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
                         "knows (the columns are in scripts/telemetry-columns-18x.txt) and named "
                         "with -clickhouse.table works"),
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
