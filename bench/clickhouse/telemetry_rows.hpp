// Synthetic rows of the sink's telemetry table, for the encoder and insert
// benchmarks: its columns and its row writer, fed with frames of a made-up
// session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "clickhouse/block.hpp"
#include "clickhouse/telemetry_table.hpp"
#include "telemetry/frame.hpp"

namespace torvi::clickhouse::bench {

// The table's columns with the timestamp's type replaced: DateTime64(3,
// 'UTC') for modern servers; Debian's 18.16 lacks DateTime64, so its runs
// use DateTime('UTC').
inline std::vector<ColumnSpec> TelemetryColumns(std::string timestampType) {
  std::vector<ColumnSpec> c = TelemetryColumnSpecs();
  for (ColumnSpec& s : c) {
    if (s.name == "timestamp") s.type = timestampType;
  }
  return c;
}

// The table without codecs (which 18.16 lacks), for a local server.
inline std::string TableDdl(const std::string& table) {
  std::string ddl = "CREATE TABLE " + table + " (";
  bool first = true;
  for (const auto& c : TelemetryColumns("DateTime('UTC')")) {
    if (!first) ddl += ", ";
    first = false;
    ddl += c.name + " " + c.type;
  }
  return ddl + ") ENGINE = MergeTree ORDER BY (timestamp, session_tick)";
}

// Appends row i of a deterministic synthetic session. One frame per thread
// is reused, so the strings cost nothing per row (as a real frame's do not:
// it is made once, whatever writes it).
inline Status AppendTelemetryRow(InsertBlock& b, uint64_t i) {
  static thread_local telemetry::Frame f = [] {
    telemetry::Frame g;
    g.SessionNum = 2;
    g.SessionUniqueID = 123456;
    g.SessionState = 4;
    g.Gear = 3;
    g.TrackTemp = 31.5f;
    g.AirTemp = 22.25f;
    g.CarIdxTrackSurface.assign(64, 3);
    g.DriverName = "Jane Smith";
    g.CarNumber = "42";
    g.CarName = "Dallara P217";
    g.TrackName = "Circuit de Spa-Francorchamps";
    g.TrackCity = "Stavelot";
    g.TrackCountry = "Belgium";
    g.TrackLength = "7.00 km";
    return g;
  }();
  const float v = static_cast<float>(i % 1000) * 0.5f;
  f.Timestamp = telemetry::TimePoint(std::chrono::milliseconds(1700000000000LL + i * 16));
  f.SessionTime = static_cast<double>(i) / 60.0;
  f.SessionTick = static_cast<int32_t>(i);
  f.SessionFlags = static_cast<uint32_t>(i & 0x1c10f);
  f.Lap = static_cast<int32_t>(i / 3600);
  f.LapDist = v;
  f.LapDistPct = v / 1000.0f;
  f.RPM = 7000.0f + v;
  for (float* x :
       {&f.Speed, &f.Throttle, &f.Brake, &f.Clutch, &f.SteeringWheelAngle, &f.FuelLevel,
        &f.LatAccel, &f.LongAccel, &f.VertAccel, &f.YawRate, &f.PitchRate, &f.RollRate}) {
    *x = v;
  }
  f.ComputeDerived();
  return AppendFrameRow(b, f);
}

}  // namespace torvi::clickhouse::bench
