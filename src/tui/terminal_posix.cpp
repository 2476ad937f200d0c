/*
 * Implements Terminal and Waker on POSIX with self-pipes and poll. A Waker is a non-blocking pipe
 * that Wake fills with one byte; Open puts input in raw mode, creates a second pipe that the
 * SIGWINCH handler writes into, and arms a crash handler that restores the saved mode. Wait polls
 * the wake pipe, the resize pipe and, when asked, the input descriptor, then drains the pipes so
 * repeated wake-ups or resizes fold into one event. Restore unhooks the signal handler before the
 * destructor closes the pipes.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tui/terminal.hpp"
#include "tui/terminal_sequences.hpp"

namespace torvi::tui {
namespace {

// What the crash handler needs to give the terminal back; set while a
// Terminal is open. Only async-signal-safe calls use it (write, tcsetattr).
std::atomic<bool> gCrashArmed{false};
int gCrashIn = -1;
int gCrashOut = -1;
bool gCrashAlt = false;
termios gCrashSaved;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The open terminal's window-size pipe, for the SIGWINCH handler.
std::atomic<int> gWinchPipe{-1};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void onCrash(int sig) {
  if (gCrashArmed.exchange(false)) {
    writeAll(gCrashOut, sequences::kShowCursor);
    if (gCrashAlt) writeAll(gCrashOut, sequences::kLeaveAlt);
    ::tcsetattr(gCrashIn, TCSAFLUSH, &gCrashSaved);
  }
  // SA_RESETHAND put the default action back: the signal ends the process.
  ::raise(sig);
}

// Runs in signal context: loads the descriptor atomically and writes one byte; on a full
// non-blocking pipe the write fails and the byte already waiting still reports the resize.
void onWinch(int) {
  const int fd = gWinchPipe.load();
  if (fd >= 0) {
    const char b = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

void armCrashRestore(int inFd, int outFd, bool alt, const termios& saved) {
  gCrashIn = inFd;
  gCrashOut = outFd;
  gCrashAlt = alt;
  gCrashSaved = saved;
  gCrashArmed.store(true);
  struct sigaction sa {};
  sa.sa_handler = onCrash;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kCrashSignals) ::sigaction(sig, &sa, nullptr);
}

void disarmCrashRestore() {
  gCrashArmed.store(false);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCrashSignals) ::sigaction(sig, &sa, nullptr);
}

// Reads whatever a non-blocking descriptor holds.
void drain(int fd) {
  // The pipes are O_NONBLOCK, so read ends the loop with EAGAIN once empty instead of blocking,
  // and all queued bytes collapse into one event.
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct Terminal::State {
  int inFd = -1;
  int outFd = -1;
  bool altScreen = false;
  termios saved{};
  bool restored = false;
  int winchRead = -1;
  int winchWrite = -1;
  struct sigaction oldWinch {};
};

Result<std::unique_ptr<Waker>> Waker::Create() {
  int fds[2];
  // Non-blocking so Wake never blocks a sender when the pipe is full and drain can empty it;
  // O_CLOEXEC keeps the descriptors out of child processes.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(fmt::format("wake pipe: {}", std::strerror(errno)));
  }
  std::unique_ptr<Waker> w(new Waker());
  w->handles_[0] = fds[0];
  w->handles_[1] = fds[1];
  return w;
}

Waker::~Waker() {
  for (std::intptr_t fd : handles_) {
    if (fd >= 0) ::close(static_cast<int>(fd));
  }
}

void Waker::Wake() {
  const char b = 'm';
  // One byte makes the read end readable; its value is never looked at.
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(handles_[1]), &b, 1);
}

Terminal::Terminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Terminal>> Terminal::Open(int inFd, int outFd, bool altScreen) {
  termios saved{};
  if (::tcgetattr(inFd, &saved) != 0) {
    return Fail(fmt::format("failed to read the terminal mode: {}", std::strerror(errno)));
  }
  int winch[2];
  // The resize pipe is made before raw mode, so a failure here leaves the terminal mode untouched.
  if (::pipe2(winch, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(fmt::format("failed to watch the window size: {}", std::strerror(errno)));
  }
  termios raw = saved;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(inFd, TCSAFLUSH, &raw) != 0) {
    // errno is saved before close can change it.
    const int err = errno;
    ::close(winch[0]);
    ::close(winch[1]);
    return Fail(fmt::format("failed to enter raw mode: {}", std::strerror(err)));
  }
  auto state = std::make_unique<State>();
  state->inFd = inFd;
  state->outFd = outFd;
  state->altScreen = altScreen;
  state->saved = saved;
  state->winchRead = winch[0];
  state->winchWrite = winch[1];
  std::unique_ptr<Terminal> t(new Terminal(std::move(state)));
  armCrashRestore(inFd, outFd, altScreen, saved);

  struct sigaction sa {};
  sa.sa_handler = onWinch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // The pipe is published before the handler is installed, so a SIGWINCH right after sigaction
  // finds it; the previous action is kept in state for Restore.
  gWinchPipe.store(winch[1]);
  ::sigaction(SIGWINCH, &sa, &t->state_->oldWinch);

  if (auto st = t->Write(sequences::Take(altScreen)); !st) return Fail(st.error());
  return t;
}

Terminal::~Terminal() {
  // Restore unhooks SIGWINCH and clears gWinchPipe first, so the handler can no longer write into
  // the pipes closed below.
  Restore();
  ::close(state_->winchRead);
  ::close(state_->winchWrite);
}

void Terminal::Restore() {
  State& s = *state_;
  if (s.restored) return;
  s.restored = true;
  ::sigaction(SIGWINCH, &s.oldWinch, nullptr);
  gWinchPipe.store(-1);
  disarmCrashRestore();
  (void)Write(sequences::GiveBack(s.altScreen));
  ::tcsetattr(s.inFd, TCSAFLUSH, &s.saved);
}

Result<TerminalSize> Terminal::Size() const {
  winsize ws{};
  if (::ioctl(state_->outFd, TIOCGWINSZ, &ws) != 0 && ::ioctl(state_->inFd, TIOCGWINSZ, &ws) != 0) {
    return Fail(fmt::format("failed to read the window size: {}", std::strerror(errno)));
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Status Terminal::Write(std::string_view data) const {
  while (!data.empty()) {
    const ssize_t n = ::write(state_->outFd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Fail(fmt::format("failed to write to the terminal: {}", std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<TerminalEvents> Terminal::Wait(Waker& waker,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      bool readInput) {
  State& s = *state_;
  const int wakeFd = static_cast<int>(waker.handles_[0]);
  pollfd fds[3] = {{wakeFd, POLLIN, 0}, {s.winchRead, POLLIN, 0}, {s.inFd, POLLIN, 0}};
  // Without readInput only the two pipes are polled and pending keys stay unread; no timeout
  // becomes -1, waiting without limit.
  const int n = ::poll(fds, readInput ? 3 : 2, timeout ? static_cast<int>(timeout->count()) : -1);
  TerminalEvents events;
  if (n < 0) {
    // An interrupting signal, SIGWINCH included, returns empty events like a time-out; a resize
    // byte is then seen on the next Wait.
    if (errno == EINTR) return events;
    return Fail(fmt::format("failed to wait for input: {}", std::strerror(errno)));
  }
  if (n == 0) return events;
  // Wake-ups are drained but not flagged: the caller sees them only as Wait returning early.
  if (fds[0].revents & POLLIN) drain(wakeFd);
  if (fds[1].revents & POLLIN) {
    drain(s.winchRead);
    events.Resized = true;
  }
  // POLLHUP and POLLERR lead to a read too, so a closed input shows up as read returning 0 or
  // failing.
  if (readInput && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
    char buf[4096];
    // At most 4096 bytes per Wait; further input stays queued for the next call.
    const ssize_t got = ::read(s.inFd, buf, sizeof buf);
    if (got > 0) {
      events.Input.assign(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      events.InputClosed = true;
    }
  }
  return events;
}

}  // namespace torvi::tui
