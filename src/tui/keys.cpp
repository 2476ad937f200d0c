/*
 * Decodes terminal input bytes into key names. decodeOne reads one key at the start of the input.
 * Bytes not starting with Escape go to plainKey (control bytes, ASCII, UTF-8). ESC [ sequences go
 * to csiName, ESC O x goes to a fixed table, and ESC before any other key gives alt+ that key.
 * Each result is a key, bytes to skip, or an incomplete tail; DecodeKeys loops until the input is
 * used up or such a tail must wait. KeyDecoder keeps that tail in pending_ with the time of the
 * last Feed, so Expire can settle it once kEscapeTimeout has passed.
 */
#include "tui/keys.hpp"

#include <charconv>

namespace torvi::tui {
namespace {

// Outcome of decoding one key at the start of the input.
struct One {
  // kSkip consumes length bytes without a key. kIncomplete consumes nothing, because more bytes
  // may still complete it.
  enum Kind { kKey, kSkip, kIncomplete } kind;
  std::string name;
  size_t length = 0;
};

std::string controlName(unsigned char b) {
  switch (b) {
    case 0x00:
      return "ctrl+@";
    case 0x09:
      return "tab";
    case 0x0d:
      return "enter";
    case 0x1b:
      return "esc";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    case 0x7f:
      return "backspace";
    default:
      // Bytes 0x01..0x1a map to letters, so 0x03 gives 'a'+2, which is "ctrl+c".
      return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  }
}

// "ctrl+alt+shift+" for the xterm modifier parameter (1 + bit mask).
std::string modifierPrefix(int param) {
  // Param 6 gives bits 5, which is "ctrl+shift+". A missing or zero parameter gives no prefix.
  const int bits = param - 1;
  if (bits <= 0) return {};
  std::string out;
  if (bits & 4) out += "ctrl+";
  if (bits & 2) out += "alt+";
  if (bits & 1) out += "shift+";
  return out;
}

// The parameters are "first;modifier", and from_chars leaves the defaults where a field is absent
// or not a number. "1;5" with 'A' gives "ctrl+up", while "" with 'A' gives "up".
std::string csiName(std::string_view params, char final) {
  int first = 0, modifier = 1;
  const size_t semi = params.find(';');
  const std::string_view a = params.substr(0, semi);
  std::from_chars(a.data(), a.data() + a.size(), first);
  if (semi != std::string_view::npos) {
    const std::string_view b = params.substr(semi + 1);
    std::from_chars(b.data(), b.data() + b.size(), modifier);
  }
  std::string base;
  switch (final) {
    case 'A':
      base = "up";
      break;
    case 'B':
      base = "down";
      break;
    case 'C':
      base = "right";
      break;
    case 'D':
      base = "left";
      break;
    case 'H':
      base = "home";
      break;
    case 'F':
      base = "end";
      break;
    case 'Z':
      return "shift+tab";
    case '~':
      switch (first) {
        case 1:
        case 7:
          base = "home";
          break;
        case 2:
          base = "insert";
          break;
        case 3:
          base = "delete";
          break;
        case 4:
        case 8:
          base = "end";
          break;
        case 5:
          base = "pgup";
          break;
        case 6:
          base = "pgdown";
          break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          // Codes 11-15 are f1-f5, 17-21 are f6-f10 and 23-24 are f11-f12, matching the numbering
          // ConsoleKeyTranslator produces.
          base = "f" + std::to_string(first - 10);
          break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          base = "f" + std::to_string(first - 11);
          break;
        case 23:
        case 24:
          base = "f" + std::to_string(first - 12);
          break;
        default:
          // An unknown code gives an empty name, which decodeOne turns into a skip of the whole
          // sequence.
          return {};
      }
      break;
    default:
      return {};
  }
  return modifierPrefix(modifier) + base;
}

// One key that does not start with Escape.
One plainKey(std::string_view in) {
  const auto b = static_cast<unsigned char>(in[0]);
  if (b < 0x20 || b == 0x7f) return {One::kKey, controlName(b), 1};
  if (b < 0x80) return {One::kKey, std::string(1, static_cast<char>(b)), 1};
  // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4. For
  // example, 0xC3 >> 5 is 6, so the character is 2 bytes long. A stray continuation byte or an
  // invalid lead gives 0.
  const size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0) return {One::kSkip, {}, 1};
  // A cut-off character waits, since its rest may come with the next read.
  if (in.size() < n) return {One::kIncomplete, {}, 0};
  for (size_t k = 1; k < n; ++k) {
    // Only the lead byte is skipped, so the following bytes are decoded on their own.
    if ((static_cast<unsigned char>(in[k]) & 0xc0) != 0x80) return {One::kSkip, {}, 1};
  }
  return {One::kKey, std::string(in.substr(0, n)), n};
}

One decodeOne(std::string_view in) {
  // Requires in to be non-empty; DecodeKeys calls this only with bytes left.
  if (in[0] != '\x1b') return plainKey(in);
  if (in.size() == 1) return {One::kIncomplete, {}, 0};
  if (in[1] == '[') {
    // Scans for the final byte in 0x40..0x7e and passes the bytes before it as parameters. For
    // example, ESC [1;5A ends at k=5, so the parameters are "1;5" and the length is 6.
    for (size_t k = 2; k < in.size(); ++k) {
      const char c = in[k];
      if (c >= 0x40 && c <= 0x7e) {
        std::string name = csiName(in.substr(2, k - 2), c);
        return {name.empty() ? One::kSkip : One::kKey, std::move(name), k + 1};
      }
    }
    return {One::kIncomplete, {}, 0};
  }
  if (in[1] == 'O') {
    if (in.size() < 3) return {One::kIncomplete, {}, 0};
    static constexpr std::string_view kFinals = "PQRSABCDHF";
    static constexpr const char* kNames[] = {"f1",   "f2",    "f3",   "f4",   "up",
                                             "down", "right", "left", "home", "end"};
    const size_t at = kFinals.find(in[2]);
    // An unknown final byte still consumes all three bytes.
    if (at == std::string_view::npos) return {One::kSkip, {}, 3};
    return {One::kKey, kNames[at], 3};
  }
  // Only the first Escape is the key; the second one starts the next round.
  if (in[1] == '\x1b') return {One::kKey, "esc", 1};
  One rest = plainKey(in.substr(1));
  if (rest.kind == One::kKey) rest.name = "alt+" + rest.name;
  // The ESC byte is added to the length, except for an incomplete result, which must still consume
  // nothing.
  rest.length += rest.kind == One::kIncomplete ? 0 : 1;
  return rest;
}

}  // namespace

