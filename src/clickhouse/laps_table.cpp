#include "clickhouse/laps_table.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/strings.hpp"
#include "clickhouse/sink.hpp"

namespace torvi::clickhouse {
namespace {

struct LapColumn {
  std::string_view name;
  std::string_view type;
};

// Times in seconds, speeds in m/s, fuel in litres, pedals 0 to 1.
constexpr LapColumn kLapColumns[] = {
    {"session", "String"},               // the session identifier
    {"car_idx", "Int32"},                // the player's car index
    {"driver", "String"},                // the driver's name
    {"lap", "Int32"},                    // the simulator's lap number
    {"lap_time", "Float64"},             // s
    {"valid", "UInt8"},                  // 1: a full, clean lap
    {"time_from_sim", "UInt8"},          // 1: the simulator's own time
    {"faults", "String"},                // why not valid: "pit_road,off_track", ...
    {"sector_times", "Array(Float64)"},  // s, one per sector; empty when not all seen
    {"top_speed", "Float32"},            // m/s
    {"min_speed", "Float32"},            // m/s
    {"fuel_used", "Float32"},            // litres
    {"avg_throttle", "Float32"},         // 0 to 1
    {"avg_brake", "Float32"},            // 0 to 1
    {"start_time", "Float64"},           // session time at the start, s
    {"end_time", "Float64"},             // session time at the line, s
    {"start_tick", "Int32"},             // first frame's session_tick
    {"end_tick", "Int32"},               // last frame's session_tick
    {"finished_at", "DateTime('UTC')"},  // wall-clock time at the line
    {"path_pct", "Array(Float32)"},      // the car's path: lap distance, 0 to 1,
    {"path_lat", "Array(Float64)"},      // latitude and longitude in degrees
    {"path_lon", "Array(Float64)"},      // (empty where the recording has no
    {"path_speed", "Array(Float32)"},    // position) and speed in m/s
};

constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kLapColumns)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kLapColumns[i].name;
  return names;
}();

}  // namespace

std::string LapsTableName(std::string_view telemetryTable) {
  return CleanTableName(telemetryTable) + "_laps";
}

std::string GetCreateLapsTableSQL(std::string_view database, std::string_view lapsTable) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + QualifiedTable(database, lapsTable) + " (\n";
  for (size_t i = 0; i < std::size(kLapColumns); ++i) {
    sql += "    ";
    sql += kLapColumns[i].name;
    sql += ' ';
    sql += kLapColumns[i].type;
    sql += i + 1 < std::size(kLapColumns) ? ",\n" : "\n";
  }
  // MergeTree with a sorting key and no partition: the same statement on
  // the 18.x server and the modern engine.
  sql += ") ENGINE = MergeTree() ORDER BY (session, car_idx, lap, end_time)";
  return sql;
}

Status CreateLapsTable(Client& client, const Context& ctx, std::string_view database,
                       std::string_view lapsTable, const TableLayout& layout) {
  if (client.GetDialect() == Dialect::kDuckDB) {
    std::vector<NamedType> columns;
    for (const LapColumn& c : kLapColumns) columns.push_back({c.name, c.type});
    return ExecEach(client, ctx, DuckDbCreateTable(database, lapsTable, columns));
  }
  return ExecEach(client, ctx,
                  layout.Create(GetCreateLapsTableSQL(database, lapsTable), database, lapsTable,
                                kLapsShardKey));
}

std::span<const std::string_view> LapColumns() { return kNames; }

Result<std::vector<double>> ParseLapSectors(std::string_view text) {
  std::vector<double> out;
  if (TrimSpace(text).empty()) return out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view part = TrimSpace(text.substr(0, comma));
    double value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
        !(value > 0 && value < 1)) {
      return Fail(fmt::format("invalid lap sectors: \"{}\" is no fraction between 0 and 1", part));
    }
    out.push_back(value);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::vector<ColumnSpec> LapColumnSpecs() {
  std::vector<ColumnSpec> specs;
  for (const LapColumn& c : kLapColumns)
    specs.push_back({std::string(c.name), std::string(c.type)});
  return specs;
}

}  // namespace torvi::clickhouse
