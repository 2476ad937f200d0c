#include <windows.h>

#include <cstdlib>

#include "base/console.hpp"

namespace torvi {

bool StdioIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace torvi

namespace torvi {

bool ConsoleClosesOnExit() {
  // Tests stand in for Explorer, which wine cannot be: the count of the
  // processes on the console, as TORVI_CONSOLE_PROCESSES says.
  if (const char* fake = std::getenv("TORVI_CONSOLE_PROCESSES"); fake != nullptr && *fake != '\0') {
    return std::atoi(fake) == 1;
  }
  // A console opened by cmd or a terminal has the shell attached as well.
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1;
}

void WaitForKeyBeforeClosing() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  static const char kPrompt[] = "\nPress any key to close this window...\n";
  DWORD written = 0;
  WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), kPrompt, sizeof(kPrompt) - 1, &written, nullptr);
  FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputW(in, &record, 1, &read) || read == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace torvi
