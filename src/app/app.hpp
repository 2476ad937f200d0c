// The entry point: configuration, the schema dump when asked, the outputs in
// their fixed order, the reader, then a run loop.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "clickhouse/sink.hpp"
#include "config/config.hpp"
#include "nats/client.hpp"

namespace torvi::app {

// The ordered start-up messages. Added lines are kept for the dashboard and,
// when it is off, written at once through the logger. Single-threaded
// (start-up thread).
class StartupLog {
 public:
  StartupLog(Logger& log, bool echo) : log_(log), echo_(echo) {}
  void Add(std::string line);
  const std::vector<std::string>& Lines() const { return lines_; }
  std::function<void(std::string)> Sink() {
    return [this](std::string line) { Add(std::move(line)); };
  }

 private:
  Logger& log_;
  bool echo_;
  std::vector<std::string> lines_;
};

// The program: arguments after the program name in, exit status out.
int Main(std::span<const std::string> args);

// The NATS settings (sink and ingest consumer) from the configuration.
nats::Config NatsConfig(const config::Config& cfg);
// The ClickHouse settings (sink, import and ingest) from the configuration;
// the laps table's sectors are left to the caller, which says how it takes
// a malformed list. The embedded store (local:DIR) gets its own batch size
// and flush interval where the configuration gave none.
clickhouse::Config ClickHouseConfig(const config::Config& cfg);

// The headless banner.
std::string Banner();

}  // namespace torvi::app
