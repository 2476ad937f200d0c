// The ClickHouse sink: one row per telemetry frame, written in batches by a
// worker thread, into a configured table or one table per driving session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/batch_queue.hpp"
#include "base/context.hpp"
#include "base/drop_report.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/outbox.hpp"
#include "base/spool.hpp"
#include "base/thread_safety.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/defaults.hpp"
#include "clickhouse/metrics_hook.hpp"
#include "clickhouse/table_layout.hpp"
#include "clickhouse/telemetry_table.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/lap_tracker.hpp"
#include "telemetry/output.hpp"

namespace torvi::clickhouse {

// The sink's settings, with their defaults. Zero or negative sizes and
// intervals mean the default.
struct Config {
  // host:port, a URL beginning with a scheme, or local:DIR for the embedded
  // store in folder DIR
  std::string Addr{kDefaultAddr};
  std::string Database{kDefaultDatabase};
  std::string Table;  // empty: one table per session, the one each frame is pushed with
  std::string User{kDefaultUser};
  std::string Password;
  bool Secure = false;
  // PEM file of the CA certificates a TLS server's certificate must chain
  // to; empty: the system's trusted roots.
  std::string CAFile;
  int64_t BatchSize = kDefaultBatchSize;  // frames per insert at the live rate
  int64_t MaxBatchSize = 10000;           // a backed-up queue is written in batches up to this
  Duration FlushInterval = kDefaultFlushInterval;    // tick for partial batches
  int64_t BufferSize = 5000;                         // frames queued for the worker
  Duration WriteTimeout = std::chrono::seconds(10);  // one statement or insert
  Duration RetryMin = std::chrono::seconds(1);       // first pause after a failure
  Duration RetryMax = std::chrono::seconds(30);      // the pause doubles up to this
  Duration CloseTimeout = std::chrono::seconds(5);   // Close() without a deadline
  std::string LocalLibrary;   // libchdb for local: addresses; empty: the usual places
  std::string DuckDbLibrary;  // DuckDB's for duckdb: addresses; empty: the usual places
  // Sector boundaries of the laps table, as fractions of the lap distance.
  std::vector<double> LapSectors = telemetry::LapTrackerOptions{}.sectorFractions;
  // With a folder, frames the server cannot take while it is away wait
  // there (up to SpoolMaxBytes) and are written first once it is back, also
  // by a later run.
  std::string SpoolDir;
  int64_t SpoolMaxBytes = kDefaultSpoolMaxBytes;
  // A cluster of the servers' remote_servers: tables are made ON CLUSTER,
  // each a Distributed table over local ones (see TableLayout). Empty: one
  // server.
  std::string Cluster;
  // A replay's first session table is part of its start-up: made by the
  // output's thread, it is said with the start-up check's lines ("Verified
  // schema for table ...", then "Session table created/verified: ...");
  // otherwise each new table gives "Session table created: ...".
  bool Replay = false;
};

// How one configured address is reached. "user:password@" in a URL
// (http://, https://, clickhouse://; percent-encoded as URLs are) is taken
// out of the host and overrides the configured user and password.
// "local:DIR" is the embedded store in folder DIR; "duckdb:FILE" the DuckDB
// store in FILE ("duckdb:" alone: the default file, see DefaultDuckDbFile).
struct AddressInfo {
  std::string host;  // what the client library dials; the folder for local:, the file for duckdb:
  Protocol protocol = Protocol::kNative;
  bool tls = false;
  std::optional<std::string> user;      // from the URL, when it has one
  std::optional<std::string> password;  // from the URL, when it has one
};
AddressInfo InterpretAddress(std::string_view addr, bool secure);

// The client options for cfg (address, protocol, credentials, the
// statement time limit, LZ4); defaults applied as NewSink does.
Options ClientOptions(const Config& cfg);

// What the sink has done so far.
struct SinkStats {
  int64_t rowsWritten = 0;
  int64_t framesRefused = 0;    // the queue was full or the sink closed
  int64_t framesDropped = 0;    // a batch the server refused, or left at Close
  int64_t failedAttempts = 0;   // statements or inserts that failed and were retried
  int64_t lapsWritten = 0;      // rows of the laps tables
  int64_t lapsDropped = 0;      // laps the server refused or the queue had no room for
  int64_t framesSpooled = 0;    // kept in the spool while the server was away
  int64_t framesUnspooled = 0;  // written from the spool
};

// The error of a statement the server refused because it is older than the
// telemetry table's types, in words: which version takes them, and what
// works meanwhile (a table made beforehand in the types it knows). Any
// other error comes back as it is.
Error ExplainOldServer(Client& client, const Context& ctx, const Error& e);

// Thread-safe: the run loop's thread pushes frames (each with its session)
// and closes; one worker thread creates tables and writes batches. Nothing
// the run loop calls waits on the server. mu_ guards only the small shared
// state below and is never held across a server call.
class Sink final : public telemetry::Output {
 public:
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Pings the server and creates the configured table (with the derived
  // columns) when one is configured. Bounded by ctx.
  Status InitSchema(const Context& ctx);
  // Creates and upgrades the table now and makes it current (tests and
  // tools; the run loop's frames name theirs).
  Status EnsureTable(const Context& ctx, std::string_view name);
  // The table last created or verified (the configured one from the
  // start); empty while there is none.
  std::string CurrentTable() const;
  // Starts the worker. Call once, after InitSchema.
  void Start();
  // Starts the worker, which first runs InitSchema (bounded by timeout) and
  // logs how it went, then writes: start-up never waits on the server, and
  // frames queue (or spool) meanwhile. Call once, instead of Start.
  void StartChecked(Duration timeout);
  // Queues the frame for its session's table (cleaned; the configured table
  // when there is one) without waiting; the worker creates and upgrades a
  // session table before it writes its frames, retrying with back-off while
  // the server cannot. False when closed or the queue is full (then counted
  // as a lost frame). Every frame, queued or not, also goes to the lap
  // tracker: a completed lap waits for the worker, which writes it into the
  // laps table beside the frame's table, with the session's identifier,
  // after the frames' next insert.
  bool Push(telemetry::FramePtr frame, const telemetry::SessionPtr& session) override;
  // Queues the frame, waiting while the queue is full (a replayed file can
  // wait; the simulator cannot). False when closed or ctx ended first, then
  // counted as a lost frame.
  bool PushWait(telemetry::FramePtr frame, const telemetry::SessionPtr& session,
                const Context& ctx) override;
  // Stops the intake and lets the worker write what is queued until ctx's
  // deadline (CloseTimeout from now when it has none); frames still unsent
  // then are counted and reported in one line. Then closes the
  // connections. Idempotent.
  Status Close(const Context& ctx) override;
  Status Close() { return Close(Context::Background()); }

  SinkStats Stats() const;
  // Frames lost so far: refused at the queue, or dropped (refused by the
  // server, left at Close); not those kept in the spool.
  int64_t FramesLost() const override {
    const SinkStats stats = Stats();
    return stats.framesRefused + stats.framesDropped;
  }
  // Frames not yet written or given up: queued or in the batch being written.
  size_t Pending() const override { return outbox_.Pending(); }
  // Batches waiting in the spool (0 without one).
  size_t SpooledBatches() const override;
  int64_t SpoolBytes() const override { return outbox_.SpoolBytes(); }
  // No more frames are coming (the end of a replay): while the server is
  // away it is tried again every RetryMin, not after the long back-off, so
  // that the spool goes out as soon as it is back. Never waits.
  // The frames still queued go out at once, not at the next tick.
  void Finishing() override {
    hurry_ = true;
    outbox_.Hurry();
  }
  const Config& Settings() const { return cfg_; }
  // The DuckDB store's file; empty for the other stores.
  std::string StoreFile() const { return conn_->StoreFile(); }

 private:
  friend Result<std::unique_ptr<Sink>> NewSink(Config cfg, MetricsHook* hook);
  Sink(Config cfg, std::unique_ptr<Client> conn, MetricsHook* hook);

  using TableName = std::shared_ptr<const std::string>;
  using SessionID = std::shared_ptr<const std::string>;
  struct Item {
    telemetry::FramePtr frame;
    TableName table;  // where the frame goes: the session's table when pushed
  };

  // A completed lap on its way to the laps table beside table.
  struct LapRow {
    TableName table;
    std::string session;
    telemetry::Lap lap;
  };

  // Whether the worker has the table made or verified (the configured
  // one also by InitSchema); tableMade and tableLost change that.
  bool tableReady(const std::string& table, bool configured) const;
  void tableMade(const std::string& table, bool configured);
  void tableLost(const std::string& table, bool configured);
  void useTable(const Context& ctx, const std::string& cleaned);
  Status verifyTable(const Context& ctx, const std::string& table);
  Error explainRefusal(const Context& ctx, const Error& e);
  std::string loginRefusedLine(const Error& e) const;
  void startWorker(std::optional<Duration> check);
  // The start-up check on the worker: InitSchema and its lines.
  void checkSchema(Duration timeout);
  FlushResult flush(std::vector<Item>& batch);
  FlushResult flushFrames(std::vector<Item>& batch);
  bool admit(const telemetry::SessionPtr& session, TableName& table, SessionID& id);
  bool push(telemetry::FramePtr frame, const telemetry::SessionPtr& session, const Context* wait);
  void trackLaps(const telemetry::Frame& frame, const TableName& table, const SessionID& session);
  void queueLap(LapRow row);
  void writeLaps(Context::Clock::time_point drainDeadline);
  Duration backoff();
  ScopedContext writeContext(Context::Clock::time_point drainDeadline) const;
  void count(int64_t SinkStats::*field, int64_t n);
  void refused();

  const Config cfg_;
  Context stopCtx_;  // cancelled when Close gives up waiting for the worker
  Context::CancelFunc stopCancel_;
  std::unique_ptr<Client> conn_;
  MetricsHook* const metricsHook_;  // may be null; outlives the sink
  DropReport drops_{"[ClickHouse]"};
  // The queue and the spool (when configured; opened by Start).
  Outbox<Item> outbox_;
  std::thread worker_;

  TableName configuredTable_;  // the cleaned configured table; null: per session

  mutable Mutex mu_;
  std::string currentTable_ TORVI_GUARDED_BY(mu_);
  bool closed_ TORVI_GUARDED_BY(mu_) = false;
  SinkStats stats_ TORVI_GUARDED_BY(mu_);
  bool workerDone_ TORVI_GUARDED_BY(mu_) = false;
  std::condition_variable workerDoneCv_;
  // The session last pushed with, and its cleaned table and identifier,
  // shared by its frames rather than cleaned and copied for each.
  telemetry::SessionPtr admitted_ TORVI_GUARDED_BY(mu_);
  TableName admittedTable_ TORVI_GUARDED_BY(mu_);
  SessionID admittedID_ TORVI_GUARDED_BY(mu_);
  std::vector<LapRow> lapQueue_ TORVI_GUARDED_BY(mu_);

  // The lap tracker follows the pushed frames on the pushing thread: a few
  // comparisons per frame, no I/O. Taken before mu_, never inside it.
  Mutex lapMu_;
  telemetry::LapTracker tracker_ TORVI_GUARDED_BY(lapMu_);
  TableName trackedTable_ TORVI_GUARDED_BY(lapMu_);  // whose frames the tracker follows
  SessionID trackedSession_ TORVI_GUARDED_BY(lapMu_);

  // The configured table verified, by InitSchema or the worker.
  std::atomic<bool> configuredReady_{false};
  // Worker thread only.
  std::vector<std::string> created_;      // tables created or verified
  bool sessionTableSaid_ = false;         // a session table's line was said
  std::vector<std::string> lapsCreated_;  // laps tables created or verified
  Duration nextBackoff_{};
  bool failing_ = false;  // the last attempt failed (lines only at changes)
  int64_t failedInRow_ = 0;
  std::atomic<bool> overflowed_{false};  // the queue was full once (one line)
  std::atomic<bool> hurry_{false};       // see Finishing
  // The server's certificate failed a check at start-up: the output takes no
  // frames (said once; retrying changes nothing until the configuration does).
  std::atomic<bool> off_{false};
  // A tick without frames: the spool goes out once the server is due.
  void idle();
  // Writes went through after failures: one line, back-off reset.
  void resumed();
  // The frames in the spool, counted at Close for its line.
  int64_t spooledFrames();
  // When the server is tried again while it is away: until then batches go
  // straight to the spool.
  std::chrono::steady_clock::time_point nextAttempt_{};
  // Keeps the first n frames of the batch in the spool; the batch's part
  // is done either way.
  void spoolFrames(const std::vector<Item>& batch, size_t n, const TableName& table);
  // Keeps frames of table in the spool; false (counted as dropped) when
  // they could not be.
  bool keepInSpool(std::span<const telemetry::FramePtr> frames, const std::string& table);
  // Counts what the outbox did with a pushed frame; true when it took it.
  bool pushed(const KeepResult& kept);
  // Counts `frames` lost on their way to the spool.
  void lostToSpool(const KeepResult& kept, int64_t frames);
  // Writes what the spool holds while the server takes it.
  void drainSpool(Context::Clock::time_point drainDeadline);
};

// Opens the connection pool (no server contact yet). hook may be null.
Result<std::unique_ptr<Sink>> NewSink(Config cfg, MetricsHook* hook);

}  // namespace torvi::clickhouse
