/*
 * Builds the SQL text that differs between ClickHouse and DuckDB: quoting of names and strings,
 * column types mapped in both directions, the statements that create a DuckDB table, and catalogue
 * queries for column names and table existence. Each public function branches on Dialect. DuckDB
 * paths quote with double quotes and place a database in a schema, mapping "default" to "main";
 * ClickHouse paths hand quoting to the helpers of base/sql_quote.hpp. The type mapping is
 * recursive: BaseType unwraps LowCardinality and Array, DuckDbType adds NOT NULL unless the type
 * is Nullable, and ClickHouseTypeOfDuckDb goes back the other way for the DuckDB appender. No
 * state is shared between calls.
 */
#include "clickhouse/dialect.hpp"

#include <fmt/format.h>

#include "base/sql_quote.hpp"

namespace torvi::clickhouse {
namespace {

// Each embedded double quote is doubled so the name stays one identifier: a"b becomes "a""b".
std::string DoubleQuoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Returns the text between head and the final parenthesis, e.g. "UInt8" for "Array(UInt8)" with
// head "Array("; an empty result means no match, so "Array()" also counts as no match.
std::string_view Strip(std::string_view type, std::string_view head) {
  if (type.starts_with(head) && type.ends_with(')')) {
    return type.substr(head.size(), type.size() - head.size() - 1);
  }
  return {};
}

// The DuckDB type of a ClickHouse type, without NOT NULL.
std::string BaseType(std::string_view t) {
  struct Pair {
    std::string_view ch, duck;
  };
  // Only exact names match here; parametrised types fall through to the prefix checks below.
  static constexpr Pair kPlain[] = {
      {"UInt8", "UTINYINT"}, {"UInt16", "USMALLINT"}, {"UInt32", "UINTEGER"}, {"UInt64", "UBIGINT"},
      {"Int8", "TINYINT"},   {"Int16", "SMALLINT"},   {"Int32", "INTEGER"},   {"Int64", "BIGINT"},
      {"Float32", "FLOAT"},  {"Float64", "DOUBLE"},   {"Bool", "BOOLEAN"},    {"String", "VARCHAR"},
  };
  for (const Pair& p : kPlain) {
    if (t == p.ch) return std::string(p.duck);
  }
  // LowCardinality changes only how values are stored, so the inner type's mapping is used as it
  // is.
  if (auto inner = Strip(t, "LowCardinality("); !inner.empty()) return BaseType(inner);
  // An element type without a counterpart leaves the whole array unmapped rather than producing a
  // bare "[]".
  if (auto inner = Strip(t, "Array("); !inner.empty()) {
    std::string e = BaseType(inner);
    return e.empty() ? e : e + "[]";
  }
  // WriteColumn drops FixedString's trailing zero bytes, so the value becomes plain text.
  if (t.starts_with("FixedString(")) return "VARCHAR";
  // The same ticks: milliseconds stay milliseconds.
  if (t.starts_with("DateTime64(3")) return "TIMESTAMP_MS";
  // The prefix test also accepts a time zone argument, as in DateTime64(9, 'UTC').
  if (t.starts_with("DateTime64(9")) return "TIMESTAMP_NS";
  // DateTime and every other DateTime64 precision become microsecond TIMESTAMP; WriteColumn
  // multiplies DateTime's seconds by a million to match.
  if (t == "DateTime" || t.starts_with("DateTime(") || t.starts_with("DateTime64(")) {
    return "TIMESTAMP";
  }
  // Empty means no counterpart; DuckDbType keeps it empty instead of adding NOT NULL.
  return {};
}

}  // namespace

std::string DuckDbSchema(std::string_view database) {
  // An empty database name also maps to "main", so "" and "default" share one schema.
  return database.empty() || database == "default" ? "main" : std::string(database);
}

std::string QualifiedTable(Dialect dialect, std::string_view database, std::string_view table) {
  if (dialect == Dialect::kDuckDB) {
    return DoubleQuoted(DuckDbSchema(database)) + "." + DoubleQuoted(table);
  }
  return Identifier(database) + "." + QuoteIdentifier(table);
}

std::string StringLiteral(Dialect dialect, std::string_view text) {
  if (dialect == Dialect::kClickHouse) return "'" + EscapeStringLiteral(text) + "'";
  // Standard SQL strings: a quote is doubled, a backslash is itself.
  std::string out = "'";
  for (char c : text) {
    // A single quote is doubled, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string QuotedColumn(Dialect dialect, std::string_view name) {
  return dialect == Dialect::kDuckDB ? DoubleQuoted(name) : QuoteIdentifier(name);
}

std::string DuckDbType(std::string_view t) {
  // Nullable drops NOT NULL: Nullable(Int32) gives INTEGER, while Int32 alone gives INTEGER NOT
  // NULL.
  if (auto inner = Strip(t, "Nullable("); !inner.empty()) return BaseType(inner);
  std::string base = BaseType(t);
  return base.empty() ? base : base + " NOT NULL";
}

std::string ClickHouseTypeOfDuckDb(std::string_view d, bool nullable) {
  std::string out;
  // Array elements are looked up as non-nullable, so INTEGER[] gives Array(Int32).
  if (d.ends_with("[]")) {
    std::string e = ClickHouseTypeOfDuckDb(d.substr(0, d.size() - 2), false);
    // Arrays are never Nullable in ClickHouse; an absent list is an empty one.
    return e.empty() ? e : "Array(" + e + ")";
  }
  struct Pair {
    std::string_view duck, ch;
  };
  static constexpr Pair kPlain[] = {
      {"UTINYINT", "UInt8"},
      {"USMALLINT", "UInt16"},
      {"UINTEGER", "UInt32"},
      {"UBIGINT", "UInt64"},
      {"TINYINT", "Int8"},
      {"SMALLINT", "Int16"},
      {"INTEGER", "Int32"},
      {"BIGINT", "Int64"},
      {"FLOAT", "Float32"},
      {"DOUBLE", "Float64"},
      {"BOOLEAN", "Bool"},
      {"VARCHAR", "String"},
      {"TIMESTAMP", "DateTime64(6)"},
      {"TIMESTAMP_MS", "DateTime64(3)"},
      {"TIMESTAMP_NS", "DateTime64(9)"},
      {"TIMESTAMP_S", "DateTime64(0)"},
  };
  // Matches are exact and each DuckDB name appears once, so at most one entry sets out.
  for (const Pair& p : kPlain) {
    if (d == p.duck) out = p.ch;
  }
  // Unmatched names, parametrised ones included, return empty so that describe can reject the
  // column.
  if (out.empty()) return out;
  return nullable ? "Nullable(" + out + ")" : out;
}

std::vector<std::string> DuckDbCreateTable(std::string_view database, std::string_view table,
                                           std::span<const NamedType> columns,
                                           std::span<const std::string_view> primaryKey) {
  std::vector<std::string> out;
  const std::string schema = DuckDbSchema(database);
  // "main" always exists in DuckDB, so only other schemas are created, and their statement is
  // placed before the table's so it runs first.
  if (schema != "main") out.push_back("CREATE SCHEMA IF NOT EXISTS " + DoubleQuoted(schema));
  std::string sql =
      "CREATE TABLE IF NOT EXISTS " + QualifiedTable(Dialect::kDuckDB, database, table) + " (\n";
  for (size_t i = 0; i < columns.size(); ++i) {
    sql += fmt::format("    {} {}", DoubleQuoted(columns[i].name), DuckDbType(columns[i].type));
    // A line ends with a comma unless it is the last column and no key follows; two columns
    // without a key end with ",\n" then "\n".
    sql += i + 1 < columns.size() || !primaryKey.empty() ? ",\n" : "\n";
  }
  if (!primaryKey.empty()) {
    sql += "    PRIMARY KEY (";
    for (size_t i = 0; i < primaryKey.size(); ++i) {
      sql += (i > 0 ? ", " : "") + DoubleQuoted(primaryKey[i]);
    }
    sql += ")\n";
  }
  out.push_back(sql + ")");
  return out;
}

std::string ColumnNamesQuery(Dialect dialect, std::string_view database, std::string_view table) {
  if (dialect == Dialect::kDuckDB) {
    return fmt::format(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = {} AND "
        "table_name = {} ORDER BY ordinal_position",
        StringLiteral(dialect, DuckDbSchema(database)), StringLiteral(dialect, table));
  }
  // The ClickHouse query names the database as given, without DuckDbSchema's mapping.
  return fmt::format("SELECT name FROM system.columns WHERE database = {} AND table = {}",
                     StringLiteral(dialect, database), StringLiteral(dialect, table));
}

std::string TableExistsQuery(Dialect dialect, std::string_view database, std::string_view table) {
  if (dialect == Dialect::kDuckDB) {
    // The CAST turns the boolean into 1 or 0, matching the single 0-or-1 row the ClickHouse form
    // answers.
    return fmt::format(
        "SELECT CAST(count(*) > 0 AS INTEGER) FROM information_schema.tables WHERE table_schema "
        "= {} AND table_name = {}",
        StringLiteral(dialect, DuckDbSchema(database)), StringLiteral(dialect, table));
  }
  return "EXISTS TABLE " + QualifiedTable(dialect, database, table);
}

}  // namespace torvi::clickhouse
