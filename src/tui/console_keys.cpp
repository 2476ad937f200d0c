/*
 * Turns Windows console key events into the bytes a POSIX terminal sends for the same keys, so
 * that DecodeKeys can name them. Translate first asks specialKey for cursor, editing and function
 * keys, which carry their modifiers in an xterm parameter built by modifierParam. Otherwise it
 * handles Escape, Backspace, Shift+Tab and Ctrl+Space, or encodes the event's UTF-16 unit as UTF-8
 * through appendUtf8. A high surrogate waits in highSurrogate_ until its low half arrives, so one
 * translator must see a character's events in order.
 */
#include "tui/console_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace torvi::tui {
namespace {

// Picks 1 to 4 bytes by range. For example, U+00E9 is below 0x800, so it becomes 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// xterm's modifier parameter: 1 + shift 1, alt 2, ctrl 4.
int modifierParam(uint32_t state) {
  // Either Alt key or either Ctrl key counts once. For example, Shift+Ctrl gives 1+1+4 = 6, so Up
  // becomes ESC [1;6A.
  int m = 1;
  if (state & vk::kShift) m += 1;
  if (state & (vk::kLeftAlt | vk::kRightAlt)) m += 2;
  if (state & (vk::kLeftCtrl | vk::kRightCtrl)) m += 4;
  return m;
}

// CSI sequences of cursor and editing keys, in the forms DecodeKeys reads.
std::string cursorKey(char final, int m) {
  // m == 1 means no modifier, which takes the short form without parameters.
  return m == 1 ? fmt::format("\x1b[{}", final) : fmt::format("\x1b[1;{}{}", m, final);
}
std::string tildeKey(int code, int m) {
  return m == 1 ? fmt::format("\x1b[{}~", code) : fmt::format("\x1b[{};{}~", code, m);
}

// The sequence for a key that has no character of its own, or empty.
std::string specialKey(uint16_t key, uint32_t state) {
  const int m = modifierParam(state);
  switch (key) {
    case vk::kUp:
      return cursorKey('A', m);
    case vk::kDown:
      return cursorKey('B', m);
    case vk::kRight:
      return cursorKey('C', m);
    case vk::kLeft:
      return cursorKey('D', m);
    case vk::kHome:
      return cursorKey('H', m);
    case vk::kEnd:
      return cursorKey('F', m);
    case vk::kInsert:
      return tildeKey(2, m);
    case vk::kDelete:
      return tildeKey(3, m);
    case vk::kPrior:
      return tildeKey(5, m);
    case vk::kNext:
      return tildeKey(6, m);
    default:
      break;
  }
  if (key >= vk::kF1 && key <= vk::kF12) {
    const int n = key - vk::kF1 + 1;
    // Unmodified F1..F4 use the ESC O P..S form. With a modifier they fall through to tilde codes,
    // so Shift+F2 gives n=2, m=2, code 12, and the bytes ESC [12;2~.
    if (n <= 4 && m == 1) return std::string("\x1bO") + static_cast<char>('P' + n - 1);
    // F1..F12 as 11-15, 17-21, 23-24: the numbering skips 16 and 22.
    static constexpr int kCodes[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    // The range check above keeps n within 1..12, so the index stays within 0..11.
    return tildeKey(kCodes[n - 1], m);
  }
  return {};
}

}  // namespace

std::string ConsoleKeyTranslator::Translate(const ConsoleKeyEvent& e) {
  // Releases give no bytes, so each press is sent once.
  if (!e.KeyDown) return {};
  const bool ctrl = (e.ControlKeyState & (vk::kLeftCtrl | vk::kRightCtrl)) != 0;
  const bool alt = (e.ControlKeyState & (vk::kLeftAlt | vk::kRightAlt)) != 0;
  const bool shift = (e.ControlKeyState & vk::kShift) != 0;
  // AltGr arrives as Ctrl+Alt with the character it makes: no Alt prefix.
  const bool altPrefix = alt && !ctrl;

  // Special keys never get the Alt prefix, because their modifiers already travel in the
  // parameter.
  std::string one = specialKey(e.VirtualKeyCode, e.ControlKeyState);
  if (one.empty()) {
    if (e.VirtualKeyCode == vk::kEscape) {
      one = "\x1b";
    } else if (e.VirtualKeyCode == vk::kBack) {
      // Terminals send DEL for Backspace and BS for Ctrl+Backspace.
      one = ctrl ? "\x08" : "\x7f";
    } else if (e.VirtualKeyCode == vk::kTab && shift) {
      one = "\x1b[Z";
    } else if (e.VirtualKeyCode == vk::kSpace && ctrl && e.Char == 0) {
      // Ctrl+Space with no character sends a NUL byte, which DecodeKeys names "ctrl+@".
      one.assign(1, '\0');
    } else if (e.Char >= 0xD800 && e.Char < 0xDC00) {
      // Nothing is sent until the pair completes. A second high surrogate replaces an unpaired
      // first one.
      highSurrogate_ = e.Char;
      return {};
    } else if (e.Char >= 0xDC00 && e.Char < 0xE000) {
      // A low surrogate with no high half before it is dropped.
      if (highSurrogate_ == 0) return {};
      // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const char32_t c = 0x10000 + ((static_cast<char32_t>(highSurrogate_) - 0xD800) << 10) +
                         (static_cast<char32_t>(e.Char) - 0xDC00);
      highSurrogate_ = 0;
      appendUtf8(one, c);
    } else if (e.Char != 0) {
      appendUtf8(one, e.Char);
    } else {
      return {};
    }
    // Alt+x becomes ESC x, which DecodeKeys reads as "alt+x". Escape, Backspace and Shift+Tab get
    // the same prefix.
    if (altPrefix) one.insert(0, 1, '\x1b');
  }
  std::string out;
  // A RepeatCount of 0 still yields the bytes once.
  for (int i = 0; i < std::max<int>(e.RepeatCount, 1); ++i) out += one;
  return out;
}

}  // namespace torvi::tui
