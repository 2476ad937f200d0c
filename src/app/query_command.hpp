// -query: one SQL query against the embedded store, without a server.
#pragma once

#include "config/config.hpp"

namespace torvi::app {

// Runs cfg.Query on the store named by cfg.ClickHouseAddr (local:DIR) and
// writes the result to standard output: an aligned table on a terminal,
// tab-separated values otherwise (a FORMAT clause in the query wins).
// Returns 0; 1 with the engine's message on standard error when the store
// cannot be opened or the query fails; 2 when the address names no store.
int RunQuery(const config::Config& cfg);

}  // namespace torvi::app
