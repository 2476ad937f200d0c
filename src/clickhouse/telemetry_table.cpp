#include "clickhouse/telemetry_table.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "base/sql_quote.hpp"
#include "base/strings.hpp"

namespace torvi::clickhouse {
namespace {

using std::chrono::system_clock;
using std::chrono::time_point_cast;
using telemetry::Frame;

constexpr bool kDerived = true;

// A column whose value of a frame is what read gives: the writer and the
// words for a rejected value both come from it.
template <class Read>
constexpr ColumnDef Column(std::string_view name, std::string_view type, std::string_view codec,
                           Read, bool derived = false) {
  return {name,
          type,
          codec,
          derived,
          [](ColumnWriter& w, const Frame& f) { return detail::Put(w, Read{}(f)); },
          [](const Frame& f) { return detail::Describe(Read{}(f)); }};
}

// A flag column: 1 when any of the mask's flags is set.
template <uint32_t kMask>
struct Flag {
  uint8_t operator()(const Frame& f) const { return f.HasFlag(kMask) ? 1 : 0; }
};

constexpr ColumnDef kColumnDefs[] = {
    Column("timestamp", "DateTime64(3, 'UTC')", "DoubleDelta, ZSTD(1)",
           [](const Frame& f) { return time_point_cast<system_clock::duration>(f.Timestamp); }),
    Column("session_time", "Float64", "Gorilla, ZSTD(1)",
           [](const Frame& f) { return f.SessionTime; }),
    Column("session_tick", "UInt32", "DoubleDelta, T64, ZSTD(1)",
           [](const Frame& f) { return static_cast<uint32_t>(f.SessionTick); }),
    Column("session_num", "Int32", "T64, ZSTD(1)", [](const Frame& f) { return f.SessionNum; }),
    Column("session_unique_id", "Int32", "T64, ZSTD(1)",
           [](const Frame& f) { return f.SessionUniqueID; }),
    Column("session_state", "UInt32", "T64, ZSTD(1)",
           [](const Frame& f) { return static_cast<uint32_t>(f.SessionState); }),
    Column("session_flags", "UInt32", "T64, ZSTD(1)",
           [](const Frame& f) { return f.SessionFlags; }),
    Column("lap", "Int32", "DoubleDelta, ZSTD(1)", [](const Frame& f) { return f.Lap; }),
    Column("lap_dist", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LapDist; }),
    Column("lap_dist_pct", "Float32", "Gorilla, ZSTD(1)",
           [](const Frame& f) { return f.LapDistPct; }),
    Column("speed", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.Speed; }),
    Column("speed_mph", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.SpeedMPH(); }),
    Column("rpm", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.RPM; }),
    Column("gear", "Int32", "T64, ZSTD(1)", [](const Frame& f) { return f.Gear; }),
    Column("throttle", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.Throttle; }),
    Column("brake", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.Brake; }),
    Column("clutch", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.Clutch; }),
    Column("steering_angle", "Float32", "Gorilla, ZSTD(1)",
           [](const Frame& f) { return f.SteeringWheelAngle; }),
    Column("fuel_level", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.FuelLevel; }),
    Column("lat_accel", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LatAccel; }),
    Column("long_accel", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LongAccel; }),
    Column("vert_accel", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.VertAccel; }),
    Column("yaw_rate", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.YawRate; }),
    Column("pitch_rate", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.PitchRate; }),
    Column("roll_rate", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.RollRate; }),
    Column("track_temp", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.TrackTemp; }),
    Column("air_temp", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.AirTemp; }),
    Column("flag_green", "UInt8", "T64, ZSTD(1)", Flag<telemetry::kFlagGreen>{}),
    Column("flag_yellow", "UInt8", "T64, ZSTD(1)",
           Flag<telemetry::kFlagYellow | telemetry::kFlagYellowWaving>{}),
    Column("flag_white", "UInt8", "T64, ZSTD(1)", Flag<telemetry::kFlagWhite>{}),
    Column("flag_checkered", "UInt8", "T64, ZSTD(1)", Flag<telemetry::kFlagCheckered>{}),
    Column("flag_caution", "UInt8", "T64, ZSTD(1)",
           Flag<telemetry::kFlagCaution | telemetry::kFlagCautionWaving>{}),
    Column("flag_black", "UInt8", "T64, ZSTD(1)", Flag<telemetry::kFlagBlack>{}),
    Column("car_idx_track_surface", "Array(Int32)", "ZSTD(1)",
           [](const Frame& f) { return std::span<const int32_t>(f.CarIdxTrackSurface); }),
    Column("driver_name", "LowCardinality(String)", "ZSTD(1)",
           [](const Frame& f) { return std::string_view(f.DriverName); }),
    Column("car_number", "LowCardinality(String)", "ZSTD(1)",
           [](const Frame& f) { return std::string_view(f.CarNumber); }),
    Column("car_name", "LowCardinality(String)", "ZSTD(1)",
           [](const Frame& f) { return std::string_view(f.CarName); }),
    Column("track_name", "LowCardinality(String)", "ZSTD(1)",
           [](const Frame& f) { return std::string_view(f.TrackName); }),
    Column("track_city", "LowCardinality(String)", "ZSTD(1)",
           [](const Frame& f) { return std::string_view(f.TrackCity); }),
    Column("track_country", "LowCardinality(String)", "ZSTD(1)",
           [](const Frame& f) { return std::string_view(f.TrackCountry); }),
    Column("track_length", "LowCardinality(String)", "ZSTD(1)",
           [](const Frame& f) { return std::string_view(f.TrackLength); }),
    Column(
        "lat_g", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LatGVal(); },
        kDerived),
    Column(
        "long_g", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LongGVal(); },
        kDerived),
    Column(
        "vert_g", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.VertGVal(); },
        kDerived),
    Column(
        "total_g", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.TotalGVal(); },
        kDerived),
    Column(
        "lap_pct", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LapPctVal(); },
        kDerived),
};

