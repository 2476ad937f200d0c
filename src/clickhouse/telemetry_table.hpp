// The telemetry table: one row per frame, 46 columns. One description (name,
// type, codec, and how each value is read from a frame) from which the
// statements, the insert's column list, the column specs and every row
// follow, and the one writer of its rows.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "clickhouse/block.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/table_layout.hpp"
#include "telemetry/frame.hpp"

namespace torvi::clickhouse {

// One column of the telemetry table: its name, its type, its compression
// codec, and whether it holds a derived value (added to older tables by
// ALTER). Each column's reader of its value from a frame stands beside it in
// the table (telemetry_table.cpp), from which AppendFrameRow writes rows.
struct ColumnDef {
  std::string_view name;
  std::string_view type;
  std::string_view codec;
  bool derived = false;
};
// The 46 columns in table order.
std::span<const ColumnDef> TelemetryColumnDefs();
// Their names in table order.
std::span<const std::string_view> TelemetryColumns();
// Their names with the types the table is created with.
std::vector<ColumnSpec> TelemetryColumnSpecs();

// The CREATE TABLE statement of the telemetry table.
std::string GetCreateTableSQL(std::string_view database, std::string_view table);
// The ALTER statements that add the five derived columns to a table made
// before they existed (a no-op where they are present).
std::vector<std::string> GetAddDerivedColumnsSQL(std::string_view database, std::string_view table,
                                                 const TableLayout& layout = {});
// The INSERT statement (no VALUES clause) for the 46 columns.
std::string GetInsertSQL(std::string_view database, std::string_view table);
// Trims white space, then backquotes, from both ends.
std::string CleanTableName(std::string_view name);
// "db.`table`": the database as it stands when it is a plain identifier,
// the table always between backquotes; both escaped so that no configured
// or session name can change the statement.
std::string QualifiedTable(std::string_view database, std::string_view table);
// Creates the telemetry table when missing and adds the derived columns to
// one made before them (failures of the latter ignored: the table stays
// usable for the other columns).
Status CreateTelemetryTable(Client& client, const Context& ctx, std::string_view database,
                            std::string_view table, const TableLayout& layout = {});

// What a table holds of the telemetry columns.
struct TableCheck {
  bool exists = false;
  std::vector<std::string_view> missing;  // the telemetry columns it lacks, in table order
};
// Reads the table's columns from the store (ClickHouse's system.columns,
// DuckDB's information_schema).
Result<TableCheck> CheckTelemetryTable(Client& client, const Context& ctx,
                                       std::string_view database, std::string_view table);
// "table default.`x` lacks the columns a, b" (or "... does not exist"), as
// a refusal with the code a server gives it.
Error TableCheckError(Client& client, std::string_view database, std::string_view table,
                      const TableCheck& check);

// A configured table's name that the outputs could not use as written:
// braces (the placeholders of session tables' names, which a configured
// name does not have filled in), and "*" and "?", which the embedded store
// takes as a file pattern, accepting CREATE TABLE without making a table.
Status CheckTableName(std::string_view table);

// Appends the frame's row to a block (or a batch) of the telemetry columns.
// A rejected value names its column; the block then refuses further rows.
Status AppendFrameRow(InsertBlock& block, const telemetry::Frame& f);
inline Status AppendFrameRow(Batch& batch, const telemetry::Frame& f) {
  return AppendFrameRow(batch.Block(), f);
}

// How an insert of telemetry rows failed: the step (for the caller's line)
// and its cause. A row the table cannot hold is kRejected.
struct InsertFailure {
  enum class Step { kPrepare, kAppend, kSend };
  Step step;
  Error error;
};

// Inserts one row per frame into the telemetry table `qualified` (see
// QualifiedTable) as one insert. frameOf gives the frame of an element.
// The one way telemetry rows are written: the sink, its spool and the
// ingest's writer go through it.
template <class Range, class FrameOf>
std::expected<void, InsertFailure> InsertFrames(Client& conn, const Context& ctx,
                                                std::string_view qualified, const Range& items,
                                                FrameOf frameOf) {
  using Step = InsertFailure::Step;
  auto batch = conn.PrepareBatch(ctx, qualified, TelemetryColumns());
  if (!batch) return std::unexpected(InsertFailure{Step::kPrepare, batch.error()});
  for (const auto& item : items) {
    if (auto s = AppendFrameRow(*batch, frameOf(item)); !s) {
      // A value the column cannot hold fails the same way every time.
      return std::unexpected(
          InsertFailure{Step::kAppend, Error(s.error().Message(), ErrorKind::kRejected)});
    }
  }
  if (auto s = batch->Send(ctx); !s) {
    return std::unexpected(InsertFailure{Step::kSend, s.error()});
  }
  return {};
}
inline std::expected<void, InsertFailure> InsertFrames(
    Client& conn, const Context& ctx, std::string_view qualified,
    std::span<const telemetry::FramePtr> frames) {
  return InsertFrames(conn, ctx, qualified, frames,
                      [](const telemetry::FramePtr& f) -> const telemetry::Frame& { return *f; });
}

}  // namespace torvi::clickhouse
