#include "clickhouse/dedup_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logger.hpp"
#include "base/sql_quote.hpp"
#include "clickhouse/server_errors.hpp"

namespace torvi::clickhouse {
namespace {

using namespace std::chrono_literals;

std::string Qualified(std::string_view database, std::string_view table) {
  return Identifier(database) + "." + QuoteIdentifier(table);
}

// A server that does not know codecs or DateTime64 answers with a syntax
// error or an unknown type.
bool OldServer(const Error& e) { return e.Code() == kSyntaxError || e.Code() == kUnknownType; }

// A table that cannot be made or used is the server's matter (its
// version, its settings, a table made by hand), not the messages': they
// stay in the stream, unacknowledged, and come again once it is put right.
// The error says what to do where the program knows.
Error TableProblem(const Error& e) {
  Error out = e.Is(ErrorKind::kRejected) ? e.As(ErrorKind::kOther) : e;
  if (e.Code() == kIllegalColumn && e.Message().find("LowCardinality") != std::string::npos) {
    out = Error(out.Message() +
                    "; the server makes LowCardinality columns only with the setting its message "
                    "names (allow_experimental_low_cardinality_type = 1 on ClickHouse 18.x) in "
                    "the user's profile, or make the table beforehand in the types it knows "
                    "(scripts/telemetry-columns-18x.txt) and name it with -clickhouse.table",
                out.Kind(), out.Code());
  }
  return out;
}

// A frame's identity: a copy of a frame has the same key.
constexpr std::string_view kFrameKey[] = {"timestamp", "session_tick", "car_number", "driver_name"};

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
  if (auto s = CheckTableName(CleanTableName(cfg.Table)); !s) return std::unexpected(s.error());
  Options options = ClientOptions(cfg);
  std::string database = options.database;
  auto conn = Client::Open(std::move(options));
  if (!conn) return Fail("failed to open ClickHouse connection", conn.error());
  return std::unique_ptr<DedupWriter>(
      new DedupWriter(std::move(*conn), std::move(database), TableLayout(cfg.Cluster)));
}

// DuckDB: the table keyed by the frame's identity, so that a copy is left
// out when it is inserted (INSERT OR IGNORE) rather than folded later.
Status DedupWriter::ensureDuckDbTable(const Context& ctx, const std::string& table) {
  std::vector<NamedType> columns;
  for (const ColumnDef& c : TelemetryColumnDefs()) columns.push_back({c.name, c.type});
  if (auto s = ExecEach(*conn_, ctx, DuckDbCreateTable(database_, table, columns, kFrameKey)); !s) {
    return Fail(fmt::format("failed to create table {}", conn_->Qualified(database_, table)),
                TableProblem(s.error()));
  }
  if (auto s = checkColumns(ctx, table); !s) return s;
  // A table made by the direct sink (or by hand) has no key: rows written
  // twice stay twice there. Said once per table.
  auto keys = conn_->Query(
      ctx, fmt::format("SELECT count(*) FROM duckdb_constraints() WHERE schema_name = {} AND "
                       "table_name = {} AND constraint_type = 'PRIMARY KEY'",
                       StringLiteral(Dialect::kDuckDB, DuckDbSchema(database_)),
                       StringLiteral(Dialect::kDuckDB, table)));
  const bool keyed = keys && !keys->columns.empty() && !keys->columns[0].values.empty() &&
                     keys->columns[0].values[0] != "0";
  if (!keyed) {
    StdLogger().Log(fmt::format(
        "[Ingest] Warning: table {}.{} has no primary key on the frame's identity: a frame "
        "delivered twice is stored twice there",
        database_, table));
  }
  std::lock_guard lock(mu_);
  known_.push_back(table);
  if (!keyed) unkeyed_.push_back(table);
  return {};
}

// DuckDB: the frames go into a table of their own through the appender,
// then into the keyed table in one statement that leaves out the frames it
// holds already.
Status DedupWriter::writeDuckDb(const Context& ctx, const std::string& table,
                                std::span<const telemetry::FramePtr> frames) {
  bool keyed = true;
  {
    std::lock_guard lock(mu_);
    keyed = std::find(unkeyed_.begin(), unkeyed_.end(), table) == unkeyed_.end();
  }
  const std::string staging = fmt::format("{}_ingest_{}", table, staged_.fetch_add(1));
  const std::string target = conn_->Qualified(database_, table);
  const std::string held = conn_->Qualified(database_, staging);
  if (auto s = conn_->Exec(
          ctx, fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM {} LIMIT 0", held, target));
      !s) {
    return Fail(fmt::format("failed to start insert into {}", table), s.error());
  }
  auto inserted = InsertFrames(*conn_, ctx, held, frames);
  Status moved;
  if (inserted) {
    moved = conn_->Exec(ctx, fmt::format("INSERT {}INTO {} SELECT * FROM {}",
                                         keyed ? "OR IGNORE " : "", target, held));
  }
  (void)conn_->Exec(ctx, "DROP TABLE IF EXISTS " + held);
  if (!inserted) {
    return Fail(fmt::format("failed to insert into {}", table), inserted.error().error);
  }
  if (!moved) return Fail(fmt::format("failed to insert into {}", table), moved.error());
  return {};
}

Status DedupWriter::ensureTable(const Context& ctx, const std::string& table) {
  {
    std::lock_guard lock(mu_);
    if (std::find(known_.begin(), known_.end(), table) != known_.end()) return {};
  }
  if (conn_->GetDialect() == Dialect::kDuckDB) return ensureDuckDbTable(ctx, table);
  // A table that exists is used as it stands (made beforehand, perhaps in
  // types an older server knows): CREATE TABLE IF NOT EXISTS is refused
  // there by a server that refuses the types, table or no table.
  auto check = CheckTelemetryTable(*conn_, ctx, database_, table);
  if (!check) {
    return Fail(fmt::format("failed to read the columns of {}", Qualified(database_, table)),
                check.error());
  }
  if (check->exists) return knownTable(ctx, table);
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
                TableProblem(created.error()));
  }
  return knownTable(ctx, table);
}

