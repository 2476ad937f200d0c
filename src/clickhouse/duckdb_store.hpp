// The DuckDB store: one database file on the racer's own machine, on every
// platform, for the ClickHouse output's tables ("duckdb:FILE"). DuckDB's
// library is loaded at run time (libduckdb.so, duckdb.dll) and never
// linked, so builds and every other output work without it.
//
//   auto store = DuckDbStore::Open("telemetry.duckdb", "");   // loads, opens, locks
//   auto rows = store.value()->Query("SELECT count(*) FROM t");
//
// Inserts go through DuckDB's appender in data chunks (column by column,
// never rows as SQL text). The file is locked by the process that has it
// open; every flushed insert survives a kill (DuckDB's write-ahead log is
// replayed when the file is opened again).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvi::clickhouse {

class Connection;

// The address form of the DuckDB store. "duckdb:" alone is the default file
// (see DefaultDuckDbFile).
inline constexpr std::string_view kDuckDbPrefix = "duckdb:";
inline bool IsDuckDbAddress(std::string_view addr) { return addr.starts_with(kDuckDbPrefix); }

// Documents/torvi-client/telemetry.duckdb in the user's Documents folder;
// empty when the system names none.
std::string DefaultDuckDbFile();
// The file an address names: the path after the prefix, or the default file.
std::string DuckDbFileOf(std::string_view addr);

// Where the library is looked for, in order: the configured path (when not
// empty, the only candidate), next to the executable, then where
// scripts/install-deps.sh installs it.
std::vector<std::string> DuckDbLibraryCandidates(const std::string& configured);

// A query's answer with every value as DuckDB prints it (NULL as "NULL").
struct TextRows {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
};

struct DuckDbApi;  // the library's functions

// One open database file. Thread-safe: each connection is its own.
class DuckDbStore : public std::enable_shared_from_this<DuckDbStore> {
 public:
  // Loads the library (once per process), creates the file's folder when
  // missing and opens the file (a new one is created). Fails with one line
  // saying what is wrong: the library missing or unusable, the file held by
  // another program, or not a DuckDB database.
  static Result<std::shared_ptr<DuckDbStore>> Open(const std::string& file,
                                                   const std::string& library);
  ~DuckDbStore();
  DuckDbStore(const DuckDbStore&) = delete;
  DuckDbStore& operator=(const DuckDbStore&) = delete;

  const std::string& File() const { return file_; }
  // The library's version ("v1.5.6").
  std::string Version() const;
  // Runs sql (one or more statements) on a connection of its own and
  // returns the last statement's rows; an engine error is kRejected with
  // DuckDB's message.
  Result<TextRows> Query(std::string_view sql);

 private:
  friend Result<std::unique_ptr<Connection>> OpenDuckDbConnection(
      std::shared_ptr<DuckDbStore> store);
  DuckDbStore(const DuckDbApi* api, void* db, std::string file);

  const DuckDbApi* api_;
  void* db_;  // duckdb_database
  std::string file_;
};

// A connection to the store: statements as DuckDB SQL (see dialect.hpp),
// inserts through the appender.
Result<std::unique_ptr<Connection>> OpenDuckDbConnection(std::shared_ptr<DuckDbStore> store);

}  // namespace torvi::clickhouse
