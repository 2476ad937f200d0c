/*
 * Puts a terminal into raw mode and gives it back, working on the descriptors kept on the
 * Terminal. Open saves the current termios settings, switches input to raw mode, arms a crash
 * handler with a copy of those settings and writes the setup sequences; Restore undoes this once,
 * from the destructor or when called, disarming the handler first. Size and Write act on the
 * stored descriptors.
 */
#include "tui/terminal.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace torvi::tui {
namespace {

constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[0m\x1b[?25h";

// What the crash handler needs to give the terminal back; set while a
// Terminal is open. Only async-signal-safe calls use it (write, tcsetattr).
std::atomic<bool> gCrashArmed{false};
int gCrashIn = -1;
int gCrashOut = -1;
bool gCrashAlt = false;
termios gCrashSaved;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Best effort and async-signal-safe: retries on EINTR and stops silently on any other failure or a
// zero-byte write, since the crash handler has nowhere to report an error.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void onCrash(int sig) {
  // exchange lets only the first crash restore the terminal, even if another crash signal arrives
  // while it runs.
  if (gCrashArmed.exchange(false)) {
    writeAll(gCrashOut, kShowCursor);
    if (gCrashAlt) writeAll(gCrashOut, kLeaveAlt);
    ::tcsetattr(gCrashIn, TCSAFLUSH, &gCrashSaved);
  }
  // SA_RESETHAND put the default action back: the signal ends the process.
  ::raise(sig);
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

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::Open(int inFd, int outFd, bool altScreen) {
  termios saved{};
  if (::tcgetattr(inFd, &saved) != 0) {
    return Fail(fmt::format("failed to read the terminal mode: {}", std::strerror(errno)));
  }
  termios raw = saved;
  // Raw mode: no input translation or flow control, no echo, no line editing and no signal keys,
  // so Ctrl+C arrives as a byte; VMIN 1 with VTIME 0 makes read return as soon as one byte is
  // there.
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(inFd, TCSAFLUSH, &raw) != 0) {
    return Fail(fmt::format("failed to enter raw mode: {}", std::strerror(errno)));
  }
  // The Terminal exists before the setup write, so if that write fails, returning the error
  // destroys it and its destructor restores the saved mode.
  std::unique_ptr<Terminal> t(new Terminal(inFd, outFd, altScreen, saved));
  armCrashRestore(inFd, outFd, altScreen, saved);
  std::string setup;
  if (altScreen) setup += kEnterAlt;
  setup += kHideCursor;
  setup += "\x1b[2J\x1b[H";
  if (auto st = t->Write(setup); !st) return Fail(st.error());
  return t;
}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  // The flag keeps a second call from writing the sequences and resetting the mode again.
  if (restored_) return;
  restored_ = true;
  // The crash signals go back to their default action, not to any handler set before Open.
  disarmCrashRestore();
  std::string out(kShowCursor);
  if (altScreen_) out += kLeaveAlt;
  (void)Write(out);
  ::tcsetattr(inFd_, TCSAFLUSH, &saved_);
}

Result<TerminalSize> Terminal::Size() const {
  winsize ws{};
  // Output is asked first and input second; only when both fail is it an error, reported with the
  // second call's errno.
  if (::ioctl(outFd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(inFd_, TIOCGWINSZ, &ws) != 0) {
    return Fail(fmt::format("failed to read the window size: {}", std::strerror(errno)));
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Status Terminal::Write(std::string_view data) const {
  while (!data.empty()) {
    const ssize_t n = ::write(outFd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Fail(fmt::format("failed to write to the terminal: {}", std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace torvi::tui