// The table's columns read back: a store may accept CREATE TABLE without
// making the table, and a table made by hand may lack columns.
Status DedupWriter::checkColumns(const Context& ctx, const std::string& table) {
  auto check = CheckTelemetryTable(*conn_, ctx, database_, table);
  if (!check) {
    return Fail(fmt::format("failed to read the columns of {}", Qualified(database_, table)),
                check.error());
  }
  if (!check->exists || !check->missing.empty()) {
    return Fail(TableProblem(TableCheckError(*conn_, database_, table, *check)));
  }
  return {};
}

// Checks a ClickHouse table's columns and engine, then remembers it.
Status DedupWriter::knownTable(const Context& ctx, const std::string& table) {
  if (auto s = checkColumns(ctx, table); !s) return s;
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
  Status s = writeOnce(ctx, table, frames);
  if (s || !(TableMissing(s.error()) || ColumnMissing(s.error()))) return s;
  // Dropped or changed since this writer saw it: checked (and made) again,
  // then written once more; what still fails waits in the stream.
  {
    std::lock_guard lock(mu_);
    std::erase(known_, table);
    std::erase(unkeyed_, table);
  }
  s = writeOnce(ctx, table, frames);
  if (!s && (TableMissing(s.error()) || ColumnMissing(s.error()))) {
    return Fail(TableProblem(s.error()));
  }
  return s;
}

Status DedupWriter::writeOnce(const Context& ctx, const std::string& table,
                              std::span<const telemetry::FramePtr> frames) {
  if (auto s = ensureTable(ctx, table); !s) return s;
  if (conn_->GetDialect() == Dialect::kDuckDB) return writeDuckDb(ctx, table, frames);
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
