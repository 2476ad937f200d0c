// Text from outside the program (a recording's session text, a file name, a
// server's error) made safe to show on a terminal or in a log line: it can
// no longer move the cursor, clear the screen, retitle the window or write
// the clipboard. Only what is shown changes; stored and sent data keep
// their bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvi {

struct TerminalTextOptions {
  // Longest result in characters (code points); longer text is cut and
  // ends in "…".
  size_t maxChars = std::string_view::npos;
  // Line feeds are kept (log messages of several lines); otherwise they are
  // replaced like every other control character.
  bool keepLineFeeds = false;
  // Line feeds and carriage returns are shown as the escapes \n and \r
  // (two characters each), so that the text stays on one line and says
  // what it holds (a setting's value). keepLineFeeds wins.
  bool escapeLineBreaks = false;
};

// Valid UTF-8 is kept; a tab becomes a space; every other control character
// (C0, DEL, C1), a whole escape sequence (CSI, OSC, DCS and the like), the
// bidirectional overrides and every byte that is not valid UTF-8 become one
// U+FFFD each.
std::string TerminalSafe(std::string_view text, TerminalTextOptions options = {});

// A name from a recording or a server (track, car, driver, team) as a line
// or a panel shows it: safe, and at most this long.
inline constexpr size_t kShownNameChars = 64;
inline std::string ShownText(std::string_view text) {
  return TerminalSafe(text, {.maxChars = kShownNameChars});
}

// A value from the configuration file, the environment or the command line
// as a start-up line shows it: safe, on one line (a line feed shown as
// \n), and at most this long, so that a value can neither forge a line of
// its own nor flood the log.
inline constexpr size_t kShownSettingChars = 200;
inline std::string ShownSetting(std::string_view value) {
  return TerminalSafe(value, {.maxChars = kShownSettingChars, .escapeLineBreaks = true});
}

}  // namespace torvi
