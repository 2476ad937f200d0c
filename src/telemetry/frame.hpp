// The normalised telemetry record of one simulator tick, shared read-only by
// every output once a reader has returned it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::telemetry {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Session flag masks.
inline constexpr uint32_t kFlagCheckered = 0x1;
inline constexpr uint32_t kFlagWhite = 0x2;
inline constexpr uint32_t kFlagGreen = 0x4;
inline constexpr uint32_t kFlagYellow = 0x8;
inline constexpr uint32_t kFlagRed = 0x10;
inline constexpr uint32_t kFlagBlue = 0x20;
inline constexpr uint32_t kFlagDebris = 0x40;
inline constexpr uint32_t kFlagCrossed = 0x80;
inline constexpr uint32_t kFlagYellowWaving = 0x100;
inline constexpr uint32_t kFlagOneLapToGreen = 0x200;
inline constexpr uint32_t kFlagGreenHeld = 0x400;
inline constexpr uint32_t kFlagTenToGo = 0x800;
inline constexpr uint32_t kFlagFiveToGo = 0x1000;
inline constexpr uint32_t kFlagRandomWaving = 0x2000;
inline constexpr uint32_t kFlagCaution = 0x4000;
inline constexpr uint32_t kFlagCautionWaving = 0x8000;
inline constexpr uint32_t kFlagBlack = 0x10000;
inline constexpr uint32_t kFlagDisqualify = 0x20000;
inline constexpr uint32_t kFlagServicible = 0x40000;
inline constexpr uint32_t kFlagFurled = 0x80000;
inline constexpr uint32_t kFlagRepair = 0x100000;
inline constexpr uint32_t kFlagStartHidden = 0x10000000;
inline constexpr uint32_t kFlagStartReady = 0x20000000;
inline constexpr uint32_t kFlagStartSet = 0x40000000;
inline constexpr uint32_t kFlagStartGo = 0x80000000;

// The player's variables that lap timing needs beyond the frame's own.
// They are not part of the JSON form nor of the telemetry table; each is
// empty when the source does not have the variable (a missing surface must
// not read as 0, which means off track).
struct PlayerVars {
  std::optional<int32_t> CarIdx;        // "PlayerCarIdx"
  std::optional<bool> OnPitRoad;        // "OnPitRoad"
  std::optional<int32_t> TrackSurface;  // "PlayerTrackSurface" (kSurface...)
  std::optional<int32_t> LapCompleted;  // "LapCompleted"
  std::optional<float> LastLapTime;     // "LapLastLapTime", s; 0 or less: none
  std::optional<float> BestLapTime;     // "LapBestLapTime", s; 0 or less: none
  std::optional<float> CurrentLapTime;  // "LapCurrentLapTime", s
  std::optional<int32_t> Incidents;     // "PlayerCarMyIncidentCount"
  std::optional<float> TowTime;         // "PlayerCarTowTime", s; above 0 while towed
  std::optional<double> Lat;            // "Lat", degrees
  std::optional<double> Lon;            // "Lon", degrees
};

// Track-surface codes ("PlayerTrackSurface", "CarIdxTrackSurface").
inline constexpr int32_t kSurfaceNotInWorld = -1;
inline constexpr int32_t kSurfaceOffTrack = 0;
inline constexpr int32_t kSurfaceInPitStall = 1;
inline constexpr int32_t kSurfaceApproachingPits = 2;
inline constexpr int32_t kSurfaceOnTrack = 3;

// Written only by the reader call that creates it; immutable and safe to
// read from any thread once published (see FramePtr).
struct Frame {
  TimePoint Timestamp{};
  int32_t SessionTick = 0;
  double SessionTime = 0;
  double SessionTimeRemain = 0;
  int32_t SessionNum = 0;
  int32_t SessionUniqueID = 0;
  int32_t SubSessionID = 0;
  int32_t SessionState = 0;
  uint32_t SessionFlags = 0;
  int32_t Lap = 0;
  float LapDist = 0;
  float LapDistPct = 0;
  float Speed = 0;
  float RPM = 0;
  int32_t Gear = 0;
  float Throttle = 0;
  float Brake = 0;
  float Clutch = 0;
  float SteeringWheelAngle = 0;
  float FuelLevel = 0;
  float FuelLevelPct = 0;
  float LatAccel = 0;
  float LongAccel = 0;
  float VertAccel = 0;
  float Yaw = 0;
  float Pitch = 0;
  float Roll = 0;
  float YawRate = 0;
  float PitchRate = 0;
  float RollRate = 0;
  float TrackTemp = 0;
  float AirTemp = 0;
  std::vector<int32_t> CarIdxTrackSurface;
  std::string DriverName;
  std::string CarNumber;
  std::string CarName;
  std::string TrackName;
  std::string TrackCity;
  std::string TrackCountry;
  std::string TrackLength;
  float SpeedMPHVal = 0;
  float LapPct = 0;
  float LatG = 0;
  float LongG = 0;
  float VertG = 0;
  float TotalG = 0;
  std::map<std::string, double> RawVars;
  PlayerVars Player;

  // Overwrites the six derived fields from the raw ones (32-bit arithmetic,
  // except the square root of the total G).
  void ComputeDerived();

  // Derived values with fall-backs for frames whose derived fields were never
  // computed: a stored value is used unless it compares equal to 0.
  float SpeedMPH() const;
  float SpeedKMH() const;
  float SteeringWheelAngleDeg() const;
  float LatGVal() const;
  float LongGVal() const;
  float VertGVal() const;
  float TotalGVal() const;
  float LapPctVal() const;

  bool HasFlag(uint32_t mask) const { return (SessionFlags & mask) != 0; }
  // Names of the set flags in bit order; ["Clear"] for none; the word as
  // "0x%08X" when only unnamed bits are set.
  std::vector<std::string> FlagNames() const;
  // FlagNames joined with " | ".
  std::string FlagsSummary() const;
  std::string DriverLastName() const;
};

using FramePtr = std::shared_ptr<const Frame>;

// The lower-case ASCII last name of a display name, name suffixes (Jr., III,
// PhD ...) skipped; empty for an empty name or "driver".
std::string ExtractLastName(std::string_view name);

// FlagNames/FlagsSummary of a bare flag word.
std::vector<std::string> FlagNamesOf(uint32_t flags);
std::string FlagsSummaryOf(uint32_t flags);

}  // namespace torvi::telemetry