constexpr auto kColumns = [] {
  std::array<std::string_view, std::size(kColumnDefs)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kColumnDefs[i].name;
  return names;
}();
static_assert(kColumns.size() == 46);

std::string ColumnDefinition(const ColumnDef& c) {
  return fmt::format("{} {} CODEC({})", c.name, c.type, c.codec);
}

}  // namespace

std::string QualifiedTable(std::string_view database, std::string_view table) {
  return Identifier(database) + "." + QuoteIdentifier(table);
}

Status CreateTelemetryTable(Client& client, const Context& ctx, std::string_view database,
                            std::string_view table, const TableLayout& layout) {
  const auto create =
      layout.Create(GetCreateTableSQL(database, table), database, table, kTelemetryShardKey);
  if (auto s = ExecEach(client, ctx, create); !s) {
    return Fail(fmt::format("failed to create table {}", QualifiedTable(database, table)),
                s.error());
  }
  for (const std::string& alter : GetAddDerivedColumnsSQL(database, table, layout)) {
    (void)client.Exec(ctx, alter);
  }
  return {};
}

std::string CleanTableName(std::string_view name) {
  std::string_view s = TrimSpace(name);
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return std::string(s);
}

std::span<const std::string_view> TelemetryColumns() { return kColumns; }
std::span<const ColumnDef> TelemetryColumnDefs() { return kColumnDefs; }

std::vector<ColumnSpec> TelemetryColumnSpecs() {
  std::vector<ColumnSpec> specs;
  for (const ColumnDef& c : kColumnDefs)
    specs.push_back({std::string(c.name), std::string(c.type)});
  return specs;
}

std::string GetCreateTableSQL(std::string_view database, std::string_view table) {
  const std::string cleaned = CleanTableName(table);
  std::string sql = "\nCREATE TABLE IF NOT EXISTS " + QualifiedTable(database, cleaned) + " (\n";
  const size_t n = std::size(kColumnDefs);
  for (size_t i = 0; i < n; ++i) {
    sql += "    ";
    sql += ColumnDefinition(kColumnDefs[i]);
    sql += i + 1 < n ? ",\n" : "\n";
  }
  sql +=
      ") ENGINE = MergeTree()\nORDER BY (timestamp, session_tick)\nSETTINGS index_granularity = "
      "8192;\n";
  return sql;
}

std::vector<std::string> GetAddDerivedColumnsSQL(std::string_view database, std::string_view table,
                                                 const TableLayout& layout) {
  std::vector<std::string> out;
  for (const std::string& head : layout.AlterColumns(database, table)) {
    for (const ColumnDef& c : kColumnDefs) {
      if (!c.derived) continue;
      out.push_back(fmt::format("{} ADD COLUMN IF NOT EXISTS {}", head, ColumnDefinition(c)));
    }
  }
  return out;
}

std::string GetInsertSQL(std::string_view database, std::string_view table) {
  // Groups of related columns, one line each, as people read it in logs.
  static constexpr size_t kLineStarts[] = {7, 14, 19, 25, 27, 33, 34, 41};
  std::string sql = "\nINSERT INTO " + QualifiedTable(database, table) + " (\n\t";
  size_t next = 0;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) {
      const bool lineStart = next < std::size(kLineStarts) && i == kLineStarts[next];
      sql += lineStart ? ",\n\t" : ", ";
      if (lineStart) ++next;
    }
    sql += kColumns[i];
  }
  return sql + "\n)";
}

Status AppendFrameRow(InsertBlock& block, const Frame& f) {
  return block.AppendEach(
      std::size(kColumnDefs), [&f](size_t i, ColumnWriter& w) { return kColumnDefs[i].put(w, f); },
      [&f](size_t i) { return kColumnDefs[i].describe(f); });
}

}  // namespace torvi::clickhouse
