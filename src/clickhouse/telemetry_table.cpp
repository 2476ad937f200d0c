/*
 * Describes the telemetry table once, as a compile-time tuple of columns, each with a name, type,
 * codec, derived flag and reader lambda. The column definitions, the name list, and the CREATE,
 * ALTER and INSERT text are all derived from that tuple. AppendFrameRow expands the same tuple to
 * turn one frame into one row, so the statements and the rows always agree on column order. The
 * file also compares an existing table's columns with this list, checks and cleans configured
 * table names, and creates the table through TableLayout or, for DuckDB, through
 * DuckDbCreateTable.
 */
#include "clickhouse/telemetry_table.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <tuple>

#include "base/sql_quote.hpp"
#include "base/strings.hpp"
#include "clickhouse/dialect.hpp"
#include "clickhouse/server_errors.hpp"

namespace torvi::clickhouse {
namespace {

using std::chrono::system_clock;
using std::chrono::time_point_cast;
using telemetry::Frame;

// Passed as the last argument of Col for the columns that get ADD COLUMN statements; in kTable
// these are the last five.
constexpr bool kDerived = true;

// A column and how its value is read from a frame. The reader is a type, so
// a row is written by one expansion over the table, every read inlined.
template <class Read>
struct Column {
  std::string_view name;
  std::string_view type;
  std::string_view codec;
  bool derived;
  // Called with a frame when a row is written. Its result becomes that column's argument to
  // InsertBlock::Append.
  Read read;
};
template <class Read>
constexpr Column<Read> Col(std::string_view name, std::string_view type, std::string_view codec,
                           Read read, bool derived = false) {
  // derived defaults to false, so only entries that pass kDerived are marked.
  return {name, type, codec, derived, read};
}

// A flag column: 1 when any of the mask's flags is set.
template <uint32_t kMask>
struct Flag {
  // With a mask of two flags, for example yellow or yellow waving, either flag set gives 1.
  uint8_t operator()(const Frame& f) const { return f.HasFlag(kMask) ? 1 : 0; }
};

// The order of entries here is the column order of the CREATE statement, the INSERT column list
// and the Append arguments. All three are derived from this tuple, so reordering entries reorders
// all of them together.
constexpr auto kTable = std::make_tuple(
    Col("timestamp", "DateTime64(3, 'UTC')", "DoubleDelta, ZSTD(1)",
        [](const Frame& f) { return time_point_cast<system_clock::duration>(f.Timestamp); }),
    Col("session_time", "Float64", "Gorilla, ZSTD(1)",
        [](const Frame& f) { return f.SessionTime; }),
    Col("session_tick", "UInt32", "DoubleDelta, T64, ZSTD(1)",
        [](const Frame& f) { return static_cast<uint32_t>(f.SessionTick); }),
    Col("session_num", "Int32", "T64, ZSTD(1)", [](const Frame& f) { return f.SessionNum; }),
    Col("session_unique_id", "Int32", "T64, ZSTD(1)",
        [](const Frame& f) { return f.SessionUniqueID; }),
    Col("session_state", "UInt32", "T64, ZSTD(1)",
        [](const Frame& f) { return static_cast<uint32_t>(f.SessionState); }),
    Col("session_flags", "UInt32", "T64, ZSTD(1)", [](const Frame& f) { return f.SessionFlags; }),
    Col("lap", "Int32", "DoubleDelta, ZSTD(1)", [](const Frame& f) { return f.Lap; }),
    Col("lap_dist", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LapDist; }),
    Col("lap_dist_pct", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LapDistPct; }),
    Col("speed", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.Speed; }),
    Col("speed_mph", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.SpeedMPH(); }),
    Col("rpm", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.RPM; }),
    Col("gear", "Int32", "T64, ZSTD(1)", [](const Frame& f) { return f.Gear; }),
    Col("throttle", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.Throttle; }),
    Col("brake", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.Brake; }),
    Col("clutch", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.Clutch; }),
    Col("steering_angle", "Float32", "Gorilla, ZSTD(1)",
        [](const Frame& f) { return f.SteeringWheelAngle; }),
    Col("fuel_level", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.FuelLevel; }),
    Col("lat_accel", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LatAccel; }),
    Col("long_accel", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LongAccel; }),
    Col("vert_accel", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.VertAccel; }),
    Col("yaw_rate", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.YawRate; }),
    Col("pitch_rate", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.PitchRate; }),
    Col("roll_rate", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.RollRate; }),
    Col("track_temp", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.TrackTemp; }),
    Col("air_temp", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.AirTemp; }),
    Col("flag_green", "UInt8", "T64, ZSTD(1)", Flag<telemetry::kFlagGreen>{}),
    Col("flag_yellow", "UInt8", "T64, ZSTD(1)",
        Flag<telemetry::kFlagYellow | telemetry::kFlagYellowWaving>{}),
    Col("flag_white", "UInt8", "T64, ZSTD(1)", Flag<telemetry::kFlagWhite>{}),
    Col("flag_checkered", "UInt8", "T64, ZSTD(1)", Flag<telemetry::kFlagCheckered>{}),
    Col("flag_caution", "UInt8", "T64, ZSTD(1)",
        Flag<telemetry::kFlagCaution | telemetry::kFlagCautionWaving>{}),
    Col("flag_black", "UInt8", "T64, ZSTD(1)", Flag<telemetry::kFlagBlack>{}),
    Col("car_idx_track_surface", "Array(Int32)", "ZSTD(1)",
        [](const Frame& f) { return std::span<const int32_t>(f.CarIdxTrackSurface); }),
    Col("driver_name", "LowCardinality(String)", "ZSTD(1)",
        [](const Frame& f) { return std::string_view(f.DriverName); }),
    Col("car_number", "LowCardinality(String)", "ZSTD(1)",
        [](const Frame& f) { return std::string_view(f.CarNumber); }),
    Col("car_name", "LowCardinality(String)", "ZSTD(1)",
        [](const Frame& f) { return std::string_view(f.CarName); }),
    Col("track_name", "LowCardinality(String)", "ZSTD(1)",
        [](const Frame& f) { return std::string_view(f.TrackName); }),
    Col("track_city", "LowCardinality(String)", "ZSTD(1)",
        [](const Frame& f) { return std::string_view(f.TrackCity); }),
    Col("track_country", "LowCardinality(String)", "ZSTD(1)",
        [](const Frame& f) { return std::string_view(f.TrackCountry); }),
    Col("track_length", "LowCardinality(String)", "ZSTD(1)",
        [](const Frame& f) { return std::string_view(f.TrackLength); }),
    Col(
        "lat_g", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LatGVal(); },
        kDerived),
    Col(
        "long_g", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LongGVal(); },
        kDerived),
    Col(
        "vert_g", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.VertGVal(); },
        kDerived),
    Col(
        "total_g", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.TotalGVal(); },
        kDerived),
    Col(
        "lap_pct", "Float32", "Gorilla, ZSTD(1)", [](const Frame& f) { return f.LapPctVal(); },
        kDerived));

