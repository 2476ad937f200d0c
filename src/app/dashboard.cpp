#include "app/dashboard.hpp"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "app/headless.hpp"
#include "irsdk/session_info.hpp"
#include "tui/model.hpp"

namespace torvi::app {

using namespace std::chrono_literals;

DashboardStatus ComposeDashboardStatus(const config::Config& cfg, const Outputs& outputs) {
  DashboardStatus s;
  if (!cfg.ClickHouseEnabled) {
    s.clickhouse = "Disabled";
  } else {
    std::string table = outputs.clickhouse ? outputs.clickhouse->CurrentTable() : "";
    if (table.empty()) table = cfg.ClickHouseTable;
    if (table.empty()) table = "connecting...";
    s.clickhouse = fmt::format("{} ({}.{})", cfg.ClickHouseAddr, cfg.ClickHouseDB, table);
  }
  s.nats = cfg.NATSEnabled ? fmt::format("{} ({}/{})", cfg.NATSURL, cfg.NATSStream, cfg.NATSSubject)
                           : "Disabled";
  s.metrics = cfg.MetricsEnabled ? cfg.MetricsAddr : "Disabled";
  return s;
}

namespace {

// The reader task: the only caller of ReadFrame, UpdateFromFrame and Push
// while the dashboard runs. Each Send waits until the dashboard takes the
// message, so the dashboard's pace sets the task's pace.
void ReaderTask(const Context& root, const config::Config& cfg, irsdk::Reader& reader,
                const Outputs& outputs, tui::Program& program) {
  uint32_t previousFlags = 0xFFFFFFFF;
  // The link indicator follows the frames: on with the first frame after a
  // loss, off with every read error.
  bool linkUp = false;
  irsdk::SessionMetadata shown = reader.Metadata();
  while (!root.Done()) {
    auto read = reader.ReadFrame(root);
    if (!read) {
      if (outputs.metrics) outputs.metrics->SetConnected(false);
      program.Send(tui::StatusMsg{});
      linkUp = false;
      irsdk::ResetSessionTracker();
      root.WaitFor(500ms);
      continue;
    }
    const telemetry::FramePtr& frame = *read;
    if (!frame) {
      root.WaitFor(1ms);
      continue;
    }
    const irsdk::SessionMetadata metadata = reader.Metadata();
    const std::string sessionID = irsdk::DetermineSessionID(frame.get(), metadata);
    if (outputs.nats) outputs.nats->SetSessionID(sessionID);
    if (outputs.clickhouse && outputs.clickhouse->CurrentTable().empty()) {
      if (auto table =
              EnsureSessionTable(root, cfg, reader, *frame, sessionID, *outputs.clickhouse)) {
        program.Send(tui::StatusMsg{
            fmt::format("{} ({}.{})", cfg.ClickHouseAddr, cfg.ClickHouseDB, *table), "", "", true});
        linkUp = true;
        program.Send(tui::LogMsg{
            fmt::format("[ClickHouse] Session table created: {}.{}", cfg.ClickHouseDB, *table)});
      }
    }
    if (outputs.metrics) outputs.metrics->UpdateFromFrame(frame);
    if (outputs.clickhouse) outputs.clickhouse->Push(frame);
    if (outputs.nats) outputs.nats->Push(frame);
    if (!linkUp) {
      program.Send(tui::StatusMsg{"", "", "", true});
      linkUp = true;
    }
    // The live reader attaches on its first read: show the session facts
    // once they are known, and again whenever they change.
    if (!(metadata == shown)) {
      program.Send(tui::MetadataMsg::From(metadata));
      shown = metadata;
    }
    program.Send(tui::TelemetryMsg{frame});
    if (frame->SessionFlags != previousFlags) {
      program.Send(
          tui::LogMsg{fmt::format("Lap {} | Flags: {}", frame->Lap, frame->FlagsSummary())});
      previousFlags = frame->SessionFlags;
    }
  }
}

}  // namespace

int runTUI(const Context& root, const Context::CancelFunc& cancel, SignalQueue& signals,
           const config::Config& cfg, irsdk::Reader& reader, const Outputs& outputs,
           const std::string& sourceName, std::vector<std::string> startupLog, Logger& log,
           tui::ProgramOptions options) {
  const DashboardStatus status = ComposeDashboardStatus(cfg, outputs);
  tui::Program program(
      tui::Model::NewModel(sourceName, status.clickhouse, status.nats, status.metrics,
                           reader.Metadata(), std::move(startupLog)),
      options);

  std::atomic<bool> ended{false};
  std::thread readerTask([&] { ReaderTask(root, cfg, reader, outputs, program); });
  std::thread signalTask([&] {
    while (!ended.load()) {
      if (signals.WaitFor(50ms)) {
        (void)signals.TryTake();
        program.Quit();
        return;
      }
    }
  });

  if (auto run = program.Run(); !run) log.Log("TUI exited with error: " + run.error().Message());
  ended.store(true);

  // Shutdown, silently: the reader task stops at its next check.
  cancel();
  signalTask.join();
  readerTask.join();
  if (outputs.clickhouse) (void)outputs.clickhouse->Close();
  if (outputs.nats) (void)outputs.nats->Close();
  if (outputs.metrics) {
    auto [ctx, stop] = Context::WithTimeout(Context::Background(), 3s);
    (void)outputs.metrics->Stop(ctx);
    stop();
  }
  (void)reader.Close();
  return 0;
}

}  // namespace torvi::app
