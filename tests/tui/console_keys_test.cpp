#include "tui/console_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/keys.hpp"

namespace torvi::tui {
namespace {

using Keys = std::vector<std::string>;

// The key names the POSIX decoder gives for the translated bytes, with the
// Escape time-out passed.
Keys Names(const std::string& bytes) { return DecodeKeys(bytes, kEscapeTimeout).Keys; }

ConsoleKeyEvent Key(uint16_t vkey, char16_t ch, uint32_t state = 0) {
  return {.KeyDown = true,
          .RepeatCount = 1,
          .VirtualKeyCode = vkey,
          .Char = ch,
          .ControlKeyState = state};
}

TEST(TuiConsoleKeys, SameNamesAsATerminal) {
  struct Case {
    ConsoleKeyEvent event;
    Keys want;
  };
  const uint32_t ctrl = vk::kLeftCtrl, alt = vk::kLeftAlt, shift = vk::kShift;
  for (const Case& c : std::vector<Case>{
           {Key('Q', u'q'), {"q"}},
           {Key('Q', u'Q', shift), {"Q"}},
           {Key(vk::kEscape, 0x1b), {"esc"}},
           // Ctrl+C comes as a key with the control character when the
           // console's processed input is off.
           {Key('C', 0x03, ctrl), {"ctrl+c"}},
           {Key('C', 0x03, vk::kRightCtrl), {"ctrl+c"}},
           {Key(vk::kReturn, u'\r'), {"enter"}},
           {Key(vk::kTab, u'\t'), {"tab"}},
           {Key(vk::kTab, u'\t', shift), {"shift+tab"}},
           {Key(vk::kBack, 0x08), {"backspace"}},
           {Key(vk::kBack, 0x7f, ctrl), {"ctrl+h"}},
           {Key(vk::kSpace, u' '), {" "}},
           {Key(vk::kSpace, 0, ctrl), {"ctrl+@"}},
           {Key(vk::kUp, 0), {"up"}},
           {Key(vk::kDown, 0), {"down"}},
           {Key(vk::kRight, 0), {"right"}},
           {Key(vk::kLeft, 0), {"left"}},
           {Key(vk::kUp, 0, ctrl), {"ctrl+up"}},
           {Key(vk::kLeft, 0, shift), {"shift+left"}},
           {Key(vk::kRight, 0, alt | ctrl), {"ctrl+alt+right"}},
           {Key(vk::kHome, 0), {"home"}},
           {Key(vk::kEnd, 0), {"end"}},
           {Key(vk::kPrior, 0), {"pgup"}},
           {Key(vk::kNext, 0), {"pgdown"}},
           {Key(vk::kInsert, 0), {"insert"}},
           {Key(vk::kDelete, 0), {"delete"}},
           {Key(vk::kDelete, 0, ctrl), {"ctrl+delete"}},
           {Key(vk::kF1, 0), {"f1"}},
           {Key(vk::kF1 + 3, 0), {"f4"}},
           {Key(vk::kF1 + 4, 0), {"f5"}},
           {Key(vk::kF1 + 5, 0), {"f6"}},
           {Key(vk::kF1 + 10, 0), {"f11"}},
           {Key(vk::kF12, 0), {"f12"}},
           {Key(vk::kF1, 0, ctrl), {"ctrl+f1"}},
           {Key('X', u'x', alt), {"alt+x"}},
           // AltGr is Ctrl+Alt with the character it makes: no Alt.
           {Key('E', u'€', vk::kRightAlt | ctrl), {"€"}},
           {Key(0xDE, u'ü'), {"ü"}},
       }) {
    ConsoleKeyTranslator t;
    EXPECT_EQ(Names(t.Translate(c.event)), c.want)
        << "vk " << c.event.VirtualKeyCode << " char " << static_cast<int>(c.event.Char)
        << " state " << c.event.ControlKeyState;
  }
}

TEST(TuiConsoleKeys, NothingForReleasesAndLoneModifiers) {
  ConsoleKeyTranslator t;
  ConsoleKeyEvent up = Key('Q', u'q');
  up.KeyDown = false;
  EXPECT_EQ(t.Translate(up), "");
  EXPECT_EQ(t.Translate(Key(0x10 /* VK_SHIFT */, 0, vk::kShift)), "");
  EXPECT_EQ(t.Translate(Key(0x11 /* VK_CONTROL */, 0, vk::kLeftCtrl)), "");
  EXPECT_EQ(t.Translate(Key(0x14 /* VK_CAPITAL */, 0)), "");
}

TEST(TuiConsoleKeys, RepeatsAndSurrogatePairs) {
  ConsoleKeyTranslator t;
  ConsoleKeyEvent held = Key(vk::kDown, 0);
  held.RepeatCount = 3;
  EXPECT_EQ(Names(t.Translate(held)), (Keys{"down", "down", "down"}));
  held.RepeatCount = 0;  // some consoles report no count for one press
  EXPECT_EQ(Names(t.Translate(held)), (Keys{"down"}));

  // U+1F3C1 (chequered flag) arrives as two events, one UTF-16 unit each.
  EXPECT_EQ(t.Translate(Key(0, 0xD83C)), "");
  EXPECT_EQ(t.Translate(Key(0, 0xDFC1)), "\xF0\x9F\x8F\x81");
  // A second half without a first is dropped.
  EXPECT_EQ(t.Translate(Key(0, 0xDFC1)), "");
}

}  // namespace
}  // namespace torvi::tui
