/*
 * Measures, wraps, colours, pads, borders and joins blocks of UTF-8 text that may carry escape
 * codes. Every measurement walks a line with escapeLength and decodeRune: escape sequences take
 * zero columns and each code point takes RuneWidth columns, so Width, Truncate, wrapLine and the
 * joins agree on how wide a line is. Style::Render splits text into lines, wraps each with
 * wrapLine, pads them to one inner width, surrounds each piece with SGR prefixes through
 * appendStyled and frames the rows with a border. The colour profile is one process-wide atomic
 * that Render reads on each call, so setting it changes every later render on any thread.
 */
#include "tui/style.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace torvi::tui {
namespace {

// Starts as true colour until SetColorProfile is called; relaxed ordering is enough because only
// this one value is read, with no other data published alongside it.
std::atomic<ColorProfile> gProfile{ColorProfile::kTrueColor};

constexpr std::string_view kReset = "\x1b[0m";

// Length of the escape sequence starting at s[i] (s[i] is ESC).
size_t escapeLength(std::string_view s, size_t i) {
  // Example: for "\x1b[31m" at i = 0, j reaches the final byte 'm' at index 4 and the length is 5;
  // a lone ESC at the end of s counts as one byte.
  size_t j = i + 1;
  if (j >= s.size()) return 1;
  if (s[j] == '[') {
    ++j;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    // An unterminated CSI runs to the end of s; the min keeps the length inside the string.
    return std::min(j + 1, s.size()) - i;
  }
  // An OSC string ends at BEL or at ESC followed by a backslash, the terminator included; without
  // one it takes the rest of s.
  if (s[j] == ']') {
    while (++j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return s.size() - i;
  }
  // Any other byte after ESC makes a two-byte sequence.
  return 2;
}

// Decodes the UTF-8 sequence at s[i]; invalid bytes count as one U+FFFD.
char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; a
  // stray continuation byte or other pattern gives 0 and becomes U+FFFD, as does a sequence cut
  // off by the end of s.
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xfffd;
  }
  // The mask keeps the lead byte's payload bits; example: 0xC3 0xA9 gives n = 2, c = 0xC3 & 0x1F =
  // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = n == 1 ? b : b & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    // A non-continuation byte inside the sequence makes only the lead byte invalid, so the next
    // call resumes right after it.
    if ((cb & 0xc0) != 0x80) {
      *len = 1;
      return 0xfffd;
    }
    c = (c << 6) | (cb & 0x3f);
  }
  *len = n;
  return c;
}

// Calls piece(bytes, columns) for each escape code (0 columns) and each
// character of one line, in order.
template <class F>
void forEachPiece(std::string_view s, F&& piece) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      const size_t n = escapeLength(s, i);
      piece(s.substr(i, n), 0);
      i += n;
      continue;
    }
    size_t n = 1;
    const char32_t c = decodeRune(s, i, &n);
    // Invalid bytes arrive here as single-byte U+FFFD pieces, one column wide.
    piece(s.substr(i, n), RuneWidth(c));
    i += n;
  }
}

// Gives the same count as summing forEachPiece's columns, with a fast path that adds one column
// per printable ASCII byte without decoding; control bytes go through decodeRune and count zero.
int lineWidth(std::string_view line) {
  int w = 0;
  size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII, the bulk of a screen
      ++w;
      ++i;
    } else if (b == 0x1b) {
      i += escapeLength(line, i);
    } else {
      size_t n = 1;
      w += RuneWidth(decodeRune(line, i, &n));
      i += n;
    }
  }
  return w;
}

