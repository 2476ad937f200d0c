// How the NATS sink reports what became of the frames it was given; the
// metrics exporter implements it.
#pragma once

#include <cstdint>

namespace torvi::nats {

// Implementations must be safe to call from the sink's threads while other
// threads use them.
class MetricsHook {
 public:
  virtual ~MetricsHook() = default;
  // A message of `frames` frames and `bytes` bytes was acknowledged.
  virtual void RecordNatsPublished(int64_t frames, int64_t bytes) = 0;
  // A publish failed: its frames are lost.
  virtual void RecordNatsFailed(int64_t frames) = 0;
  // A message was sent but its acknowledgement did not come in time: the
  // stream may have stored it or not.
  virtual void RecordNatsUnconfirmed(int64_t frames) = 0;
  // Frames never sent: queue full, not encodable, too large, or still
  // queued at the shutdown deadline.
  virtual void RecordNatsDropped(int64_t frames) = 0;
  // A message whose acknowledgement was lost was sent again.
  virtual void RecordNatsResent(int64_t /*messages*/) {}
  // Frames kept in the spool while the server was away.
  virtual void RecordNatsSpooled(int64_t /*frames*/) {}
};

}  // namespace torvi::nats
