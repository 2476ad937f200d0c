// The terminal while the dashboard owns it: raw input, the alternate screen,
// a hidden cursor, and the window size. POSIX (termios, TIOCGWINSZ).
#pragma once

#include <termios.h>

#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace torvi::tui {

struct TerminalSize {
  int Width = 0;
  int Height = 0;
};

// Not thread-safe; owned by the program loop's thread. Restore runs from the
// destructor, so every return path gives the terminal back; a crash (SIGSEGV,
// SIGABRT, ...) restores it from the signal handler before the default action.
class Terminal {
 public:
  // Puts input in raw mode (no echo, no line editing, Ctrl+C as a byte) and,
  // when asked, switches to the alternate screen; hides the cursor. Fails when
  // input is not a terminal.
  static Result<std::unique_ptr<Terminal>> Open(int inFd, int outFd, bool altScreen);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Shows the cursor, leaves the alternate screen, restores the input mode.
  // Idempotent.
  void Restore();
  Result<TerminalSize> Size() const;
  // Writes all of data, retrying partial writes.
  Status Write(std::string_view data) const;

 private:
  Terminal(int inFd, int outFd, bool altScreen, const termios& saved)
      : inFd_(inFd), outFd_(outFd), altScreen_(altScreen), saved_(saved) {}

  int inFd_;
  int outFd_;
  bool altScreen_;
  termios saved_;
  bool restored_ = false;
};

}  // namespace torvi::tui
