/*
 * Rewrites outside text for display one code point at a time: each valid UTF-8 sequence is kept,
 * turned into a space or an escape, or replaced by U+FFFD, and escapeLength lets a whole escape
 * sequence become one replacement. A running count of shown characters stops the output at the
 * limit and adds an ellipsis.
 */
#include "base/terminal_text.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace torvi {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

// The length of the escape sequence starting with ESC at the start of s.
size_t escapeLength(std::string_view s) {
  // A lone ESC at the end of the text is one byte long.
  if (s.size() < 2) return s.size();
  const char kind = s[1];
  // For ESC [ 3 1 m the digits pass as parameters and m is the final byte, giving 5; without a
  // final byte the sequence stops at the first byte outside these ranges.
  if (kind == '[') {  // CSI: parameters and intermediates up to a final byte
    size_t i = 2;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
           static_cast<unsigned char>(s[i]) <= 0x3F) {
      ++i;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
           static_cast<unsigned char>(s[i]) <= 0x2F) {
      ++i;
    }
    if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 &&
        static_cast<unsigned char>(s[i]) <= 0x7E) {
      ++i;
    }
    return i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // A string up to BEL or ST (ESC \); unterminated, it runs to the end.
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      // A lone ESC ends the string before itself, so it begins the next sequence.
      if (s[i] == '\x1b') return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : i;
    }
    return s.size();
  }
  // Two-character sequences; ESC ( and the like take one more.
  if (kind >= 0x20 && kind <= 0x2F) return std::min<size_t>(3, s.size());
  return 2;
}

bool unsafe(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  // These code points come only from two-byte UTF-8; a bare byte 0x80 already fails decoding.
  if (cp >= 0x80 && cp <= 0x9F) return true;                                          // C1
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return true;  // bidi
  return false;
}

}  // namespace

std::string TerminalSafe(std::string_view text, TerminalTextOptions options) {
  std::string out;
  // A code point takes at most four bytes, so the cap is maxChars * 4 plus the ellipsis;
  // replacements can still outgrow the reserve.
  out.reserve(std::min(text.size(), options.maxChars == std::string_view::npos
                                        ? text.size()
                                        : options.maxChars * 4 + kEllipsis.size()));
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (chars == options.maxChars) {
      out += kEllipsis;
      break;
    }
    const std::string_view rest = text.substr(i);
    char32_t cp = 0;
    const size_t n = DecodeUTF8(rest, cp);
    // An invalid byte is replaced on its own and decoding resumes at the next byte.
    if (n == 0) {
      out += kReplacement;
      i += 1;
    } else if (cp == '\x1b') {
      out += kReplacement;
      i += escapeLength(rest);
    } else if (cp == '\t') {
      out += ' ';
      i += n;
    } else if (cp == '\n' && options.keepLineFeeds) {
      out += '\n';
      i += n;
    } else if ((cp == '\n' || cp == '\r') && options.escapeLineBreaks) {
      // An escape shows two characters, counted here and below; with maxChars 5 and four shown, 4
      // + 2 > 5, so the text ends in the ellipsis instead of half an escape.
      if (chars + 2 > options.maxChars) {
        out += kEllipsis;
        break;
      }
      out += cp == '\n' ? "\\n" : "\\r";
      i += n;
      ++chars;
    } else if (unsafe(cp)) {
      out += kReplacement;
      i += n;
    } else {
      out.append(rest.substr(0, n));
      i += n;
    }
    ++chars;
  }
  return out;
}

}  // namespace torvi
