// The value patterns of the session-information text, as one look-up per
// key: "(?m)^\s*KEY:\s*"?([^\r\n"]+)"?" for texts and
// "(?m)^\s*KEY:\s*(\d+)" for numbers.
// Private to the irsdk module: other modules use its public headers.
#pragma once

#include <optional>
#include <string_view>

namespace torvi::irsdk {

enum class SessionKey {
  kTrackDisplayName,
  kTrackCity,
  kTrackCountry,
  kTrackLength,
  kDriverCarIdx,
  kCarScreenName,
  kCarNumber,
  kUserName,
  kSessionID,
  kSubSessionID,
};

// The first match's captured group (untrimmed), or nothing. RE2 where the
// build has it, else the plain matcher below.
std::optional<std::string_view> FindSessionValue(std::string_view text, SessionKey key);

// The same patterns matched by hand with the regex engine's leftmost-first
// rules, for builds without RE2 (the Windows cross-build).
std::optional<std::string_view> FindSessionValuePlain(std::string_view text, SessionKey key);

}  // namespace torvi::irsdk
