/*
 * Turns the simulator's session-information text into a SessionMetadata record and gives out text
 * identifiers for driving sessions. ParseSessionInfo first sets defaults and then reads single
 * keys through FindSessionValue. ScanDrivers then walks the Drivers list line by line and takes
 * only the fields of the entry whose CarIdx equals the parsed DriverCarIdx, so that key must be
 * read before the scan. SessionTracker keeps the current identifier under its mutex and makes a
 * new one when the subsession or the frame's unique ID changes. A function-local tracker serves
 * the free functions, and newSessionGUID supplies the random suffixes.
 */
#include "irsdk/session_info.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "base/random.hpp"
#include "base/strings.hpp"
#include "irsdk/session_patterns.hpp"

namespace torvi::irsdk {
namespace {

// Strips every leading and trailing quote, so "\"\"x\"" gives x, and a string of quotes alone
// gives an empty view.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, fitting 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes '-' but not '+', so a leading plus is removed here; "+-5" is refused rather
  // than read as -5, and "+" alone fails at the empty check.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters or an out-of-range value fail: "12a" gives nothing, not 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string WithHash(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 1);
  // "12" becomes "#12", "#12" stays as it is, and an empty value gives "#".
  if (v.empty() || v.front() != '#') out.push_back('#');
  out.append(v);
  return out;
}

// The first match's group, trimmed.
std::optional<std::string_view> Find(SessionKey key, std::string_view text) {
  auto v = FindSessionValue(text, key);
  if (!v) return std::nullopt;
  return TrimSpace(*v);
}

void ScanDrivers(std::string_view text, SessionMetadata& m) {
  int64_t carIdx = -1;
  bool inList = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Setting pos to size+1 after a last line with no newline lets that line be handled once, and
    // then the loop ends.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    std::string_view t = TrimSpace(line);
    if (t.starts_with("Drivers:")) {
      inList = true;
      continue;
    }
    if (!inList) continue;
    // An unindented line that is not a list item ends the Drivers block, so later top-level
    // sections are not read as driver fields.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '-') return;
    if (t.find("CarIdx:") != std::string_view::npos) {
      size_t colon = t.find(':');
      // carIdx stays -1 until the first CarIdx line, so fields before it are never credited to any
      // entry.
      if (auto v = ParseInt(TrimSpace(t.substr(colon + 1)))) carIdx = *v;
      continue;
    }
    if (carIdx != m.DriverCarIdx) continue;
    auto rest = [&](std::string_view prefix) {
      return TrimQuotes(TrimSpace(t.substr(prefix.size())));
    };
    if (t.starts_with("UserName:")) {
      m.DriverUserName = rest("UserName:");
    } else if (t.starts_with("TeamName:")) {
      m.DriverTeamName = rest("TeamName:");
    } else if (t.starts_with("LicString:")) {
      m.DriverLicString = rest("LicString:");
    } else if (t.starts_with("IRating:")) {
      // 8 is the length of "IRating:".
      if (auto v = ParseInt(TrimSpace(t.substr(8)))) m.DriverIRating = *v;
    } else if (t.starts_with("CarNumber:")) {
      // The local driver's own car, never the first listed (online, the
      // pace car); the first stays only when this entry has none.
      if (const auto v = rest("CarNumber:"); !v.empty()) m.CarNumber = WithHash(v);
    } else if (t.starts_with("CarScreenName:")) {
      if (const auto v = rest("CarScreenName:"); !v.empty()) m.CarScreenName = v;
    }
  }
}

}  // namespace

std::string SessionMetadata::CarSummary() const {
  // "#0" is the default that ParseSessionInfo sets when no number is found.
  if (CarNumber.empty() || CarNumber == "#0") return CarScreenName;
  return CarNumber + " " + CarScreenName;
}

std::string SessionMetadata::DriverSummary() const {
  return DriverUserName.empty() ? "Driver" : DriverUserName;
}

std::string SessionMetadata::DriverLastName() const {
  return telemetry::ExtractLastName(DriverUserName);
}

void SessionMetadata::PopulateFrame(telemetry::Frame* f) const {
  if (f == nullptr) return;
  // Text the frame already holds wins, and only empty fields take the record's value.
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  fill(f->DriverName, DriverUserName);
  fill(f->CarNumber, CarNumber);
  fill(f->CarName, CarScreenName);
  fill(f->TrackName, TrackDisplayName);
  fill(f->TrackCity, TrackCity);
  fill(f->TrackCountry, TrackCountry);
  fill(f->TrackLength, TrackLength);
}

