#include "app/pipeline.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread_safety.hpp"

namespace torvi::app {

using Clock = std::chrono::steady_clock;

Pipeline::Pipeline(irsdk::Reader& reader, Outputs outputs, PipelineOptions options, Logger& log)
    : reader_(reader),
      log_(log),
      outputs_(std::move(outputs)),
      options_(std::move(options)),
      identity_(options_.configuredTable),
      lapTiming_(newLapTiming()) {
  if (outputs_.clickhouse) {
    stores_.push_back(outputs_.clickhouse.get());
    storeNames_.emplace_back("ClickHouse");
  }
  if (outputs_.nats) {
    stores_.push_back(outputs_.nats.get());
    storeNames_.emplace_back("NATS");
  }
  notWaitedFor_.assign(stores_.size(), false);
}

telemetry::LapTiming Pipeline::newLapTiming() const {
  telemetry::LapTimingOptions timing;
  if (!options_.lapSectors.empty()) timing.laps.sectorFractions = options_.lapSectors;
  return telemetry::LapTiming(std::move(timing));
}

const telemetry::SessionPtr& Pipeline::BeginSession(const irsdk::SessionMetadata& metadata) {
  bool changed = false;
  return identity_.Update(nullptr, metadata, changed);
}

void Pipeline::handOut(const Context& ctx, const telemetry::FramePtr& frame,
                       PipelineEvents& events) {
  // The session facts are copied only when the reader says they changed.
  bool metadataChanged = false;
  const uint64_t version = reader_.MetadataVersion();
  if (!metadataShown_ || version != metadataVersion_ || version == irsdk::Reader::kUnknownVersion) {
    irsdk::SessionMetadata metadata = reader_.Metadata();
    metadataVersion_ = version;
    if (!metadataShown_ || !(metadata == shown_)) {
      shown_ = std::move(metadata);
      metadataShown_ = true;
      metadataChanged = true;
    }
  }
  bool changed = false;
  const telemetry::SessionPtr& session = identity_.Update(frame.get(), shown_, changed);
  // Another session may be another track: its best lap starts afresh.
  if (changed) lapTiming_ = newLapTiming();
  lapTiming_.Add(*frame);
  const telemetry::LapTimingPtr& timing = lapTiming_.Snapshot();
  if (outputs_.metrics) {
    outputs_.metrics->UpdateFromFrame(frame);
    outputs_.metrics->UpdateLapTiming(timing);
  }
  for (size_t i = 0; i < stores_.size(); ++i) {
    telemetry::Output* out = stores_[i];
    if (!options_.waitForOutputs) {
      out->Push(frame, session);
    } else if (notWaitedFor_[i]) {
      // Waited for again once it has room.
      if (out->Push(frame, session)) {
        notWaitedFor_[i] = false;
        log_.Log(fmt::format("[Torvi] {} takes frames again: the replay waits for it again",
                             storeNames_[i]));
      }
    } else {
      ScopedContext wait(Context::WithTimeout(ctx, options_.pushWaitLimit));
      if (!out->PushWait(frame, session, wait) && !ctx.Done() && wait.ctx().Done()) {
        notWaitedFor_[i] = true;
        log_.Log(fmt::format(
            "[Torvi] {} took no frame for {}: the replay goes on without waiting for it (frames "
            "it has no room for are counted as lost)",
            storeNames_[i], FormatDuration(options_.pushWaitLimit)));
      }
    }
  }
  if (metadataChanged) events.OnMetadata(shown_);
  if (frame->SessionFlags != previousFlags_) {
    events.OnFlagsChange(*frame);
    previousFlags_ = frame->SessionFlags;
  }
  events.OnLapTiming(timing);
  events.OnFrame(frame);
}

Pipeline::End Pipeline::Run(const Context& ctx, PipelineEvents& events) {
  while (!ctx.Done()) {
    auto read = reader_.ReadFrame(ctx);
    if (!read) {
      if (ctx.Done()) break;
      if (options_.endAtEndOfStream && read.error().Is(ErrorKind::kEndOfStream)) {
        log_.Log(fmt::format("[Reader] End of replay file reached ({} frames)", framesRead_));
        return End::kReplayFinished;
      }
      if (outputs_.metrics) outputs_.metrics->SetConnected(false);
      identity_.Reset();
      if (options_.live && attached_) {
        log_.Log(fmt::format("[Reader] Simulator lost: {}; waiting for it to come back",
                             read.error().Message()));
        attached_ = false;
        lost_ = true;
      }
      events.OnReadError(read.error());
      ctx.WaitFor(options_.readErrorPause);
      continue;
    }
    const telemetry::FramePtr& frame = *read;
    if (!frame) {
      ctx.WaitFor(options_.idlePause);
      continue;
    }
    ++framesRead_;
    if (options_.live && !attached_) {
      if (lost_) log_.Log("[Reader] Simulator back: reading its telemetry again");
      attached_ = true;
    }
    if (options_.maxRateHz > 0) {
      // One frame per slot of the rate's grid; a late frame takes the
      // current slot rather than making up for missed ones.
      const auto now = Clock::now();
      if (now < nextFanOut_) continue;
      const auto slot = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / options_.maxRateHz));
      nextFanOut_ = (nextFanOut_ + slot > now) ? nextFanOut_ + slot : now + slot;
    }
    handOut(ctx, frame, events);
  }
  return End::kStopped;
}

