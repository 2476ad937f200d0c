/*
 * Indexes a connection's variable descriptors by name and reads typed little-endian values out of
 * a telemetry record at their offsets. Every read checks the bytes against the record first, so a
 * missing or bad descriptor reads as 0 instead of reading outside it. The constructor fills
 * Headers, then Resolve copies the descriptors of a fixed list of frame variables into slots_.
 * ExtractFrame reads through those slots, so filling a Frame needs no string lookups per record.
 */
#include "irsdk/var_map.hpp"

#include <algorithm>
#include <chrono>

namespace torvi::irsdk {
namespace {

// True when [offset, offset + width) lies inside the record.
bool Inside(const VarHeader& v, Bytes record, int64_t width) {
  // The sum is taken in 64 bits so a large Offset cannot overflow; with a 104-byte record, offset
  // 100 and width 4 fit, while offset 101 does not.
  return v.Offset >= 0 && int64_t{v.Offset} + width <= static_cast<int64_t>(record.size());
}

int32_t ReadI32(const VarHeader* v, Bytes record) {
  if (v == nullptr || !Inside(*v, record, 4)) return 0;
  return LoadLE<int32_t>(record.data() + v->Offset);
}
uint32_t ReadU32(const VarHeader* v, Bytes record) {
  if (v == nullptr || !Inside(*v, record, 4)) return 0;
  return LoadLE<uint32_t>(record.data() + v->Offset);
}
float ReadF32(const VarHeader* v, Bytes record) {
  if (v == nullptr || !Inside(*v, record, 4)) return 0;
  return LoadLE<float>(record.data() + v->Offset);
}
double ReadF64(const VarHeader* v, Bytes record) {
  if (v == nullptr) return 0;
  // A variable that is not type double is read as a float and widened, so a float-typed "Lat"
  // still yields a value.
  if (v->Type == kTypeDouble) {
    if (!Inside(*v, record, 8)) return 0;
    return LoadLE<double>(record.data() + v->Offset);
  }
  if (!Inside(*v, record, 4)) return 0;
  return LoadLE<float>(record.data() + v->Offset);
}
// A flag: one byte for the character and boolean types, else the 4-byte
// integer's truth.
bool ReadFlag(const VarHeader& v, Bytes record) {
  if (v.Type == kTypeChar || v.Type == kTypeBool) {
    return Inside(v, record, 1) && record[static_cast<size_t>(v.Offset)] != 0;
  }
  return ReadI32(&v, record) != 0;
}

// The simulator describes at most 64 cars. A count beyond both that and
// what the record could hold is a corrupt descriptor: the list is cut there
// rather than sized by it.
int64_t ArrayLimit(Bytes record) {
  // For a 1000-byte record the limit is 250; for a 100-byte record it stays 64, so a Count of
  // 10000 is cut to 250 or 64.
  return std::max<int64_t>(64, static_cast<int64_t>(record.size() / 4));
}

std::vector<int32_t> ReadI32Array(const VarHeader* v, Bytes record) {
  if (v == nullptr || v->Count <= 0) return {};
  const int64_t count = std::min<int64_t>(v->Count, ArrayLimit(record));
  // Zero-filled, so elements that are skipped or fall past the record read as 0.
  std::vector<int32_t> out(static_cast<size_t>(count), 0);
  const int64_t size = static_cast<int64_t>(record.size());
  for (int64_t i = 0; i < count; ++i) {
    int64_t at = int64_t{v->Offset} + 4 * i;
    // Positions only grow with i, so the first element past the end ends the loop, while a
    // negative start just leaves its elements at 0.
    if (at < 0) continue;
    if (at + 4 > size) break;
    out[static_cast<size_t>(i)] = LoadLE<int32_t>(record.data() + at);
  }
  return out;
}

}  // namespace

const std::array<std::string_view, VarMap::kSlotCount>& VarMap::SlotNames() {
  // Entry i is looked up for slot i by Resolve, so this list must keep the Slot enum's order.
  static constexpr std::array<std::string_view, kSlotCount> kNames = {
      "SessionTime",
      "SessionTimeRemain",
      "SessionNum",
      "SessionUniqueID",
      "SessionState",
      "SessionFlags",
      "Lap",
      "LapDist",
      "LapDistPct",
      "Speed",
      "RPM",
      "Gear",
      "Throttle",
      "Brake",
      "Clutch",
      "SteeringWheelAngle",
      "FuelLevel",
      "FuelLevelPct",
      "LatAccel",
      "LongAccel",
      "VertAccel",
      "Yaw",
      "Pitch",
      "Roll",
      "YawRate",
      "PitchRate",
      "RollRate",
      "TrackTempCrew",
      "AirTemp",
      "CarIdxTrackSurface",
      "TrackTemp",
      "PlayerCarIdx",
      "OnPitRoad",
      "PlayerTrackSurface",
      "LapCompleted",
      "LapLastLapTime",
      "PlayerCarMyIncidentCount",
      "PlayerCarTowTime",
      "Lat",
      "Lon",
      "SessionTick",
      "LapBestLapTime",
      "LapCurrentLapTime",
  };
  return kNames;
}

VarMap::VarMap(const std::vector<VarHeader>& headers) {
  Headers.reserve(headers.size());
  for (const auto& h : headers) {
    std::string name = h.CleanName();
    // Descriptors without a usable name cannot be looked up, so they are left out.
    if (name.empty()) continue;
    // insert_or_assign makes a later descriptor with the same name replace the earlier one.
    Headers.insert_or_assign(std::move(name), h);
  }
  Resolve();
}

void VarMap::Resolve() {
  const auto& names = SlotNames();
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (const VarHeader* v = Find(names[i])) {
      // The descriptor is copied by value, so slots_ holds no pointer into Headers; a name that is
      // missing resets its slot, so a slot never keeps a stale descriptor.
      slots_[i] = *v;
    } else {
      slots_[i].reset();
    }
  }
}

