// The dashboard's terminal layer on a real Windows console (run under wine
// here): modes and code pages set and given back on every way out, keys from
// ReadConsoleInputW under the POSIX decoder's names, resizes, and the program
// loop ending on a key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tui/keys.hpp"
#include "tui/model.hpp"
#include "tui/program.hpp"
#include "tui/terminal.hpp"

namespace torvi::tui {
namespace {

using namespace std::chrono_literals;

struct ConsoleState {
  DWORD inMode = 0;
  DWORD outMode = 0;
  UINT inCodePage = 0;
  UINT outCodePage = 0;
  bool operator==(const ConsoleState&) const = default;
};

// The console's own input and output (not whatever ctest made of the
// standard handles), as C descriptors for Terminal::Open; one console for the
// whole test program, made when it has none.
class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
      AllocConsole();
      in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
    }
    HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return;
    gIn = in;
    gOut = out;
    gInFd = _open_osfhandle(reinterpret_cast<intptr_t>(in), _O_RDONLY);
    gOutFd = _open_osfhandle(reinterpret_cast<intptr_t>(out), _O_WRONLY);
  }

  void SetUp() override {
    if (gInFd < 0 || gOutFd < 0) GTEST_SKIP() << "no console";
    // A known starting point: line input with echo, no VT output.
    SetConsoleMode(gIn, ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    SetConsoleMode(gOut, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
    SetConsoleCP(437);
    SetConsoleOutputCP(437);
    FlushConsoleInputBuffer(gIn);
    before_ = State();
  }

  static ConsoleState State() {
    ConsoleState s;
    GetConsoleMode(gIn, &s.inMode);
    GetConsoleMode(gOut, &s.outMode);
    s.inCodePage = GetConsoleCP();
    s.outCodePage = GetConsoleOutputCP();
    return s;
  }

  static INPUT_RECORD KeyRecord(WORD vkey, wchar_t ch, DWORD state = 0, bool down = true) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = vkey;
    r.Event.KeyEvent.uChar.UnicodeChar = ch;
    r.Event.KeyEvent.dwControlKeyState = state;
    return r;
  }

  static void Type(std::vector<INPUT_RECORD> records) {
    DWORD written = 0;
    ASSERT_TRUE(
        WriteConsoleInputW(gIn, records.data(), static_cast<DWORD>(records.size()), &written));
    ASSERT_EQ(written, records.size());
  }

  // Waits until the typed records have all come through (one Wait may see
  // only some of them).
  static TerminalEvents Collect(Terminal& term, Waker& waker, size_t bytes, bool resize) {
    TerminalEvents all;
    for (int i = 0; i < 50 && (all.Input.size() < bytes || (resize && !all.Resized)); ++i) {
      auto ev = term.Wait(waker, 100ms, true);
      EXPECT_TRUE(ev) << ev.error().Message();
      if (!ev) break;
      all.Input += ev->Input;
      all.Resized = all.Resized || ev->Resized;
    }
    return all;
  }

  static inline HANDLE gIn = INVALID_HANDLE_VALUE;
  static inline HANDLE gOut = INVALID_HANDLE_VALUE;
  static inline int gInFd = -1;
  static inline int gOutFd = -1;
  ConsoleState before_;
};

TEST_F(Console, OpenSetsRawInputVtOutputUtf8AndRestoreGivesAllBack) {
  {
    auto term = Terminal::Open(gInFd, gOutFd, true);
    ASSERT_TRUE(term) << term.error().Message();
    const ConsoleState during = State();
    EXPECT_EQ(during.inMode & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT), 0u);
    EXPECT_NE(during.inMode & ENABLE_WINDOW_INPUT, 0u);
    EXPECT_NE(during.outMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
    EXPECT_EQ(during.outCodePage, static_cast<UINT>(CP_UTF8));
    auto size = (*term)->Size();
    ASSERT_TRUE(size) << size.error().Message();
    EXPECT_GT(size->Width, 0);
    EXPECT_GT(size->Height, 0);

    (*term)->Restore();
    EXPECT_EQ(State(), before_);
    (*term)->Restore();  // idempotent
    EXPECT_EQ(State(), before_);
  }
  // And from the destructor alone.
  {
    auto term = Terminal::Open(gInFd, gOutFd, false);
    ASSERT_TRUE(term) << term.error().Message();
  }
  EXPECT_EQ(State(), before_);
}

TEST_F(Console, KeysAndResizesFromTheConsoleInput) {
  auto waker = Waker::Create();
  ASSERT_TRUE(waker);
  auto term = Terminal::Open(gInFd, gOutFd, false);
  ASSERT_TRUE(term) << term.error().Message();
  INPUT_RECORD resize{};
  resize.EventType = WINDOW_BUFFER_SIZE_EVENT;
  resize.Event.WindowBufferSizeEvent.dwSize = {100, 30};
  Type({KeyRecord('Q', L'q'), KeyRecord('Q', L'q', 0, false), KeyRecord(VK_UP, 0),
        KeyRecord('C', 0x03, LEFT_CTRL_PRESSED), resize, KeyRecord(VK_ESCAPE, 0x1b)});
  const TerminalEvents got = Collect(**term, **waker, 6, true);
  EXPECT_TRUE(got.Resized);
  EXPECT_EQ(DecodeKeys(got.Input, kEscapeTimeout).Keys,
            (std::vector<std::string>{"q", "up", "ctrl+c", "esc"}));
}

TEST_F(Console, WakerEndsTheWaitAndATimeOutReturnsNothing) {
  auto waker = Waker::Create();
  ASSERT_TRUE(waker);
  auto term = Terminal::Open(gInFd, gOutFd, false);
  ASSERT_TRUE(term) << term.error().Message();
  (*waker)->Wake();
  auto woken = (*term)->Wait(**waker, std::nullopt, true);
  ASSERT_TRUE(woken) << woken.error().Message();
  EXPECT_EQ(woken->Input, "");
  auto idle = (*term)->Wait(**waker, 10ms, true);
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_EQ(idle->Input, "");
  EXPECT_FALSE(idle->Resized);
}

TEST_F(Console, ProgramEndsOnQAndOnCtrlCWithTheConsoleGivenBack) {
  for (const INPUT_RECORD& key : {KeyRecord('Q', L'q'), KeyRecord('C', 0x03, LEFT_CTRL_PRESSED)}) {
    ProgramOptions options = WithAltScreen();
    options.InputFd = gInFd;
    options.OutputFd = gOutFd;
    options.DetectColors = false;
    Program program(Model::NewModel("test", "Disabled", "Disabled", "Disabled", {}, {}), options);
    // Once the loop has taken a message the console is the dashboard's, and
    // the key is not flushed away with what was typed before.
    std::thread typist([&] {
      program.Send(LogMsg{"ready"});
      program.WaitTaken();
      Type({key});
    });
    auto model = program.Run();
    typist.join();
    ASSERT_TRUE(model) << model.error().Message();
    EXPECT_EQ(State(), before_);
  }
}

// A crash while the dashboard owns the console: the child dies, the console
// the two share is given back.
TEST_F(Console, CrashGivesTheConsoleBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto term = Terminal::Open(gInFd, gOutFd, true);
        if (term) std::abort();
      },
      "");
  EXPECT_EQ(State(), before_);
  EXPECT_DEATH(
      {
        auto term = Terminal::Open(gInFd, gOutFd, true);
        if (term) *static_cast<volatile int*>(nullptr) = 1;
      },
      "");
  EXPECT_EQ(State(), before_);
}

}  // namespace
}  // namespace torvi::tui
