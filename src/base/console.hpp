// Facts about the process's console.
#pragma once

namespace torvi {

// True when standard input and standard output are both a terminal (a
// console on Windows): a full-screen face needs both.
bool StdioIsTerminal();

// True when standard error is a terminal (a console on Windows): where a
// progress bar may redraw its line.
bool StderrIsTerminal();

// True when the process is the only one attached to its console: started
// from Explorer (a double click), whose console window closes as soon as
// the process ends. Never on POSIX.
bool ConsoleClosesOnExit();

// Asks for a key on the console and waits for it, so that a window that
// would close at once can be read first. Does nothing on POSIX.
void WaitForKeyBeforeClosing();

}  // namespace torvi
