/*
 * Tests the text styling helpers: display width, stripping and truncating escape codes, colour
 * rendering under each colour profile, styles nested inside styles, bordered and padded boxes that
 * wrap text, and joining blocks side by side or stacked. The colour profile is process-wide state
 * set by SetColorProfile. The fixture puts true colour back before and after each test, so a test
 * that switches profile part-way does not change what the next one renders.
 */
#include "tui/style.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvi::tui {
namespace {

class TuiStyle : public ::testing::Test {
 protected:
  void SetUp() override { SetColorProfile(ColorProfile::kTrueColor); }
  // Colours and BoxesWrapAndPad switch the profile part-way, so resetting here keeps later tests
  // on true colour.
  void TearDown() override { SetColorProfile(ColorProfile::kTrueColor); }
};

TEST_F(TuiStyle, DisplayWidth) {
  struct Case {
    std::string text;
    int want;
  };
  // Escape codes, including the OSC hyperlink's, take no columns. A combining mark takes none,
  // wide CJK and emoji take two each, and multi-line text counts its widest line.
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"abc", 3},
           {"\x1b[1;38;2;0;242;254mLAP\x1b[0m", 3},
           {"█░•°─╭", 6},
           {"日本", 4},
           {"e\xcc\x81", 1},                  // e + combining acute
           {"\xf0\x9f\x8f\x81", 2},           // chequered flag emoji
           {"ab\ncdef\n", 4},                 // widest line
           {"\x1b]8;;http://x\x1b\\link", 4}  // OSC hyperlink
       }) {
    EXPECT_EQ(Width(c.text), c.want) << c.text;
  }
  EXPECT_EQ(StripAnsi("\x1b[1mA\x1b[0mB"), "AB");
  // Truncation keeps the escape codes and adds a reset after the cut, so the original reset is
  // still there too.
  EXPECT_EQ(Truncate("\x1b[1mabcdef\x1b[0m", 3), "\x1b[1mabc\x1b[0m\x1b[0m");
  // "a" takes 1 column and "日" would make 3 > 2, so the cut falls before it and a reset follows.
  EXPECT_EQ(Truncate("a日b", 2), "a\x1b[0m");
  // Text that fits comes back unchanged, with no reset added.
  EXPECT_EQ(Truncate("abc", 5), "abc");
}

TEST_F(TuiStyle, Colours) {
  // Bold comes first as 1, then 0xf2 = 242 and 0xfe = 254 as true-colour components.
  EXPECT_EQ(Style().Foreground("#00f2fe").Bold().Render("x"), "\x1b[1;38;2;0;242;254mx\x1b[0m");
  EXPECT_EQ(Style().Background("#1e293b").Render("x"), "\x1b[48;2;30;41;59mx\x1b[0m");
  EXPECT_EQ(Style().Render("x"), "x");
  // Parse needs a leading '#' and six hex digits. Otherwise it returns a value that tests false.
  EXPECT_FALSE(Color::Parse("00f2fe"));
  EXPECT_FALSE(Color::Parse("#00f2fg"));

  struct Case {
    const char* hex;
    int want;
  };
  for (const Case& c :
       {Case{"#000000", 16}, Case{"#ffffff", 231}, Case{"#ef4444", 203}, Case{"#22c55e", 41},
        Case{"#00f2fe", 51}, Case{"#808080", 244}, Case{"#1e293b", 236}}) {
    EXPECT_EQ(NearestAnsi256(*Color::Parse(c.hex)), c.want) << c.hex;
  }
  SetColorProfile(ColorProfile::kANSI256);
  // Under the 256-colour profile the same colour becomes 38;5 with the index from NearestAnsi256,
  // here 203 as in the table above.
  EXPECT_EQ(Style().Foreground("#ef4444").Render("x"), "\x1b[38;5;203mx\x1b[0m");
  SetColorProfile(ColorProfile::kNoColor);
  // Without colour the hex colour is dropped but bold is still emitted.
  EXPECT_EQ(Style().Foreground("#ef4444").Bold().Render("x"), "\x1b[1mx\x1b[0m");
}

