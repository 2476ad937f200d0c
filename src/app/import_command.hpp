// torvi-client import [options] PATH...: recordings into ClickHouse, with
// progress on the console and a summary at the end.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.hpp"

namespace torvi::app {

// Imports cfg.ImportPaths into the ClickHouse store cfg names. Returns 0
// when every file was imported or skipped; 1 when a file failed, a path
// named nothing, the import was interrupted or could not start; 2 when
// ClickHouse is switched off.
int RunImport(const config::Config& cfg);

// The progress line: files done of all, records, records per second and
// the time left (from the bytes read against all bytes), for a bar of
// width characters (none when 0).
std::string ImportProgressLine(int64_t filesDone, int64_t files, int64_t records,
                               double recordsPerSecond, double fractionDone, double etaSeconds,
                               int width);

}  // namespace torvi::app
