// The SQL each store speaks. The program's statements are written once, for
// ClickHouse; where DuckDB's differ (quoting, types, table statements, the
// catalogue's names) they are made here, so a store plugs in with its
// dialect and the rest of the output stays as it is.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvi::clickhouse {

enum class Dialect { kClickHouse, kDuckDB };

// A column by name and ClickHouse type, as the program's tables list them.
struct NamedType {
  std::string_view name;
  std::string_view type;
};

// ClickHouse: "db.`t`" (see QualifiedTable). DuckDB: "schema"."t", the
// database as a schema of the file, "default" being DuckDB's own "main".
std::string QualifiedTable(Dialect dialect, std::string_view database, std::string_view table);
// The schema that holds a database's tables in DuckDB.
std::string DuckDbSchema(std::string_view database);
// A quoted string literal that nothing in text can end early.
std::string StringLiteral(Dialect dialect, std::string_view text);
// "c"-quoted for DuckDB, backquoted for ClickHouse.
std::string QuotedColumn(Dialect dialect, std::string_view name);

// DuckDB's type for a ClickHouse column type: the same values, the same
// widths (Float32 is FLOAT, UInt32 UINTEGER, Array(T) T[], times TIMESTAMP
// in microseconds, every kind of String VARCHAR). Non-Nullable types are NOT
// NULL. Empty for a type without a counterpart.
std::string DuckDbType(std::string_view clickhouseType);
// The ClickHouse type whose Native values have the layout of a DuckDB
// column's (the inverse of DuckDbType, up to LowCardinality and the time's
// precision); empty when there is none.
std::string ClickHouseTypeOfDuckDb(std::string_view duckdbType, bool nullable);

// The statements that make a DuckDB table of these columns (and its schema)
// when it is missing.
// A primary key makes "INSERT OR IGNORE" keep one row per key.
std::vector<std::string> DuckDbCreateTable(std::string_view database, std::string_view table,
                                           std::span<const NamedType> columns,
                                           std::span<const std::string_view> primaryKey = {});
// A query whose one column lists the table's column names (no rows: no table).
std::string ColumnNamesQuery(Dialect dialect, std::string_view database, std::string_view table);
// A query that answers one row, 1 when the table exists and 0 when not.
std::string TableExistsQuery(Dialect dialect, std::string_view database, std::string_view table);

}  // namespace torvi::clickhouse
