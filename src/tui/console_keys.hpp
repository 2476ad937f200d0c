// Windows console key events to the bytes a POSIX terminal sends for the same
// keys, so that one decoder (DecodeKeys) names the keys on both: "q", "esc",
// "ctrl+c", "up", "ctrl+up", "f5", "alt+x" ... Pure; no Windows headers, so
// it is tested everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace torvi::tui {

// A KEY_EVENT_RECORD's fields as ReadConsoleInputW gives them.
struct ConsoleKeyEvent {
  bool KeyDown = true;
  uint16_t RepeatCount = 1;
  uint16_t VirtualKeyCode = 0;
  char16_t Char = 0;  // uChar.UnicodeChar: a UTF-16 unit, 0 for none
  uint32_t ControlKeyState = 0;
};

// The console's virtual-key codes and control-key bits that matter here
// (winuser.h and wincon.h values).
namespace vk {
inline constexpr uint16_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kEscape = 0x1B, kSpace = 0x20,
                          kPrior = 0x21, kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25,
                          kUp = 0x26, kRight = 0x27, kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E,
                          kF1 = 0x70, kF12 = 0x7B;
inline constexpr uint32_t kRightAlt = 0x01, kLeftAlt = 0x02, kRightCtrl = 0x04, kLeftCtrl = 0x08,
                          kShift = 0x10;
}  // namespace vk

// Not thread-safe; owned by the terminal that reads the events. Keeps the
// first half of a character outside the Basic Multilingual Plane until its
// second half arrives.
class ConsoleKeyTranslator {
 public:
  // The bytes for one event: empty for key releases, lone modifier keys and
  // keys no terminal sends; repeated RepeatCount times.
  std::string Translate(const ConsoleKeyEvent& event);

 private:
  char16_t highSurrogate_ = 0;
};

}  // namespace torvi::tui
