// The headless face: frames flow through the pipeline while the console
// gets a periodic one-line summary and a line at every change of the race
// flags.
#pragma once

#include <chrono>
#include <string>

#include "app/pipeline.hpp"
#include "app/signal_queue.hpp"
#include "base/context.hpp"
#include "base/logger.hpp"
#include "config/config.hpp"

namespace torvi::app {

// The summary and flag-change lines.
std::string TelemetrySummaryLine(const telemetry::Frame& frame, double fps);
std::string FlagsChangeLine(const telemetry::Frame& frame);

// Writes the headless lines as the pipeline reports frames. Pipeline thread.
class HeadlessFace final : public PipelineEvents {
 public:
  HeadlessFace(Logger& log, Duration logInterval)
      : log_(log), logInterval_(logInterval), windowStart_(Clock::now()) {}
  void OnFrame(const telemetry::FramePtr& frame) override;
  void OnFlagsChange(const telemetry::Frame& frame) override;

 private:
  using Clock = std::chrono::steady_clock;
  Logger& log_;
  const Duration logInterval_;
  Clock::time_point windowStart_;
  int64_t count_ = 0;
};

// Runs the pipeline on the calling thread until a signal or the end of a
// non-looping replay, then shuts down in order within cfg.ShutdownTimeout,
// logging each step, and returns 0 (the exit status). Returns 0 without any
// clean-up when the root context is cancelled by someone else while it runs.
int runHeadless(const Context& root, const Context::CancelFunc& cancel, SignalQueue& signals,
                const config::Config& cfg, Pipeline& pipeline, Logger& log);

}  // namespace torvi::app
