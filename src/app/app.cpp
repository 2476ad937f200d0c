#include "app/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/dashboard.hpp"
#include "app/headless.hpp"
#include "app/import_command.hpp"
#include "app/ingest_command.hpp"
#include "app/outputs.hpp"
#include "app/pipeline.hpp"
#include "app/query_command.hpp"
#include "app/schema_dump.hpp"
#include "app/signal_queue.hpp"
#include "base/console.hpp"
#include "base/folder_lock.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "base/terminal_text.hpp"
#include "clickhouse/duckdb_store.hpp"
#include "clickhouse/embedded.hpp"
#include "clickhouse/laps_table.hpp"
#include "clickhouse/sink.hpp"
#include "config/config.hpp"
#include "config/flag_set.hpp"
#include "exporter/exporter.hpp"
#include "irsdk/replay_reader.hpp"
#include "irsdk/session_info.hpp"
#include "irsdk/windows_reader.hpp"
#include "nats/client.hpp"

namespace torvi::app {
namespace {

constexpr int64_t kSimulatorRateHz = 60;
// How long the ClickHouse sink's start-up ping and schema check may take.
constexpr auto kSchemaCheckTimeout = std::chrono::seconds(5);

// The exporter as the run loops use it.
class ExporterOutput final : public MetricsOutput {
 public:
  explicit ExporterOutput(std::unique_ptr<exporter::Exporter> e) : exporter_(std::move(e)) {}
  void SetConnected(bool connected) override { exporter_->SetConnected(connected); }
  void UpdateFromFrame(const telemetry::FramePtr& frame) override {
    exporter_->UpdateFromFrame(frame);
  }
  void UpdateLapTiming(const telemetry::LapTimingPtr& timing) override {
    exporter_->UpdateLapTiming(timing);
  }
  Status Stop(const Context& ctx) override { return exporter_->Stop(ctx); }
  std::string Where() const override {
    const std::string where = exporter_->Where();
    return where.empty() ? "not listening" : where;
  }
  std::string NetworkLiveURL() const override { return exporter_->NetworkLiveURL(); }
  exporter::Exporter& Get() { return *exporter_; }

