// The one data path behind both faces: the reader loop, the session
// identity, the fan-out of every frame to the outputs, flag changes, the end
// of a replay, and the orderly, bounded shutdown. The headless loop and the
// dashboard only present what it reports.
//
//   Pipeline pipeline(reader, outputs, options);
//   pipeline.BeginSession(reader.Metadata());      // a replay's session, at start-up
//   auto end = pipeline.Run(runCtx, face);         // until runCtx ends or the replay does
//   auto report = pipeline.Shutdown(timeout, &log);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/outputs.hpp"
#include "app/session_identity.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/logger.hpp"
#include "irsdk/reader.hpp"
#include "irsdk/session_info.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/lap_timing.hpp"
#include "telemetry/output.hpp"

namespace torvi::app {

// What the pipeline reports to the face that presents it. Called on the
// pipeline's thread; implementations must not wait.
class PipelineEvents {
 public:
  virtual ~PipelineEvents() = default;
  // Every frame, before OnFrame: the lap timing with that frame counted.
  virtual void OnLapTiming(const telemetry::LapTimingPtr& /*timing*/) {}
  // Every frame, after it was handed to the outputs.
  virtual void OnFrame(const telemetry::FramePtr& frame) = 0;
  // The frame's session flags differ from the previous frame's (the first
  // frame always, unless its flags are 0xFFFFFFFF).
  virtual void OnFlagsChange(const telemetry::Frame& /*frame*/) {}
  // The reader's session facts changed (the live reader attached, or the
  // simulator loaded another session).
  virtual void OnMetadata(const irsdk::SessionMetadata& /*metadata*/) {}
  // A read failed: the source is gone for now.
  virtual void OnReadError(const Error& /*error*/) {}
};

struct PipelineOptions {
  std::string configuredTable;    // the ClickHouse table option; empty: per session
  bool endAtEndOfStream = false;  // a replay that does not loop ends the run
  // The simulator's shared memory: losing it and finding it again are said.
  bool live = false;
  // At most this many frames per second go to the outputs and the face
  // (0: all); the source is still read at its own rate, and the frames in
  // between are skipped, not dropped by an output.
  double maxRateHz = 0;
  // The sinks' Push waits while their queue is full (a file source) instead
  // of dropping the frame (the simulator). An output whose queue stays full
  // for pushWaitLimit (one that can take nothing: its server away, no
  // spool) is no longer waited for until it has room again: the replay goes
  // on, and what that output has no room for is counted as lost, as live.
  bool waitForOutputs = false;
  Duration pushWaitLimit = std::chrono::seconds(5);
  // The lap timing's sector boundaries (fractions of the lap); empty:
  // thirds, as the laps table's.
  std::vector<double> lapSectors;
  Duration readErrorPause = std::chrono::milliseconds(500);
  Duration idlePause = std::chrono::milliseconds(1);
};

// What Shutdown did.
struct ShutdownReport {
  // An output did not finish closing within the deadline and was left
  // running on its own thread: the process must end without unwinding.
  bool abandoned = false;
  // Frames the outputs lost in the run (dropped, refused, left at the
  // deadline; those of an output left running included), not those kept in
  // a spool; by output, in closing order.
  int64_t framesLost = 0;
  std::vector<std::pair<std::string, int64_t>> lostBy;
};

// The run's last line: "[Shutdown] Clean exit complete." when no frame was
// lost, else how many were, by output.
std::string ExitLine(const ShutdownReport& report);

// Ends the process at once with status when an output was left running by
// the shutdown: unwinding would pull its state from under it.
void ExitIfAbandoned(const ShutdownReport& report, int status);

// The run loop's thread owns it: Run and Shutdown are called from one
// thread, one after the other.
class Pipeline {
 public:
  // log takes the pipeline's own lines (the end of a replay).
  Pipeline(irsdk::Reader& reader, Outputs outputs, PipelineOptions options,
           Logger& log = StdLogger());

  // The session of a source whose facts are known before the first frame
  // (a replay), decided at start-up.
  const telemetry::SessionPtr& BeginSession(const irsdk::SessionMetadata& metadata);

  enum class End { kStopped, kReplayFinished };
  // Reads and fans out frames until ctx ends (kStopped) or a non-looping
  // replay reaches its end (kReplayFinished, logged once). Never waits on
  // an output: each Push returns at once.
  End Run(const Context& ctx, PipelineEvents& events);

  // Waits until the outputs hold no frame any more (written, or given up
  // by their own rules), their spools included, or until ctx ends: the end
  // of a replay lets them finish before the bounded shutdown. The wait goes
  // on while they write; when what they hold (queues and spools) has not
  // shrunk for `patience` (a server away, or one that refuses their
  // frames), it ends: frames only a spool holds stay there for a later run,
  // and a line says how many frames are still unwritten otherwise (the
  // shutdown then says what became of them).
  void WaitForOutputs(const Context& ctx, Duration patience);

  // Closes the outputs in order (ClickHouse, NATS, the exporter, then the
  // reader), all within timeout; with steps, logs a line before each.
  ShutdownReport Shutdown(Duration timeout, Logger* steps);

  int64_t FramesRead() const { return framesRead_; }
  const Outputs& outputs() const { return outputs_; }

 private:
  void handOut(const Context& ctx, const telemetry::FramePtr& frame, PipelineEvents& events);
  telemetry::LapTiming newLapTiming() const;

  irsdk::Reader& reader_;
  Logger& log_;
  const Outputs outputs_;
  std::vector<telemetry::Output*> stores_;  // the outputs that take frames, in closing order
  std::vector<std::string> storeNames_;     // theirs, for the lines
  std::vector<bool> notWaitedFor_;          // theirs: full for pushWaitLimit (see options)
  const PipelineOptions options_;
  SessionIdentity identity_;
  irsdk::SessionMetadata shown_;  // the reader's facts as last seen
  uint64_t metadataVersion_ = 0;
  bool metadataShown_ = false;
  uint32_t previousFlags_ = 0xFFFFFFFF;
  std::chrono::steady_clock::time_point nextFanOut_{};
  // Computed here once per frame handed out, so both faces show the same.
  telemetry::LapTiming lapTiming_;
  int64_t framesRead_ = 0;
  // Live: the simulator was read from since it was last lost (lines only at
  // changes), and it was lost once.
  bool attached_ = false;
  bool lost_ = false;
};

}  // namespace torvi::app
