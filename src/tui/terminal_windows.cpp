/*
 * Puts a Windows console into the dashboard's raw, VT-processing, UTF-8 mode and gives it back,
 * waits on a wake event and console input together, and turns console key records into input
 * bytes. Open reads the original modes and code pages into a Saved value, changes them, hands a
 * copy to the crash handlers and then writes the take-over sequences. Restore, which the
 * destructor also runs, disarms those handlers and restores the console once. The crash handlers
 * and Restore share giveBack, and the atomic flag lets a crash restore at most once.
 */
#include <fmt/format.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <vector>

#include "base/system.hpp"
#include "tui/console_keys.hpp"
#include "tui/terminal.hpp"
#include "tui/terminal_sequences.hpp"

namespace torvi::tui {
namespace {

// The system's text for the calling thread's last error, in lower case first
// as causes in error texts are.
std::string lastErrorText() {
  const DWORD code = GetLastError();
  std::string text = SystemErrorText(static_cast<int>(code));
  // With no system text, the bare number is reported instead, e.g. "error 5".
  if (text.empty()) return fmt::format("error {}", code);
  // Only an ASCII capital is lowered (adding 32 maps A-Z to a-z); any other first byte, such as
  // the start of a multi-byte character, is left as it is.
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Maps a C runtime descriptor to its Win32 handle, so the console API can act on the descriptors
// Open is given.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Everything needed to give the console back, for Restore and for the crash
// handlers; the console modes are process-wide, so one copy serves.
struct Saved {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  DWORD inMode = 0;
  DWORD outMode = 0;
  UINT inCodePage = 0;
  UINT outCodePage = 0;
  bool altScreen = false;
};

// Best-effort write used for restoring: unlike Terminal::Write it reports nothing and stops at the
// first failed or zero-byte write, so it cannot keep a crash handler looping.
void writeAll(HANDLE out, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) || n == 0) {
      return;
    }
    data.remove_prefix(n);
  }
}

// The show-cursor and leave-screen sequences go out first, while VT processing is still on to
// interpret them, and only then are the modes reset; code pages are put back only when a non-zero
// one was read.
void giveBack(const Saved& s) {
  writeAll(s.out, sequences::GiveBack(s.altScreen));
  SetConsoleMode(s.in, s.inMode);
  SetConsoleMode(s.out, s.outMode);
  if (s.inCodePage != 0) SetConsoleCP(s.inCodePage);
  if (s.outCodePage != 0) SetConsoleOutputCP(s.outCodePage);
}

// A crash while the dashboard owns the console: an unhandled exception
// (access violation and the like) or abort().
std::atomic<bool> gCrashArmed{false};
// A copy made by armCrashRestore, so the handlers need no Terminal object to restore the console.
Saved gCrashSaved;
LPTOP_LEVEL_EXCEPTION_FILTER gOldFilter = nullptr;
using SignalHandler = void (*)(int);
SignalHandler gOldAbort = SIG_DFL;

// exchange(false) lets a crash restore at most once even if both handlers fire; the earlier
// filter, when there was one, then decides the outcome, else the search goes on.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  if (gCrashArmed.exchange(false)) giveBack(gCrashSaved);
  return gOldFilter != nullptr ? gOldFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// After restoring, the default action is put back and the signal raised again, so the process
