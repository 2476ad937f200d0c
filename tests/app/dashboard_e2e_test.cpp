// The built program with its dashboard in a real terminal (tmux): the
// cockpit shows the replay, and a quit key or an interrupt ends it cleanly
// with the terminal given back and nothing printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "support/recordings.hpp"
#include "support/shell.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";
// A real recording of 390 records.
const std::string kShort = testing::Recording("disk_short.ibt");

using testing::Shell;

class DashboardE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    socket_ = "torvi-dash-" + std::to_string(::getpid());
  }
  void TearDown() override { Shell(Tmux() + " kill-server"); }
  std::string Tmux() const { return "tmux -L " + socket_; }
  void Start(int width,
             const std::string& args = " -metrics.enabled=false -clickhouse.enabled=false",
             const std::string& file = kSample) {
    Shell(Tmux() + " new-session -d -s t -x " + std::to_string(width) + " -y 45 'cd /tmp && " +
          kBinary + " -replay.file=" + file + args + "; echo EXIT=$?; sleep 60'");
  }
  std::string Screen() { return Shell(Tmux() + " capture-pane -t t -p"); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string socket_;
};

TEST_F(DashboardE2ETest, ShowsTheReplayAndQuitsOnTheKey) {
  Start(160);
  // The first flag line arrives with the first frames, after the first draw.
  ASSERT_TRUE(WaitFor("Lap 0 | Flags: Green | Servicible", 15s)) << Screen();
  const std::string screen = Screen();
  EXPECT_NE(screen.find("TRACK: Lime Rock Park"), std::string::npos) << screen;
  EXPECT_NE(screen.find("CAR: #42 Global Mazda MX-5 Cup"), std::string::npos);
  EXPECT_NE(screen.find("Source: demo.ibt"), std::string::npos);
  EXPECT_NE(screen.find("[Torvi] Stream pipeline initialized. Ready."), std::string::npos);
  EXPECT_NE(screen.find("Lap 0 | Flags: Green | Servicible"), std::string::npos);
  EXPECT_EQ(screen.find("[Config]  Prometheus"), std::string::npos);
  Shell(Tmux() + " send-keys -t t q");
  ASSERT_TRUE(WaitFor("EXIT=0", 10s)) << Screen();
  // The alternate screen is gone and nothing was written to the console.
  std::string after = Screen();
  after.erase(after.find_last_not_of('\n') + 1);
  EXPECT_EQ(after, "EXIT=0");
}

TEST_F(DashboardE2ETest, AnInterruptEndsTheDashboard) {
  Start(100);
  ASSERT_TRUE(WaitFor("LAP PROGRESS", 15s)) << Screen();
  Shell("pkill -INT -x torvi-client -P $(" + Tmux() + " list-panes -t t -F '#{pane_pid}')");
  ASSERT_TRUE(WaitFor("EXIT=0", 10s)) << Screen();
}

// The sinks' own lines (here: ClickHouse refusing connections) reach the
// activity log, never the terminal under the cockpit; the end of a
// non-looping replay leaves its last frame on screen with a badge.
TEST_F(DashboardE2ETest, LogLinesGoToTheActivityLogAndTheEndOfAReplayStays) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  // A replay waits for a full queue: this one is shorter than the queue.
  Start(160,
        " -replay.loop=false -replay.speed=4 -metrics.enabled=false"
        " -clickhouse.addr=127.0.0.1:1 -shutdown.timeout=1s",
        kShort);
  ASSERT_TRUE(WaitFor("Could not create session table", 30s)) << Screen();
  ASSERT_TRUE(WaitFor("[ REPLAY FINISHED ]", 120s)) << Screen();
  const std::string screen = Screen();
  EXPECT_NE(screen.find("[Reader] End of replay file reached (390 frames)"), std::string::npos)
      << screen;
  // No raw logger line (date and time first) anywhere on the screen.
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.size() >= 11 && line[4] == '/' && line[7] == '/' && line[10] == ' ') << line;
  }
  EXPECT_EQ(screen.find("EXIT="), std::string::npos) << screen;  // still on screen
  Shell(Tmux() + " send-keys -t t q");
  ASSERT_TRUE(WaitFor("EXIT=0", 30s)) << Screen();
  std::string after = Screen();
  after.erase(after.find_last_not_of('\n') + 1);
  EXPECT_EQ(after, "EXIT=0");
}

}  // namespace
}  // namespace torvi
