/*
 * Collects simulator telemetry and the outputs' delivery counts into one registry of Prometheus
 * gauges, counters and a histogram, and serves them over HTTP beside a health check, a status page
 * and a live page with its event stream. The constructor registers all metrics and stops the
 * process on any registration error, so every metric pointer is set for the object's whole life.
 * The run loop pushes frames through UpdateFromFrame, which sets the gauges and keeps the latest
 * frame under a reader-writer lock, while the sink, NATS and ingest hooks only bump counters.
 * Start builds the HTTP server, whose handler routes each request through Handle. StartExporter
 * wraps creation, start and the start-up log lines.
 */
#include "exporter/exporter.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/logger.hpp"
#include "base/net.hpp"
#include "base/terminal_text.hpp"
#include "exporter/status_page.hpp"
#include "telemetry/frame_json.hpp"

namespace torvi::exporter {

namespace {

// Prefixes given to the registry: the frame gauges go under the first, and the program's own
// counters, histogram and ingest lag gauge go under the second.
constexpr std::string_view kGaugeNs = "iracing";
constexpr std::string_view kTorviNs = "torvi";

// Registration can only fail for a malformed or duplicate name: a
// programming error that stops the program.
template <class T>
T* must(Result<T*> metric) {
  // A failed registration does not come back from Fatal, so every pointer assigned from must is
  // non-null.
  if (!metric) StdLogger().Fatal(metric.error().Message());
  return *metric;
}

// Gives 1 when any bit of the mask is set, else 0. A two-bit mask such as yellow plus
// yellow-waving gives 1 if either bit is raised.
double flag(uint32_t flags, uint32_t mask) { return (flags & mask) != 0 ? 1 : 0; }

}  // namespace

// An empty address or path falls back to its default before anything uses it, so path_ is never
// empty. Nothing shown changes these members after construction, which is why the handlers read
// path_ without the lock.
Exporter::Exporter(std::string listenAddr, std::string path, OutputWriter listenErrorOut)
    : listenAddr_(listenAddr.empty() ? std::string(kDefaultListenAddr) : std::move(listenAddr)),
      path_(path.empty() ? std::string(kDefaultPath) : std::move(path)),
      listenErrorOut_(std::move(listenErrorOut)) {
  // The gauges in registration order.
  struct GaugeDef {
    // Points to the Exporter member that receives the registered gauge, so one loop can fill them
    // all.
    Gauge* Exporter::*field;
    std::string_view name;
    std::string_view help;
  };
  // Static, so it is built once for every Exporter; the order here is the order the gauges are
  // registered in.
  static const GaugeDef kGauges[] = {
      {&Exporter::connectedGauge_, "connected",
       "Whether the client is connected to an active iRacing session (1 = connected, 0 = "
       "disconnected)"},
      {&Exporter::sessionTimeGauge_, "session_time_seconds",
       "Seconds since session start according to the simulator clock"},
      {&Exporter::sessionTickGauge_, "session_tick",
       "Raw session tick index from iRacing physics loop"},
      {&Exporter::sessionStateGauge_, "session_state",
       "Session state enum (1=GetInCar, 2=Warmup, 3=ParadeLaps, 4=Racing, 5=Checkered, "
       "6=CoolDown)"},
      {&Exporter::sessionFlagsGauge_, "session_flags_raw", "Raw SessionFlags bitmask field"},
      {&Exporter::lapCurrentGauge_, "lap_current", "Current lap number completed or in progress"},
      {&Exporter::lapDistGauge_, "lap_distance_meters", "Meters traveled around the current lap"},
      {&Exporter::lapDistPctGauge_, "lap_distance_percent",
       "Percentage of lap completed (0.0 to 1.0)"},
      {&Exporter::speedMpsGauge_, "speed_meters_per_sec", "Vehicle speed in meters per second"},
      {&Exporter::speedMphGauge_, "speed_mph", "Vehicle speed in miles per hour"},
      {&Exporter::speedKmhGauge_, "speed_kmh", "Vehicle speed in kilometers per hour"},
      {&Exporter::rpmGauge_, "engine_rpm", "Engine revolutions per minute"},
      {&Exporter::gearGauge_, "gear",
       "Currently engaged transmission gear (-1=Reverse, 0=Neutral, 1+=Forward)"},
      {&Exporter::throttleGauge_, "throttle_ratio", "Throttle pedal input ratio (0.0 to 1.0)"},
      {&Exporter::brakeGauge_, "brake_ratio", "Brake pedal input ratio (0.0 to 1.0)"},
      {&Exporter::clutchGauge_, "clutch_ratio", "Clutch pedal input ratio (0.0 to 1.0)"},
      {&Exporter::steeringAngleRad_, "steering_angle_rad", "Steering wheel input angle in radians"},
      {&Exporter::steeringAngleDeg_, "steering_angle_deg", "Steering wheel input angle in degrees"},
      {&Exporter::fuelLevelGauge_, "fuel_level_liters", "Remaining fuel level in liters"},
      {&Exporter::fuelLevelPctGauge_, "fuel_level_percent",
       "Remaining fuel level percentage (0.0 to 1.0)"},
      {&Exporter::latAccelGauge_, "accel_lateral_mps2", "Lateral acceleration in m/s^2"},
      {&Exporter::longAccelGauge_, "accel_longitudinal_mps2", "Longitudinal acceleration in m/s^2"},
      {&Exporter::vertAccelGauge_, "accel_vertical_mps2", "Vertical acceleration in m/s^2"},
      {&Exporter::yawRateGauge_, "yaw_rate_radps", "Vehicle yaw rate in radians/second"},
      {&Exporter::pitchRateGauge_, "pitch_rate_radps", "Vehicle pitch rate in radians/second"},
      {&Exporter::rollRateGauge_, "roll_rate_radps", "Vehicle roll rate in radians/second"},
      {&Exporter::trackTempGauge_, "track_temp_celsius", "Track surface temperature in Celsius"},
      {&Exporter::airTempGauge_, "air_temp_celsius", "Ambient air temperature in Celsius"},
      {&Exporter::flagGreenGauge_, "flag_green",
       "Whether green flag conditions are active (1 or 0)"},
      {&Exporter::flagYellowGauge_, "flag_yellow",
       "Whether yellow/caution flag conditions are active (1 or 0)"},
      {&Exporter::flagWhiteGauge_, "flag_white",
       "Whether white flag (1 lap to go) is active (1 or 0)"},
      {&Exporter::flagCheckeredGauge_, "flag_checkered",
       "Whether checkered flag is active (1 or 0)"},
      {&Exporter::flagCautionGauge_, "flag_caution",
       "Whether safety car / pace car caution flag is waving (1 or 0)"},
      {&Exporter::flagBlackGauge_, "flag_black", "Whether black penalty flag is active (1 or 0)"},
  };
  // Assigns through the member pointer. The same name listed twice would stop the program through
  // must.
  for (const GaugeDef& g : kGauges) this->*g.field = must(reg_.AddGauge(kGaugeNs, g.name, g.help));

  // The counters and the histogram are registered one by one under the program's prefix; any
  // duplicate name ends the program here as well.
  framesReadCounter_ =
      must(reg_.AddCounter(kTorviNs, "telemetry_frames_read_total",
                           "Total number of raw simulator telemetry frames ingested"));
  chRecordsInserted_ =
      must(reg_.AddCounter(kTorviNs, "clickhouse_records_inserted_total",
                           "Total number of telemetry records successfully written to ClickHouse"));
  chInsertErrors_ =
      must(reg_.AddCounter(kTorviNs, "clickhouse_insert_errors_total",
                           "Total number of ClickHouse batch insert errors or drops"));
  // Observed once per committed batch in RecordBatchInserted, using the registry's default
  // buckets.
  chBatchDurationSeconds_ =
      must(reg_.AddHistogram(kTorviNs, "clickhouse_batch_duration_seconds",
                             "Duration of ClickHouse batch insert roundtrips", DefaultBuckets()));
  // What became of the frames the outputs were given, counted in frames.
  chFramesDropped_ = must(reg_.AddCounter(
      kTorviNs, "clickhouse_frames_dropped_total",
      "Total number of telemetry frames that will never reach ClickHouse (queue full, refused "
      "by the server, or unsent at shutdown)"));
  natsFramesPublished_ = must(
      reg_.AddCounter(kTorviNs, "nats_frames_published_total",
                      "Total number of telemetry frames acknowledged by the JetStream stream"));
  natsBytesPublished_ =
      must(reg_.AddCounter(kTorviNs, "nats_bytes_published_total",
                           "Total payload bytes acknowledged by the JetStream stream"));
  natsFramesFailed_ =
      must(reg_.AddCounter(kTorviNs, "nats_frames_failed_total",
                           "Total number of telemetry frames whose publish failed"));
  natsFramesUnconfirmed_ = must(reg_.AddCounter(
      kTorviNs, "nats_frames_unconfirmed_total",
      "Total number of telemetry frames sent without an acknowledgement in time (maybe stored)"));
  natsFramesDropped_ = must(reg_.AddCounter(
      kTorviNs, "nats_frames_dropped_total",
      "Total number of telemetry frames never sent to NATS (queue full, not encodable, too "
      "large, or unsent at shutdown)"));
  natsMessagesResent_ = must(reg_.AddCounter(
      kTorviNs, "nats_messages_resent_total",
      "Total number of NATS messages sent again after their acknowledgement was lost (stored "
      "once)"));
  natsFramesSpooled_ = must(
      reg_.AddCounter(kTorviNs, "nats_frames_spooled_total",
                      "Total number of telemetry frames kept in the spool while NATS was away"));
  // The ingest command's progress (zero in the other modes).
  ingestBatches_ = must(reg_.AddCounter(
      kTorviNs, "ingest_batches_total",
      "Total number of batches the ingest command committed to ClickHouse and acknowledged"));
  ingestMessages_ =
      must(reg_.AddCounter(kTorviNs, "ingest_messages_total",
                           "Total number of JetStream messages ingested and acknowledged"));
  ingestFrames_ =
      must(reg_.AddCounter(kTorviNs, "ingest_frames_total",
                           "Total number of telemetry frames ingested into ClickHouse"));
  ingestRedelivered_ = must(reg_.AddCounter(
      kTorviNs, "ingest_redeliveries_total",
      "Total number of JetStream messages delivered again after no acknowledgement"));
  ingestSkipped_ = must(reg_.AddCounter(
      kTorviNs, "ingest_skipped_messages_total",
      "Total number of JetStream messages without readable frames, acknowledged and skipped"));
  // A gauge rather than a counter, because SetIngestLag overwrites it with the latest value and it
  // may fall.
  ingestLag_ = must(reg_.AddGauge(
      kTorviNs, "ingest_consumer_lag_messages",
      "Messages of the stream not yet delivered to the ingest consumer (consumer lag)"));
  nonFiniteValues_ = must(reg_.AddCounter(
      kTorviNs, "telemetry_nonfinite_values_total",
      "Total number of NaN or infinite values in the frames read (written as null in JSON)"));
}

// The server goes first: its handlers read the other members.
Exporter::~Exporter() { server_.reset(); }

// Touches only the connected gauge; the other gauges keep the values of the last frame.
void Exporter::SetConnected(bool connected) { connectedGauge_->Set(connected ? 1 : 0); }

// The gauges are set without taking mu_. Only the stored frame pointer is guarded by it.
void Exporter::UpdateFromFrame(const telemetry::FramePtr& frame) {
  // A null frame changes nothing: it is not counted, no gauge moves, and the previous frame stays
  // for the pages.
  if (!frame) return;
  const telemetry::Frame& f = *frame;
  framesReadCounter_->Inc();
  // Adds the frame's NaN and infinite values to the count; a frame with none adds nothing.
  if (const int n = telemetry::NonFiniteValues(f); n > 0) nonFiniteValues_->Add(n);
  // Any frame marks the session connected, whatever SetConnected set last.
  connectedGauge_->Set(1);
  sessionTimeGauge_->Set(f.SessionTime);
  sessionTickGauge_->Set(f.SessionTick);
  sessionStateGauge_->Set(f.SessionState);
  sessionFlagsGauge_->Set(f.SessionFlags);  // unsigned: 0 to 4294967295
  lapCurrentGauge_->Set(f.Lap);
  lapDistGauge_->Set(f.LapDist);
  lapDistPctGauge_->Set(f.LapDistPct);  // the fraction, not a percentage
  speedMpsGauge_->Set(f.Speed);
  speedMphGauge_->Set(f.SpeedMPH());  // falls back to Speed when the stored value is 0
  speedKmhGauge_->Set(f.SpeedKMH());
  rpmGauge_->Set(f.RPM);
  gearGauge_->Set(f.Gear);
  throttleGauge_->Set(f.Throttle);
  brakeGauge_->Set(f.Brake);
  clutchGauge_->Set(f.Clutch);
  steeringAngleRad_->Set(f.SteeringWheelAngle);
  steeringAngleDeg_->Set(f.SteeringWheelAngleDeg());
  fuelLevelGauge_->Set(f.FuelLevel);
  fuelLevelPctGauge_->Set(f.FuelLevelPct);
  latAccelGauge_->Set(f.LatAccel);
  longAccelGauge_->Set(f.LongAccel);
  vertAccelGauge_->Set(f.VertAccel);
  yawRateGauge_->Set(f.YawRate);
  pitchRateGauge_->Set(f.PitchRate);
  rollRateGauge_->Set(f.RollRate);
  trackTempGauge_->Set(f.TrackTemp);
  airTempGauge_->Set(f.AirTemp);

  // Each flag gauge reads bits of the same mask as the raw flags gauge. Yellow and caution each
  // accept either of two bits.
  const uint32_t flags = f.SessionFlags;
  flagGreenGauge_->Set(flag(flags, telemetry::kFlagGreen));
  flagYellowGauge_->Set(flag(flags, telemetry::kFlagYellow | telemetry::kFlagYellowWaving));
  flagWhiteGauge_->Set(flag(flags, telemetry::kFlagWhite));
  flagCheckeredGauge_->Set(flag(flags, telemetry::kFlagCheckered));
  flagCautionGauge_->Set(flag(flags, telemetry::kFlagCaution | telemetry::kFlagCautionWaving));
  flagBlackGauge_->Set(flag(flags, telemetry::kFlagBlack));

  // The frame is stored after the gauges are set. For a moment a scrape can show this frame's
  // gauges while the pages still show the previous frame.
  WriterLock lock(mu_);
  lastFrame_ = frame;
}

// Converts elapsed to seconds as whole seconds plus the remainder's count divided by 1e9, which
// reads that count as nanoseconds. For example, 1.25 s gives 1 + 250000000 / 1e9 = 1.25.
void Exporter::RecordBatchInserted(int64_t rows, Duration elapsed) {
  chRecordsInserted_->Add(static_cast<double>(rows));
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  chBatchDurationSeconds_->Observe(seconds);
}

void Exporter::RecordInsertError() { chInsertErrors_->Inc(); }
void Exporter::RecordFramesDropped(int64_t n) { chFramesDropped_->Add(static_cast<double>(n)); }
void Exporter::RecordFramesSpooled(int64_t n) {
  // Kept in an atomic rather than a registered counter, so it is never exported. It is only added
  // into the spooled total of the live page's stream, and it is read there with relaxed order as a
  // running count.
  chFramesSpooled_.fetch_add(n, std::memory_order_relaxed);
}
// Frames and bytes go to separate counters. Both counters take doubles, so the int64 counts are
// converted.
void Exporter::RecordNatsPublished(int64_t frames, int64_t bytes) {
  natsFramesPublished_->Add(static_cast<double>(frames));
  natsBytesPublished_->Add(static_cast<double>(bytes));
}

void Exporter::RecordNatsFailed(int64_t frames) {
  natsFramesFailed_->Add(static_cast<double>(frames));
}
void Exporter::RecordNatsUnconfirmed(int64_t frames) {
  natsFramesUnconfirmed_->Add(static_cast<double>(frames));
}
void Exporter::RecordNatsDropped(int64_t frames) {
  natsFramesDropped_->Add(static_cast<double>(frames));
}
void Exporter::RecordNatsResent(int64_t messages) {
  natsMessagesResent_->Add(static_cast<double>(messages));
}
void Exporter::RecordNatsSpooled(int64_t frames) {
  natsFramesSpooled_->Add(static_cast<double>(frames));
}

// One committed batch adds one to the batch count, and adds its message and frame counts to their
// totals.
void Exporter::RecordIngestBatch(int64_t messages, int64_t frames) {
  ingestBatches_->Inc();
  ingestMessages_->Add(static_cast<double>(messages));
  ingestFrames_->Add(static_cast<double>(frames));
}

void Exporter::RecordIngestRedelivered(int64_t messages) {
  ingestRedelivered_->Add(static_cast<double>(messages));
}

// Sets rather than adds: the lag gauge holds only the last reported value.
void Exporter::SetIngestLag(int64_t messages) { ingestLag_->Set(static_cast<double>(messages)); }

void Exporter::RecordIngestSkipped(int64_t messages) {
  ingestSkipped_->Add(static_cast<double>(messages));
}

// Swaps the shared pointer under the writer lock; each event stream copies it under the reader
// lock.
void Exporter::UpdateLapTiming(const telemetry::LapTimingPtr& timing) {
  WriterLock lock(mu_);
  lapTiming_ = timing;
}

// The source is called while the reader lock is held, once per live event. That is why it must
// never wait.
void Exporter::SetSpoolBytesSource(std::function<int64_t()> source) {
  WriterLock lock(mu_);
  spoolBytes_ = std::move(source);
}

void Exporter::SetStoreName(std::string store) {
  WriterLock lock(mu_);
  store_ = std::move(store);
}

// Returns a copy of the shared pointer, so the frame stays alive for the caller even after a newer
// one replaces it.
telemetry::FramePtr Exporter::LastFrame() const {
  ReaderLock lock(mu_);
  return lastFrame_;
}

// The frame and the store name are read under two separate lock holds, one each. path_ needs no
// lock because it is fixed after construction.
std::string Exporter::StatusPage() const {
  const telemetry::FramePtr frame = LastFrame();  // one frame for the whole page
  std::string store;
  {
    ReaderLock lock(mu_);
    store = store_;
  }
  return RenderStatusPage(path_, frame.get(), store);
}

// The order settles overlaps. The metrics path is tested first, so a metrics path of "/live" or
// "/live/events" serves metrics there. Health and the live routes come next, and every other path,
// with any method, falls to the status page.
HttpResponse Exporter::Handle(const HttpRequest& request) const {
  if (request.path == path_) {
    // The Accept header picks one format, and both the content type and the rendered body come
    // from that same choice.
    const ExpositionFormat format = NegotiateFormat(request.accept);
    return HttpResponse{200, std::string(ContentType(format)), reg_.Render(format)};
  }
  if (request.path == kHealthPath) return HttpResponse{200, "text/plain; charset=utf-8", "OK\n"};
  if (request.path == kLivePath || request.path == kLiveEventsPath) return live(request);
  return HttpResponse{200, "text/html; charset=utf-8", StatusPage()};
}

// Handle sends only kLivePath and kLiveEventsPath here. The first gets the page and the second a
// server-sent event stream.
HttpResponse Exporter::live(const HttpRequest& request) const {
  // Only reads: the page has no forms, and nothing else may reach it.
  if (request.method != "GET" && request.method != "HEAD") {
    return HttpResponse{405, "text/plain; charset=utf-8", "method not allowed\n",
                        "Allow: GET, HEAD\r\n"};
  }
  // The page runs its own script and talks to this server alone.
  constexpr std::string_view kPolicy =
      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
      "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  if (request.path == kLivePath) {
    return HttpResponse{200, "text/html; charset=utf-8", std::string(LivePage()),
                        std::string(kPolicy) + "Cache-Control: no-cache\r\n"};
  }
  // The body is empty: the stream's content comes from the events callback and eventInterval set
  // below.
  HttpResponse res{200, "text/event-stream", "", std::string(kPolicy)};
  // Each stream keeps what it has sent: the map and the traces go once.
  res.events = [this, cursor = std::make_shared<LiveCursor>()] {
    telemetry::FramePtr frame;
    telemetry::LapTimingPtr timing;
    int64_t spoolBytes = 0;
    {
      // One reader hold gives a matching frame, lap timing and spool byte count. spoolBytes stays
      // 0 when no source was set.
      ReaderLock lock(mu_);
      frame = lastFrame_;
      timing = lapTiming_;
      if (spoolBytes_) spoolBytes = spoolBytes_();
    }
    // The counters are read without the lock. Dropped frames sum the ClickHouse and NATS counters,
    // and spooled frames sum the NATS counter and the sink's atomic, so 10 NATS and 5 ClickHouse
    // spooled frames show as 15.
    const LiveHealth health{chRecordsInserted_->Value(), natsFramesPublished_->Value(),
                            chFramesDropped_->Value() + natsFramesDropped_->Value(),
                            natsFramesSpooled_->Value() + static_cast<double>(chFramesSpooled_.load(
                                                              std::memory_order_relaxed)),
                            static_cast<double>(spoolBytes)};
    return RenderLiveEvent(frame, timing, health, *cursor);
  };
  // The interval is 1000 ms divided by the rate the query asks for, in whole milliseconds: a rate
  // of 4 gives 250 ms, and a rate of 3 gives 333 ms.
  res.eventInterval = std::chrono::milliseconds(1000 / LiveRateHz(request.query));
  return res;
}

