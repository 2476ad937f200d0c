/*
 * Builds the SQL text for both table layouts. With no cluster name, each statement names the table
 * as given. With one, the rows live in the table's name plus "_local", and every statement carries
 * " ON CLUSTER " and the quoted cluster. Create turns a single-server CREATE into the local-table
 * CREATE plus a Distributed table over it. ExecEach runs any such list in order.
 */
#include "clickhouse/table_layout.hpp"

#include <fmt/format.h>

#include "base/sql_quote.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/sink.hpp"

namespace torvi::clickhouse {

std::string TableLayout::StorageTable(std::string_view table) const {
  // Only the table part gets the suffix, so for table "laps" on a cluster the rows live in
  // "laps_local" of the same database.
  return Clustered() ? std::string(table) + "_local" : std::string(table);
}

std::string TableLayout::onCluster() const {
  return Clustered() ? " ON CLUSTER " + Identifier(cluster_) : std::string();
}

std::vector<std::string> TableLayout::Create(std::string_view create, std::string_view database,
                                             std::string_view table,
                                             std::string_view shardKey) const {
  // On one server, the caller's statement is returned unchanged as the only element.
  if (!Clustered()) return {std::string(create)};
  const std::string name = QualifiedTable(database, table);
  const std::string local = QualifiedTable(database, StorageTable(table));
  std::string first(create);
  // Our statements name their table once, right after the head.
  const size_t at = first.find(name);
  // Only the first occurrence of the qualified name is replaced, with the local name followed by
  // the ON CLUSTER clause. When the name is not found, the statement is kept as written.
  if (at != std::string::npos) first.replace(at, name.size(), local + onCluster());
  // The Distributed engine receives the cluster, the database and the local table as escaped
  // string literals. shardKey is inserted as raw SQL, so it must be a valid expression over the
  // row's columns.
  return {std::move(first),
          fmt::format("CREATE TABLE IF NOT EXISTS {}{} AS {} ENGINE = Distributed('{}', '{}', "
                      "'{}', {})",
                      name, onCluster(), local, EscapeStringLiteral(cluster_),
                      EscapeStringLiteral(database), EscapeStringLiteral(StorageTable(table)),
                      shardKey)};
}

std::string TableLayout::AlterRows(std::string_view database, std::string_view table) const {
  return "ALTER TABLE " + QualifiedTable(database, StorageTable(table)) + onCluster();
}

std::string TableLayout::Truncate(std::string_view database, std::string_view table) const {
  return "TRUNCATE TABLE " + QualifiedTable(database, StorageTable(table)) + onCluster();
}

std::vector<std::string> TableLayout::AlterColumns(std::string_view database,
                                                   std::string_view table) const {
  std::vector<std::string> out{AlterRows(database, table)};
  // The Distributed table's head comes after the storage table's, so the local tables are altered
  // first.
  if (Clustered()) out.push_back("ALTER TABLE " + QualifiedTable(database, table) + onCluster());
  return out;
}

Status ExecEach(Client& client, const Context& ctx, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    // Stops at the first failing statement and returns its status. Statements before it stay
    // applied.
    if (auto s = client.Exec(ctx, sql); !s) return s;
  }
  return {};
}

}  // namespace torvi::clickhouse
