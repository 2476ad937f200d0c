#include "clickhouse/sink.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "base/logger.hpp"
#include "base/sql_quote.hpp"
#include "base/strings.hpp"
#include "clickhouse/duckdb_store.hpp"
#include "clickhouse/embedded.hpp"
#include "clickhouse/laps_table.hpp"
#include "clickhouse/server_errors.hpp"
#include "clickhouse/session_table_name.hpp"
#include "telemetry/frame_json.hpp"
#include "telemetry/frame_json_read.hpp"

namespace torvi::clickhouse {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCloudDomain = "clickhouse.cloud";
// Completed laps waiting for the worker; beyond this the oldest go (a lap
// takes a minute or so, so only a server away for hours fills it).
constexpr size_t kMaxQueuedLaps = 1000;

// The server refused the user or password: a matter of the configuration,
// not of the frames, which are kept until it is put right.
bool LoginRefused(const Error& e) { return e.Is(ErrorKind::kRejected) && LoginRefusedCode(e); }

// The table is gone or lacks a column the rows have: a matter of the
// table, not of the frames, which wait until it is made again or put right.
bool TableAmiss(const Error& e) { return TableMissing(e) || ColumnMissing(e); }

// A spool record: the table's name (2 bytes of length, then the name), then
// the frames' JSON.
Result<std::string> EncodeSpoolRecord(const std::string& table,
                                      std::span<const telemetry::FramePtr> frames) {
  std::string record;
  record.push_back(static_cast<char>(table.size() & 0xFF));
  record.push_back(static_cast<char>((table.size() >> 8) & 0xFF));
  record.append(table);
  if (auto s = telemetry::AppendFramesJSON(frames, record); !s) return std::unexpected(s.error());
  return record;
}

// The table and frames of a record; false when the record is not one of
// ours.
bool ReadSpoolRecord(std::string_view record, std::string& table,
                     std::vector<telemetry::FramePtr>& frames) {
  const size_t nameLength = record.size() >= 2 ? static_cast<unsigned char>(record[0]) |
                                                     (static_cast<unsigned char>(record[1]) << 8)
                                               : 0;
  if (nameLength == 0 || record.size() < 2 + nameLength) return false;
  table.assign(record.substr(2, nameLength));
  return telemetry::AppendFramesFromJSON(record.substr(2 + nameLength), frames).has_value();
}

// The oldest server that takes the telemetry table's statement: DateTime64
// came with 20.1, the column codecs shortly before.
constexpr int kOldestServerForTable = 20;

}  // namespace

AddressInfo InterpretAddress(std::string_view addr, bool secure) {
  AddressInfo info;
  if (IsLocalAddress(addr)) {
    info.host = std::string(addr.substr(kLocalPrefix.size()));
    info.protocol = Protocol::kEmbedded;
    return info;
  }
  if (IsDuckDbAddress(addr)) {
    info.host = DuckDbFileOf(addr);
    info.protocol = Protocol::kDuckDB;
    return info;
  }
  std::string_view host = addr;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  if (host.starts_with("clickhouse://")) host.remove_prefix(13);
  // Credentials are never part of the host (which error lines show).
  if (host.size() != addr.size()) {
    const size_t at = host.substr(0, host.find_first_of("/?#")).rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = host.substr(0, at);
      const size_t colon = userinfo.find(':');
      info.user = PercentDecode(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) {
        info.password = PercentDecode(userinfo.substr(colon + 1));
      }
      host.remove_prefix(at + 1);
    }
  }
  while (host.ends_with('/')) host.remove_suffix(1);
  info.host = std::string(host);
  info.protocol = (addr.starts_with("http") || host.ends_with(":8443") || host.ends_with(":8123"))
                      ? Protocol::kHttp
                      : Protocol::kNative;
  info.tls = secure || addr.starts_with("https://") || host.ends_with(":8443") ||
             host.ends_with(":9440") || host.find(kCloudDomain) != std::string_view::npos;
  return info;
}

Options ClientOptions(const Config& cfg) {
  const AddressInfo where = InterpretAddress(cfg.Addr, cfg.Secure);
  Options options;
  options.address = where.host;
  options.protocol = where.protocol;
  options.tls = where.tls;
  options.tlsCaFile = cfg.CAFile;
  options.database = cfg.Database.empty() ? Config().Database : cfg.Database;
  options.user = where.user.value_or(cfg.User);
  options.password = where.password.value_or(cfg.Password);
  options.settings = {{"max_execution_time", "60"}};
  // An insert into a Distributed table returns once the shards have the
  // rows, not when they are queued on the node that took them: a batch is
  // acknowledged (spool, stream) only after it is stored.
  if (!cfg.Cluster.empty()) options.settings.emplace_back("insert_distributed_sync", "1");
  options.compression = true;
  options.dialTimeout = 10s;
  options.engineLibrary = cfg.LocalLibrary;
  options.duckdbLibrary = cfg.DuckDbLibrary;
  return options;
}

