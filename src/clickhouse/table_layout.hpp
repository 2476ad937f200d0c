// Where the program's tables live. On one server a table is what its name
// says. On a cluster (a name from the servers' remote_servers) every table
// statement runs ON CLUSTER: the rows of table T are kept in T_local, a
// MergeTree table on every node, and T is a Distributed table over them
// that spreads inserts by a key of the row and reads from every shard. The
// program (sink, import, ingest) writes to and reads from T either way.
//
//   TableLayout layout(cfg.Cluster);
//   for (auto& sql : layout.Create(GetCreateLapsTableSQL(db, t), db, t, kKey)) Exec(sql);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvi::clickhouse {

class Client;

class TableLayout {
 public:
  TableLayout() = default;  // one server
  explicit TableLayout(std::string cluster) : cluster_(std::move(cluster)) {}

  bool Clustered() const { return !cluster_.empty(); }
  const std::string& Cluster() const { return cluster_; }

  // The table that holds the rows: T on one server, T_local on a cluster.
  std::string StorageTable(std::string_view table) const;

  // The statements that make table `table` of `database` from the CREATE
  // TABLE statement one server runs (which names it as QualifiedTable
  // does): that statement as it stands; on a cluster, the same statement
  // for the local table ON CLUSTER, then the Distributed table over it,
  // sharded by shardKey (an expression of the row's columns: rows that
  // must fold together land on the same shard).
  std::vector<std::string> Create(std::string_view create, std::string_view database,
                                  std::string_view table, std::string_view shardKey) const;

  // "ALTER TABLE <storage table>[ ON CLUSTER c]": what a DELETE or UPDATE
  // of rows follows.
  std::string AlterRows(std::string_view database, std::string_view table) const;
  // The statement that empties the table.
  std::string Truncate(std::string_view database, std::string_view table) const;
  // "ALTER TABLE ..." heads for a change of columns: the storage table's,
  // and on a cluster the Distributed table's too (it has columns of its own).
  std::vector<std::string> AlterColumns(std::string_view database, std::string_view table) const;

 private:
  std::string onCluster() const;
  std::string cluster_;
};

// Runs the statements in order; the first that fails ends it.
Status ExecEach(Client& client, const Context& ctx, const std::vector<std::string>& statements);

// Shard keys of the program's tables: a car's rows stay on one shard, so a
// row written twice folds with its twin.
inline constexpr std::string_view kTelemetryShardKey = "cityHash64(car_number, driver_name)";
inline constexpr std::string_view kLapsShardKey = "cityHash64(session, car_idx, driver)";
inline constexpr std::string_view kManifestShardKey = "cityHash64(content_hash)";

}  // namespace torvi::clickhouse
