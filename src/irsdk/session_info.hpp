// Session facts from the simulator's session-information text, and the
// process-wide session identity that names tables and subjects.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "telemetry/frame.hpp"

namespace torvi::irsdk {

// A value record; the readers copy it under their own locks.
struct SessionMetadata {
  std::string TrackDisplayName;
  std::string TrackCity;
  std::string TrackCountry;
  std::string TrackLength;
  std::string CarScreenName;
  std::string CarNumber;
  int64_t DriverCarIdx = 0;
  std::string DriverUserName;
  std::string DriverTeamName;
  std::string DriverLicString;
  int64_t DriverIRating = 0;
  int64_t SessionID = 0;
  int64_t SubSessionID = 0;
  int64_t SessionStartDate = 0;

  // "#12 Car Name", or the car name alone when the number is empty or "#0".
  std::string CarSummary() const;
  // DriverUserName, or "Driver".
  std::string DriverSummary() const;
  std::string DriverLastName() const;
  // Fills the frame's empty text fields from this record; a null frame is
  // ignored.
  void PopulateFrame(telemetry::Frame* frame) const;

  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

// Never fails: what the text does not name keeps its default ("Unknown
// Track", "iRacing Vehicle", "#0", zeros).
SessionMetadata ParseSessionInfo(std::string_view text);

// Eight lower-case hexadecimal digits from the system's cryptographic random
// source (the low 32 bits of the nanosecond clock, in hexadecimal, should it
// fail).
std::string newSessionGUID();

// Gives every driving session a text identifier: all frames of a session
// share it, a new session gets a new one. Thread-safe (one mutex).
class SessionTracker {
 public:
  // The suffix of each new identifier comes from suffix (newSessionGUID when
  // empty): an import gives the same file the same identifiers every time.
  explicit SessionTracker(std::function<std::string()> suffix = {}) : suffix_(std::move(suffix)) {}

  // frame may be null (the entry point and the schema dump ask without one).
  std::string DetermineSessionID(const telemetry::Frame* frame, const SessionMetadata& metadata);
  void Reset();

 private:
  std::string nextSuffix() const { return suffix_ ? suffix_() : newSessionGUID(); }

  const std::function<std::string()> suffix_;
  std::mutex mu_;
  std::string current_;            // guarded by mu_
  int64_t trackedSubSession_ = 0;  // guarded by mu_
  int32_t trackedUnique_ = 0;      // guarded by mu_
};

// The process-wide tracker.
std::string DetermineSessionID(const telemetry::Frame* frame, const SessionMetadata& metadata);
void ResetSessionTracker();

}  // namespace torvi::irsdk
