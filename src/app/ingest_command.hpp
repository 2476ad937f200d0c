// torvi-client ingest: the JetStream stream into ClickHouse. Clients publish
// their frames to the stream; any number of ingest processes share one
// durable pull consumer, write what they fetch in batches and acknowledge a
// batch only once ClickHouse has committed it. A process that dies leaves
// its batch unacknowledged, and the server delivers it again to another
// fetch; the tables fold the copies (see clickhouse/dedup_writer.hpp).
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "telemetry/frame.hpp"

namespace torvi::app {

// The table a frame published on `subject` goes to: the configured table,
// else the session table the direct sink names for the session the subject
// carries and the frame's driver. A subject without a session (published
// before the client knew it) takes the frame's unique session number.
std::string IngestTableFor(const config::Config& cfg, std::string_view subject,
                           const telemetry::Frame& frame);

// Runs until an interrupt or termination request, then finishes (or gives
// back) the batch in hand within cfg.ShutdownTimeout. Returns the exit
// status: 0 after an orderly stop, 1 when the stream or the database cannot
// be set up at all.
int RunIngest(const config::Config& cfg);

}  // namespace torvi::app
