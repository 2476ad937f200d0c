// The built program against real servers that misbehave: frozen (SIGSTOP)
// or refusing. The replay must go on at its own pace whatever they do, and
// an interrupt must end the program within the shutdown deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "../clickhouse/old_telemetry_table.hpp"
#include "../clickhouse/test_server.hpp"
#include "../nats/nats_test_support.hpp"
#include "clickhouse/client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
// A real recording of 390 records: six and a half seconds at 1x.
const std::string kShort = std::string(TORVI_SHARED_DIR) + "/testdata/ibt/disk_short.ibt";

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
  void SetUp() override {
    if (::access(kShort.c_str(), R_OK) != 0) GTEST_SKIP() << "no recording at " << kShort;
  }

  Process Run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    return Process(std::move(args), {"PATH=/usr/bin:/bin", "TZ=UTC"}, cwd_.Path().string());
  }
  static std::string ClickHouseAddr() { return clickhouse_->Address(clickhouse_->native()); }

  static clickhouse::testing::TestServer* clickhouse_;
  testing::TempDir cwd_;
};
clickhouse::testing::TestServer* OutputsE2ETest::clickhouse_ = nullptr;

// Frozen outputs cannot hold the replay back: every record is read, the
// replay ends on its own, and the shutdown gives up on them at its deadline.
// Before, each frame waited on the frozen server and 390 records took
// minutes; the time-outs here only bound a failing run.
TEST_F(OutputsE2ETest, FrozenServersLeaveTheReplayAtItsPace) {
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
  // servers and are waited for until an interrupt, then given up on at the
  // shutdown deadline.
  ASSERT_TRUE(p.WaitForStderr("[Torvi] Waiting for the outputs to write ", 60s)) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[Shutdown] Clean exit complete."), std::string::npos) << err;
}

// A server that refuses the session table's statement (the 18.x server has
// no codecs) is asked again with back-off: one line, and the replay goes on.
TEST_F(OutputsE2ETest, RefusedSessionTableIsRetriedQuietlyOffTheLoop) {
  auto p =
      Run({"-tui=false", "-replay.file=" + kShort, "-replay.loop=false", "-metrics.enabled=false",
           "-clickhouse.addr=" + ClickHouseAddr(), "-log.interval=1h", "-shutdown.timeout=2s"});
  ASSERT_TRUE(p.WaitForStderr("[Reader] End of replay file reached (390 frames)", 120s))
      << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("[Torvi] Waiting for the outputs to write ", 60s)) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  size_t lines = 0;
  for (size_t at = err.find("Could not create session table"); at != std::string::npos;
       at = err.find("Could not create session table", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("[ClickHouse] Shutdown deadline reached: "), std::string::npos) << err;
}

// With the servers frozen, an interrupt ends the program within the
// shutdown deadline, and a second one at once, with status 1.
TEST_F(OutputsE2ETest, InterruptsEndTheProgramWhileServersAreFrozen) {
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