Result<std::unique_ptr<Sink>> NewSink(Config cfg, MetricsHook* hook) {
  const Config defaults;
  if (cfg.Database.empty()) cfg.Database = defaults.Database;
  if (cfg.BatchSize <= 0) cfg.BatchSize = defaults.BatchSize;
  if (cfg.FlushInterval <= Duration::zero()) cfg.FlushInterval = defaults.FlushInterval;
  if (cfg.BufferSize <= 0) cfg.BufferSize = defaults.BufferSize;
  if (cfg.WriteTimeout <= Duration::zero()) cfg.WriteTimeout = defaults.WriteTimeout;
  if (cfg.RetryMin <= Duration::zero()) cfg.RetryMin = defaults.RetryMin;
  if (cfg.RetryMax < cfg.RetryMin) cfg.RetryMax = cfg.RetryMin;
  if (cfg.CloseTimeout <= Duration::zero()) cfg.CloseTimeout = defaults.CloseTimeout;
  if (auto s = CheckTableName(CleanTableName(cfg.Table)); !s) return std::unexpected(s.error());
  auto conn = Client::Open(ClientOptions(cfg));
  if (!conn) return Fail("failed to open ClickHouse connection", conn.error());
  return std::unique_ptr<Sink>(new Sink(std::move(cfg), std::move(*conn), hook));
}

Sink::Sink(Config cfg, std::unique_ptr<Client> conn, MetricsHook* hook)
    : cfg_(std::move(cfg)),
      stopCtx_(Context::Background()),
      conn_(std::move(conn)),
      metricsHook_(hook),
      // ClickHouse takes large inserts far better than many small ones:
      // batches grow while the queue is backed up.
      outbox_({.capacity = static_cast<size_t>(cfg_.BufferSize),
               .maxBatch = static_cast<size_t>(cfg_.BatchSize),
               .interval = cfg_.FlushInterval,
               .growTo = static_cast<size_t>(std::max(cfg_.MaxBatchSize, cfg_.BatchSize)),
               .tag = "[ClickHouse]"},
              // A frame pushed before any session table was named has no
              // table to be written into later: it is not spooled.
              [](const Item& item) -> Result<std::optional<std::string>> {
                if (!item.table) return std::nullopt;
                auto record = EncodeSpoolRecord(*item.table, std::span(&item.frame, 1));
                if (!record) return std::unexpected(record.error());
                return std::optional<std::string>(std::move(*record));
              }),
      currentTable_(CleanTableName(cfg_.Table)),
      tracker_(telemetry::LapTrackerOptions{.sectorFractions = cfg_.LapSectors}),
      nextBackoff_(cfg_.RetryMin) {
  // A configured table takes every frame; the worker verifies it before
  // its first insert unless InitSchema has.
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  stopCtx_ = stop;
  stopCancel_ = cancel;
  if (!currentTable_.empty()) {
    configuredTable_ = std::make_shared<const std::string>(currentTable_);
  }
}

Sink::~Sink() { (void)Close(); }

std::string Sink::CurrentTable() const {
  MutexLock lock(mu_);
  return currentTable_;
}

SinkStats Sink::Stats() const {
  SinkStats stats;
  {
    MutexLock lock(mu_);
    stats = stats_;
  }
  const OutboxCounts kept = outbox_.Counts();
  stats.framesSpooled = kept.spooled;
  stats.framesUnspooled = kept.unspooled;
  stats.framesRefused += kept.refused;
  return stats;
}

void Sink::count(int64_t SinkStats::*field, int64_t n) {
  MutexLock lock(mu_);
  stats_.*field += n;
}

Status Sink::EnsureTable(const Context& ctx, std::string_view name) {
  const std::string cleaned = CleanTableName(name);
  if (cleaned.empty()) return Fail("cannot ensure table with empty name");
  {
    MutexLock lock(mu_);
    if (cleaned == currentTable_) return {};
  }
  return verifyTable(ctx, cleaned);
}

// The laps table comes with the telemetry table; laps are written into it
// later, which creates it again when this failed. Then the table is current.
void Sink::useTable(const Context& ctx, const std::string& cleaned) {
  const std::string laps = LapsTableName(cleaned);
  if (auto s = CreateLapsTable(*conn_, ctx, cfg_.Database, laps, TableLayout(cfg_.Cluster)); !s) {
    StdLogger().Log(fmt::format("[ClickHouse] Could not create laps table {}.{}: {}", cfg_.Database,
                                laps, s.error().Message()));
  }
  MutexLock lock(mu_);
  currentTable_ = cleaned;
}

