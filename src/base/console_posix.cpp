/*
 * isatty on the standard descriptors answers the terminal checks; the console-closing behaviours
 * do nothing here.
 */
#include <unistd.h>

#include "base/console.hpp"

namespace torvi {

bool StdioIsTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace torvi

namespace torvi {

bool ConsoleClosesOnExit() { return false; }

void WaitForKeyBeforeClosing() {}

}  // namespace torvi