DecodedKeys DecodeKeys(std::string_view input, std::chrono::nanoseconds idle) {
  DecodedKeys out;
  // Feed passes 0, so an incomplete tail always waits there. Expire passes the time since the last
  // Feed.
  const bool timedOut = idle >= kEscapeTimeout;
  while (out.Consumed < input.size()) {
    const std::string_view rest = input.substr(out.Consumed);
    One one = decodeOne(rest);
    if (one.kind == One::kIncomplete) {
      if (!timedOut) break;
      // Nothing more is coming: a lone Escape is the key itself, "ESC x..."
      // without its end is Alt with the first byte, anything else is dropped.
      if (rest[0] == '\x1b') {
        // For example, ESC [1 after the time-out gives "alt+[" for 2 bytes. The leftover "1" then
        // decodes as the key "1".
        one = rest.size() == 1 ? One{One::kKey, "esc", 1}
                               : One{One::kKey, "alt+" + std::string(1, rest[1]), 2};
      } else {
        // A cut-off UTF-8 character is dropped whole.
        one = One{One::kSkip, {}, rest.size()};
      }
    }
    if (one.kind == One::kKey) out.Keys.push_back(std::move(one.name));
    out.Consumed += one.length;
  }
  return out;
}

std::vector<std::string> KeyDecoder::Feed(std::string_view bytes, TimePoint now) {
  pending_.append(bytes);
  last_ = now;
  // New bytes restart the idle clock, so a tail is never timed out on the same call that fed it.
  return decode(std::chrono::nanoseconds(0));
}

std::vector<std::string> KeyDecoder::Expire(TimePoint now) {
  if (pending_.empty()) return {};
  return decode(now - last_);
}

std::optional<KeyDecoder::TimePoint> KeyDecoder::Deadline() const {
  if (pending_.empty()) return std::nullopt;
  // Measured from the last Feed, so each new byte pushes the deadline back.
  return last_ + kEscapeTimeout;
}

std::vector<std::string> KeyDecoder::decode(std::chrono::nanoseconds idle) {
  DecodedKeys keys = DecodeKeys(pending_, idle);
  // Only the undecided tail is kept for the next call.
  pending_.erase(0, keys.Consumed);
  return std::move(keys.Keys);
}

}  // namespace torvi::tui