// Splits on '\n' only and keeps empty lines: "a\nb" gives two lines, "a\n" gives "a" and "", and
// an empty text gives one empty line. The views point into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Wraps one line to at most width columns at spaces: spaces where a line
// breaks are dropped, as are trailing spaces that do not fit; a word longer
// than the width is cut.
void wrapLine(std::string_view line, int width, std::vector<std::string>& out) {
  // A line that already fits, or a width of 0 or less (no wrapping asked), is kept whole, trailing
  // spaces included.
  if (width <= 0 || lineWidth(line) <= width) {
    out.emplace_back(line);
    return;
  }
  std::string cur, spaces, word;
  int curWidth = 0, wordWidth = 0;
  // Places the pending spaces and word: both join the current line when they fit, else the current
  // line is emitted, the spaces are dropped and the word starts a new line. Each space counts one
  // column. Example, width 5 and "aa bb cc": "aa" then " bb" make "aa bb" (5 columns), " cc" would
  // make 8, so "aa bb" is emitted and "cc" starts the next line.
  auto flushWord = [&] {
    const int spaceWidth = static_cast<int>(spaces.size());
    if (curWidth + spaceWidth + wordWidth <= width) {
      cur += spaces;
      cur += word;
      curWidth += spaceWidth + wordWidth;
    } else {
      // An empty current line is not emitted, so a line that starts with a long word gives no
      // blank line before it.
      if (curWidth > 0) out.push_back(std::move(cur));
      cur.clear();
      curWidth = 0;
      // A word wider than width is cut piece by piece; escape codes have zero columns and never
      // start a new line.
      forEachPiece(word, [&](std::string_view bytes, int cols) {
        if (cols > 0 && curWidth + cols > width) {
          out.push_back(std::move(cur));
          cur.clear();
          curWidth = 0;
        }
        cur.append(bytes);
        curWidth += cols;
      });
    }
    spaces.clear();
    word.clear();
    wordWidth = 0;
  };
  // Only a plain ASCII space separates words; escape codes and every other character, tabs
  // included, join the word.
  forEachPiece(line, [&](std::string_view bytes, int cols) {
    if (bytes == " ") {
      if (!word.empty()) flushWord();
      spaces += ' ';
      return;
    }
    word.append(bytes);
    wordWidth += cols;
  });
  if (!word.empty()) flushWord();
  // Trailing spaces are kept only if all of them fit; the last line is emitted even when it is
  // empty.
  if (curWidth + static_cast<int>(spaces.size()) <= width) cur += spaces;
  out.push_back(std::move(cur));
}

// Builds one SGR sequence: with bold and a true-colour foreground (10,20,30) it is
// "\x1b[1;38;2;10;20;30m". Colours that give no parameters, as under kNoColor, are skipped, and
// with nothing left the prefix is empty.
std::string sgrPrefix(const std::optional<Color>& fg, const std::optional<Color>& bg, bool bold,
                      ColorProfile profile) {
  std::string params;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold) add("1");
  if (fg) add(fg->Sgr(false, profile));
  if (bg) add(bg->Sgr(true, profile));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

// prefix + line (with the prefix reopened after inner resets) + reset.
void appendStyled(std::string& out, std::string_view line, std::string_view prefix) {
  // An empty prefix means no styling, so no reset is added either; an empty line gets neither
  // prefix nor reset.
  if (prefix.empty() || line.empty()) {
    out.append(line);
    return;
  }
  out.append(prefix);
  size_t start = 0;
  while (true) {
    const size_t r = line.find(kReset, start);
    if (r == std::string_view::npos) break;
    // Each inner reset is copied and followed by the prefix again: with prefix P, "a\x1b[0mb"
    // becomes P a \x1b[0m P b \x1b[0m, so the outer style continues after a styled piece.
    out.append(line.substr(start, r + kReset.size() - start));
    out.append(prefix);
    start = r + kReset.size();
  }
  out.append(line.substr(start));
  out.append(kReset);
}

}  // namespace

void SetColorProfile(ColorProfile profile) { gProfile.store(profile, std::memory_order_relaxed); }
ColorProfile GetColorProfile() { return gProfile.load(std::memory_order_relaxed); }

ColorProfile DetectColorProfile() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  // Any non-empty NO_COLOR wins over COLORTERM, as does TERM=dumb; an unset variable reads as
  // empty.
  if (!env("NO_COLOR").empty() || env("TERM") == "dumb") return ColorProfile::kNoColor;
  const std::string_view colorterm = env("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  return ColorProfile::kANSI256;
}

