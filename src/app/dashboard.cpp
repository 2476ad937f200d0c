#include "app/dashboard.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.hpp"
#include "nats/client.hpp"
#include "tui/model.hpp"

namespace torvi::app {

namespace {

std::string ClickHouseStatus(const config::Config& cfg, const std::string& table) {
  return fmt::format("{} ({}.{})", RedactURL(cfg.ClickHouseAddr), cfg.ClickHouseDB, table);
}

// Presents the pipeline's reports as dashboard messages. Pipeline thread;
// every Send returns at once.
class DashboardFace final : public PipelineEvents {
 public:
  DashboardFace(tui::Program& program, const config::Config& cfg, const Outputs& outputs)
      : program_(program),
        cfg_(cfg),
        outputs_(outputs),
        // A replay is no live stream: its badge says so.
        badge_(cfg.ReplayFile.empty() ? "" : "REPLAY") {}

  void OnFrame(const telemetry::FramePtr& frame) override {
    // The link indicator follows the frames: on with the first frame after
    // a loss, off with every read error.
    if (!linkUp_) {
      linkUp_ = true;
      program_.Send(tui::StatusMsg{"", "", "", true, badge_});
    }
    // The sink names its table on its own thread; look about once a second.
    if (outputs_.clickhouseTable && ++sinceTableCheck_ >= 60) {
      sinceTableCheck_ = 0;
      std::string table = outputs_.clickhouseTable();
      if (!table.empty() && table != shownTable_) {
        shownTable_ = table;
        program_.Send(
            tui::StatusMsg{ClickHouseStatus(cfg_, table), "", "", linkUp_, linkUp_ ? badge_ : ""});
      }
    }
    program_.SendFrame(tui::TelemetryMsg{frame, 1, std::move(timing_)});
  }
  void OnLapTiming(const telemetry::LapTimingPtr& timing) override { timing_ = timing; }
  void OnFlagsChange(const telemetry::Frame& frame) override {
    program_.Send(tui::LogMsg{fmt::format("Lap {} | Flags: {}", frame.Lap, frame.FlagsSummary())});
  }
  void OnMetadata(const irsdk::SessionMetadata& metadata) override {
    program_.Send(tui::MetadataMsg::From(metadata));
  }
  void OnReadError(const Error&) override {
    if (!linkUp_ && reportedDown_) return;
    linkUp_ = false;
    reportedDown_ = true;
    program_.Send(tui::StatusMsg{});
  }

 private:
  tui::Program& program_;
  const config::Config& cfg_;
  const Outputs& outputs_;
  const std::string badge_;
  bool linkUp_ = false;
  bool reportedDown_ = false;
  int sinceTableCheck_ = 59;  // the first frame looks
  std::string shownTable_;
  telemetry::LapTimingPtr timing_;  // the frame's, handed on with it
};

// The log lines of a dashboard run: shown in its activity log, kept to be
// printed should an error end the run. Thread-safe.
class HeldLines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    if (lines_.size() > kMax) lines_.pop_front();
  }
  std::deque<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::move(lines_);
  }

 private:
  static constexpr size_t kMax = 1000;
  std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
};

}  // namespace

DashboardStatus ComposeDashboardStatus(const config::Config& cfg, const Outputs& outputs) {
  DashboardStatus s;
  if (!cfg.ClickHouseEnabled) {
    s.clickhouse = "Disabled";
  } else {
    std::string table = outputs.clickhouseTable ? outputs.clickhouseTable() : "";
    if (table.empty()) table = cfg.ClickHouseTable;
    if (table.empty()) table = "connecting...";
    s.clickhouse = ClickHouseStatus(cfg, table);
  }
  s.nats = cfg.NATSEnabled
               ? fmt::format("{} ({}/{})", RedactURL(cfg.NATSURL), cfg.NATSStream, cfg.NATSSubject)
               : "Disabled";
  s.metrics = !cfg.MetricsEnabled ? "Disabled" : outputs.metrics ? outputs.metrics->Where() : "";
  // Listening on the network: the address to type on a phone.
  if (outputs.metrics) {
    if (const std::string live = outputs.metrics->NetworkLiveURL(); !live.empty()) {
      s.metrics += " | live page: " + live;
    }
  }
  return s;
}

int RunDashboard(const Context& root, const Context::CancelFunc& cancel, SignalQueue& signals,
                 const config::Config& cfg, irsdk::Reader& reader, Pipeline& pipeline,
                 const std::string& sourceName, std::vector<std::string> startupLog, Logger& log,
                 tui::ProgramOptions options) {
  const DashboardStatus status = ComposeDashboardStatus(cfg, pipeline.outputs());
  tui::Program program(
      tui::Model::NewModel(sourceName, status.clickhouse, status.nats, status.metrics,
                           reader.Metadata(), std::move(startupLog)),
      options);

  HeldLines held;
  log.SetTap([&](std::string_view line) {
    held.Add(line);
    program.Send(tui::LogMsg{std::string(line)});
  });

  std::thread readerTask([&] {
    DashboardFace face(program, cfg, pipeline.outputs());
    if (pipeline.Run(root, face) == Pipeline::End::kReplayFinished) {
      // The last frame stays on screen until the user quits.
      program.Send(tui::StatusMsg{"", "", "", false, "REPLAY FINISHED"});
    }
  });
  SignalWatcher watcher(signals, [&](const std::string&) { program.Quit(); });

  auto run = program.Run();

  // Shutdown, silently: the reader task stops at its next check.
  cancel();
  readerTask.join();
  const ShutdownReport report = pipeline.Shutdown(cfg.ShutdownTimeout, nullptr);
  log.ClearTap();
  if (!run) {
    // Nothing reached the screen: what the activity log held goes out now.
    for (const std::string& line : held.Take()) log.Log(line);
    log.Log("TUI exited with error: " + run.error().Message());
  }
  ExitIfAbandoned(report, 0);
  return 0;
}

}  // namespace torvi::app