 private:
  std::unique_ptr<exporter::Exporter> exporter_;
};

// The ClickHouse sink's start-up block: the sink, or none.
std::shared_ptr<clickhouse::Sink> StartClickHouse(const config::Config& cfg,
                                                  clickhouse::MetricsHook* hook,
                                                  StartupLog& startup) {
  if (!cfg.ClickHouseEnabled) {
    startup.Add("[ClickHouse] Ingestion disabled (clickhouse.enabled=false)");
    return nullptr;
  }
  clickhouse::Config chCfg = ClickHouseConfig(cfg);
  if (!cfg.ClickHouseLapSectors.empty()) {
    if (auto sectors = clickhouse::ParseLapSectors(cfg.ClickHouseLapSectors)) {
      chCfg.LapSectors = std::move(*sectors);
    } else {
      startup.Add("[ClickHouse] Warning: " + sectors.error().Message() +
                  " (clickhouse.lap-sectors); the laps table keeps thirds");
    }
  }
  auto sink = clickhouse::NewSink(chCfg, hook);
  if (!sink) {
    startup.Add("[ClickHouse] Warning: Could not initialize client: " + sink.error().Message());
    return nullptr;
  }
  // The ping and the schema check run on the sink's own thread: the loop
  // starts at once, and a server that does not answer holds back nothing
  // but its own frames.
  (*sink)->StartChecked(kSchemaCheckTimeout);
  startup.Add(fmt::format("[ClickHouse] Ingestion worker active (batch={}, flush={})",
                          chCfg.BatchSize, FormatDuration(chCfg.FlushInterval)));
  return std::shared_ptr<clickhouse::Sink>(std::move(*sink));
}

}  // namespace

clickhouse::Config ClickHouseConfig(const config::Config& cfg) {
  clickhouse::Config out;
  out.Addr = cfg.ClickHouseAddr;
  out.Database = cfg.ClickHouseDB;
  out.Table = cfg.ClickHouseTable;
  out.User = cfg.ClickHouseUser;
  out.Password = cfg.ClickHousePassword;
  out.Secure = cfg.ClickHouseSecure;
  out.CAFile = cfg.ClickHouseCAFile;
  out.BatchSize = cfg.ClickHouseBatchSize;
  out.FlushInterval = cfg.ClickHouseFlushInterval;
  // The embedded engine pays per insert far more than a server does: it
  // gets fewer, larger ones unless the user set the cadence.
  if (clickhouse::IsLocalAddress(cfg.ClickHouseAddr) ||
      clickhouse::IsDuckDbAddress(cfg.ClickHouseAddr)) {
    if (!cfg.ClickHouseBatchSizeGiven) out.BatchSize = clickhouse::kLocalBatchSize;
    if (!cfg.ClickHouseFlushIntervalGiven) out.FlushInterval = clickhouse::kLocalFlushInterval;
  }
  out.LocalLibrary = cfg.ClickHouseLocalLibrary;
  out.DuckDbLibrary = cfg.ClickHouseDuckDbLibrary;
  out.Cluster = cfg.ClickHouseCluster;
  out.Replay = !cfg.ReplayFile.empty();
  if (!cfg.SpoolDir.empty()) out.SpoolDir = (PathFromUtf8(cfg.SpoolDir) / "clickhouse").string();
  out.SpoolMaxBytes = cfg.SpoolMaxBytes;
  return out;
}

// The NATS sink's settings from the program's configuration.
nats::Config NatsConfig(const config::Config& cfg) {
  nats::Config out;
  out.URL = cfg.NATSURL;
  out.Stream = cfg.NATSStream;
  out.Subject = cfg.NATSSubject;
  out.User = cfg.NATSUser;
  out.Password = cfg.NATSPassword;
  out.Token = cfg.NATSToken;
  out.Credentials = cfg.NATSCredentials;
  out.Nkey = cfg.NATSNkey;
  out.CAFile = cfg.NATSCAFile;
  out.MaxPayloadBytes = cfg.NATSMaxPayloadBytes;
  out.BatchSize = cfg.NATSBatchSize;
  out.FlushInterval = cfg.NATSFlushInterval;
  out.Replicas = cfg.NATSReplicas;
  if (!cfg.SpoolDir.empty()) out.SpoolDir = (PathFromUtf8(cfg.SpoolDir) / "nats").string();
  out.SpoolMaxBytes = cfg.SpoolMaxBytes;
  return out;
}

void StartupLog::Add(std::string line) {
  if (echo_) log_.Log(line);
  lines_.push_back(std::move(line));
}

std::string Banner() {
  return "\n"
         "  _____ ___  ______     _____ \n"
         " |_   _/ _ \\|  _ \\ \\   / /_ _|   Client\n"
         "   | || | | | |_) \\ \\ / / | |  \n"
         "   | || |_| |  _ < \\ V /  | |    v" TORVI_VERSION
         "\n"
         "iRacing Shared Memory -> ClickHouse, NATS JetStream & Prometheus\n"
         "\n";
}

namespace {

// A start-up failure in a window that closes with the program (a double
// click): the reason first — the lines held for the cockpit would otherwise
// come out only as the window closes — then the prompt.
void KeepWindowOpen(Logger& log) {
  if (!ConsoleClosesOnExit()) return;
  log.Release();
  std::fflush(stdout);
  std::fflush(stderr);
  WaitForKeyBeforeClosing();
}

}  // namespace

int Main(std::span<const std::string> args) {
  Logger& log = StdLogger();
  const config::Config cfg = config::ParseArgs(args);
  // A misspelt key leaves its setting at the default: said, and not fatal.
  const bool command = cfg.DumpSchema || !cfg.Query.empty() || cfg.Import || cfg.Ingest;
  if (command) {
    for (const std::string& warning : cfg.ConfigWarnings) log.Log(ShownSetting(warning));
  }
  if (cfg.DumpSchema) return RunSchemaDump(cfg, log);
  if (!cfg.Query.empty()) return RunQuery(cfg);
  if (cfg.Import) return RunImport(cfg);
  if (cfg.Ingest) return RunIngest(cfg);

  // Without a terminal (a service, cron, a container) the dashboard cannot
  // run: the program runs headless instead of doing nothing.
  const bool noTerminal = cfg.TUIEnabled && !StdioIsTerminal();
  const bool dashboard = cfg.TUIEnabled && !noTerminal;
  if (!dashboard) {
    const std::string banner = Banner();
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
  }

  StartupLog startup(log, !dashboard);
  // The outputs' threads log from here on (the ClickHouse check among
  // them): under the dashboard their lines wait for its activity log rather
  // than reaching the terminal before it; a run that ends before it writes
  // them out.
  struct HeldLog {
    Logger& log;
    ~HeldLog() { log.Release(); }
  };
  std::optional<HeldLog> held;
  if (dashboard) {
    log.Hold();
    held.emplace(log);
  }
  if (noTerminal) {
    startup.Add("[Torvi] No terminal on standard input and output: running headless (-tui=false)");
  }
  // The values come from the file, the environment or the command line:
  // each is shown on one line and cut (ShownSetting), so that none forges
  // a line or floods the log.
  if (!cfg.ConfigFile.empty()) {
    startup.Add("[Config] Loaded configuration from " + ShownSetting(cfg.ConfigFile));
    for (const std::string& warning : cfg.ConfigWarnings) startup.Add(ShownSetting(warning));
  }
  startup.Add(fmt::format("[Config] Prometheus Exporter: enabled={} addr={}{}", cfg.MetricsEnabled,
                          ShownSetting(cfg.MetricsAddr), ShownSetting(cfg.MetricsPath)));
  startup.Add(fmt::format(
      "[Config] ClickHouse: enabled={} addr={} table={}.{}{}", cfg.ClickHouseEnabled,
      ShownSetting(RedactURL(cfg.ClickHouseAddr)) +
          // The short form names no file: the one it means is shown.
          (cfg.ClickHouseAddr == clickhouse::kDuckDbPrefix
               ? " (" + ShownSetting(clickhouse::DuckDbFileOf(cfg.ClickHouseAddr)) + ")"
               : std::string()),
      ShownSetting(cfg.ClickHouseDB),
      cfg.ClickHouseTable.empty() ? "(dynamic: session_<id>_<driver>_iracing_telemetry)"
                                  : ShownSetting(cfg.ClickHouseTable),
      cfg.ClickHouseCluster.empty() ? "" : " cluster=" + ShownSetting(cfg.ClickHouseCluster)));
  startup.Add(fmt::format(
      "[Config] NATS JetStream: enabled={} url={} stream={} subject={} (max_payload={})",
      cfg.NATSEnabled, ShownSetting(RedactURL(cfg.NATSURL)), ShownSetting(cfg.NATSStream),
      ShownSetting(cfg.NATSSubject), cfg.NATSMaxPayloadBytes));

  // The spool folder is one program's at a time: a second one on it would
  // write into the files the first one writes. It is always asked for (no
  // default), so a program that cannot have it does not start rather than
  // run without the disk it was promised. Held until Main returns, after
  // every output is closed.
  FolderLock spoolLock;
  if (!cfg.SpoolDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(PathFromUtf8(cfg.SpoolDir), ec);
    auto lock = ec ? Result<FolderLock>(Fail(
                         fmt::format("create spool folder {}: {}", cfg.SpoolDir, ec.message())))
                   : FolderLock::Take(cfg.SpoolDir, "the spool folder");
    if (!lock) {
      // The folder's name within the error, as a setting is shown.
      std::string why = lock.error().Message();
      if (const size_t at = why.find(cfg.SpoolDir); at != std::string::npos) {
        why.replace(at, cfg.SpoolDir.size(), ShownSetting(cfg.SpoolDir));
      }
      log.Log("[Spool] Not starting: " + TerminalSafe(why, {.escapeLineBreaks = true}));
      KeepWindowOpen(log);
      return 1;
    }
    spoolLock = std::move(*lock);
  }

  auto [root, cancel] = Context::WithCancel(Context::Background());
  SignalQueue& signals = SignalQueue::Instance();
  signals.Register();

  Outputs outputs;
  clickhouse::MetricsHook* hook = nullptr;
  nats::MetricsHook* natsHook = nullptr;
  exporter::Exporter* exporter = nullptr;
  if (auto exp = exporter::StartExporter(cfg, startup.Sink())) {
    auto metrics = std::make_shared<ExporterOutput>(std::move(exp));
    exporter = &metrics->Get();
    hook = &metrics->Get();
    natsHook = &metrics->Get();
    outputs.metrics = std::move(metrics);
  }
  if (auto sink = StartClickHouse(cfg, hook, startup)) {
    if (const std::string file = sink->StoreFile(); !file.empty() && exporter != nullptr) {
      exporter->SetStoreName("the DuckDB file " + file);
    }
    outputs.clickhouseTable = [s = sink.get()] { return s->CurrentTable(); };
    outputs.clickhouse = std::move(sink);
  }
  if (!cfg.NATSEnabled) {
    startup.Add("[NATS] JetStream streaming disabled (nats.enabled=false)");
  } else if (auto client = nats::StartNats(NatsConfig(cfg), startup.Sink(), natsHook)) {
    outputs.nats = std::shared_ptr<nats::Client>(std::move(client));
  }
  if (exporter != nullptr) {
    // The live page shows what the spools hold; the outputs may go first.
    exporter->SetSpoolBytesSource(
        [stores = std::vector<std::weak_ptr<telemetry::Output>>{outputs.clickhouse, outputs.nats}] {
          int64_t bytes = 0;
          for (const auto& weak : stores) {
            if (auto out = weak.lock()) bytes += out->SpoolBytes();
          }
          return bytes;
        });
  }

  // A speed of 0 means real time; the line shows the speed as configured.
  const double replaySpeed = cfg.ReplayUnpaced     ? irsdk::ReplayReader::kUnpaced
                             : cfg.ReplaySpeed > 0 ? cfg.ReplaySpeed
                                                   : 1;
  std::unique_ptr<irsdk::Reader> reader;
  std::string sourceName;
  if (!cfg.ReplayFile.empty()) {
    startup.Add(fmt::format(
        "[Reader] Replay file: {} (loop={}, speed={})", ShownSetting(cfg.ReplayFile),
        cfg.ReplayLoop,
        cfg.ReplayUnpaced ? std::string("unpaced") : fmt::format("{:.1f}x", cfg.ReplaySpeed)));
    auto replay =
        std::make_unique<irsdk::ReplayReader>(cfg.ReplayFile, cfg.ReplayLoop, replaySpeed);
    if (auto s = replay->Connect(root); !s) {
      log.Log("[Reader] Failed to load replay file: " + s.error().Message());
      KeepWindowOpen(log);
      return 1;
    }
    if (!dashboard) {
      const std::string info =
          "\n--- Replay File Info ---\n" + replay->Summary() + "------------------------\n\n";
      std::fwrite(info.data(), 1, info.size(), stdout);
      std::fflush(stdout);
    }
    startup.Add(
        fmt::format("[Reader] Loaded {} telemetry variables at 60Hz", replay->VarHeaders().size()));
    sourceName = PathToUtf8(PathFromUtf8(cfg.ReplayFile).filename());
    reader = std::move(replay);
  } else {
    startup.Add(
        fmt::format("[Reader] Attaching to Windows shared memory ({})...", irsdk::kMemMapFileName));
    reader = std::make_unique<irsdk::WindowsReader>(irsdk::NewPlatformSharedMemory());
    sourceName = fmt::format("Live Simulator ({})", irsdk::kMemMapFileName);
  }

  PipelineOptions pipelineOptions;
  pipelineOptions.configuredTable = cfg.ClickHouseTable;
  pipelineOptions.endAtEndOfStream = !cfg.ReplayFile.empty() && !cfg.ReplayLoop;
  pipelineOptions.live = cfg.ReplayFile.empty();
  // A file has no pace of its own to keep: it waits for a full queue
  // instead of losing frames. The simulator does not wait.
  pipelineOptions.waitForOutputs = !cfg.ReplayFile.empty();
  pipelineOptions.pushWaitLimit = cfg.ShutdownTimeout;
  // The simulator's own rate, the default, is no limit: a faster replay
  // keeps its pace unless a rate is asked for.
  if (cfg.PollRateHz > 0 && cfg.PollRateHz != kSimulatorRateHz) {
    pipelineOptions.maxRateHz = static_cast<double>(cfg.PollRateHz);
  }
  // The cockpit's sectors are the laps table's.
  if (auto sectors = clickhouse::ParseLapSectors(cfg.ClickHouseLapSectors);
      sectors && !cfg.ClickHouseLapSectors.empty()) {
    pipelineOptions.lapSectors = std::move(*sectors);
  }
  Pipeline pipeline(*reader, outputs, std::move(pipelineOptions), log);
  // A replay's session is known before its first frame: decided at once,
  // so that the lines below and the first frame agree on it.
  if (!cfg.ReplayFile.empty()) pipeline.BeginSession(reader->Metadata());

  const irsdk::SessionMetadata meta = reader->Metadata();
  if (!meta.TrackDisplayName.empty()) {
    startup.Add(fmt::format("[Session] Track: {} | Car: {}", ShownText(meta.TrackDisplayName),
                            ShownText(meta.CarSummary())));
  }
  startup.Add("[Torvi] Stream pipeline initialized. Ready.");

  const int status = dashboard ? RunDashboard(root, cancel, signals, cfg, *reader, pipeline,
                                              sourceName, startup.Lines(), log)
                               : runHeadless(root, cancel, signals, cfg, pipeline, log);
  cancel();
  return status;
}

}  // namespace torvi::app
