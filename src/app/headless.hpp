// The headless run loop: frames fanned out to the outputs, a periodic
// one-line summary and a line at every change of the race flags.
#pragma once

#include "app/outputs.hpp"
#include "app/signal_queue.hpp"
#include "base/context.hpp"
#include "base/logger.hpp"
#include "config/config.hpp"
#include "irsdk/reader.hpp"

namespace torvi::app {

// Runs on the start-up thread, the reader's only user. On a signal it runs
// the shutdown sequence (cancel, close the sinks, stop the exporter, close
// the reader) and returns 0, the exit status; it returns 0 without any
// clean-up when the root context is cancelled while it runs.
int runHeadless(const Context& root, const Context::CancelFunc& cancel, SignalQueue& signals,
                const config::Config& cfg, irsdk::Reader& reader, const Outputs& outputs,
                Logger& log);

// The summary and flag-change lines, exposed for tests.
std::string TelemetrySummaryLine(const telemetry::Frame& frame, double fps);
std::string FlagsChangeLine(const telemetry::Frame& frame);

// The per-frame step both loops share while the ClickHouse sink has no
// table: creates the session table; returns its name, or nothing when the
// attempt failed (the next frame tries again).
std::optional<std::string> EnsureSessionTable(const Context& root, const config::Config& cfg,
                                              irsdk::Reader& reader, const telemetry::Frame& frame,
                                              const std::string& sessionID,
                                              ClickHouseOutput& clickhouse);

}  // namespace torvi::app