std::string Sink::loginRefusedLine(const Error& e) const {
  return fmt::format(
      "[ClickHouse] The server refused the login of user {} (check -clickhouse.user and "
      "-clickhouse.password): {}",
      ClientOptions(cfg_).user, e.Message());
}

Error ExplainOldServer(Client& client, const Context& ctx, const Error& e) {
  if (!e.Is(ErrorKind::kRejected) || LoginRefused(e)) return e;
  if (client.GetDialect() != Dialect::kClickHouse) return e;
  auto version = client.Query(ctx, "SELECT version()");
  if (!version || version->columns.empty() || version->columns[0].values.empty()) return e;
  const std::string v = version->columns[0].values[0];
  if (std::atoi(v.c_str()) >= kOldestServerForTable) return e;
  return Error(fmt::format("ClickHouse {} is too old for this statement (its column types and "
                           "codecs need ClickHouse {}.1 or later); a table made beforehand in "
                           "the types it knows (the columns are in "
                           "scripts/telemetry-columns-18x.txt) and named with -clickhouse.table "
                           "works",
                           v, kOldestServerForTable),
               ErrorKind::kRejected);
}

Error Sink::explainRefusal(const Context& ctx, const Error& e) {
  return ExplainOldServer(*conn_, ctx, e);
}

// A table that exists is checked by its columns, not created again (an
// older server cannot parse the statement of the full table); a missing one
// is created, and a table made before the derived columns gets them. Then
// the columns are read again: a store may accept CREATE TABLE without
// making the table, and what is verified is what the rows go into.
Status Sink::verifyTable(const Context& ctx, const std::string& table) {
  auto check = CheckTelemetryTable(*conn_, ctx, cfg_.Database, table);
  if (!check) return Fail(fmt::format("failed to read the columns of {}", table), check.error());
  if (!check->exists || !check->missing.empty()) {
    if (auto s = CreateTelemetryTable(*conn_, ctx, cfg_.Database, table, TableLayout(cfg_.Cluster));
        !s) {
      if (!check->exists) return Fail(explainRefusal(ctx, s.error()));
      return Fail(
          fmt::format("table {} lacks the columns {}", conn_->Qualified(cfg_.Database, table),
                      fmt::join(check->missing, ", ")),
          explainRefusal(ctx, s.error()));
    }
    check = CheckTelemetryTable(*conn_, ctx, cfg_.Database, table);
    if (!check) return Fail(fmt::format("failed to read the columns of {}", table), check.error());
    if (!check->exists || !check->missing.empty()) {
      return Fail(TableCheckError(*conn_, cfg_.Database, table, *check));
    }
  }
  useTable(ctx, table);
  return {};
}

Status Sink::InitSchema(const Context& ctx) {
  if (auto s = conn_->Ping(ctx); !s) return Fail("ClickHouse ping failed", s.error());
  const std::string table = CurrentTable();
  if (!table.empty()) {
    if (auto s = verifyTable(ctx, table); !s) return s;
    configuredReady_ = true;
    StdLogger().Log(
        fmt::format("[ClickHouse] Verified schema for table {}.{}", cfg_.Database, table));
    return {};
  }
  StdLogger().Log(
      "[ClickHouse] Dynamic session table mode active (waiting for simulator connection to create "
      "session table)");
  return {};
}

void Sink::checkSchema(Duration timeout) {
  ScopedContext ctx(Context::WithTimeout(stopCtx_, timeout));
  const std::string file = conn_->StoreFile();
  const std::string shownAddr = file.empty() ? RedactURL(cfg_.Addr) : "the DuckDB store " + file;
  if (auto s = InitSchema(ctx); !s && s.error().Is(ErrorKind::kCertificate)) {
    // Asking again changes nothing until the configuration does: this output
    // ends here, and the others run on.
    off_.store(true, std::memory_order_relaxed);
    StdLogger().Log(fmt::format("[ClickHouse] Not connecting to {}: {}; ClickHouse output off",
                                shownAddr, s.error().Message()));
  } else if (!s) {
    StdLogger().Log(LoginRefused(s.error())
                        ? loginRefusedLine(s.error())
                        : "[ClickHouse] Schema verification notice (will retry writes): " +
                              s.error().Message());
    if (LoginRefused(s.error())) {
      // Said once, here: the writes that follow keep their frames (the
      // spool, when there is one, at once) and retry quietly.
      failing_ = true;
      ++failedInRow_;
      nextAttempt_ = std::chrono::steady_clock::now() + backoff();
      outbox_.SetAway(true);
    }
  } else if (const std::string table = CurrentTable(); !table.empty()) {
    StdLogger().Log(fmt::format("[ClickHouse] Connected to {} (table {}.{} verified)", shownAddr,
                                cfg_.Database, table));
  } else {
    StdLogger().Log(
        fmt::format("[ClickHouse] Connected to {} (dynamic session tables enabled)", shownAddr));
  }
}