// The path is checked before anything is created, so a rejected path leaves no server and
// BoundPort at 0.
Status Exporter::Start() {
  // The fixed routes would shadow such a path, or it could never match.
  // A metrics path of "/live" wins over the live page, as it does over the
  // status page.
  if (path_ == "/" || path_ == kHealthPath || !path_.starts_with('/')) {
    return Fail(
        fmt::format("metrics path {:?} cannot be served beside \"/\" and \"/healthz\"", path_));
  }
  // A call made once a server exists returns success without starting another.
  if (server_) return {};
  // The handler captures this. Start returns before the listen outcome is known, and a failure
  // goes to listenErrorOut_ instead of the returned status.
  server_ = std::make_unique<HttpServer>(
      listenAddr_, [this](const HttpRequest& request) { return Handle(request); }, listenErrorOut_);
  server_->Start();
  return {};
}

// Before Start, or after a rejected path, there is no server and this succeeds at once.
Status Exporter::Stop(const Context& ctx) {
  if (!server_) return {};
  return server_->Stop(ctx);
}

// Returns 0 both before Start and when the listener never bound.
int Exporter::BoundPort() const { return server_ ? server_->BoundPort() : 0; }

std::string Exporter::URL() const {
  const int port = BoundPort();
  if (port == 0) return {};
  std::string host = server_->BoundHost();
  if (EveryInterface()) {
    host = "localhost";
  } else if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  return fmt::format("http://{}:{}{}", host, port, path_);
}

