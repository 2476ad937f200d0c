#include "app/headless.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "clickhouse/session_table_name.hpp"
#include "irsdk/session_info.hpp"

namespace torvi::app {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

std::optional<std::string> EnsureSessionTable(const Context& root, const config::Config& cfg,
                                              irsdk::Reader& reader, const telemetry::Frame& frame,
                                              const std::string& sessionID,
                                              ClickHouseOutput& clickhouse) {
  std::string lastName = telemetry::ExtractLastName(reader.Metadata().DriverUserName);
  if (lastName.empty()) lastName = telemetry::ExtractLastName(frame.DriverName);
  const std::string table =
      clickhouse::FormatSessionTableName(cfg.ClickHouseTable, sessionID, lastName);
  auto [ctx, cancel] = Context::WithTimeout(root, 5s);
  auto status = clickhouse.EnsureTable(ctx, table);
  cancel();
  if (!status) return std::nullopt;
  return table;
}

namespace {

int Shutdown(const std::string& signalName, const Context::CancelFunc& cancel,
             irsdk::Reader& reader, const Outputs& outputs, Logger& log) {
  log.Log(fmt::format("\n[Signal] Received {}, gracefully shutting down...", signalName));
  cancel();
  if (outputs.clickhouse) {
    log.Log("[ClickHouse] Flushing remaining buffered frames and disconnecting...");
    (void)outputs.clickhouse->Close();
  }
  if (outputs.nats) {
    log.Log("[NATS] Draining JetStream message buffer and disconnecting...");
    (void)outputs.nats->Close();
  }
  if (outputs.metrics) {
    auto [ctx, stop] = Context::WithTimeout(Context::Background(), 3s);
    (void)outputs.metrics->Stop(ctx);
    stop();
  }
  (void)reader.Close();
  log.Log("[Shutdown] Clean exit complete.");
  return 0;
}

// Sleeps, waking early when a signal is waiting so that shutdown starts at
// once.
void Pause(SignalQueue& signals, const Context& root, std::chrono::nanoseconds d) {
  if (root.Done()) return;
  signals.WaitFor(d);
}

}  // namespace

int runHeadless(const Context& root, const Context::CancelFunc& cancel, SignalQueue& signals,
                const config::Config& cfg, irsdk::Reader& reader, const Outputs& outputs,
                Logger& log) {
  log.Log("[Torvi] Entering telemetry stream loop. Polling simulator...");
  uint32_t previousFlags = 0xFFFFFFFF;
  auto windowStart = Clock::now();
  int64_t count = 0;

  while (true) {
    if (auto signal = signals.TryTake()) return Shutdown(*signal, cancel, reader, outputs, log);
    if (root.Done()) return 0;

    auto read = reader.ReadFrame(root);
    if (!read) {
      if (outputs.metrics) outputs.metrics->SetConnected(false);
      irsdk::ResetSessionTracker();
      Pause(signals, root, 500ms);
      continue;
    }
    const telemetry::FramePtr& frame = *read;
    if (!frame) {
      Pause(signals, root, 1ms);
      continue;
    }

    const std::string sessionID = irsdk::DetermineSessionID(frame.get(), reader.Metadata());
    if (outputs.nats) outputs.nats->SetSessionID(sessionID);
    if (outputs.clickhouse && outputs.clickhouse->CurrentTable().empty()) {
      if (auto table =
              EnsureSessionTable(root, cfg, reader, *frame, sessionID, *outputs.clickhouse)) {
        log.Log(fmt::format("[ClickHouse] Created session table: {}.{}", cfg.ClickHouseDB, *table));
      }
    }
    if (outputs.metrics) outputs.metrics->UpdateFromFrame(frame);
    if (outputs.clickhouse) outputs.clickhouse->Push(frame);
    if (outputs.nats) outputs.nats->Push(frame);
    if (frame->SessionFlags != previousFlags) {
      log.Log(FlagsChangeLine(*frame));
      previousFlags = frame->SessionFlags;
    }

    ++count;
    const auto now = Clock::now();
    if (now - windowStart >= cfg.LogInterval) {
      const double elapsed = std::chrono::duration<double>(now - windowStart).count();
      log.Log(TelemetrySummaryLine(*frame, static_cast<double>(count) / elapsed));
      windowStart = Clock::now();
      count = 0;
    }
  }
}

}  // namespace torvi::app
