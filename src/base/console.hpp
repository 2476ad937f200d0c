// Facts about the process's console.
#pragma once

namespace torvi {

// True when standard input and standard output are both a terminal (a
// console on Windows): a full-screen face needs both.
bool StdioIsTerminal();

// True when standard error is a terminal (a console on Windows): where a
// progress bar may redraw its line.
bool StderrIsTerminal();

}  // namespace torvi