// The table without its readers, for the statements and the column lists.
constexpr auto kColumnDefs = std::apply(
    [](const auto&... c) {
      // One ColumnDef per tuple entry, in the same order, dropping the reader so the result can be
      // a plain array.
      return std::array<ColumnDef, sizeof...(c)>{ColumnDef{c.name, c.type, c.codec, c.derived}...};
    },
    kTable);

// Evaluated at compile time: the names of kColumnDefs in order, for the INSERT column list and
// PrepareBatch.
constexpr auto kColumns = [] {
  std::array<std::string_view, std::size(kColumnDefs)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kColumnDefs[i].name;
  return names;
}();
// Pins the column count. Adding or removing a column fails the build until this count changes.
static_assert(kColumns.size() == 46);

std::string ColumnDefinition(const ColumnDef& c) {
  // For example "speed Float32 CODEC(Gorilla, ZSTD(1))".
  return fmt::format("{} {} CODEC({})", c.name, c.type, c.codec);
}

}  // namespace

std::string QualifiedTable(std::string_view database, std::string_view table) {
  // The database goes through Identifier and the table through QuoteIdentifier, joined by a dot.
  return Identifier(database) + "." + QuoteIdentifier(table);
}

Status CreateTelemetryTable(Client& client, const Context& ctx, std::string_view database,
                            std::string_view table, const TableLayout& layout) {
  // DuckDB gets names and types only, without codecs or engine. The derived columns are created
  // with the rest, so no ALTER follows.
  if (client.GetDialect() == Dialect::kDuckDB) {
    std::vector<NamedType> columns;
    for (const ColumnDef& c : kColumnDefs) columns.push_back({c.name, c.type});
    if (auto s = ExecEach(client, ctx, DuckDbCreateTable(database, table, columns)); !s) {
      // The message names the table in the client's own qualified form, whereas the ClickHouse
      // path below uses QualifiedTable.
      return Fail(fmt::format("failed to create table {}", client.Qualified(database, table)),
                  s.error());
    }
    return {};
  }
  const auto create =
      layout.Create(GetCreateTableSQL(database, table), database, table, kTelemetryShardKey);
  if (auto s = ExecEach(client, ctx, create); !s) {
    return Fail(fmt::format("failed to create table {}", QualifiedTable(database, table)),
                s.error());
  }
  // Runs after the create, so each ALTER finds its table. Results are discarded.
  for (const std::string& alter : GetAddDerivedColumnsSQL(database, table, layout)) {
    (void)client.Exec(ctx, alter);
  }
  return {};
}