int RuneWidth(char32_t c) {
  // Controls (C0, DEL and C1) take no column; all other code points below the first combining
  // range take one.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  if (c < 0x300) return 1;
  // Box drawing, blocks and shapes: the borders and bars of every screen.
  if (c >= 0x2500 && c <= 0x25fc) return 1;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kZero[] = {
      {0x300, 0x36f},   {0x483, 0x489},   {0x591, 0x5bd},    {0x610, 0x61a},   {0x64b, 0x65f},
      {0x200b, 0x200f}, {0x202a, 0x202e}, {0x2060, 0x2064},  {0x20d0, 0x20ff}, {0xfe00, 0xfe0f},
      {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0xe0100, 0xe01ef}};
  static constexpr Range kWide[] = {
      {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},
      {0x23f0, 0x23f0},   {0x23f3, 0x23f3},   {0x25fd, 0x25fe},   {0x2614, 0x2615},
      {0x2648, 0x2653},   {0x267f, 0x267f},   {0x2693, 0x2693},   {0x26a1, 0x26a1},
      {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},   {0x26ce, 0x26ce},
      {0x26d4, 0x26d4},   {0x26ea, 0x26ea},   {0x26f2, 0x26f3},   {0x26f5, 0x26f5},
      {0x26fa, 0x26fa},   {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},
      {0x2728, 0x2728},   {0x274c, 0x274c},   {0x274e, 0x274e},   {0x2753, 0x2755},
      {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27b0, 0x27b0},   {0x27bf, 0x27bf},
      {0x2b1b, 0x2b1c},   {0x2b50, 0x2b50},   {0x2b55, 0x2b55},   {0x2e80, 0x303e},
      {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
      {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},
      {0xfe30, 0xfe6f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x18cff},
      {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e},
      {0x1f191, 0x1f19a}, {0x1f200, 0x1f251}, {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff},
      {0x1f7e0, 0x1f7eb}, {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff}, {0x20000, 0x3fffd}};
  // upper_bound finds the first range whose lo is above c; only the range before it can hold c, so
  // each table must stay sorted by lo without overlaps.
  auto in = [c](const auto& table) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const Range& r) { return v < r.lo; });
    return it != std::begin(table) && c <= std::prev(it)->hi;
  };
  if (in(kZero)) return 0;
  return in(kWide) ? 2 : 1;
}

int Width(std::string_view text) {
  int w = 0;
  // A block's width is its widest line; a trailing newline adds an empty line of width 0 and
  // changes nothing.
  for (std::string_view line : splitLines(text)) w = std::max(w, lineWidth(line));
  return w;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachPiece(text, [&](std::string_view bytes, int cols) {
    // Escape pieces start with ESC and have zero columns; other zero-width pieces, such as
    // combining marks and control bytes, are kept.
    if (cols > 0 || bytes[0] != '\x1b') out.append(bytes);
  });
  return out;
}

std::string Truncate(std::string_view line, int width) {
  std::string out;
  int w = 0;
  bool cut = false;
  // Zero-width pieces are always copied, so escape codes after the cut are kept; once a visible
  // piece does not fit, no later visible piece is copied even if it would fit. Example: "ab" at
  // width 1 gives "a" and a reset.
  forEachPiece(line, [&](std::string_view bytes, int cols) {
    if (cols == 0 || w + cols <= width) {
      if (!cut || cols == 0) out.append(bytes);
      w += cut ? 0 : cols;
    } else {
      cut = true;
    }
  });
  // The added reset ends any style left open where the line was cut.
  if (cut) out.append(kReset);
  return out;
}