const VarHeader* VarMap::Find(std::string_view name) const {
  // The transparent NameHash and std::equal_to<> let find take the string_view without building a
  // std::string.
  auto it = Headers.find(name);
  return it == Headers.end() ? nullptr : &it->second;
}

std::pair<VarHeader, bool> VarMap::Get(std::string_view name) const {
  if (const VarHeader* v = Find(name)) return {*v, true};
  return {VarHeader{}, false};
}

int32_t VarMap::ReadInt32(Bytes record, std::string_view name) const {
  return ReadI32(Find(name), record);
}
uint32_t VarMap::ReadUInt32(Bytes record, std::string_view name) const {
  return ReadU32(Find(name), record);
}
float VarMap::ReadFloat32(Bytes record, std::string_view name) const {
  return ReadF32(Find(name), record);
}
double VarMap::ReadFloat64(Bytes record, std::string_view name) const {
  return ReadF64(Find(name), record);
}
std::vector<int32_t> VarMap::ReadInt32Array(Bytes record, std::string_view name) const {
  return ReadI32Array(Find(name), record);
}

std::shared_ptr<telemetry::Frame> VarMap::ExtractFrame(Bytes record, int32_t tick) const {
  auto frame = std::make_shared<telemetry::Frame>();
  telemetry::Frame& f = *frame;
  f.Timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // A missing slot becomes nullptr, which every Read helper turns into 0.
  auto slot = [&](Slot s) { return slots_[s] ? &*slots_[s] : nullptr; };
  f.SessionTime = ReadF64(slot(kSessionTime), record);
  f.SessionTimeRemain = ReadF64(slot(kSessionTimeRemain), record);
  f.SessionNum = ReadI32(slot(kSessionNum), record);
  f.SessionUniqueID = ReadI32(slot(kSessionUniqueID), record);
  f.SessionState = ReadI32(slot(kSessionState), record);
  f.SessionFlags = ReadU32(slot(kSessionFlags), record);
  f.Lap = ReadI32(slot(kLap), record);
  f.LapDist = ReadF32(slot(kLapDist), record);
  f.LapDistPct = ReadF32(slot(kLapDistPct), record);
  f.Speed = ReadF32(slot(kSpeed), record);
  f.RPM = ReadF32(slot(kRPM), record);
  f.Gear = ReadI32(slot(kGear), record);
  f.Throttle = ReadF32(slot(kThrottle), record);
  f.Brake = ReadF32(slot(kBrake), record);
  f.Clutch = ReadF32(slot(kClutch), record);
  f.SteeringWheelAngle = ReadF32(slot(kSteeringWheelAngle), record);
  f.FuelLevel = ReadF32(slot(kFuelLevel), record);
  f.FuelLevelPct = ReadF32(slot(kFuelLevelPct), record);
  f.LatAccel = ReadF32(slot(kLatAccel), record);
  f.LongAccel = ReadF32(slot(kLongAccel), record);
  f.VertAccel = ReadF32(slot(kVertAccel), record);
  f.Yaw = ReadF32(slot(kYaw), record);
  f.Pitch = ReadF32(slot(kPitch), record);
  f.Roll = ReadF32(slot(kRoll), record);
  f.YawRate = ReadF32(slot(kYawRate), record);
  f.PitchRate = ReadF32(slot(kPitchRate), record);
  f.RollRate = ReadF32(slot(kRollRate), record);
  f.TrackTemp = ReadF32(slot(kTrackTempCrew), record);
  f.AirTemp = ReadF32(slot(kAirTemp), record);
  f.CarIdxTrackSurface = ReadI32Array(slot(kCarIdxTrackSurface), record);
  // The tick comes from the caller, not from the record's own SessionTick variable.
  f.SessionTick = tick;
  if (f.TrackTemp == 0) f.TrackTemp = ReadF32(slot(kTrackTemp), record);
  // Runs before the Player fields are set, so derived values can only use the fields assigned
  // above.
  f.ComputeDerived();
  // Lap timing's variables, each only where the record has it.
  telemetry::PlayerVars& p = f.Player;
  // Each Player field is assigned only when its slot exists, so a variable the record lacks keeps
  // the Frame's default value rather than becoming 0.
  if (auto v = slot(kPlayerCarIdx)) p.CarIdx = ReadI32(v, record);
  if (auto v = slot(kOnPitRoad)) p.OnPitRoad = ReadFlag(*v, record);
  if (auto v = slot(kPlayerTrackSurface)) p.TrackSurface = ReadI32(v, record);
  if (auto v = slot(kLapCompleted)) p.LapCompleted = ReadI32(v, record);
  if (auto v = slot(kLapLastLapTime)) p.LastLapTime = ReadF32(v, record);
  if (auto v = slot(kLapBestLapTime)) p.BestLapTime = ReadF32(v, record);
  if (auto v = slot(kLapCurrentLapTime)) p.CurrentLapTime = ReadF32(v, record);
  if (auto v = slot(kPlayerCarMyIncidentCount)) p.Incidents = ReadI32(v, record);
  if (auto v = slot(kPlayerCarTowTime)) p.TowTime = ReadF32(v, record);
  if (auto v = slot(kLat)) p.Lat = ReadF64(v, record);
  if (auto v = slot(kLon)) p.Lon = ReadF64(v, record);
  return frame;
}

std::optional<int32_t> VarMap::SessionTickOf(Bytes record) const {
  const auto& v = slots_[kSessionTick];
  // Returns nullopt when the tick cannot be read, where the other reads would give 0, so callers
  // can tell a missing tick from tick 0.
  if (!v || !Inside(*v, record, 4)) return std::nullopt;
  return LoadLE<int32_t>(record.data() + v->Offset);
}

}  // namespace torvi::irsdk
