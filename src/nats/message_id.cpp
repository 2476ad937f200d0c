#include "nats/message_id.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

namespace torvi::nats {
namespace {

// The session's part of an identifier is cut to this length, so that the
// header fits the room the stream keeps for it.
constexpr size_t kLongestIDSession = 128;

}  // namespace

void AppendMessageID(std::string& out, std::string_view sessionID, const telemetry::Frame& first,
                     int64_t frames) {
  // FNV-1a of driver and car number: cars of one session stay apart
  // without putting a name's characters into a header.
  uint64_t car = 0xcbf29ce484222325ULL;
  const auto mix = [&](std::string_view text) {
    for (const char c : text) {
      car ^= static_cast<unsigned char>(c);
      car *= 0x100000001b3ULL;
    }
    car ^= 0xff;
    car *= 0x100000001b3ULL;
  };
  mix(first.DriverName);
  mix(first.CarNumber);
  out.clear();
  if (sessionID.empty()) sessionID = "-";
  // The time the frame was read tells a frame from the same tick read again
  // (a replay played twice, or looping).
  fmt::format_to(std::back_inserter(out), "{}.{:016x}.{}.{}.{:x}",
                 sessionID.substr(0, kLongestIDSession), car, first.SessionNum, first.SessionTick,
                 static_cast<uint64_t>(first.Timestamp.time_since_epoch().count()));
  if (frames > 1) fmt::format_to(std::back_inserter(out), "+{}", frames);
}

int64_t FramesOfMessageID(std::string_view id) {
  const size_t plus = id.rfind('+');
  if (plus == std::string_view::npos) return 1;
  int64_t n = 0;
  const auto digits = id.substr(plus + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1) return 1;
  return n;
}

}  // namespace torvi::nats