// Judges the bound host, so it returns false before Start.
bool Exporter::EveryInterface() const {
  if (!server_) return false;
  const std::string& host = server_->BoundHost();
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// Only for a wildcard bind, since otherwise URL already names the one interface. It looks up IPv4
// only, and the path is always the live page's, never path_.
std::string Exporter::NetworkLiveURL() const {
  const int port = BoundPort();
  if (port == 0 || !EveryInterface()) return {};
  // A datagram socket "connected" to an outside address sends nothing but
  // is given the interface the route leaves by.
  const net::Handle s = net::Open(AF_INET, SOCK_DGRAM, 0);
  // A socket or connect failure gives an empty result rather than an error.
  if (s == net::kInvalid) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);  // a documentation address
  std::string ip;
  if (net::Connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
    ip = net::LocalAddressV4(s);
  }
  net::Close(s);
  // A loopback or unspecified answer would not reach another device, so it yields no URL.
  if (ip.empty() || ip.starts_with("127.") || ip == "0.0.0.0") return {};
  return fmt::format("http://{}:{}{}", ip, port, kLivePath);
}

// Empty when nothing is bound, because URL is then empty and the suffix is skipped.
std::string Exporter::Where() const {
  std::string url = URL();
  if (!url.empty() && EveryInterface()) url += " (every interface)";
  return url;
}

