// Terminal styling and layout: colours, bold, padding, borders, fixed widths,
// display width, and joining blocks of lines side by side or one below the
// other. Texts are UTF-8 with SGR escape codes; a block is lines joined by
// '\n'.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvi::tui {

// How colours are written: 24-bit, the nearest of the 256-colour palette, or
// not at all (bold stays).
enum class ColorProfile { kTrueColor, kANSI256, kNoColor };

// The profile every Render uses. Set before the program loop starts (or in
// tests); reading it is thread-safe.
void SetColorProfile(ColorProfile profile);
ColorProfile GetColorProfile();
// From the environment: COLORTERM truecolor/24bit gives true colour, NO_COLOR
// or TERM=dumb no colour, anything else 256 colours.
ColorProfile DetectColorProfile();

// Columns a code point takes: 0 for controls and combining marks, 2 for wide
// East Asian characters and emoji, else 1.
int RuneWidth(char32_t c);
// Columns of the widest line, escape codes ignored.
int Width(std::string_view text);
// The text without escape codes.
std::string StripAnsi(std::string_view text);
// The line cut to at most width columns, escape codes kept; a reset is added
// when something was cut.
std::string Truncate(std::string_view line, int width);

// Where shorter blocks or lines sit when joined: top/left is 0, bottom/right 1.
enum class Position { kTop, kCenter, kBottom, kLeft = kTop, kRight = kBottom };

// Blocks side by side; shorter blocks are filled with blank lines at the
// position, every line of a block is padded to the block's width.
std::string JoinHorizontal(Position pos, std::span<const std::string> blocks);
// Blocks one below the other; shorter lines are filled with spaces at the
// position.
std::string JoinVertical(Position pos, std::span<const std::string> blocks);

enum class BorderKind { kNone, kNormal, kRounded };

// An RGB colour parsed from "#rrggbb".
struct Color {
  uint8_t r = 0, g = 0, b = 0;
  static std::optional<Color> Parse(std::string_view hex);
  // "38;2;r;g;b" / "38;5;n" (48 for a background), per the profile; empty
  // for no colour.
  std::string Sgr(bool background, ColorProfile profile) const;
  friend bool operator==(const Color&, const Color&) = default;
};
// The 256-colour palette index nearest to the colour.
int NearestAnsi256(Color c);

// A value built by chaining; Render is const and safe to call from any
// thread (it reads the colour profile).
class Style {
 public:
  Style Foreground(std::string_view hex) const;
  Style Background(std::string_view hex) const;
  Style Bold(bool on = true) const;
  Style Padding(int rows, int columns) const;
  Style Border(BorderKind kind, std::string_view hex = {}) const;
  // Columns inside the border, padding included; 0 means as wide as the text.
  Style Width(int columns) const;

  // Wraps (at spaces, else hard) or pads each line to the width, applies the
  // colours and bold to every line, then padding and border. Escape codes of
  // an already styled text are kept; the style is reopened after each reset
  // so an inner piece does not end the outer background.
  std::string Render(std::string_view text) const;

 private:
  std::optional<Color> fg_, bg_, borderFg_;
  bool bold_ = false;
  int padRows_ = 0, padColumns_ = 0;
  BorderKind border_ = BorderKind::kNone;
  int width_ = 0;
};

}  // namespace torvi::tui
