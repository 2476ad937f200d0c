// The laps table beside a telemetry table: one row per completed lap,
// named after the telemetry table with "_laps" appended. Its statement uses
// only types and syntax that the Debian 18.x server knows as well as the
// modern engine, so it is created wherever the telemetry rows go.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "clickhouse/block.hpp"
#include "clickhouse/table_layout.hpp"
#include "telemetry/lap_tracker.hpp"

namespace torvi::clickhouse {

// "<table>_laps" for the cleaned telemetry table name.
std::string LapsTableName(std::string_view telemetryTable);
// CREATE TABLE IF NOT EXISTS for the laps table (its own name, not the
// telemetry table's).
std::string GetCreateLapsTableSQL(std::string_view database, std::string_view lapsTable);
// Runs it (on a cluster: the local and the Distributed table).
Status CreateLapsTable(Client& client, const Context& ctx, std::string_view database,
                       std::string_view lapsTable, const TableLayout& layout = {});
// The column names in table order.
std::span<const std::string_view> LapColumns();
// The columns with their types.
std::vector<ColumnSpec> LapColumnSpecs();

// Sector boundaries from text: fractions of the lap distance between 0 and
// 1, separated by commas ("0.25,0.5,0.75"); empty text gives none.
Result<std::vector<double>> ParseLapSectors(std::string_view text);

// Appends the lap's row to an insert batch or block: session is the
// session identifier (several sessions may share a configured table).
template <class Dest>
Status AppendLapRow(Dest& dest, std::string_view session, const telemetry::Lap& lap) {
  return dest.Append(
      session, lap.CarIdx, std::string_view(lap.Driver), lap.Number, lap.Time,
      static_cast<uint8_t>(lap.Valid), static_cast<uint8_t>(lap.TimeFromSim),
      telemetry::LapFaultNames(lap.Faults), std::span<const double>(lap.SectorTimes), lap.TopSpeed,
      lap.MinSpeed, lap.FuelUsed, lap.AvgThrottle, lap.AvgBrake, lap.StartTime, lap.EndTime,
      lap.StartTick, lap.EndTick,
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(lap.Finished),
      std::span<const float>(lap.PathPct), std::span<const double>(lap.PathLat),
      std::span<const double>(lap.PathLon), std::span<const float>(lap.PathSpeed));
}

}  // namespace torvi::clickhouse
