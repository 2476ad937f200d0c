#include "irsdk/session_patterns.hpp"

#include <array>
#include <memory>
#include <string>

#if TORVI_HAVE_RE2
#include <re2/re2.h>
#endif

namespace torvi::irsdk {
namespace {

struct KeySpec {
  std::string_view name;
  bool digits;  // (\d+) rather than the quoted text form
};

constexpr std::array<KeySpec, 10> kKeys = {{
    {"TrackDisplayName", false},
    {"TrackCity", false},
    {"TrackCountry", false},
    {"TrackLength", false},
    {"DriverCarIdx", true},
    {"CarScreenName", false},
    {"CarNumber", false},
    {"UserName", false},
    {"SessionID", true},
    {"SubSessionID", true},
}};

const KeySpec& Spec(SessionKey key) { return kKeys[static_cast<size_t>(key)]; }

// RE2's \s: [\t\n\f\r ].
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsCont(std::string_view t, size_t i) {
  return i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80;
}

// Bytes of the character at i when it is in [^\r\n"], else 0. The engine
// matches UTF-8 by byte ranges: lead bytes C2-DF, E0-EF and F0-F4 with the
// right number of continuation bytes (overlong and surrogate forms of three
// and four bytes included); any other byte matches nothing.
size_t InTextClass(std::string_view t, size_t i) {
  if (i >= t.size()) return 0;
  unsigned char c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return (c != '\r' && c != '\n' && c != '"') ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF) return IsCont(t, i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) return IsCont(t, i + 1) && IsCont(t, i + 2) ? 3 : 0;
  if (c >= 0xF0 && c <= 0xF4) {
    return IsCont(t, i + 1) && IsCont(t, i + 2) && IsCont(t, i + 3) ? 4 : 0;
  }
  return 0;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Tries the pattern at one line start; the order of attempts is the regex
// engine's backtracking order, so the first success is its match.
std::optional<std::string_view> MatchAt(std::string_view text, size_t start, const KeySpec& key) {
  size_t i = start;
  // ^\s* then the key: the key starts with a letter, so only the longest
  // run of white space can be followed by it.
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (text.substr(i, key.name.size()) != key.name) return std::nullopt;
  i += key.name.size();
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  size_t maxSpace = 0;
  while (i + maxSpace < text.size() && IsSpace(text[i + maxSpace])) ++maxSpace;
  // \s* after the colon is greedy: longest first, then shorter.
  for (size_t k = maxSpace + 1; k-- > 0;) {
    size_t p = i + k;
    if (key.digits) {
      if (p < text.size() && IsDigit(text[p])) {
        size_t e = p;
        while (e < text.size() && IsDigit(text[e])) ++e;
        return text.substr(p, e - p);
      }
      continue;
    }
    // "? is greedy too: with the quote first, then without.
    for (int quote = 1; quote >= 0; --quote) {
      size_t q = p;
      if (quote) {
        if (q >= text.size() || text[q] != '"') continue;
        ++q;
      }
      if (InTextClass(text, q) > 0) {
        size_t e = q;
        while (size_t n = InTextClass(text, e)) e += n;
        return text.substr(q, e - q);
      }
    }
  }
  return std::nullopt;
}

#if TORVI_HAVE_RE2
const RE2& Pattern(SessionKey key) {
  static const auto kPatterns = [] {
    std::array<std::unique_ptr<RE2>, kKeys.size()> patterns;
    for (size_t i = 0; i < kKeys.size(); ++i) {
      std::string p = "(?m)^\\s*" + std::string(kKeys[i].name) + ":\\s*";
      p += kKeys[i].digits ? "(\\d+)" : "\"?([^\\r\\n\"]+)\"?";
      patterns[i] = std::make_unique<RE2>(p);
    }
    return patterns;
  }();
  return *kPatterns[static_cast<size_t>(key)];
}
#endif

}  // namespace

std::optional<std::string_view> FindSessionValuePlain(std::string_view text, SessionKey key) {
  const KeySpec& spec = Spec(key);
  size_t start = 0;
  while (true) {
    if (auto v = MatchAt(text, start, spec)) return v;
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
}

std::optional<std::string_view> FindSessionValue(std::string_view text, SessionKey key) {
#if TORVI_HAVE_RE2
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), Pattern(key), &group)) {
    return std::nullopt;
  }
  return std::string_view(group.data(), group.size());
#else
  return FindSessionValuePlain(text, key);
#endif
}

}  // namespace torvi::irsdk
