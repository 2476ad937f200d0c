// Terminal input bytes to key names: "q", "Q", "alt+q", "ctrl+c", "esc",
// "enter", "tab", "backspace", " ", "up", "ctrl+up", "f1", "delete" ...
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::tui {

// How long an Escape byte waits for the rest of a sequence before it counts as
// the Escape key by itself.
inline constexpr std::chrono::milliseconds kEscapeTimeout{50};

struct DecodedKeys {
  std::vector<std::string> Keys;
  size_t Consumed = 0;  // bytes of the input the keys used up
};

// Decodes the keys at the start of input. A tail that may still grow into a
// longer key (a lone Escape, an unfinished sequence or UTF-8 character) is
// left unconsumed while idle (the time since the last byte arrived) is below
// kEscapeTimeout, and decided once it is not. Unknown sequences are consumed
// without a key. Pure.
DecodedKeys DecodeKeys(std::string_view input, std::chrono::nanoseconds idle);

// Buffers input between reads and applies the time-out. Not thread-safe;
// owned by the program loop's thread.
class KeyDecoder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  std::vector<std::string> Feed(std::string_view bytes, TimePoint now);
  // Keys decided by the time-out alone (a lone Escape).
  std::vector<std::string> Expire(TimePoint now);
  // When Expire should be called next, if something waits.
  std::optional<TimePoint> Deadline() const;

 private:
  std::vector<std::string> decode(std::chrono::nanoseconds idle);

  std::string pending_;
  TimePoint last_{};
};

}  // namespace torvi::tui