// False before Start, since there is no server to ask.
bool Exporter::ListenerEnded() const { return server_ && server_->ListenerEnded(); }

// Uses the default error writer, so a listen failure goes to standard output.
std::unique_ptr<Exporter> NewExporter(std::string listenAddr, std::string path) {
  return std::make_unique<Exporter>(std::move(listenAddr), std::move(path));
}

std::unique_ptr<Exporter> StartExporter(const config::Config& cfg,
                                        const std::function<void(std::string)>& startupLog) {
  if (!cfg.MetricsEnabled) {
    startupLog("[Exporter] Metrics exporter disabled (metrics.enabled=false)");
    return nullptr;
  }
  auto exp = NewExporter(cfg.MetricsAddr, cfg.MetricsPath);
  // Start fails only on the path check, and here that ends the process instead of returning.
  if (auto started = exp->Start(); !started) {
    StdLogger().Fatal(
        fmt::format("[Exporter] Failed to start HTTP server: {}", started.error().Message()));
  }
  // Start has already returned, so a port of 0 at this point is read as a listen that failed.
  if (exp->BoundPort() != 0) {
    startupLog(fmt::format("[Exporter] Server listening at {}", exp->Where()));
    if (const std::string live = exp->NetworkLiveURL(); !live.empty()) {
      startupLog("[Exporter] Live page on the local network: " + live);
    }
  } else {
    // The listen failed (its error is on standard output): the line says
    // what was asked for, and that nothing listens there.
    const std::string& addr = cfg.MetricsAddr;
    startupLog(fmt::format(
        "[Exporter] Server listening at http://{}{}{} was asked for: not listening (see the "
        "HTTP server listen error)",
        addr.starts_with(':') ? "localhost" : "", TerminalSafe(addr, {.escapeLineBreaks = true}),
        TerminalSafe(cfg.MetricsPath, {.escapeLineBreaks = true})));
  }
  // Returned even when nothing listens, so the caller can still feed it frames and counts.
  return exp;
}

}  // namespace torvi::exporter