std::string JoinHorizontal(Position pos, std::span<const std::string> blocks) {
  if (blocks.empty()) return {};
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  size_t height = 0;
  for (const std::string& b : blocks) {
    split.push_back(splitLines(b));
    widths.push_back(Width(b));
    height = std::max(height, split.back().size());
  }
  // Blank lines fill each shorter block: above it for bottom, split for centre
  // (the odd one below).
  std::vector<size_t> top(blocks.size());
  for (size_t k = 0; k < blocks.size(); ++k) {
    const size_t n = height - split[k].size();
    // Example: a block 3 lines shorter gets 0 blank lines above for top, 3 for bottom and 3 - 2 =
    // 1 for centre, leaving 2 below.
    top[k] = pos == Position::kTop ? 0 : pos == Position::kBottom ? n : n - (n + 1) / 2;
  }
  std::string out;
  for (size_t row = 0; row < height; ++row) {
    if (row) out += '\n';
    for (size_t k = 0; k < blocks.size(); ++k) {
      int used = 0;
      // Rows outside a block's lines stay empty here and are filled with the block's full width of
      // spaces below.
      if (row >= top[k] && row - top[k] < split[k].size()) {
        const std::string_view line = split[k][row - top[k]];
        out.append(line);
        used = lineWidth(line);
      }
      // The last block's lines are filled too, so the result is rectangular.
      out.append(static_cast<size_t>(std::max(0, widths[k] - used)), ' ');
    }
  }
  return out;
}

std::string JoinVertical(Position pos, std::span<const std::string> blocks) {
  int width = 0;
  for (const std::string& b : blocks) width = std::max(width, Width(b));
  std::string out;
  bool first = true;
  for (const std::string& b : blocks) {
    for (std::string_view line : splitLines(b)) {
      if (!first) out += '\n';
      first = false;
      const int n = width - lineWidth(line);
      // Centre puts the larger half on the left: n = 3 gives 2 spaces before the line and 1 after.
      const int left = pos == Position::kLeft ? 0 : pos == Position::kRight ? n : (n + 1) / 2;
      out.append(static_cast<size_t>(left), ' ');
      out.append(line);
      out.append(static_cast<size_t>(n - left), ' ');
    }
  }
  return out;
}

