#include "clickhouse/dedup_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logger.hpp"
#include "base/sql_quote.hpp"

namespace torvi::clickhouse {
namespace {

using namespace std::chrono_literals;

std::string Qualified(std::string_view database, std::string_view table) {
  return Identifier(database) + "." + QuoteIdentifier(table);
}

// A server that does not know codecs or DateTime64 answers with a syntax
// error (code 62) or an unknown type (code 50).
bool OldServer(const Error& e) {
  const std::string& m = e.Message();
  return m.find("Syntax error") != std::string::npos ||
         m.find("Unknown data type family: DateTime64") != std::string::npos;
}

}  // namespace

std::string GetCreateDedupTableSQL(std::string_view database, std::string_view table,
                                   bool oldTypes) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + Qualified(database, table) + " (\n";
  const auto defs = TelemetryColumnDefs();
  for (size_t i = 0; i < defs.size(); ++i) {
    const ColumnDef& c = defs[i];
    if (oldTypes) {
      const std::string_view type = c.name == "timestamp" ? "DateTime" : c.type;
      sql += fmt::format("    {} {}", c.name, type);
    } else {
      sql += fmt::format("    {} {} CODEC({})", c.name, c.type, c.codec);
    }
    sql += i + 1 < defs.size() ? ",\n" : "\n";
  }
  // A frame is one car's tick: several cars may share a configured table.
  sql +=
      ") ENGINE = ReplacingMergeTree()\n"
      "ORDER BY (timestamp, session_tick, car_number, driver_name)\n"
      "SETTINGS index_granularity = 8192";
  return sql;
}

Result<std::unique_ptr<DedupWriter>> DedupWriter::Open(const Config& cfg) {
  Options options = ClientOptions(cfg);
  std::string database = options.database;
  auto conn = Client::Open(std::move(options));
  if (!conn) return Fail("failed to open ClickHouse connection", conn.error());
  return std::unique_ptr<DedupWriter>(
      new DedupWriter(std::move(*conn), std::move(database), TableLayout(cfg.Cluster)));
}

Status DedupWriter::ensureTable(const Context& ctx, const std::string& table) {
  {
    std::lock_guard lock(mu_);
    if (std::find(known_.begin(), known_.end(), table) != known_.end()) return {};
  }
  Status created;
  const auto create = [&](bool oldTypes) {
    return ExecEach(*conn_, ctx,
                    layout_.Create(GetCreateDedupTableSQL(database_, table, oldTypes), database_,
                                   table, kTelemetryShardKey));
  };
  if (!oldTypes_) {
    created = create(false);
    if (!created && OldServer(created.error())) oldTypes_ = true;
  }
  if (oldTypes_) created = create(true);
  if (!created) {
    return Fail(fmt::format("failed to create table {}", Qualified(database_, table)),
                created.error());
  }
  // A table made by the direct sink (or by hand) keeps its engine: rows
  // written twice stay twice there. Said once per table.
  auto engine = conn_->Query(
      ctx, fmt::format("SELECT engine FROM system.tables WHERE database = '{}' AND name = '{}'",
                       EscapeStringLiteral(database_),
                       EscapeStringLiteral(layout_.StorageTable(table))));
  if (engine && !engine->columns.empty() && !engine->columns[0].values.empty() &&
      engine->columns[0].values[0].find("Replacing") == std::string::npos) {
    StdLogger().Log(fmt::format(
        "[Ingest] Warning: table {}.{} uses {}, not ReplacingMergeTree: a frame delivered twice "
        "is stored twice there",
        database_, table, engine->columns[0].values[0]));
  }
  std::lock_guard lock(mu_);
  known_.push_back(table);
  return {};
}

Status DedupWriter::Write(const Context& ctx, std::string_view tableName,
                          std::span<const telemetry::FramePtr> frames) {
  const std::string table = CleanTableName(tableName);
  if (table.empty()) return Fail("cannot write to a table with an empty name");
  if (frames.empty()) return {};
  if (auto s = ensureTable(ctx, table); !s) return s;
  auto inserted = InsertFrames(*conn_, ctx, Qualified(database_, table), frames);
  if (inserted) return {};
  switch (inserted.error().step) {
    case InsertFailure::Step::kPrepare:
      return Fail(fmt::format("failed to start insert into {}", table), inserted.error().error);
    case InsertFailure::Step::kAppend:
      return Fail(fmt::format("failed to append row to {}", table), inserted.error().error);
    case InsertFailure::Step::kSend:
      break;
  }
  return Fail(fmt::format("failed to insert into {}", table), inserted.error().error);
}

}  // namespace torvi::clickhouse
