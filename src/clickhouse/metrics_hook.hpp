// How the ClickHouse sink reports batch outcomes; the metrics exporter
// implements it.
#pragma once

#include <cstdint>

#include "base/duration.hpp"

namespace torvi::clickhouse {

// Implementations must be safe to call from the sink's worker thread while
// other threads use them.
class MetricsHook {
 public:
  virtual ~MetricsHook() = default;
  // A batch of `rows` frames was written; the whole write took `elapsed`.
  virtual void RecordBatchInserted(int64_t rows, Duration elapsed) = 0;
  // An insert or a table statement failed (the batch may be tried again).
  virtual void RecordInsertError() = 0;
  // n frames will never be written: refused by a full queue, refused by
  // the server, or still unsent at the shutdown deadline.
  virtual void RecordFramesDropped(int64_t /*n*/) {}
  // n frames went to the spool while the server was away or behind.
  virtual void RecordFramesSpooled(int64_t /*n*/) {}
};

}  // namespace torvi::clickhouse
