// The VT sequences with which the dashboard takes the screen and gives it
// back, the same on every platform. Private to the terminal layer.
#pragma once

#include <string>
#include <string_view>

namespace torvi::tui::sequences {

inline constexpr std::string_view kEnterAlt = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlt = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[0m\x1b[?25h";  // plain attributes too
inline constexpr std::string_view kClear = "\x1b[2J\x1b[H";

// The alternate screen when asked, a hidden cursor, a cleared screen.
inline std::string Take(bool altScreen) {
  std::string out(altScreen ? kEnterAlt : "");
  return out.append(kHideCursor).append(kClear);
}

// The cursor shown, the alternate screen left when it was taken.
inline std::string GiveBack(bool altScreen) {
  std::string out(kShowCursor);
  return out.append(altScreen ? kLeaveAlt : "");
}

}  // namespace torvi::tui::sequences
