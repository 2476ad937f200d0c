// What the run loops need of each output, so that an output is present or
// absent as one pointer and tests can stand in for any of them.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "telemetry/frame.hpp"

namespace torvi::app {

// The metrics exporter as the loops see it.
class MetricsOutput {
 public:
  virtual ~MetricsOutput() = default;
  virtual void SetConnected(bool connected) = 0;
  virtual void UpdateFromFrame(const telemetry::FramePtr& frame) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  // Where scrapes are served, as a person should read it.
  virtual std::string Where() const { return {}; }
};

// The ClickHouse sink as the loops see it. Nothing here waits on the
// server but Close, which is bounded by its context's deadline.
class ClickHouseOutput {
 public:
  virtual ~ClickHouseOutput() = default;
  // The table last created or verified; empty while there is none.
  virtual std::string CurrentTable() = 0;
  // Frames pushed from now on belong to this session table.
  virtual void SetSessionTable(const std::string& name) = 0;
  // The session identifier the laps of frames pushed from now on are stored
  // with.
  virtual void SetSessionID(const std::string& /*id*/) {}
  virtual bool Push(telemetry::FramePtr frame) = 0;
  // Waits while the queue is full, until ctx ends (a replayed file).
  virtual bool PushWait(telemetry::FramePtr frame, const Context& /*ctx*/) {
    return Push(std::move(frame));
  }
  // Frames not yet written or given up.
  virtual size_t Pending() { return 0; }
  // Batches kept in the spool for when the server takes them.
  virtual size_t SpooledBatches() { return 0; }
  // No more frames are coming: what is held goes out as soon as it can.
  virtual void Finishing() {}
  virtual Status Close(const Context& ctx) = 0;
};

// The NATS sink as the loops see it.
class NatsOutput {
 public:
  virtual ~NatsOutput() = default;
  virtual void SetSessionID(const std::string& id) = 0;
  virtual bool Push(telemetry::FramePtr frame) = 0;
  // Waits while the queue is full, until ctx ends (a replayed file).
  virtual bool PushWait(telemetry::FramePtr frame, const Context& /*ctx*/) {
    return Push(std::move(frame));
  }
  // Frames not yet published or given up.
  virtual size_t Pending() { return 0; }
  virtual Status Close(const Context& ctx) = 0;
};

// The outputs of one run; a null pointer is an absent output.
struct Outputs {
  std::shared_ptr<MetricsOutput> metrics;
  std::shared_ptr<ClickHouseOutput> clickhouse;
  std::shared_ptr<NatsOutput> nats;
};

}  // namespace torvi::app