void Sink::Start() { startWorker(std::nullopt); }
void Sink::StartChecked(Duration timeout) { startWorker(timeout); }

void Sink::startWorker(std::optional<Duration> check) {
  if (worker_.joinable()) return;
  outbox_.OpenSpool({.dir = cfg_.SpoolDir, .maxBytes = cfg_.SpoolMaxBytes},
                    {"batches", "writing them first", telemetry::FrameObjectsIn});
  worker_ = std::thread([this, check] {
    if (check) checkSchema(*check);
    outbox_.Run(
        [this](std::vector<Item>& batch) { return flush(batch); },
        [this](size_t left) {
          drops_.Tick(true);
          if (left == 0) return;
          count(&SinkStats::framesDropped, static_cast<int64_t>(left));
          if (metricsHook_ != nullptr)
            metricsHook_->RecordFramesDropped(static_cast<int64_t>(left));
          StdLogger().Log(fmt::format(
              "[ClickHouse] Shutdown deadline reached: {} buffered frames were not written", left));
        },
        [this] { idle(); });
    MutexLock lock(mu_);
    workerDone_ = true;
    workerDoneCv_.notify_all();
  });
}

// A frame refused by the outbox (which counts it).
void Sink::refused() {
  if (metricsHook_ != nullptr) metricsHook_->RecordFramesDropped(1);
  drops_.Add(1, "queue full");
}

// The table and session identifier of a frame pushed now with session;
// false when closed.
bool Sink::admit(const telemetry::SessionPtr& session, TableName& table, SessionID& id) {
  MutexLock lock(mu_);
  if (closed_) {
    ++stats_.framesRefused;
    return false;
  }
  if (session != admitted_) {
    // Once per session, not per frame: the pipeline pushes one value until
    // the session changes.
    admitted_ = session;
    std::string cleaned = session ? CleanTableName(session->table) : std::string();
    if (configuredTable_) {
      admittedTable_ = configuredTable_;
    } else if (!admittedTable_ || *admittedTable_ != cleaned) {
      admittedTable_ =
          cleaned.empty() ? nullptr : std::make_shared<const std::string>(std::move(cleaned));
    }
    const std::string_view text = session ? std::string_view(session->id) : std::string_view();
    if (!admittedID_ || *admittedID_ != text) {
      admittedID_ = std::make_shared<const std::string>(text);
    }
  }
  table = admittedTable_;
  id = admittedID_;
  return true;
}

void Sink::queueLap(LapRow row) {
  MutexLock lock(mu_);
  if (lapQueue_.size() >= kMaxQueuedLaps) {
    lapQueue_.erase(lapQueue_.begin());
    ++stats_.lapsDropped;
  }
  lapQueue_.push_back(std::move(row));
}

void Sink::trackLaps(const telemetry::Frame& frame, const TableName& table,
                     const SessionID& session) {
  auto same = [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); };
  auto text = [](const SessionID& id) { return id ? *id : std::string(); };
  MutexLock lock(lapMu_);
  if (!same(table, trackedTable_) || !same(session, trackedSession_)) {
    // Another session: the lap in progress is not continued there.
    if (auto lap = tracker_.Finish()) {
      queueLap({trackedTable_, text(trackedSession_), std::move(*lap)});
    }
    trackedTable_ = table;
    trackedSession_ = session;
  }
  if (auto lap = tracker_.Add(frame)) queueLap({table, text(session), std::move(*lap)});
}

bool Sink::Push(telemetry::FramePtr frame, const telemetry::SessionPtr& session) {
  return push(std::move(frame), session, nullptr);
}

bool Sink::PushWait(telemetry::FramePtr frame, const telemetry::SessionPtr& session,
                    const Context& ctx) {
  return push(std::move(frame), session, &ctx);
}

// Push, and with wait PushWait.
bool Sink::push(telemetry::FramePtr frame, const telemetry::SessionPtr& session,
                const Context* wait) {
  if (frame == nullptr || off_.load(std::memory_order_relaxed)) return false;
  TableName table;
  SessionID id;
  if (!admit(session, table, id)) return false;
  trackLaps(*frame, table, id);
  Item item{std::move(frame), std::move(table)};
  return pushed(wait == nullptr ? outbox_.Push(std::move(item))
                                : outbox_.PushWait(std::move(item), *wait));
}

