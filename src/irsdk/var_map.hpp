// The name index over a connection's variable descriptors, the typed reads
// of one variable out of a record, and the record-to-frame extraction.
// Private to the irsdk module: other modules use its public headers.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "irsdk/layout.hpp"
#include "telemetry/frame.hpp"

namespace torvi::irsdk {

// Built once per connection, read-only afterwards: safe to share between
// threads without locking.
class VarMap {
 public:
  VarMap() { Resolve(); }
  // Keys are CleanName; unnamed descriptors are left out; a later descriptor
  // with the same name replaces an earlier one.
  explicit VarMap(const std::vector<VarHeader>& headers);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, VarHeader, NameHash, std::equal_to<>> Headers;

  // The descriptor and true, or an all-zero descriptor and false.
  std::pair<VarHeader, bool> Get(std::string_view name) const;
  const VarHeader* Find(std::string_view name) const;

  // Each read gives 0 (or an empty list) when the name is missing or the
  // value does not lie wholly inside the record. Only ReadFloat64 looks at
  // the type: a double (type 5) is read as 8 bytes, anything else as a float.
  int32_t ReadInt32(Bytes record, std::string_view name) const;
  uint32_t ReadUInt32(Bytes record, std::string_view name) const;
  float ReadFloat32(Bytes record, std::string_view name) const;
  double ReadFloat64(Bytes record, std::string_view name) const;
  // Count elements (0 for each one outside the record); empty when the name
  // is missing or Count <= 0. A corrupt count larger than both 64 and the
  // record's length in elements is cut to the larger of the two.
  std::vector<int32_t> ReadInt32Array(Bytes record, std::string_view name) const;

  // A new frame from one record: the frame's variables read at their
  // descriptors' offsets, SessionTick = tick, the track temperature falling
  // back from "TrackTempCrew" to "TrackTemp", derived values computed and the
  // wall-clock time stamped, and the player's lap-timing variables (Player)
  // set where the record has them. Never fails: what is missing reads as 0.
  std::shared_ptr<telemetry::Frame> ExtractFrame(Bytes record, int32_t tick) const;

  // The record's own "SessionTick" variable, when the descriptors have one
  // that lies inside the record.
  std::optional<int32_t> SessionTickOf(Bytes record) const;

 private:
  // The frame's variables, looked up once so that extraction does no
  // string-keyed lookups per record.
  enum Slot : size_t {
    kSessionTime,
    kSessionTimeRemain,
    kSessionNum,
    kSessionUniqueID,
    kSessionState,
    kSessionFlags,
    kLap,
    kLapDist,
    kLapDistPct,
    kSpeed,
    kRPM,
    kGear,
    kThrottle,
    kBrake,
    kClutch,
    kSteeringWheelAngle,
    kFuelLevel,
    kFuelLevelPct,
    kLatAccel,
    kLongAccel,
    kVertAccel,
    kYaw,
    kPitch,
    kRoll,
    kYawRate,
    kPitchRate,
    kRollRate,
    kTrackTempCrew,
    kAirTemp,
    kCarIdxTrackSurface,
    kTrackTemp,
    kPlayerCarIdx,
    kOnPitRoad,
    kPlayerTrackSurface,
    kLapCompleted,
    kLapLastLapTime,
    kPlayerCarMyIncidentCount,
    kPlayerCarTowTime,
    kLat,
    kLon,
    kSessionTick,
    kLapBestLapTime,
    kLapCurrentLapTime,
    kSlotCount,
  };
  static const std::array<std::string_view, kSlotCount>& SlotNames();
  void Resolve();

  std::array<std::optional<VarHeader>, kSlotCount> slots_;
};

}  // namespace torvi::irsdk
