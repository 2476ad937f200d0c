// What the run loops need of an output that stores or publishes frames, and
// the session each frame is pushed with. The session is decided once per
// driving session by the pipeline; an output files every frame under the
// session it was pushed with, never under one that began after it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "telemetry/frame.hpp"

namespace torvi::telemetry {

// One driving session as the outputs name it. Immutable once made: outputs
// keep it beside the frames they hold.
struct Session {
  std::string id;     // the session identifier (message identifiers, laps, subjects)
  std::string table;  // the session table, or the configured one
};
using SessionPtr = std::shared_ptr<const Session>;

// Nothing here waits on a server but PushWait (on a full queue, until ctx
// ends) and Close (bounded by its context's deadline). Called from the run
// loop's thread.
class Output {
 public:
  virtual ~Output() = default;
  // Queues the frame under its session; false when it was dropped (a null
  // frame or session, a full queue, the output closed). Never waits.
  virtual bool Push(FramePtr frame, const SessionPtr& session) = 0;
  // Waits while the queue is full (a replayed file can wait); false when
  // closed or ctx ended first.
  virtual bool PushWait(FramePtr frame, const SessionPtr& session, const Context& /*ctx*/) {
    return Push(std::move(frame), session);
  }
  // Frames not yet stored or given up.
  virtual size_t Pending() const = 0;
  // Batches kept in the spool for when the server takes them.
  virtual size_t SpooledBatches() const { return 0; }
  // Frames lost so far (dropped, refused, left at Close), not those kept in
  // a spool: what the end of the run reports. Any thread.
  virtual int64_t FramesLost() const { return 0; }
  // Bytes its spool holds on disk (0 without one). Any thread; never waits.
  virtual int64_t SpoolBytes() const { return 0; }
  // No more frames are coming: what is held goes out as soon as it can.
  virtual void Finishing() {}
  virtual Status Close(const Context& ctx) = 0;
};

}  // namespace torvi::telemetry