// still ends as abort() would.
void onAbort(int sig) {
  if (gCrashArmed.exchange(false)) giveBack(gCrashSaved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Called only after the console has been changed; the filter and handler it replaces are kept for
// disarmCrashRestore.
void armCrashRestore(const Saved& s) {
  gCrashSaved = s;
  gCrashArmed.store(true);
  gOldFilter = SetUnhandledExceptionFilter(onUnhandledException);
  gOldAbort = std::signal(SIGABRT, onAbort);
}

void disarmCrashRestore() {
  gCrashArmed.store(false);
  SetUnhandledExceptionFilter(gOldFilter);
  // SIG_ERR means arming could not install the handler, so the default action is set instead.
  std::signal(SIGABRT, gOldAbort == SIG_ERR ? SIG_DFL : gOldAbort);
}

}  // namespace

// saved holds the modes Open found; restored makes Restore run once for an explicit call and the
// destructor together; keys is the one translator used by every Wait.
struct Terminal::State {
  Saved saved;
  bool restored = false;
  ConsoleKeyTranslator keys;
};

Result<std::unique_ptr<Waker>> Waker::Create() {
  // Auto-reset: a wait that sees it also clears it.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return Fail("wake event: " + lastErrorText());
  std::unique_ptr<Waker> w(new Waker());
  // The event is kept as an integer in handles_[0]; the destructor treats -1 as no handle.
  w->handles_[0] = reinterpret_cast<std::intptr_t>(event);
  return w;
}

Waker::~Waker() {
  if (handles_[0] != -1) CloseHandle(reinterpret_cast<HANDLE>(handles_[0]));
}

// With an auto-reset event, wakes made before a Wait are not lost, several wakes merge into one,
// and the Wait that sees it clears it.
void Waker::Wake() { SetEvent(reinterpret_cast<HANDLE>(handles_[0])); }

Terminal::Terminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Terminal>> Terminal::Open(int inFd, int outFd, bool altScreen) {
  Saved s;
  s.in = handleOf(inFd);
  s.out = handleOf(outFd);
  s.altScreen = altScreen;
  // Both modes are read before anything is changed, so failing here leaves the console untouched.
  if (!GetConsoleMode(s.in, &s.inMode)) {
    return Fail("failed to read the terminal mode: " + lastErrorText());
  }
  if (!GetConsoleMode(s.out, &s.outMode)) {
    return Fail("failed to read the console output mode: " + lastErrorText());
  }
  s.inCodePage = GetConsoleCP();
  s.outCodePage = GetConsoleOutputCP();

  // Keys as key events (Ctrl+C included, not as a signal), window-size
  // events, no line editing or echo; quick-edit off so that selecting with
  // the mouse does not stop the program's output.
  const DWORD rawIn = ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
  // rawIn leaves out processed, line and echo input; giving ENABLE_EXTENDED_FLAGS without the
  // quick-edit flag is what turns quick-edit off.
  if (!SetConsoleMode(s.in, rawIn)) {
    return Fail("failed to enter raw mode: " + lastErrorText());
  }
  const DWORD vtOut = s.outMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                      DISABLE_NEWLINE_AUTO_RETURN;
  if (!SetConsoleMode(s.out, vtOut)) {
    // The cause is read first, as the SetConsoleMode call below may overwrite the last error.
    const std::string cause = lastErrorText();
    SetConsoleMode(s.in, s.inMode);
    return Fail("failed to turn on VT processing: " + cause);
  }
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // Keys typed before the dashboard are not its keys (as TCSAFLUSH on POSIX).
  FlushConsoleInputBuffer(s.in);

  auto state = std::make_unique<State>();
  state->saved = s;
  std::unique_ptr<Terminal> t(new Terminal(std::move(state)));
  // Armed only once the Terminal exists, so if the Write below fails, returning destroys t and its
  // Restore disarms the handlers and gives the console back.
  armCrashRestore(s);

  if (auto st = t->Write(sequences::Take(altScreen)); !st) return Fail(st.error());
  return t;
}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  State& s = *state_;
  if (s.restored) return;
  s.restored = true;
  disarmCrashRestore();
  giveBack(s.saved);
}

Result<TerminalSize> Terminal::Size() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(state_->saved.out, &info)) {
    return Fail("failed to read the window size: " + lastErrorText());
  }
  // The visible window, not the whole buffer; the coordinates are inclusive, so Left 0 to Right
  // 119 is 120 columns.
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1,
                      info.srWindow.Bottom - info.srWindow.Top + 1};
}

// Loops over partial writes; unlike writeAll, a failure is reported.
Status Terminal::Write(std::string_view data) const {
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(state_->saved.out, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      return Fail("failed to write to the terminal: " + lastErrorText());
    }
    data.remove_prefix(n);
  }
  return {};
}

Result<TerminalEvents> Terminal::Wait(Waker& waker,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      bool readInput) {
  State& s = *state_;
  const HANDLE wake = reinterpret_cast<HANDLE>(waker.handles_[0]);
  const HANDLE handles[2] = {wake, s.saved.in};
  // With no timeout the wait has no limit.
  const DWORD limit = timeout ? static_cast<DWORD>(timeout->count()) : INFINITE;
  // With readInput false only the wake event is waited on; otherwise either handle ends the wait,
  // and input is then read without blocking whichever one fired.
  const DWORD rc = WaitForMultipleObjects(readInput ? 2 : 1, handles, FALSE, limit);
  TerminalEvents events;
  if (rc == WAIT_FAILED) return Fail("failed to wait for input: " + lastErrorText());
  // A timeout, or any wake when input is not wanted, gives empty events.
  if (rc == WAIT_TIMEOUT || !readInput) return events;

  // The console input is signalled while it holds any record, keys or not:
  // take them all without waiting.
  DWORD pending = 0;
  // Failing to count or to read records is reported as closed input, not as an error.
  if (!GetNumberOfConsoleInputEvents(s.saved.in, &pending)) {
    events.InputClosed = true;
    return events;
  }
  // At most 256 records per call; any left over keep the handle signalled for the next Wait, and
  // zero pending gives empty events.
  std::vector<INPUT_RECORD> records(std::min<DWORD>(pending, 256));
  if (records.empty()) return events;
  DWORD got = 0;
  if (!ReadConsoleInputW(s.saved.in, records.data(), static_cast<DWORD>(records.size()), &got)) {
    events.InputClosed = true;
    return events;
  }
  for (DWORD i = 0; i < got; ++i) {
    const INPUT_RECORD& r = records[i];
    // Only window-size and key records are used; every other kind is read and dropped.
    if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      events.Resized = true;
    } else if (r.EventType == KEY_EVENT) {
      const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
      events.Input += s.keys.Translate({.KeyDown = k.bKeyDown != FALSE,
                                        .RepeatCount = k.wRepeatCount,
                                        .VirtualKeyCode = k.wVirtualKeyCode,
                                        .Char = static_cast<char16_t>(k.uChar.UnicodeChar),
                                        .ControlKeyState = k.dwControlKeyState});
    }
  }
  return events;
}

}  // namespace torvi::tui
