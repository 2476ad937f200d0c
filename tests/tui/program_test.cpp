#include "tui/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "tui/style.hpp"
#include "tui/terminal.hpp"

namespace torvi::tui {
namespace {

Model Empty() { return Model::NewModel("test", "Disabled", "Disabled", "Disabled", {}, {}); }

// A pseudo-terminal whose screen side is read on a thread of its own, so the
// program's writes never fill it up.
class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 130;
    ws.ws_row = 40;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      while (true) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) < 0) break;
        if (p.revents & POLLIN) {
          const ssize_t n = ::read(master_, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard lock(mu_);
          // Keep the start and a bounded tail.
          if (screen_.size() > (1 << 20)) screen_.erase(4096, screen_.size() - (1 << 19));
          screen_.append(buf, static_cast<size_t>(n));
        } else if (p.revents & (POLLHUP | POLLERR)) {
          break;
        }
        if (stop_) break;
      }
    });
  }
  ~Pty() {
    stop_ = true;
    reader_.join();
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }
  void Type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void Resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  }
  std::string Screen() {
    // Let the reader catch up with what was written last.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard lock(mu_);
    return screen_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string screen_;
  std::thread reader_;
};

ProgramOptions On(const Pty& pty) {
  ProgramOptions o = WithAltScreen();
  o.InputFd = pty.slave();
  o.OutputFd = pty.slave();
  return o;
}

TEST(TuiProgram, QuitKeysEndTheRunAndRestoreTheTerminal) {
  for (const char* key : {"q", "\x03", "\x1b"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(key)));
    Pty pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
    Program p(Empty(), On(pty));
    std::thread typist([&] {
      p.Send(LogMsg{"running"});
      p.WaitTaken();
      pty.Type(key);
    });
    auto got = p.Run();
    typist.join();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->width(), 130);
    EXPECT_EQ(got->height(), 40);
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);

    const std::string screen = pty.Screen();
    const size_t enter = screen.find("\x1b[?1049h");
    const size_t drawn = screen.find("TORVI TELEMETRY");
    const size_t leave = screen.rfind("\x1b[?1049l");
    ASSERT_NE(enter, std::string::npos);
    ASSERT_NE(drawn, std::string::npos);
    ASSERT_NE(leave, std::string::npos);
    EXPECT_LT(enter, drawn);
    EXPECT_LT(drawn, leave);
    EXPECT_NE(screen.find("\x1b[?25l"), std::string::npos);
    EXPECT_NE(screen.find("\x1b[?25h", drawn), std::string::npos);
  }
}

TEST(TuiProgram, SendDeliversInOrderAndDropsAfterTheEnd) {
  Pty pty;
  Program p(Empty(), On(pty));
  std::thread sender([&] {
    for (int i = 1; i <= 200; ++i) p.Send(LogMsg{std::to_string(i)});
    p.Send(StatusMsg{"", "", "", false, ""});
    p.Quit();
    // The loop has ended: these return at once without being delivered.
    p.Send(LogMsg{"late"});
    p.Quit();
  });
  auto got = p.Run();
  sender.join();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->logs().size(), kMaxLogLines);
  for (size_t k = 0; k < kMaxLogLines; ++k) EXPECT_EQ(got->logs()[k], std::to_string(171 + k));
  EXPECT_FALSE(got->connected());
  p.Send(LogMsg{"after Run"});
}

TEST(TuiProgram, WindowSizeFollowsTheTerminal) {
  Pty pty;
  Program p(Empty(), On(pty));
  std::thread resizer([&] {
    p.Send(LogMsg{"running"});
    p.WaitTaken();
    pty.Resize(100, 30);
    ::raise(SIGWINCH);
    // The loop takes messages after it has handled the wake-up.
    p.Send(LogMsg{"resized"});
    p.Send(LogMsg{"again"});
    // Redraws are at most one per frame interval: give the next one time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.Quit();
  });
  auto got = p.Run();
  resizer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width(), 100);
  EXPECT_EQ(got->height(), 30);
  const std::string screen = pty.Screen();
  const size_t last = screen.rfind("\x1b[?2026h");
  ASSERT_NE(last, std::string::npos);
  // The cockpit does not fit 30 rows: the compact screen, drawn anew.
  EXPECT_NE(StripAnsi(screen.substr(last)).find(" CAR: iRacing Sim Car"), std::string::npos);
  EXPECT_NE(StripAnsi(screen.substr(last)).find("[q] to Exit"), std::string::npos);
}

TEST(TuiProgram, NotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProgramOptions o;
  o.InputFd = fds[0];
  o.OutputFd = fds[1];
  Program p(Empty(), o);
  std::thread early([&] { p.Send(LogMsg{"waits for Run"}); });
  auto got = p.Run();
  early.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "failed to start the dashboard: failed to read the terminal mode: "))
      << got.error().Message();
  p.Send(LogMsg{"after"});
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TuiProgram, CrashGivesTheTerminalBack) {
  // No reader thread here: the child is forked from a single-threaded test,
  // and the few bytes it writes fit in the pseudo-terminal's buffer.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto term = Terminal::Open(slave, slave, true);
    if (!term) ::_exit(3);
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // What the child wrote reaches the master side through the kernel's
  // line discipline a little later, not by the time the child is reaped.
  std::string screen;
  const auto restored = [&] {
    return screen.find("\x1b[?25h") != std::string::npos &&
           screen.find("\x1b[?1049l") != std::string::npos;
  };
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (int waits = 0; !restored() && waits < 100; ++waits) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) screen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(screen.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[?1049l"), std::string::npos);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace torvi::tui