TEST_F(TuiStyle, InnerResetReopensTheOuterStyle) {
  const std::string inner = Style().Bold().Render("b");
  // The inner reset would also clear the outer background, so Render opens the outer style again
  // after it and "c" keeps the black background.
  EXPECT_EQ(Style().Background("#000000").Render("a" + inner + "c"),
            "\x1b[48;2;0;0;0ma\x1b[1mb\x1b[0m\x1b[48;2;0;0;0mc\x1b[0m");
}

TEST_F(TuiStyle, BoxesWrapAndPad) {
  SetColorProfile(ColorProfile::kNoColor);
  struct Case {
    Style style;
    std::string text;
    std::string want;
  };
  // Width counts the padding but not the border: Width(6) gives six inner columns, " ab   ",
  // between the two border characters.
  const Style rounded = Style().Border(BorderKind::kRounded, "#374151").Padding(0, 1);
  for (const Case& c : std::vector<Case>{
           {rounded.Width(6), "ab",
            "╭──────╮\n"
            "│ ab   │\n"
            "╰──────╯"},
           {Style().Border(BorderKind::kNormal).Width(4), "abc\nd",
            "┌────┐\n"
            "│abc │\n"
            "│d   │\n"
            "└────┘"},
           // Word wrap at the last space that fits; a long word is cut.
           {rounded.Width(14), "PEDAL INPUTS (GRAPH)",
            "╭──────────────╮\n"
            "│ PEDAL INPUTS │\n"
            "│ (GRAPH)      │\n"
            "╰──────────────╯"},
           {Style().Width(4), "abcdefghij", "abcd\nefgh\nij  "},
           {Style().Width(5), "ab cd ef", "ab cd\nef   "},
           // Spaces at a break and trailing spaces that do not fit are dropped.
           {Style().Width(5), "ab   cd  ", "ab   \ncd   "},
           {Style().Width(4), "abcd    ", "abcd"},
           {Style().Width(6), "  ab cdefghij", "  ab  \ncdefgh\nij    "},
           // Without a width the block is as wide as its widest line.
           {Style().Padding(1, 2), "a\nbcd", "       \n  a    \n  bcd  \n       "},
       }) {
    const std::string got = c.style.Render(c.text);
    // Compared after StripAnsi, so only layout is checked, not the border colour.
    EXPECT_EQ(StripAnsi(got), c.want) << c.text;
  }
}

TEST_F(TuiStyle, Joins) {
  const std::vector<std::string> blocks = {"a\nb\nc", "XX", "y\nz"};
  // Each block is padded to its own width and to the tallest height. Position picks the row:
  // centring "XX" in three rows puts it on the middle row, and "y\nz" on the top two.
  EXPECT_EQ(JoinHorizontal(Position::kTop, blocks), "aXXy\nb  z\nc   ");
  EXPECT_EQ(JoinHorizontal(Position::kCenter, blocks), "a  y\nbXXz\nc   ");
  EXPECT_EQ(JoinHorizontal(Position::kBottom, blocks), "a   \nb  y\ncXXz");

  const std::vector<std::string> lines = {"abcd", "a", "ab"};
  EXPECT_EQ(JoinVertical(Position::kLeft, lines), "abcd\na   \nab  ");
  // Centring "a" in 4 columns leaves 3 spaces, 2 on the left and 1 on the right. "ab" gets one on
  // each side.
  EXPECT_EQ(JoinVertical(Position::kCenter, lines), "abcd\n  a \n ab ");
  EXPECT_EQ(JoinVertical(Position::kRight, lines), "abcd\n   a\n  ab");

  // Escape codes take no columns when blocks are lined up.
  const std::vector<std::string> styled = {"\x1b[1mab\x1b[0m\nc", "d"};
  // The bold codes take no width, so the first block is 2 columns wide and "d" lines up in column
  // 3.
  EXPECT_EQ(StripAnsi(JoinHorizontal(Position::kTop, styled)), "abd\nc  ");
}

}  // namespace
}  // namespace torvi::tui
