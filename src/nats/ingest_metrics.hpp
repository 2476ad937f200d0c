// How the ingest command reports its progress; the metrics exporter
// implements it.
#pragma once

#include <cstdint>

namespace torvi::nats {

// Implementations must be safe to call from the ingest thread while scrapes
// read them.
class IngestMetricsHook {
 public:
  virtual ~IngestMetricsHook() = default;
  // A batch of `messages` messages holding `frames` frames was committed to
  // ClickHouse and acknowledged.
  virtual void RecordIngestBatch(int64_t messages, int64_t frames) = 0;
  // Messages that came a second time or more (a process died or failed
  // before acknowledging them).
  virtual void RecordIngestRedelivered(int64_t messages) = 0;
  // Messages of the stream not yet delivered to the consumer.
  virtual void SetIngestLag(int64_t messages) = 0;
  // Messages that hold no readable frame, acknowledged and skipped.
  virtual void RecordIngestSkipped(int64_t messages) = 0;
};

}  // namespace torvi::nats