namespace {

// Runs step on a thread of its own and waits for it until deadline. A step
// still running then is left to finish on its own (it must hold what it
// uses); false tells so.
class BoundedStep {
 public:
  explicit BoundedStep(std::function<void()> step) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, step = std::move(step)] {
      step();
      MutexLock lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    });
  }
  ~BoundedStep() {
    if (thread_.joinable()) thread_.detach();
  }
  bool Wait(Clock::time_point deadline) {
    bool done = false;
    {
      State& state = *state_;
      MutexLock lock(state.mu);
      done = state.cv.wait_until(lock.native(), deadline,
                                 [&]() TORVI_REQUIRES(state.mu) { return state.done; });
    }
    if (done) thread_.join();
    return done;
  }

 private:
  struct State {
    Mutex mu;
    std::condition_variable cv;
    bool done TORVI_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Time allowed after the deadline for a close that honours it to return.
constexpr auto kGrace = std::chrono::milliseconds(250);

}  // namespace

void Pipeline::WaitForOutputs(const Context& ctx, Duration patience) {
  auto pending = [&] {
    size_t n = 0;
    for (const telemetry::Output* out : stores_) n += out->Pending();
    return n;
  };
  auto spooled = [&] {
    size_t n = 0;
    for (const telemetry::Output* out : stores_) n += out->SpooledBatches();
    return n;
  };
  for (telemetry::Output* out : stores_) out->Finishing();
  // A line only when the wait is noticeable: usually the last batch goes
  // out in a moment.
  const auto sayAt = Clock::now() + std::chrono::seconds(1);
  bool said = false;
  // The least they have held: the wait goes on while that falls.
  size_t least = std::numeric_limits<size_t>::max();
  auto shrunkAt = Clock::now();
  for (;;) {
    const size_t n = pending();
    const size_t s = spooled();
    if (n == 0 && s == 0) break;
    if (n + s < least) {
      least = n + s;
      shrunkAt = Clock::now();
    }
    if (Clock::now() - shrunkAt >= patience) {
      // Only a spool holds frames and it does not go out: they are safe
      // there, and the shutdown says how many stay. Frames in memory that
      // no output takes are given up by the shutdown, which counts them.
      if (n > 0) {
        log_.Log(
            fmt::format("[Torvi] The outputs wrote nothing for {}: ending with {} frames "
                        "unwritten",
                        FormatDuration(patience), n));
      }
      break;
    }
    if (!said && Clock::now() >= sayAt) {
      log_.Log(n > 0 ? fmt::format("[Torvi] Waiting for the outputs to write {} buffered frames "
                                   "(Ctrl+C to stop waiting)",
                                   n)
                     : fmt::format("[Torvi] Waiting for ClickHouse to take the {} batches of its "
                                   "spool (Ctrl+C to stop waiting)",
                                   s));
      said = true;
    }
    // The sinks have no hook for "empty"; a short poll is enough at the
    // end of a replay.
    if (ctx.WaitFor(std::chrono::milliseconds(20))) break;
  }
}

std::string ExitLine(const ShutdownReport& report) {
  if (report.framesLost <= 0) return "[Shutdown] Clean exit complete.";
  std::string by;
  for (const auto& [name, lost] : report.lostBy) {
    if (!by.empty()) by += ", ";
    by += fmt::format("{} {}", name, lost);
  }
  return fmt::format("[Shutdown] Exit complete: {} frames were lost ({})", report.framesLost, by);
}

void ExitIfAbandoned(const ShutdownReport& report, int status) {
  if (!report.abandoned) return;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

ShutdownReport Pipeline::Shutdown(Duration timeout, Logger* steps) {
  ShutdownReport report;
  const auto deadline = Clock::now() + timeout;
  ScopedContext ctx(Context::WithDeadline(Context::Background(), deadline));
  // The sinks flush side by side: neither's server can eat the other's time.
  std::optional<BoundedStep> clickhouse, nats;
  if (outputs_.clickhouse) {
    if (steps) steps->Log("[ClickHouse] Flushing remaining buffered frames and disconnecting...");
    clickhouse.emplace([out = outputs_.clickhouse, ctx = ctx.ctx()] { (void)out->Close(ctx); });
  }
  if (outputs_.nats) {
    if (steps) steps->Log("[NATS] Draining JetStream message buffer and disconnecting...");
    nats.emplace([out = outputs_.nats, ctx = ctx.ctx()] { (void)out->Close(ctx); });
  }
  bool left[2] = {false, false};  // left running: ClickHouse, NATS
  if (clickhouse && !clickhouse->Wait(deadline + kGrace)) left[0] = report.abandoned = true;
  if (nats && !nats->Wait(deadline + kGrace)) left[1] = report.abandoned = true;
  // What each lost; one left running loses what it still holds.
  for (size_t i = 0; i < stores_.size(); ++i) {
    const bool running = stores_[i] == outputs_.clickhouse.get() ? left[0] : left[1];
    const int64_t lost =
        stores_[i]->FramesLost() + (running ? static_cast<int64_t>(stores_[i]->Pending()) : 0);
    report.lostBy.emplace_back(storeNames_[i], lost);
    report.framesLost += lost;
  }
  if (outputs_.metrics) {
    const auto stopBy = std::min(deadline, Clock::now() + std::chrono::seconds(3));
    ScopedContext stopCtx(Context::WithDeadline(Context::Background(), stopBy));
    BoundedStep stop([out = outputs_.metrics, c = stopCtx.ctx()] { (void)out->Stop(c); });
    if (!stop.Wait(stopBy + kGrace)) report.abandoned = true;
    stopCtx.Release();
  }
  {
    irsdk::Reader* reader = &reader_;
    BoundedStep close([reader] { (void)reader->Close(); });
    if (!close.Wait(std::max(deadline, Clock::now()) + kGrace)) report.abandoned = true;
  }
  if (report.abandoned && steps) {
    steps->Log(fmt::format("[Shutdown] Outputs still busy after {}; exiting without them",
                           FormatDuration(timeout)));
  }
  ctx.Release();
  return report;
}

}  // namespace torvi::app