// A frame the queue has no room for (the server slower than the frames
// come) is kept in the spool when there is one, on the pushing thread (a
// local append, no network), and written with the spool's other batches.
bool Sink::pushed(const KeepResult& kept) {
  if (kept.overflow && !overflowed_.exchange(true)) {
    StdLogger().Log(
        fmt::format("[ClickHouse] Queue full: keeping frames in the spool {}", cfg_.SpoolDir));
  }
  switch (kept.kept) {
    case Kept::kQueued:
      return true;
    case Kept::kSpooled:
      if (metricsHook_ != nullptr) metricsHook_->RecordFramesSpooled(1);
      return true;
    case Kept::kRefused:
      refused();
      return false;
    case Kept::kSpoolFull:
    case Kept::kNotWritten:
    case Kept::kNotEncoded:
      lostToSpool(kept, 1);
      return false;
  }
  return false;
}

void Sink::resumed() {
  if (failing_) {
    StdLogger().Log(
        fmt::format("[ClickHouse] Writes resumed after {} failed attempts", failedInRow_));
  }
  failing_ = false;
  failedInRow_ = 0;
  nextBackoff_ = cfg_.RetryMin;
  outbox_.SetAway(false);
}

void Sink::idle() {
  if (off_.load(std::memory_order_relaxed) || outbox_.SpoolEmpty()) return;
  const auto now = std::chrono::steady_clock::now();
  // No more frames are coming: the long back-off is not waited out.
  if (hurry_ && nextAttempt_ > now + cfg_.RetryMin) nextAttempt_ = now;
  if (failing_ && now < nextAttempt_) return;
  drainSpool(outbox_.DrainDeadline());
  if (!failing_) writeLaps(outbox_.DrainDeadline());
}

size_t Sink::SpooledBatches() const { return static_cast<size_t>(outbox_.SpooledRecords()); }

Duration Sink::backoff() {
  if (hurry_) return cfg_.RetryMin;
  const Duration d = nextBackoff_;
  nextBackoff_ = std::min<Duration>(nextBackoff_ * 2, cfg_.RetryMax);
  return d;
}

// A statement's deadline: its own time-out, cut to the drain deadline once
// the sink is closing.
ScopedContext Sink::writeContext(Context::Clock::time_point drainDeadline) const {
  const auto deadline = std::min(Context::Clock::now() + cfg_.WriteTimeout, drainDeadline);
  return ScopedContext(Context::WithDeadline(stopCtx_, deadline));
}

FlushResult Sink::flush(std::vector<Item>& batch) {
  // Frames queued before the start-up check turned the output off go
  // nowhere: the line said so.
  if (off_.load(std::memory_order_relaxed)) return FlushResult::Done();
  FlushResult result = flushFrames(batch);
  // Laps follow the frames while the server takes them.
  if (!failing_) writeLaps(outbox_.DrainDeadline());
  return result;
}

// Writes the queued laps, one insert per laps table; laps the server
// cannot take now are kept for the next time, laps it refuses are dropped.
void Sink::writeLaps(Context::Clock::time_point drainDeadline) {
  std::vector<LapRow> rows;
  {
    MutexLock lock(mu_);
    if (lapQueue_.empty()) return;
    rows.swap(lapQueue_);
  }
  std::vector<LapRow> keep;
  while (!rows.empty()) {
    const TableName table = rows.front().table;
    auto same = [&](const LapRow& r) {
      return r.table == table || (r.table && table && *r.table == *table);
    };
    auto split = std::stable_partition(rows.begin(), rows.end(), same);
    std::vector<LapRow> group(std::make_move_iterator(rows.begin()),
                              std::make_move_iterator(split));
    rows.erase(rows.begin(), split);
    if (!table) {
      count(&SinkStats::lapsDropped, static_cast<int64_t>(group.size()));
      continue;
    }
    const std::string laps = LapsTableName(*table);
    ScopedContext ctx = writeContext(drainDeadline);
    auto fail = [&](const Error& e, const char* step) {
      ctx.Release();
      StdLogger().Log(fmt::format("[ClickHouse] {} error ({}): {}", step, laps, e.Message()));
      if (TableMissing(e)) {
        // Made again on the next try.
        std::erase(lapsCreated_, laps);
      }
      if (e.Is(ErrorKind::kRejected) && !LoginRefused(e) && !TableMissing(e)) {
        count(&SinkStats::lapsDropped, static_cast<int64_t>(group.size()));
      } else {
        for (auto& r : group) keep.push_back(std::move(r));
      }
    };
    if (std::find(lapsCreated_.begin(), lapsCreated_.end(), laps) == lapsCreated_.end()) {
      if (auto s = CreateLapsTable(*conn_, ctx, cfg_.Database, laps, TableLayout(cfg_.Cluster));
          !s) {
        fail(s.error(), "Laps table");
        continue;
      }
      lapsCreated_.push_back(laps);
    }
    auto prepared = conn_->PrepareBatch(ctx, conn_->Qualified(cfg_.Database, laps), LapColumns());
    if (!prepared) {
      fail(prepared.error(), "Laps PrepareBatch");
      continue;
    }
    Status appended;
    for (const LapRow& r : group) {
      appended = AppendLapRow(*prepared, r.session, r.lap);
      if (!appended) break;
    }
    if (!appended) {
      ctx.Release();
      StdLogger().Log("[ClickHouse] Laps append error: " + appended.error().Message());
      count(&SinkStats::lapsDropped, static_cast<int64_t>(group.size()));
      continue;
    }
    if (auto s = prepared->Send(ctx); !s) {
      fail(s.error(), "Laps insert");
      continue;
    }
    ctx.Release();
    count(&SinkStats::lapsWritten, static_cast<int64_t>(group.size()));
  }
  if (keep.empty()) return;
  MutexLock lock(mu_);
  lapQueue_.insert(lapQueue_.begin(), std::make_move_iterator(keep.begin()),
                   std::make_move_iterator(keep.end()));
}

