// What the run loops need of each output, so that an output is present or
// absent as one pointer and tests can stand in for any of them. The outputs
// that store frames share one interface (telemetry/output.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/lap_timing.hpp"
#include "telemetry/output.hpp"

namespace torvi::app {

// The metrics exporter as the loops see it.
class MetricsOutput {
 public:
  virtual ~MetricsOutput() = default;
  virtual void SetConnected(bool connected) = 0;
  virtual void UpdateFromFrame(const telemetry::FramePtr& frame) = 0;
  // The lap timing with the frame last given counted.
  virtual void UpdateLapTiming(const telemetry::LapTimingPtr& /*timing*/) {}
  virtual Status Stop(const Context& ctx) = 0;
  // Where scrapes are served, as a person should read it.
  virtual std::string Where() const { return {}; }
  // The live page's address on the local network when the server listens
  // there, else empty.
  virtual std::string NetworkLiveURL() const { return {}; }
};

// The outputs of one run; a null pointer is an absent output.
struct Outputs {
  std::shared_ptr<MetricsOutput> metrics;
  std::shared_ptr<telemetry::Output> clickhouse;
  std::shared_ptr<telemetry::Output> nats;
  // The ClickHouse table last created or verified, empty while there is
  // none (the status lines); unset without ClickHouse.
  std::function<std::string()> clickhouseTable = nullptr;
};

}  // namespace torvi::app