Result<TableCheck> CheckTelemetryTable(Client& client, const Context& ctx,
                                       std::string_view database, std::string_view table) {
  auto columns = client.Query(ctx, ColumnNamesQuery(client.GetDialect(), database, table));
  if (!columns) return std::unexpected(columns.error());
  TableCheck check;
  // The table counts as existing only when the answer has at least one row and at least one result
  // column.
  check.exists = columns->rows > 0 && !columns->columns.empty();
  static const std::vector<std::string> kNone;
  // For an absent table, an empty list is compared, so all 46 columns end up in missing.
  const auto& have = check.exists ? columns->columns[0].values : kNone;
  for (const ColumnDef& c : kColumnDefs) {
    // A linear search per column, so missing keeps the table order of kColumnDefs.
    if (std::find(have.begin(), have.end(), c.name) == have.end()) check.missing.push_back(c.name);
  }
  return check;
}

Error TableCheckError(Client& client, std::string_view database, std::string_view table,
                      const TableCheck& check) {
  const std::string shown = client.Qualified(database, table);
  if (!check.exists) {
    return Error(fmt::format("table {} does not exist", shown), ErrorKind::kRejected,
                 kUnknownTable);
  }
  // For example "table … lacks the columns lat_g, long_g", with the server's missing-column code
  // so callers can treat it like a server refusal.
  return Error(fmt::format("table {} lacks the columns {}", shown, fmt::join(check.missing, ", ")),
               ErrorKind::kRejected, kNoSuchColumnInTable);
}

Status CheckTableName(std::string_view table) {
  // Finds the first of "{", "}", "*" or "?". For "laps_{id}" it stops at index 5 and the message
  // quotes "{". The doubled braces in the format text print literal braces.
  const size_t at = table.find_first_of("{}*?");
  if (at == std::string_view::npos) return {};
  return Fail(fmt::format(
      "the table name \"{}\" holds \"{}\": a configured table is used as written (placeholders "
      "are filled in only in session tables' names), and the embedded store takes {{ }} * ? as a "
      "file pattern; name a table without them (-clickhouse.table)",
      table, table[at]));
}

std::string CleanTableName(std::string_view name) {
  // Trims white space first, then backquotes: " `t` " becomes "t", and "``a``" becomes "a".
  // Backquotes inside the name are kept.
  std::string_view s = TrimSpace(name);
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return std::string(s);
}

// Both spans view static arrays, so they stay valid for the program's lifetime.
std::span<const std::string_view> TelemetryColumns() { return kColumns; }
std::span<const ColumnDef> TelemetryColumnDefs() { return kColumnDefs; }

std::vector<ColumnSpec> TelemetryColumnSpecs() {
  // Copies the names and types into owned strings for callers that keep them.
  std::vector<ColumnSpec> specs;
  for (const ColumnDef& c : kColumnDefs)
    specs.push_back({std::string(c.name), std::string(c.type)});
  return specs;
}

std::string GetCreateTableSQL(std::string_view database, std::string_view table) {
  // Cleaning first means a configured name written as `t` makes the same table as t.
  const std::string cleaned = CleanTableName(table);
  std::string sql = "\nCREATE TABLE IF NOT EXISTS " + QualifiedTable(database, cleaned) + " (\n";
  const size_t n = std::size(kColumnDefs);
  for (size_t i = 0; i < n; ++i) {
    sql += "    ";
    sql += ColumnDefinition(kColumnDefs[i]);
    // Every column but the last is followed by a comma.
    sql += i + 1 < n ? ",\n" : "\n";
  }
  // Rows are sorted by timestamp, then session tick, with the common default index granularity.
  sql +=
      ") ENGINE = MergeTree()\nORDER BY (timestamp, session_tick)\nSETTINGS index_granularity = "
      "8192;\n";
  return sql;
}

std::vector<std::string> GetAddDerivedColumnsSQL(std::string_view database, std::string_view table,
                                                 const TableLayout& layout) {
  std::vector<std::string> out;
  // One head on one server, two on a cluster, each with one ADD COLUMN per derived column: 5
  // statements or 10.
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
  // Unlike GetCreateTableSQL, the table name is quoted as given, without CleanTableName.
  std::string sql = "\nINSERT INTO " + QualifiedTable(database, table) + " (\n\t";
  size_t next = 0;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) {
      // kLineStarts holds column indexes that begin a new line. Index 7 is "lap", so the text
      // breaks before it with ",\n\t". next only moves forward, so the indexes must be ascending.
      const bool lineStart = next < std::size(kLineStarts) && i == kLineStarts[next];
      sql += lineStart ? ",\n\t" : ", ";
      if (lineStart) ++next;
    }
    sql += kColumns[i];
  }
  return sql + "\n)";
}

Status AppendFrameRow(InsertBlock& block, const Frame& f) {
  // Expands kTable into a single Append call that gets all 46 values in table order, each from its
  // column's reader.
  return std::apply([&](const auto&... c) { return block.Append(c.read(f)...); }, kTable);
}

}  // namespace torvi::clickhouse
