// The embedded ClickHouse store: the modern engine from libchdb, loaded at
// run time only when an address names a local folder ("local:DIR"), and
// never linked, so builds and every other output work without it.
//
//   auto engine = EmbeddedEngine::Open("./torvi-data", "");   // loads, locks
//   engine.value()->Query("SELECT count() FROM default.t", "TSV");
//
// The folder is an ordinary ClickHouse data path: any ClickHouse reads it
// afterwards. The engine allows one open store per process, and the folder
// is locked by whichever process has it open.
//
// The engine runs with settings of its own (few threads, outdated parts
// removed within about 40 s) and with a configuration the program gives it,
// so that a config.xml in the working directory is never read.
// TORVI_CLICKHOUSE_LOCAL_ENGINE=defaults leaves the engine at its own
// settings instead, for comparisons.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "clickhouse/connection.hpp"

namespace torvi::clickhouse {

// The address form of the embedded store. A host named "local" stays
// reachable as clickhouse://local:9000.
inline constexpr std::string_view kLocalPrefix = "local:";
inline bool IsLocalAddress(std::string_view addr) { return addr.starts_with(kLocalPrefix); }

// The embedded store's insert cadence where the configuration sets none.
// The engine's work follows the number of inserts, not their rows: at the
// live rate (60 frames/s) the interval sets the pace, 300 frames an insert,
// and the batch size only caps a faster replay.
inline constexpr int64_t kLocalBatchSize = 600;
inline constexpr Duration kLocalFlushInterval = std::chrono::seconds(5);

// Where the library is looked for, in order: the configured path (when not
// empty, the only candidate), next to the executable, then where
// scripts/install-deps.sh installs it.
std::vector<std::string> EngineLibraryCandidates(const std::string& configured);

struct EngineApi;  // the library's functions

// One open store. Thread-safe: queries are serialised.
class EmbeddedEngine {
 public:
  // Loads the library (once per process), checks the folder (created when
  // missing) and that no other process holds it, and opens the engine on
  // it. Fails when a store is already open in this process.
  static Result<std::shared_ptr<EmbeddedEngine>> Open(const std::string& dir,
                                                      const std::string& library);
  // Closes the engine and releases the folder.
  ~EmbeddedEngine();
  EmbeddedEngine(const EmbeddedEngine&) = delete;
  EmbeddedEngine& operator=(const EmbeddedEngine&) = delete;

  // Runs sql (one or more statements) and returns the output in format (a
  // FORMAT clause in sql takes precedence); an engine error is kRejected
  // with the engine's message.
  Result<std::string> Query(std::string_view sql, std::string_view format);

  const std::string& Dir() const { return dir_; }

 private:
  EmbeddedEngine(const EngineApi* api, void** conn, std::string dir, int configFd);

  const EngineApi* api_;
  void** conn_;
  std::string dir_;
  int configFd_;  // the configuration the engine was opened with; -1 on Windows
};

// A connection over the engine: statements and results in the Native form,
// inserts staged in an anonymous memory file that the engine reads back.
Result<std::unique_ptr<Connection>> OpenEmbeddedConnection(std::shared_ptr<EmbeddedEngine> engine);

}  // namespace torvi::clickhouse