std::optional<Color> Color::Parse(std::string_view hex) {
  // Only the exact form "#rrggbb" is accepted, in either letter case; anything else, an empty
  // string included, gives no colour.
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  uint8_t v[3];
  for (int k = 0; k < 3; ++k) {
    const int hi = nibble(hex[1 + 2 * k]), lo = nibble(hex[2 + 2 * k]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Color{v[0], v[1], v[2]};
}

int NearestAnsi256(Color c) {
  // The 6×6×6 cube (16-231) and the grey ramp (232-255); the system colours
  // 0-15 differ between terminals and are never chosen.
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  // The strict comparison keeps the lower level on a tie: 115 is 20 from both 95 and 135 and maps
  // to index 1.
  auto nearestLevel = [](int v) {
    int best = 0;
    for (int k = 1; k < 6; ++k) {
      if (std::abs(kLevels[k] - v) < std::abs(kLevels[best] - v)) best = k;
    }
    return best;
  };
  auto dist = [&](int r, int g, int b) {
    const int dr = r - c.r, dg = g - c.g, db = b - c.b;
    return dr * dr + dg * dg + db * db;
  };
  const int ri = nearestLevel(c.r), gi = nearestLevel(c.g), bi = nearestLevel(c.b);
  // Each channel is rounded to its nearest cube level on its own; the cube colour's index is 16 +
  // 36r + 6g + b.
  int best = 16 + 36 * ri + 6 * gi + bi;
  int bestDist = dist(kLevels[ri], kLevels[gi], kLevels[bi]);
  const int avg = (c.r + c.g + c.b) / 3;
  // The grey ramp runs 8, 18, ..., 238; the channel average is rounded to the nearest step and
  // clamped to 0-23. Example: (100,100,100) gives cube index 59 at distance 75 and grey step 9
  // (value 98) at distance 12, so 241 wins.
  const int grey = std::clamp((avg - 8 + 5) / 10, 0, 23);
  const int gv = 8 + 10 * grey;
  if (dist(gv, gv, gv) < bestDist) best = 232 + grey;
  return best;
}

std::string Color::Sgr(bool background, ColorProfile profile) const {
  switch (profile) {
    case ColorProfile::kTrueColor:
      return fmt::format("{};2;{};{};{}", background ? 48 : 38, r, g, b);
    case ColorProfile::kANSI256:
      return fmt::format("{};5;{}", background ? 48 : 38, NearestAnsi256(*this));
    case ColorProfile::kNoColor:
      break;
  }
  return {};
}

Style Style::Foreground(std::string_view hex) const {
  Style s = *this;
  // A hex that does not parse clears the colour rather than keeping the previous one; Background
  // and Border behave the same way.
  s.fg_ = Color::Parse(hex);
  return s;
}
Style Style::Background(std::string_view hex) const {
  Style s = *this;
  s.bg_ = Color::Parse(hex);
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Padding(int rows, int columns) const {
  Style s = *this;
  // Negative padding, like a negative Width, is clamped to 0.
  s.padRows_ = std::max(0, rows);
  s.padColumns_ = std::max(0, columns);
  return s;
}
Style Style::Border(BorderKind kind, std::string_view hex) const {
  Style s = *this;
  s.border_ = kind;
  s.borderFg_ = Color::Parse(hex);
  return s;
}
Style Style::Width(int columns) const {
  Style s = *this;
  s.width_ = std::max(0, columns);
  return s;
}

std::string Style::Render(std::string_view text) const {
  const ColorProfile profile = GetColorProfile();
  // The text area is the width minus the side padding, at least one column: width 20 with 2
  // columns of padding wraps at 16. Width 0 turns wrapping off.
  const int wrapAt = width_ > 0 ? std::max(1, width_ - 2 * padColumns_) : 0;
  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) wrapLine(line, wrapAt, lines);

  // Without a fixed width the inner width is the widest wrapped line, and every line is padded to
  // it.
  int inner = wrapAt;
  if (inner == 0) {
    for (const std::string& l : lines) inner = std::max(inner, lineWidth(l));
  }
  const int full = inner + 2 * padColumns_;
  const std::string textPrefix = sgrPrefix(fg_, bg_, bold_, profile);
  // Padding carries only the background, so bold and the foreground never show in blank cells.
  const std::string padPrefix = sgrPrefix(std::nullopt, bg_, false, profile);
  const std::string pad(static_cast<size_t>(padColumns_), ' ');
  const std::string blank(static_cast<size_t>(full), ' ');

  std::vector<std::string> body;
  body.reserve(lines.size() + 2 * padRows_);
  for (int k = 0; k < padRows_; ++k) {
    body.emplace_back();
    appendStyled(body.back(), blank, padPrefix);
  }
  for (std::string& l : lines) {
    // Lines are padded to inner before styling, so the text's background covers the whole row.
    l.append(static_cast<size_t>(std::max(0, inner - lineWidth(l))), ' ');
    std::string row;
    row.reserve(l.size() + 64);
    appendStyled(row, pad, padPrefix);
    appendStyled(row, l, textPrefix);
    appendStyled(row, pad, padPrefix);
    body.push_back(std::move(row));
  }
  for (int k = 0; k < padRows_; ++k) {
    body.emplace_back();
    appendStyled(body.back(), blank, padPrefix);
  }

  std::string out;
  if (border_ == BorderKind::kNone) {
    for (size_t k = 0; k < body.size(); ++k) {
      if (k) out += '\n';
      out += body[k];
    }
    return out;
  }
  const bool rounded = border_ == BorderKind::kRounded;
  const std::string borderPrefix = sgrPrefix(borderFg_, std::nullopt, false, profile);
  std::string horizontal;
  // Each "─" is three UTF-8 bytes and one column; the edges span full columns between the corners,
  // so the box is full + 2 columns wide.
  horizontal.reserve(static_cast<size_t>(full) * 3);
  for (int k = 0; k < full; ++k) horizontal += "─";
  appendStyled(out, std::string(rounded ? "╭" : "┌") + horizontal + (rounded ? "╮" : "┐"),
               borderPrefix);
  for (const std::string& row : body) {
    out += '\n';
    appendStyled(out, "│", borderPrefix);
    out += row;
    appendStyled(out, "│", borderPrefix);
  }
  out += '\n';
  appendStyled(out, std::string(rounded ? "╰" : "└") + horizontal + (rounded ? "╯" : "┘"),
               borderPrefix);
  return out;
}

}  // namespace torvi::tui
