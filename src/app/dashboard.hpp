// The dashboard face: the cockpit on screen while a reader task runs the
// pipeline; the newest frame reaches the dashboard without ever slowing the
// pipeline, and log lines go to its activity log instead of the terminal.
#pragma once

#include <string>
#include <vector>

#include "app/outputs.hpp"
#include "app/pipeline.hpp"
#include "app/signal_queue.hpp"
#include "base/context.hpp"
#include "base/logger.hpp"
#include "config/config.hpp"
#include "tui/program.hpp"

namespace torvi::app {

// The status texts the dashboard starts with: ClickHouse, NATS, metrics.
struct DashboardStatus {
  std::string clickhouse;
  std::string nats;
  std::string metrics;
};
DashboardStatus ComposeDashboardStatus(const config::Config& cfg, const Outputs& outputs);

// Runs the dashboard on the calling thread until a quit key or a signal,
// then shuts the outputs down in order within cfg.ShutdownTimeout, silently,
// and returns 0 (the exit status). While it runs, nothing but the dashboard
// writes to the terminal: the standard logger's lines go to the activity
// log, and are printed after the dashboard only when an error ended it.
int RunDashboard(const Context& root, const Context::CancelFunc& cancel, SignalQueue& signals,
                 const config::Config& cfg, irsdk::Reader& reader, Pipeline& pipeline,
                 const std::string& sourceName, std::vector<std::string> startupLog, Logger& log,
                 tui::ProgramOptions options = tui::WithAltScreen());

}  // namespace torvi::app
