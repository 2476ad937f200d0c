#include "app/schema_dump.hpp"

#include <cstdio>

#include "app/pipeline.hpp"
#include "irsdk/replay_reader.hpp"
#include "irsdk/session_info.hpp"

namespace torvi::app {

int RunSchemaDump(const config::Config& cfg, Logger& log) {
  if (cfg.ReplayFile.empty()) {
    log.Log("Error: -dump-schema requires -replay.file=\"path/to/telemetry.ibt\"");
    return 1;
  }
  irsdk::ReplayReader reader(cfg.ReplayFile, false, 1);
  if (auto s = reader.Connect(Context::Background()); !s) {
    log.Log("Failed to open .ibt file: " + s.error().Message());
    return 1;
  }
  // The table a streaming run of this file would name.
  SessionIdentity identity(cfg.ClickHouseTable);
  bool changed = false;
  const std::string table = identity.Update(nullptr, reader.Metadata(), changed).table;
  const std::string ddl = reader.GenerateClickHouseDDL(cfg.ClickHouseDB, table);
  (void)reader.Close();
  std::fwrite(ddl.data(), 1, ddl.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace torvi::app
