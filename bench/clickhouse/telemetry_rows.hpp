// Synthetic rows shaped like the ClickHouse sink's 46 telemetry columns, for
// the encoder and insert benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "clickhouse/block.hpp"

namespace torvi::clickhouse::bench {

// timestampType: DateTime64(3, 'UTC') for modern servers; Debian's 18.16
// lacks DateTime64, so its runs use DateTime('UTC').
inline std::vector<ColumnSpec> TelemetryColumns(std::string timestampType) {
  std::vector<ColumnSpec> c = {{"timestamp", std::move(timestampType)},
                               {"session_time", "Float64"},
                               {"session_tick", "UInt32"},
                               {"session_num", "Int32"},
                               {"session_unique_id", "Int32"},
                               {"session_state", "UInt32"},
                               {"session_flags", "UInt32"},
                               {"lap", "Int32"}};
  for (const char* f : {"lap_dist", "lap_dist_pct", "speed", "speed_mph", "rpm"})
    c.push_back({f, "Float32"});
  c.push_back({"gear", "Int32"});
  for (const char* f :
       {"throttle", "brake", "clutch", "steering_angle", "fuel_level", "lat_accel", "long_accel",
        "vert_accel", "yaw_rate", "pitch_rate", "roll_rate", "track_temp", "air_temp"}) {
    c.push_back({f, "Float32"});
  }
  for (const char* f : {"flag_green", "flag_yellow", "flag_white", "flag_checkered", "flag_caution",
                        "flag_black"}) {
    c.push_back({f, "UInt8"});
  }
  c.push_back({"car_idx_track_surface", "Array(Int32)"});
  for (const char* f : {"driver_name", "car_number", "car_name", "track_name", "track_city",
                        "track_country", "track_length"}) {
    c.push_back({f, "LowCardinality(String)"});
  }
  for (const char* f : {"lat_g", "long_g", "vert_g", "total_g", "lap_pct"})
    c.push_back({f, "Float32"});
  return c;
}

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

// Appends row i of a deterministic synthetic session.
inline Status AppendTelemetryRow(InsertBlock& b, uint64_t i) {
  static const std::vector<int32_t> surfaces(64, 3);
  const auto ts =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000LL + i * 16));
  const float f = static_cast<float>(i % 1000) * 0.5f;
  const uint32_t flags = static_cast<uint32_t>(i & 0x1c10f);
  return b.Append(ts, static_cast<double>(i) / 60.0, static_cast<uint32_t>(i), 2, 123456, 4u, flags,
                  static_cast<int32_t>(i / 3600), f, f / 1000.0f, f, f * 2.2369363f, 7000.0f + f, 3,
                  f, f, f, f, f, f, f, f, f, f, f, 31.5f, 22.25f, (flags & 0x4) != 0,
                  (flags & 0x108) != 0, (flags & 0x2) != 0, (flags & 0x1) != 0,
                  (flags & 0xc000) != 0, (flags & 0x10000) != 0, surfaces, "Jane Smith", "42",
                  "Dallara P217", "Circuit de Spa-Francorchamps", "Stavelot", "Belgium", "7.00 km",
                  f, f, f, f, f * 100.0f);
}

}  // namespace torvi::clickhouse::bench