SessionMetadata ParseSessionInfo(std::string_view text) {
  SessionMetadata m;
  m.TrackDisplayName = "Unknown Track";
  m.CarScreenName = "iRacing Vehicle";
  m.CarNumber = "#0";
  if (auto v = Find(SessionKey::kTrackDisplayName, text)) m.TrackDisplayName = *v;
  if (auto v = Find(SessionKey::kTrackCity, text)) m.TrackCity = *v;
  if (auto v = Find(SessionKey::kTrackCountry, text)) m.TrackCountry = *v;
  if (auto v = Find(SessionKey::kTrackLength, text)) m.TrackLength = *v;
  if (auto v = Find(SessionKey::kDriverCarIdx, text)) {
    if (auto n = ParseInt(*v)) m.DriverCarIdx = *n;
  }
  if (auto v = Find(SessionKey::kCarScreenName, text)) m.CarScreenName = *v;
  // This is the first CarNumber in the text; ScanDrivers replaces it with the local driver's own
  // number when that number is not empty.
  if (auto v = Find(SessionKey::kCarNumber, text)) m.CarNumber = WithHash(*v);
  if (auto v = Find(SessionKey::kSessionID, text)) {
    if (auto n = ParseInt(*v)) m.SessionID = *n;
  }
  if (auto v = Find(SessionKey::kSubSessionID, text)) {
    if (auto n = ParseInt(*v)) m.SubSessionID = *n;
  }
  ScanDrivers(text, m);
  if (m.DriverUserName.empty()) {
    // This falls back to the first UserName anywhere in the text, and only when the driver scan
    // found none.
    if (auto v = Find(SessionKey::kUserName, text)) m.DriverUserName = *v;
  }
  return m;
}

std::string SessionTracker::DetermineSessionID(const telemetry::Frame* frame,
                                               const SessionMetadata& metadata) {
  std::lock_guard lock(mu_);
  const int32_t unique = frame != nullptr ? frame->SessionUniqueID : 0;
  // A change counts only when both the new and the tracked IDs are positive and differ. For
  // example, tracked 5 and frame 7 give a new identifier, while a null frame (unique 0) never
  // does.
  const bool uniqueChanged = unique > 1 && trackedUnique_ > 0 && unique != trackedUnique_;
  if (metadata.SubSessionID > 1) {
    if (current_.empty() || metadata.SubSessionID != trackedSubSession_ || uniqueChanged) {
      current_ = fmt::format("{}_{}", metadata.SubSessionID, nextSuffix());
      trackedSubSession_ = metadata.SubSessionID;
      trackedUnique_ = unique;
    }
  } else if (metadata.SessionStartDate > 0) {
    if (current_.empty()) {
      current_ = fmt::format("{}_{}", metadata.SessionStartDate, nextSuffix());
    }
  } else if (current_.empty() || uniqueChanged) {
    // With neither a subsession nor a start date, the prefix is the current Unix time in seconds.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    current_ = fmt::format("{}_{}", now, nextSuffix());
    trackedSubSession_ = metadata.SubSessionID;
    trackedUnique_ = unique;
  }
  return current_;
}

void SessionTracker::Reset() {
  std::lock_guard lock(mu_);
  current_.clear();
  trackedSubSession_ = 0;
  trackedUnique_ = 0;
}

namespace {
SessionTracker& GlobalTracker() {
  // A function-local static is built once, on first use, and C++ makes that initialisation
  // thread-safe.
  static SessionTracker tracker;
  return tracker;
}
}  // namespace

std::string DetermineSessionID(const telemetry::Frame* frame, const SessionMetadata& metadata) {
  return GlobalTracker().DetermineSessionID(frame, metadata);
}

void ResetSessionTracker() { GlobalTracker().Reset(); }

std::string newSessionGUID() {
  uint8_t bytes[4];
  if (CryptoRandom(bytes, sizeof(bytes))) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(8, '0');
    for (size_t i = 0; i < 4; ++i) {
      // The high nibble comes first: the byte 0x3a gives "3a".
      out[2 * i] = kHex[bytes[i] >> 4];
      out[2 * i + 1] = kHex[bytes[i] & 0xF];
    }
    return out;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // This is the low 32 bits of the nanosecond count in hexadecimal, written without zero padding.
  return fmt::format("{:x}", static_cast<uint32_t>(ns));
}

}  // namespace torvi::irsdk