FlushResult Sink::flushFrames(std::vector<Item>& batch) {
  const auto start = std::chrono::steady_clock::now();
  drops_.Tick();
  // One insert per table: the frames up to the first of another session.
  const TableName table = batch.front().table;
  auto sameTable = [&](const Item& item) {
    return item.table == table || (item.table && table && *item.table == *table);
  };
  const size_t n =
      static_cast<size_t>(std::find_if_not(batch.begin(), batch.end(), sameTable) - batch.begin());
  // What is left of the batch after this part is offered again at once.
  auto done = [&]() -> FlushResult {
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    if (batch.empty()) return FlushResult::Done();
    return FlushResult::RetryAfter(Duration::zero());
  };
  // A failure worth another try: the batch stays, the queue fills meanwhile.
  // One line when writes start failing, one when they recover.
  auto retry = [&](const std::string& line) -> FlushResult {
    if (!failing_) {
      StdLogger().Log(line + (outbox_.HasSpool() ? " (keeping frames in the spool " +
                                                       cfg_.SpoolDir + ", retrying with back-off)"
                                                 : " (retrying with back-off)"));
    }
    failing_ = true;
    ++failedInRow_;
    count(&SinkStats::failedAttempts, 1);
    if (metricsHook_ != nullptr) metricsHook_->RecordInsertError();
    if (outbox_.HasSpool()) {
      // The frames wait on disk, not in memory, until the next try; so do
      // the frames pushed meanwhile.
      nextAttempt_ = std::chrono::steady_clock::now() + backoff();
      outbox_.SetAway(true);
      spoolFrames(batch, n, table);
      return done();
    }
    return FlushResult::RetryAfter(backoff());
  };
  // A failure that would repeat: these frames are given up.
  auto drop = [&](const std::string& line) -> FlushResult {
    StdLogger().Log(line);
    count(&SinkStats::framesDropped, static_cast<int64_t>(n));
    if (metricsHook_ != nullptr) {
      metricsHook_->RecordInsertError();
      metricsHook_->RecordFramesDropped(static_cast<int64_t>(n));
    }
    drops_.Add(static_cast<int64_t>(n), "refused by the server");
    return done();
  };

  if (!table) {
    // Only frames pushed before any session table was named.
    return drop(fmt::format("[ClickHouse] No session table yet: {} frames not written", n));
  }
  const auto drainDeadline = outbox_.DrainDeadline();
  if (outbox_.HasSpool()) {
    // The server away and not due for another try: straight to the spool.
    if (failing_ && std::chrono::steady_clock::now() < nextAttempt_) {
      spoolFrames(batch, n, table);
      return done();
    }
    // What waited is written before newer frames.
    if (!failing_ && !outbox_.SpoolEmpty()) drainSpool(drainDeadline);
  }
  const bool configured = configuredTable_ && *table == *configuredTable_;
  bool verifiedNow = false;
  if (!tableReady(*table, configured)) {
    ScopedContext ctx = writeContext(drainDeadline);
    auto s = verifyTable(ctx, *table);
    ctx.Release();
    if (!s) {
      return retry(fmt::format("[ClickHouse] Could not {} table {}.{}: {}",
                               configured ? "verify" : "create session", cfg_.Database, *table,
                               s.error().Message()));
    }
    tableMade(*table, configured);
    verifiedNow = true;
    if (configured) {
      StdLogger().Log(
          fmt::format("[ClickHouse] Verified schema for table {}.{}", cfg_.Database, *table));
    } else if (cfg_.Replay && !sessionTableSaid_) {
      // A replay's first session table is said as the start-up check says
      // a table, once the worker has made it.
      StdLogger().Log(
          fmt::format("[ClickHouse] Verified schema for table {}.{}", cfg_.Database, *table));
      StdLogger().Log(
          fmt::format("[ClickHouse] Session table created/verified: {}.{}", cfg_.Database, *table));
    } else {
      StdLogger().Log(
          fmt::format("[ClickHouse] Session table created: {}.{}", cfg_.Database, *table));
    }
    if (!configured) sessionTableSaid_ = true;
  }

  auto inserted = [&] {
    ScopedContext ctx = writeContext(drainDeadline);
    return InsertFrames(*conn_, ctx, conn_->Qualified(cfg_.Database, *table),
                        std::span(batch.data(), n),
                        [](const Item& item) -> const telemetry::Frame& { return *item.frame; });
  }();
  if (!inserted) {
    const Error& e = inserted.error().error;
    switch (inserted.error().step) {
      case InsertFailure::Step::kAppend:
        return drop("[ClickHouse] Append row error: " + e.Message());
      case InsertFailure::Step::kPrepare:
      case InsertFailure::Step::kSend: {
        if (LoginRefused(e)) return retry(loginRefusedLine(e));
        const std::string line =
            inserted.error().step == InsertFailure::Step::kPrepare
                ? fmt::format("[ClickHouse] PrepareBatch error ({}): {}", *table, e.Message())
                : "[ClickHouse] Batch Send error: " + e.Message();
        if (e.Is(ErrorKind::kRejected) && TableAmiss(e)) {
          // Dropped or changed under the sink: checked (and made) again
          // before the frames are offered again; they are not given up.
          tableLost(*table, configured);
          if (verifiedNow) return retry(line);
          StdLogger().Log(fmt::format(
              "[ClickHouse] Table {}.{} is missing or lacks columns ({}): checking it again, "
              "its frames kept",
              cfg_.Database, *table, e.Message()));
          return FlushResult::RetryAfter(Duration::zero());
        }
        return e.Is(ErrorKind::kRejected) ? drop(line) : retry(line);
      }
    }
  }
  resumed();
  count(&SinkStats::rowsWritten, static_cast<int64_t>(n));
  if (metricsHook_ != nullptr) {
    metricsHook_->RecordBatchInserted(static_cast<int64_t>(n),
                                      std::chrono::steady_clock::now() - start);
  }
  return done();
}

