#include "app/schema_dump.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
  const std::string table = identity.Update(nullptr, reader.Metadata(), changed)->table;
  const std::string ddl = reader.GenerateClickHouseDDL(cfg.ClickHouseDB, table);
  (void)reader.Close();
  // A statement cut short by a full disk or a closed pipe is a failure, and
  // says so: the reader of the output cannot tell.
  errno = 0;
  const bool written = std::fwrite(ddl.data(), 1, ddl.size(), stdout) == ddl.size();
  if (!written || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int err = errno;
    log.Log(fmt::format("Failed to write the schema to standard output: {}",
                        err != 0 ? std::strerror(err) : "write error"));
    return 1;
  }
  return 0;
}

}  // namespace torvi::app
