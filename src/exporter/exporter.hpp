// The metrics exporter: Prometheus gauges fed from every telemetry frame,
// counters and a histogram fed by the ClickHouse sink, served over HTTP with
// a health check and a status page.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/thread_safety.hpp"
#include "clickhouse/metrics_hook.hpp"
#include "config/config.hpp"
#include "exporter/http_server.hpp"
#include "exporter/live_page.hpp"
#include "exporter/registry.hpp"
#include "nats/ingest_metrics.hpp"
#include "nats/metrics_hook.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/lap_timing.hpp"

namespace torvi::exporter {

inline constexpr std::string_view kDefaultListenAddr = ":2112";
inline constexpr std::string_view kDefaultPath = "/metrics";
inline constexpr std::string_view kHealthPath = "/healthz";

// Thread-safe. The entry point owns it and calls Start/Stop; UpdateFromFrame
// and SetConnected come from the run loop's thread, the MetricsHook calls
// from the ClickHouse worker, scrapes and page loads from the HTTP threads.
class Exporter final : public clickhouse::MetricsHook,
                       public nats::MetricsHook,
                       public nats::IngestMetricsHook {
 public:
  // Empty arguments take the defaults ":2112" and "/metrics". `listenErrorOut`
  // receives the listener's error line; standard output when empty.
  Exporter(std::string listenAddr, std::string path, OutputWriter listenErrorOut = {});
  ~Exporter() override;
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Sets the connected gauge to 1 or 0; nothing else changes.
  void SetConnected(bool connected);
  // Sets every gauge from the frame, counts it and keeps it for the status
  // page. A null frame is ignored. Formats nothing; takes the lock only to
  // store the frame.
  void UpdateFromFrame(const telemetry::FramePtr& frame);
  // Keeps the lap timing for the live page's stream; takes the lock only to
  // store it.
  void UpdateLapTiming(const telemetry::LapTimingPtr& timing);
  // Where the live page reads the bytes the outputs' spools hold; called on
  // the status server's thread, so it must never wait.
  void SetSpoolBytesSource(std::function<int64_t()> source);
  // Names the local store the program keeps its rows in (its file or
  // folder) on the status page; empty: none.
  void SetStoreName(std::string store);

  void RecordBatchInserted(int64_t rows, Duration elapsed) override;
  void RecordInsertError() override;
  void RecordFramesDropped(int64_t n) override;
  void RecordFramesSpooled(int64_t n) override;
  void RecordNatsPublished(int64_t frames, int64_t bytes) override;
  void RecordNatsFailed(int64_t frames) override;
  void RecordNatsUnconfirmed(int64_t frames) override;
  void RecordNatsDropped(int64_t frames) override;
  void RecordNatsResent(int64_t messages) override;
  void RecordNatsSpooled(int64_t frames) override;
  void RecordIngestBatch(int64_t messages, int64_t frames) override;
  void RecordIngestRedelivered(int64_t messages) override;
  void SetIngestLag(int64_t messages) override;
  void RecordIngestSkipped(int64_t messages) override;

  // Starts the HTTP server and returns at once; a listen failure is written
  // to standard output by the listener, not returned. Fails only for a
  // metrics path the fixed routes cannot sit beside ("/", "/healthz", or
  // one not starting with "/"). Call once.
  Status Start();
  // Shuts the server down, waiting for requests in progress until the
  // context is done (then its error is returned). No-op before Start.
  Status Stop(const Context& ctx);

  // What a request gets: the metrics at exactly `path`, "OK\n" at exactly
  // "/healthz", the live page at "/live" and its event stream at
  // "/live/events" (GET and HEAD only), the status page anywhere else; any
  // method but for the live routes.
  HttpResponse Handle(const HttpRequest& request) const;

  std::string Scrape(ExpositionFormat format) const { return reg_.Render(format); }
  std::string StatusPage() const;
  telemetry::FramePtr LastFrame() const;
  const std::string& ListenAddr() const { return listenAddr_; }
  const std::string& Path() const { return path_; }
  // The HTTP port once the listener is bound, else 0.
  int BoundPort() const;
  // The metrics URL as bound ("http://127.0.0.1:21130/metrics"; a wildcard
  // address shows as localhost), empty when nothing is bound.
  std::string URL() const;
  // True when the address binds every interface (an empty host, "0.0.0.0"
  // or "::"), which a person should be told.
  bool EveryInterface() const;
  // The URL and, for a wildcard address, " (every interface)": what the
  // start-up line and the dashboard show.
  std::string Where() const;
  // For a wildcard address, the live page's URL on the local network
  // ("http://192.168.1.20:2112/live", the address of the interface the
  // default route leaves by), for a phone beside the wheel; else empty.
  std::string NetworkLiveURL() const;
  // True once the listener has ended (listen failure or Stop).
  bool ListenerEnded() const;

 private:
  HttpResponse live(const HttpRequest& request) const;

  Registry reg_;  // fixed after construction
  Gauge* connectedGauge_;
  Gauge* sessionTimeGauge_;
  Gauge* sessionTickGauge_;
  Gauge* sessionStateGauge_;
  Gauge* sessionFlagsGauge_;
  Gauge* lapCurrentGauge_;
  Gauge* lapDistGauge_;
  Gauge* lapDistPctGauge_;
  Gauge* speedMpsGauge_;
  Gauge* speedMphGauge_;
  Gauge* speedKmhGauge_;
  Gauge* rpmGauge_;
  Gauge* gearGauge_;
  Gauge* throttleGauge_;
  Gauge* brakeGauge_;
  Gauge* clutchGauge_;
  Gauge* steeringAngleRad_;
  Gauge* steeringAngleDeg_;
  Gauge* fuelLevelGauge_;
  Gauge* fuelLevelPctGauge_;
  Gauge* latAccelGauge_;
  Gauge* longAccelGauge_;
  Gauge* vertAccelGauge_;
  Gauge* yawRateGauge_;
  Gauge* pitchRateGauge_;
  Gauge* rollRateGauge_;
  Gauge* trackTempGauge_;
  Gauge* airTempGauge_;
  Gauge* flagGreenGauge_;
  Gauge* flagYellowGauge_;
  Gauge* flagWhiteGauge_;
  Gauge* flagCheckeredGauge_;
  Gauge* flagCautionGauge_;
  Gauge* flagBlackGauge_;
  Counter* framesReadCounter_;
  Counter* chRecordsInserted_;
  Counter* chInsertErrors_;
  Counter* chFramesDropped_;
  Counter* natsFramesPublished_;
  Counter* natsBytesPublished_;
  Counter* natsFramesFailed_;
  Counter* natsFramesUnconfirmed_;
  Counter* natsFramesDropped_;
  Counter* natsMessagesResent_;
  Counter* natsFramesSpooled_;
  Counter* ingestBatches_;
  Counter* ingestMessages_;
  Counter* ingestFrames_;
  Counter* ingestRedelivered_;
  Counter* ingestSkipped_;
  Gauge* ingestLag_;
  Counter* nonFiniteValues_;
  Histogram* chBatchDurationSeconds_;

  mutable SharedMutex mu_;
  telemetry::FramePtr lastFrame_ TORVI_GUARDED_BY(mu_);
  telemetry::LapTimingPtr lapTiming_ TORVI_GUARDED_BY(mu_);
  std::function<int64_t()> spoolBytes_ TORVI_GUARDED_BY(mu_);
  std::string store_ TORVI_GUARDED_BY(mu_);
  // Frames the ClickHouse sink spooled: for the live page, beside the NATS
  // client's metric.
  std::atomic<int64_t> chFramesSpooled_{0};

  std::unique_ptr<HttpServer> server_;  // set once by Start
  std::string listenAddr_;
  std::string path_;
  OutputWriter listenErrorOut_;
};

// NewExporter with the given address and path (empty ones take the defaults).
std::unique_ptr<Exporter> NewExporter(std::string listenAddr, std::string path);

// The exporter's start-up block. Enabled: creates and starts the exporter,
// adds "[Exporter] Server listening at <Where()>" to the start-up log (not
// when the listen failed: its error line says so) and returns it; a Start error ends the process
// (status 1) through the standard logger with "[Exporter] Failed to start HTTP server: <error>".
// Disabled: adds the disabled line and returns null.
std::unique_ptr<Exporter> StartExporter(const config::Config& cfg,
                                        const std::function<void(std::string)>& startupLog);

}  // namespace torvi::exporter