bool Sink::tableReady(const std::string& table, bool configured) const {
  if (configured && configuredReady_) return true;
  return std::find(created_.begin(), created_.end(), table) != created_.end();
}

void Sink::tableMade(const std::string& table, bool configured) {
  if (configured) configuredReady_ = true;
  if (std::find(created_.begin(), created_.end(), table) == created_.end()) {
    created_.push_back(table);
  }
}

void Sink::tableLost(const std::string& table, bool configured) {
  if (configured) configuredReady_ = false;
  std::erase(created_, table);
}

void Sink::spoolFrames(const std::vector<Item>& batch, size_t n, const TableName& table) {
  std::vector<telemetry::FramePtr> frames;
  frames.reserve(n);
  for (size_t i = 0; i < n; ++i) frames.push_back(batch[i].frame);
  keepInSpool(frames, *table);
}

bool Sink::keepInSpool(std::span<const telemetry::FramePtr> frames, const std::string& table) {
  const auto count64 = static_cast<int64_t>(frames.size());
  auto record = EncodeSpoolRecord(table, frames);
  const KeepResult kept =
      record ? outbox_.Keep(*record, count64) : KeepResult::Of(Kept::kNotEncoded, record.error());
  if (kept.kept == Kept::kSpooled) {
    if (metricsHook_ != nullptr) metricsHook_->RecordFramesSpooled(count64);
    return true;
  }
  lostToSpool(kept, count64);
  return false;
}

void Sink::lostToSpool(const KeepResult& kept, int64_t frames) {
  // The outbox said why it could not write; a record not made is said here.
  if (kept.kept == Kept::kNotEncoded) {
    StdLogger().Log(fmt::format("[ClickHouse] Spool: {}", kept.error.Message()));
  }
  count(&SinkStats::framesDropped, frames);
  if (metricsHook_ != nullptr) metricsHook_->RecordFramesDropped(frames);
  drops_.Add(frames, kept.kept == Kept::kSpoolFull ? "spool full" : "spool not writable");
}

int64_t Sink::spooledFrames() {
  outbox_.Sync();
  if (outbox_.SpoolEmpty()) return 0;
  auto records = outbox_.Spooled();
  if (!records) return outbox_.SpooledRecords();
  int64_t frames = 0;
  for (const std::string& record : *records) frames += telemetry::FrameObjectsIn(record);
  return frames;
}

