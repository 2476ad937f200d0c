// The telemetry table in the types the Debian 18.x test server knows (no
// codecs, no DateTime64): tests create it and configure it, so the sink
// writes into it; its inserts are encoded by the server's header.
#pragma once

#include <string>

namespace torvi::clickhouse::testing {

inline std::string OldTelemetryTableSQL(const std::string& qualifiedTable) {
  return "CREATE TABLE IF NOT EXISTS " + qualifiedTable + R"( (
  timestamp DateTime, session_time Float64, session_tick UInt32, session_num Int32,
  session_unique_id Int32, session_state UInt32, session_flags UInt32, lap Int32,
  lap_dist Float32, lap_dist_pct Float32, speed Float32, speed_mph Float32, rpm Float32,
  gear Int32, throttle Float32, brake Float32, clutch Float32, steering_angle Float32,
  fuel_level Float32, lat_accel Float32, long_accel Float32, vert_accel Float32,
  yaw_rate Float32, pitch_rate Float32, roll_rate Float32, track_temp Float32,
  air_temp Float32, flag_green UInt8, flag_yellow UInt8, flag_white UInt8,
  flag_checkered UInt8, flag_caution UInt8, flag_black UInt8,
  car_idx_track_surface Array(Int32), driver_name LowCardinality(String),
  car_number LowCardinality(String), car_name LowCardinality(String),
  track_name LowCardinality(String), track_city LowCardinality(String),
  track_country LowCardinality(String), track_length LowCardinality(String),
  lat_g Float32, long_g Float32, vert_g Float32, total_g Float32, lap_pct Float32
) ENGINE = MergeTree() ORDER BY (timestamp, session_tick))";
}

}  // namespace torvi::clickhouse::testing
