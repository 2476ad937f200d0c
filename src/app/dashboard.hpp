// The dashboard run loop: the cockpit on screen, fed by a reader task that
// fans every frame out to the outputs exactly as the headless loop does.
#pragma once

#include <string>
#include <vector>

#include "app/outputs.hpp"
#include "app/signal_queue.hpp"
#include "base/context.hpp"
#include "base/logger.hpp"
#include "config/config.hpp"
#include "irsdk/reader.hpp"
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
// then shuts the outputs down in order, silently, and returns 0 (the exit
// status). Nothing is written to the console while the dashboard is on.
int runTUI(const Context& root, const Context::CancelFunc& cancel, SignalQueue& signals,
           const config::Config& cfg, irsdk::Reader& reader, const Outputs& outputs,
           const std::string& sourceName, std::vector<std::string> startupLog, Logger& log,
           tui::ProgramOptions options = tui::WithAltScreen());

}  // namespace torvi::app
