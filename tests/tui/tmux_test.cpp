// The dashboard in a real terminal: tmux runs the driver in a 130x40 pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

// Returns what the command writes to standard output, or an empty string if popen fails. Reading
// stops once 1 MiB is collected, and the exit status is not looked at.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class TuiTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    // Counts SetUp calls in this process, so QuitKeys and Signals, which call SetUp again within
    // one test, each get a new socket and file names.
    static int runs = 0;
    const std::string id = std::to_string(::getpid()) + "_" + std::to_string(++runs) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    socket_ = "torvi_tui_" + id;
    pidFile_ = std::string(TORVI_BINARY_DIR) + "/tui_driver_" + id + ".pid";
    // Drops any pid file left from an earlier run, so DriverPid reads only the new driver's pid.
    std::remove(pidFile_.c_str());
    // After the driver: its status and whether the line discipline is back
    // in canonical mode with echo; then the pane stays for the checks.
    script_ = std::string(TORVI_BINARY_DIR) + "/tui_driver_" + id + ".sh";
    // After the driver, the script prints its exit status. tr puts each word of stty -a on its own
    // line and grep -x keeps only exact "icanon" and "echo", so a terminal put back prints "icanon
    // echo". The sleep keeps the pane open long enough to capture it.
    std::ofstream(script_) << "TERM=xterm-256color " << TORVI_BINARY_DIR
                           << "/tests/tui/tui_dashboard_driver " << pidFile_ << "\n"
                           << "echo \"exit=$?\"\n"
                           << "stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e echo | "
                              "tr '\\n' ' '\n"
                           << "echo\n"
                           << "echo end\n"
                           << "sleep 30\n";
    // A detached session named t on this test's own socket. With -f /dev/null no user tmux
    // configuration is loaded.
    Shell(Tmux() + " -f /dev/null new-session -d -s t -x 130 -y 40 'sh " + script_ + "'");
  }
  void TearDown() override {
    // socket_ is empty when SetUp skipped, so no tmux command runs for a skipped test.
    if (!socket_.empty()) Shell(Tmux() + " kill-server 2>/dev/null");
    std::remove(pidFile_.c_str());
    std::remove(script_.c_str());
  }
  std::string Tmux() const { return "tmux -L " + socket_; }
  std::string Capture() { return Shell(Tmux() + " capture-pane -p -t t"); }
  // Polls the pane until it holds the text, for up to ten seconds.
  bool WaitFor(const std::function<bool(const std::string&)>& ok) {
    // 200 polls 50 ms apart give the ten seconds.
    for (int i = 0; i < 200; ++i) {
      if (ok(Capture())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "pane never matched; it shows:\n" << Capture();
    return false;
  }
  bool WaitFor(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  void ExpectCleanExit() {
    ASSERT_TRUE(WaitFor("\nend\n"));
    const std::string pane = Capture();
    // These lines must sit next to each other: the driver's last line, exit=0, then both terminal
    // modes on.
    EXPECT_NE(pane.find("dashboard ended\nexit=0\nicanon echo\n"), std::string::npos) << pane;
    // The main screen shows only the script's output, so the banner still showing means the
    // alternate screen was never left.
    EXPECT_EQ(pane.find("TORVI TELEMETRY"), std::string::npos) << "alternate screen left behind";
  }
  std::string DriverPid() {
    std::string pid;
    std::ifstream(pidFile_) >> pid;
    return pid;
  }

  std::string socket_, pidFile_, script_;
};

TEST_F(TuiTmux, ShowsTheCockpitAndFollowsResizes) {
  ASSERT_TRUE(WaitFor("TORVI TELEMETRY"));
  const std::string pane = Capture();
  for (const char* want :
       {"[ 60 Hz ] [ LIVE STREAMING ]", "TRACK: Circuit de Spa-Francorchamps",
        "LAP PROGRESS:", "SPEED", "ENGINE RPM", "PEDAL INPUTS (GRAPH)", "[ GREEN FLAG ]",
        "SYSTEM INITIALIZATION & ACTIVITY LOG", "Press [q] or [Ctrl+C] to Exit"}) {
    EXPECT_NE(pane.find(want), std::string::npos) << want << "\n" << pane;
  }
  // Frames keep arriving: the activity log gains the feeder's lines.
  EXPECT_TRUE(WaitFor("feeder: frame 120"));

  // At 100 columns the cockpit no longer fits, so the pane should switch to the compact screen
  // with its exit hint and car line.
  Shell(Tmux() + " resize-window -t t -x 100 -y 40");
  EXPECT_TRUE(WaitFor([](const std::string& s) {
    return s.find("[q] to Exit") != std::string::npos && s.find("│ CAR: #17") != std::string::npos;
  }));
  Shell(Tmux() + " resize-window -t t -x 160 -y 40");
  EXPECT_TRUE(WaitFor([](const std::string& s) {
    // The flag panel on one line, the session box on two.
    const size_t forces = s.find("G-FORCE:");
    // "Track:" before the next newline after "G-FORCE:" shows the flag panel on one line. "CAR:
    // #17" before the newline after "TRACK:" shows the session box's second line.
    return forces != std::string::npos && s.find("Track:", forces) < s.find('\n', forces) &&
           s.find("CAR: #17") < s.find('\n', s.find("TRACK:"));
  }));

  Shell(Tmux() + " send-keys -t t q");
  ExpectCleanExit();
}

TEST_F(TuiTmux, QuitKeys) {
  for (const char* key : {"Escape", "C-c"}) {
    SCOPED_TRACE(key);
    // The driver has ended by the end of each pass, so each key gets a fresh server, script and
    // driver.
    TearDown();
    SetUp();
    ASSERT_TRUE(WaitFor("TORVI TELEMETRY"));
    Shell(Tmux() + " send-keys -t t " + key);
    ExpectCleanExit();
  }
}

TEST_F(TuiTmux, Signals) {
  for (const char* sig : {"INT", "TERM"}) {
    SCOPED_TRACE(sig);
    TearDown();
    SetUp();
    ASSERT_TRUE(WaitFor("TORVI TELEMETRY"));
    const std::string pid = DriverPid();
    ASSERT_FALSE(pid.empty());
    // The signal goes straight to the driver's pid, and the check expects the same clean exit as
    // after a quit key.
    Shell(std::string("kill -") + sig + " " + pid);
    ExpectCleanExit();
  }
}

}  // namespace
