// -dump-schema: one CREATE TABLE statement for every variable of a file.
#pragma once

#include "base/logger.hpp"
#include "config/config.hpp"

namespace torvi::app {

// Writes the statement to standard output and returns 0, or logs the fatal
// line and returns 1.
int RunSchemaDump(const config::Config& cfg, Logger& log);

}  // namespace torvi::app