void Sink::drainSpool(Context::Clock::time_point drainDeadline) {
  constexpr size_t kRecordsPerLook = 256;
  const auto maxRows = static_cast<size_t>(std::max(cfg_.MaxBatchSize, cfg_.BatchSize));
  outbox_.Drain(kRecordsPerLook, [&](std::span<const std::string> records) -> Drained {
    // The first record and those after it for the same table, as one insert:
    // frames a full queue kept come one record each.
    std::string table;
    std::vector<telemetry::FramePtr> frames;
    size_t taken = 0;
    for (const std::string& record : records) {
      std::string name;
      std::vector<telemetry::FramePtr> more;
      if (!ReadSpoolRecord(record, name, more)) {
        if (taken == 0) taken = 1;  // not a batch of ours: passed over
        break;
      }
      if (taken > 0 && (name != table || frames.size() + more.size() > maxRows)) break;
      table = std::move(name);
      frames.insert(frames.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
      ++taken;
    }
    Status written;
    if (!frames.empty()) {
      ScopedContext ctx = writeContext(drainDeadline);
      const bool configured = configuredTable_ && table == *configuredTable_;
      if (!tableReady(table, configured)) {
        written = verifyTable(ctx, table);
        if (written) tableMade(table, configured);
        // Not made: the records wait, like the frames of a table that
        // cannot be made.
        if (!written && !LoginRefused(written.error())) {
          written = std::unexpected(written.error().As(ErrorKind::kOther));
        }
      }
      if (written) {
        auto inserted = InsertFrames(*conn_, ctx, conn_->Qualified(cfg_.Database, table), frames);
        if (!inserted) written = std::unexpected(inserted.error().error);
        if (!inserted && TableAmiss(inserted.error().error)) tableLost(table, configured);
      }
    }
    const auto n = static_cast<int64_t>(frames.size());
    if (!written && (!written.error().Is(ErrorKind::kRejected) || LoginRefused(written.error()) ||
                     TableAmiss(written.error()))) {
      // Away again (or the login refused): the records stay first in the
      // spool.
      if (!failing_) {
        StdLogger().Log(LoginRefused(written.error())
                            ? loginRefusedLine(written.error())
                            : fmt::format("[ClickHouse] Spool write error ({}): {} (retrying "
                                          "with back-off)",
                                          table, written.error().Message()));
      }
      failing_ = true;
      ++failedInRow_;
      outbox_.SetAway(true);
      count(&SinkStats::failedAttempts, 1);
      nextAttempt_ = std::chrono::steady_clock::now() + backoff();
      return {.records = 0, .units = 0, .more = false};
    }
    if (!written) {
      StdLogger().Log(fmt::format("[ClickHouse] Spool batch refused ({}): {}", table,
                                  written.error().Message()));
      count(&SinkStats::framesDropped, n);
      return {.records = taken, .units = 0, .more = true};
    }
    resumed();
    count(&SinkStats::rowsWritten, n);
    return {.records = taken, .units = n, .more = true};
  });
}

Status Sink::Close(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  const auto deadline = ctx.Deadline().value_or(Context::Clock::now() + cfg_.CloseTimeout);
  outbox_.Close(deadline);
  if (worker_.joinable()) {
    // A statement still running at the deadline is cancelled.
    bool done = false;
    {
      MutexLock lock(mu_);
      done = workerDoneCv_.wait_until(lock.native(), deadline,
                                      [&]() TORVI_REQUIRES(mu_) { return workerDone_; });
    }
    if (!done) stopCancel_();
  }
  if (worker_.joinable()) worker_.join();
  if (const int64_t left = spooledFrames(); left > 0) {
    StdLogger().Log(
        fmt::format("[ClickHouse] {} frames stay in the spool {} for the next run (the server "
                    "did not take them)",
                    left, cfg_.SpoolDir));
  }
  {
    // The end of the stream: a lap still waiting for the simulator's time.
    MutexLock lock(lapMu_);
    if (auto lap = tracker_.Finish()) {
      queueLap({trackedTable_, trackedSession_ ? *trackedSession_ : "", std::move(*lap)});
    }
  }
  if (!stopCtx_.Done()) writeLaps(deadline);
  {
    // Laps the server could not take by the deadline are lost like frames.
    MutexLock lock(mu_);
    if (!lapQueue_.empty()) {
      StdLogger().Log(
          fmt::format("[ClickHouse] {} completed laps were not written", lapQueue_.size()));
    }
    stats_.lapsDropped += static_cast<int64_t>(lapQueue_.size());
    lapQueue_.clear();
  }
  stopCancel_();
  outbox_.ReleaseSpool();
  return conn_->Close();
}

}  // namespace torvi::clickhouse
