// The manifest of imported recordings, the table torvi_imports: one row when
// a file's import starts and one when all its rows are in, so that a file
// is imported once, and an import cut off half-way is known and redone.
//
//   auto hash = HashFileContent(path);
//   auto states = LookUpImports(client, ctx, db, hashes);   // absent: never seen
//   RecordImports(client, ctx, db, rows);     // complete = false, then true
//
// Its statements are accepted by old servers (18.x) and modern ones alike.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/table_layout.hpp"

namespace torvi::clickhouse {

inline constexpr std::string_view kManifestTable = "torvi_imports";

// A file's content: a 128-bit digest (CityHash128 over 1 MiB pieces,
// chained) in 32 hexadecimal digits, and its size.
struct ContentHash {
  std::string hex;
  uint64_t size = 0;
};
// Errors read "hash <path>: <cause>".
Result<ContentHash> HashFileContent(const std::string& path);

struct ManifestRow {
  std::string contentHash;
  uint64_t size = 0;
  std::string path;
  std::string sessionID;  // the file's (first) session identifier
  std::string table;      // the table its (first session's) rows went to
  uint64_t rows = 0;
  int64_t firstTick = 0;
  int64_t lastTick = 0;
  int64_t importedAt = 0;  // seconds since 1970-01-01 UTC
  bool complete = false;   // false: the import started; true: every row is in
};

std::string GetCreateManifestSQL(std::string_view database);
// Runs it (on a cluster: the local and the Distributed table).
Status CreateManifest(Client& client, const Context& ctx, std::string_view database,
                      const TableLayout& layout = {});

enum class ImportState {
  kNew,       // never seen
  kStarted,   // an import began and did not finish: its rows may be partial
  kComplete,  // imported
};
// The state of each content hash (those never seen are absent); one query
// per 500 hashes.
Result<std::map<std::string, ImportState>> LookUpImports(Client& client, const Context& ctx,
                                                         std::string_view database,
                                                         std::span<const std::string> hashes);
// The rows in one insert.
Status RecordImports(Client& client, const Context& ctx, std::string_view database,
                     std::span<const ManifestRow> rows);

// Deletes the rows matching where (SQL) from a table and waits until the
// server has done so: a mutation, which old servers run in the background.
// On a cluster the rows go from the local table on every node, and the
// wait lasts until the Distributed table shows none of them.
Status DeleteRowsAndWait(Client& client, const Context& ctx, std::string_view database,
                         std::string_view table, std::string_view where,
                         const TableLayout& layout = {});

}  // namespace torvi::clickhouse
