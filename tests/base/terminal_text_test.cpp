// Outside text on a terminal: what a crafted session text or server error
// becomes before it is shown.
#include "base/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvi {
namespace {

using namespace std::string_literals;

// Every escape sequence, control byte or invalid UTF-8 unit that TerminalSafe removes is expected
// back as this replacement character, so an expected string shows exactly where text was cut out.
constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

// A whole ESC sequence, with its parameters and final byte, collapses into one replacement
// character. A C1 CSI written in UTF-8 is replaced as one character, but the 2J after it stays as
// text. Each byte of invalid or cut UTF-8 gets its own replacement, so the three-byte surrogate
// yields three.
TEST(TerminalSafe, HostileTexts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "Lime Rock Park", "Lime Rock Park"},
      {"UTF-8 kept", "Nürburgring – Ñandú 東京 🏁", "Nürburgring – Ñandú 東京 🏁"},
      {"window title (OSC 0, BEL)", "A\x1b]0;pwned\aB", "A"s + R + "B"},
      {"clipboard (OSC 52, ST)", "A\x1b]52;c;ZXZpbA==\x1b\\B", "A"s + R + "B"},
      {"unterminated OSC", "A\x1b]0;title", "A"s + R},
      {"clear screen (CSI)", "x\x1b[2Jy", "x"s + R + "y"},
      {"colour with parameters", "\x1b[38;2;255;0;0mred\x1b[0m", R + "red"s + R},
      {"cursor save",
       "a\x1b"
       "7b",
       "a"s + R + "b"},
      {"charset switch", "a\x1b(0b", "a"s + R + "b"},
      {"lone ESC at the end", "a\x1b", "a"s + R},
      {"C1 CSI",
       "a\xC2\x9B"
       "2Jb",
       "a"s + R + "2Jb"},
      {"carriage return, backspace, NUL", "a\rb\bc\0d"s, "a"s + R + "b" + R + "c" + R + "d"},
      {"line feed replaced", "a\nb", "a"s + R + "b"},
      {"tab to space", "a\tb", "a b"},
      {"DEL",
       "a\x7f"
       "b",
       "a"s + R + "b"},
      {"bidi override",
       "abc\xE2\x80\xAE"
       "fed",
       "abc"s + R + "fed"},
      {"invalid bytes",
       "a\xff\xfe"
       "b",
       "a"s + R + R + "b"},
      {"overlong slash",
       "a\xC0\xAF"
       "b",
       "a"s + R + R + "b"},
      {"surrogate",
       "a\xED\xA0\x80"
       "b",
       "a"s + R + R + R + "b"},
      {"cut sequence", "a\xE6\x9D", "a"s + R + R},
  };
  // The case name is streamed into the failure message so that a mismatch shows which input broke.
  for (const Case& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << c.name;
}

TEST(TerminalSafe, LineFeedsOnRequestAndLength) {
  // keepLineFeeds lets only the line feed through; the clear-screen sequence after it is still
  // replaced.
  EXPECT_EQ(TerminalSafe("a\nb\x1b[2J", {.keepLineFeeds = true}), "a\nb"s + R);
  // maxChars counts characters, not bytes. The ellipsis is added only when something was cut,
  // which is why exactly three characters come back unchanged.
  EXPECT_EQ(TerminalSafe("abcdef", {.maxChars = 3}), "abc…");
  EXPECT_EQ(TerminalSafe("abc", {.maxChars = 3}), "abc");
  // Four two-byte letters fill the limit of 4, so the x is dropped. The ellipsis is three bytes in
  // UTF-8, which is why the 64-character cut below measures 64 + 3 bytes.
  EXPECT_EQ(TerminalSafe("ÄÖÜßx", {.maxChars = 4}), "ÄÖÜß…");
  // A 200 KB name costs a bounded result.
  EXPECT_EQ(TerminalSafe(std::string(200'000, 'x'), {.maxChars = 64}).size(), 64u + 3u);
}

TEST(TerminalSafe, ASettingIsShownOnOneLineAndCut) {
  // A value cannot forge a line of its own.
  EXPECT_EQ(ShownSetting("a\nX-Evil: 1"), "a\\nX-Evil: 1");
  // Carriage return and line feed are written as backslash escapes rather than replaced, so the
  // value stays on one readable line.
  EXPECT_EQ(ShownSetting("a\r\nb"), "a\\r\\nb");
  // Other escape sequences are still replaced by the replacement character, as in TerminalSafe.
  EXPECT_EQ(ShownSetting("t\x1b]0;title\x07x"), "t"s + R + "x");
  // Backslashes already present in a value are kept as they are, not doubled.
  EXPECT_EQ(ShownSetting("C:\\Users\\me\\spool"), "C:\\Users\\me\\spool");
  // At most 200 characters; a 100 MB value costs a bounded result.
  EXPECT_EQ(ShownSetting(std::string(200, 'x')), std::string(200, 'x'));
  // 100 << 20 bytes is cut to the first 200 characters, with the ellipsis appended.
  EXPECT_EQ(ShownSetting(std::string(100 << 20, 'x')), std::string(200, 'x') + "…");
  // An escape is never cut in half.
  EXPECT_EQ(ShownSetting(std::string(199, 'x') + "\nyz"), std::string(199, 'x') + "…");
  // 198 characters plus the two-character \n escape is exactly 200, so it fits without an
  // ellipsis. With 199 characters the escape would end at 201, so it is dropped whole and the
  // ellipsis follows instead.
  EXPECT_EQ(ShownSetting(std::string(198, 'x') + "\n"), std::string(198, 'x') + "\\n");
}

}  // namespace
}  // namespace torvi
