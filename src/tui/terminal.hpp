// The terminal while the dashboard owns it: raw input, the alternate screen,
// a hidden cursor, the window size, and waiting for keys, resizes and wake-ups.
// POSIX (termios, SIGWINCH) in terminal_posix.cpp; the Windows console
// (console modes, ReadConsoleInputW) in terminal_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvi::tui {

struct TerminalSize {
  int Width = 0;
  int Height = 0;
};

// Ends a Terminal's Wait early, from any thread; made before the terminal
// opens, so that a wake-up before that is not lost. Thread-safe.
class Waker {
 public:
  static Result<std::unique_ptr<Waker>> Create();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();

 private:
  friend class Terminal;
  Waker() = default;

  // A self-pipe's read and write ends (POSIX), or an event (Windows, first).
  std::intptr_t handles_[2] = {-1, -1};
};

// What one Wait brought.
struct TerminalEvents {
  // Key input as the bytes a POSIX terminal sends for it, for DecodeKeys.
  std::string Input;
  bool Resized = false;
  // No more input will come (end of file, a closed console).
  bool InputClosed = false;
};

// Not thread-safe; owned by the program loop's thread. Restore runs from the
// destructor, so every return path gives the terminal back; a crash (SIGSEGV,
// SIGABRT, an unhandled exception on Windows, ...) restores it from a handler
// before the process dies.
class Terminal {
 public:
  // Puts input in raw mode (no echo, no line editing, Ctrl+C as a key) and,
  // when asked, switches to the alternate screen; hides the cursor. Output
  // takes UTF-8 and VT sequences. Fails when input is not a terminal.
  static Result<std::unique_ptr<Terminal>> Open(int inFd, int outFd, bool altScreen);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Shows the cursor, leaves the alternate screen, restores the input and
  // output modes. Idempotent.
  void Restore();
  Result<TerminalSize> Size() const;
  // Writes all of data, retrying partial writes.
  Status Write(std::string_view data) const;
  // Waits up to timeout (none: no limit) until waker is woken, the window
  // size changes, or, with readInput, input arrives; returns what came (all
  // of it empty on a time-out or a wake-up).
  Result<TerminalEvents> Wait(Waker& waker, std::optional<std::chrono::milliseconds> timeout,
                              bool readInput);

 private:
  struct State;  // the platform's handles and saved modes
  explicit Terminal(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace torvi::tui
