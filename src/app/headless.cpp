#include "app/headless.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace torvi::app {

std::string TelemetrySummaryLine(const telemetry::Frame& f, double fps) {
  float speed = f.SpeedMPHVal;
  if (speed == 0) speed = f.Speed * 2.2369363f;
  const float lapPct = f.LapDistPct * 100.0f;
  const float throttle = f.Throttle * 100.0f;
  // A window of zero length (a log interval of 0) has an unbounded rate.
  const std::string rate = std::isfinite(fps) ? fmt::format("{:.1f}", fps) : "+Inf";
  return fmt::format(
      "[Telemetry] Tick: {} | Lap: {} ({:.1f}%) | Speed: {:.1f} MPH | RPM: {:.0f} | Gear: {} | "
      "Throttle: {:.0f}% | Flags: {} | ({} FPS)",
      f.SessionTick, f.Lap, lapPct, speed, f.RPM, f.Gear, throttle, f.FlagsSummary(), rate);
}

std::string FlagsChangeLine(const telemetry::Frame& f) {
  return fmt::format("[Flags Change] Lap {} | Time: {:.1f}s | Flags: {}", f.Lap, f.SessionTime,
                     f.FlagsSummary());
}

void HeadlessFace::OnFlagsChange(const telemetry::Frame& frame) {
  log_.Log(FlagsChangeLine(frame));
}

void HeadlessFace::OnFrame(const telemetry::FramePtr& frame) {
  ++count_;
  const auto now = Clock::now();
  if (now - windowStart_ < logInterval_) return;
  const double elapsed = std::chrono::duration<double>(now - windowStart_).count();
  log_.Log(TelemetrySummaryLine(*frame, static_cast<double>(count_) / elapsed));
  windowStart_ = Clock::now();
  count_ = 0;
}

int runHeadless(const Context& root, const Context::CancelFunc& cancel, SignalQueue& signals,
                const config::Config& cfg, Pipeline& pipeline, Logger& log) {
  log.Log("[Torvi] Entering telemetry stream loop. Polling simulator...");
  // An interrupt stops the loop, or, once a replay is over, the wait for
  // the outputs to finish what they hold.
  auto [drain, stopDrain] = Context::WithCancel(Context::Background());
  SignalWatcher watcher(signals, [&, stop = stopDrain](const std::string&) {
    cancel();
    stop();
  });
  HeadlessFace face(log, cfg.LogInterval);
  const Pipeline::End end = pipeline.Run(root, face);
  if (end == Pipeline::End::kStopped && !watcher.First()) return 0;

  // The replay is over: the outputs finish what they hold first, however
  // long their servers take; an interrupt cuts that short, and the
  // shutdown below is bounded as always.
  if (end == Pipeline::End::kReplayFinished) pipeline.WaitForOutputs(drain, cfg.ShutdownTimeout);
  if (auto signal = watcher.First()) {
    log.Log(fmt::format("\n[Signal] Received {}, gracefully shutting down...", *signal));
  }
  const bool interrupted = watcher.First().has_value();
  cancel();
  const ShutdownReport report = pipeline.Shutdown(cfg.ShutdownTimeout, &log);
  log.Log(ExitLine(report));
  // A replay that ended by itself is a job done or not: frames lost make
  // it status 1, as an import with a failed file is. An interrupt is an
  // orderly stop (status 0) that says what it could not send.
  const int status =
      end == Pipeline::End::kReplayFinished && !interrupted && report.framesLost > 0 ? 1 : 0;
  ExitIfAbandoned(report, status);
  return status;
}

}  // namespace torvi::app
