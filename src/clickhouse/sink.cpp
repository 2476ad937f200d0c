#include "clickhouse/sink.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/logger.hpp"
#include "base/sql_quote.hpp"
#include "clickhouse/session_table_name.hpp"

namespace torvi::clickhouse {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCloudDomain = "clickhouse.cloud";

constexpr std::array<std::string_view, 46> kColumns = {
    "timestamp",
    "session_time",
    "session_tick",
    "session_num",
    "session_unique_id",
    "session_state",
    "session_flags",
    "lap",
    "lap_dist",
    "lap_dist_pct",
    "speed",
    "speed_mph",
    "rpm",
    "gear",
    "throttle",
    "brake",
    "clutch",
    "steering_angle",
    "fuel_level",
    "lat_accel",
    "long_accel",
    "vert_accel",
    "yaw_rate",
    "pitch_rate",
    "roll_rate",
    "track_temp",
    "air_temp",
    "flag_green",
    "flag_yellow",
    "flag_white",
    "flag_checkered",
    "flag_caution",
    "flag_black",
    "car_idx_track_surface",
    "driver_name",
    "car_number",
    "car_name",
    "track_name",
    "track_city",
    "track_country",
    "track_length",
    "lat_g",
    "long_g",
    "vert_g",
    "total_g",
    "lap_pct",
};

constexpr const char* kCreateColumns[] = {
    "timestamp DateTime64(3, 'UTC') CODEC(DoubleDelta, ZSTD(1))",
    "session_time Float64 CODEC(Gorilla, ZSTD(1))",
    "session_tick UInt32 CODEC(DoubleDelta, T64, ZSTD(1))",
    "session_num Int32 CODEC(T64, ZSTD(1))",
    "session_unique_id Int32 CODEC(T64, ZSTD(1))",
    "session_state UInt32 CODEC(T64, ZSTD(1))",
    "session_flags UInt32 CODEC(T64, ZSTD(1))",
    "lap Int32 CODEC(DoubleDelta, ZSTD(1))",
    "lap_dist Float32 CODEC(Gorilla, ZSTD(1))",
    "lap_dist_pct Float32 CODEC(Gorilla, ZSTD(1))",
    "speed Float32 CODEC(Gorilla, ZSTD(1))",
    "speed_mph Float32 CODEC(Gorilla, ZSTD(1))",
    "rpm Float32 CODEC(Gorilla, ZSTD(1))",
    "gear Int32 CODEC(T64, ZSTD(1))",
    "throttle Float32 CODEC(Gorilla, ZSTD(1))",
    "brake Float32 CODEC(Gorilla, ZSTD(1))",
    "clutch Float32 CODEC(Gorilla, ZSTD(1))",
    "steering_angle Float32 CODEC(Gorilla, ZSTD(1))",
    "fuel_level Float32 CODEC(Gorilla, ZSTD(1))",
    "lat_accel Float32 CODEC(Gorilla, ZSTD(1))",
    "long_accel Float32 CODEC(Gorilla, ZSTD(1))",
    "vert_accel Float32 CODEC(Gorilla, ZSTD(1))",
    "yaw_rate Float32 CODEC(Gorilla, ZSTD(1))",
    "pitch_rate Float32 CODEC(Gorilla, ZSTD(1))",
    "roll_rate Float32 CODEC(Gorilla, ZSTD(1))",
    "track_temp Float32 CODEC(Gorilla, ZSTD(1))",
    "air_temp Float32 CODEC(Gorilla, ZSTD(1))",
    "flag_green UInt8 CODEC(T64, ZSTD(1))",
    "flag_yellow UInt8 CODEC(T64, ZSTD(1))",
    "flag_white UInt8 CODEC(T64, ZSTD(1))",
    "flag_checkered UInt8 CODEC(T64, ZSTD(1))",
    "flag_caution UInt8 CODEC(T64, ZSTD(1))",
    "flag_black UInt8 CODEC(T64, ZSTD(1))",
    "car_idx_track_surface Array(Int32) CODEC(ZSTD(1))",
    "driver_name LowCardinality(String) CODEC(ZSTD(1))",
    "car_number LowCardinality(String) CODEC(ZSTD(1))",
    "car_name LowCardinality(String) CODEC(ZSTD(1))",
    "track_name LowCardinality(String) CODEC(ZSTD(1))",
    "track_city LowCardinality(String) CODEC(ZSTD(1))",
    "track_country LowCardinality(String) CODEC(ZSTD(1))",
    "track_length LowCardinality(String) CODEC(ZSTD(1))",
    "lat_g Float32 CODEC(Gorilla, ZSTD(1))",
    "long_g Float32 CODEC(Gorilla, ZSTD(1))",
    "vert_g Float32 CODEC(Gorilla, ZSTD(1))",
    "total_g Float32 CODEC(Gorilla, ZSTD(1))",
    "lap_pct Float32 CODEC(Gorilla, ZSTD(1))",
};

constexpr const char* kDerivedColumns[] = {
    "lat_g Float32 CODEC(Gorilla, ZSTD(1))",   "long_g Float32 CODEC(Gorilla, ZSTD(1))",
    "vert_g Float32 CODEC(Gorilla, ZSTD(1))",  "total_g Float32 CODEC(Gorilla, ZSTD(1))",
    "lap_pct Float32 CODEC(Gorilla, ZSTD(1))",
};

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "db.`table`": the database as it stands when it is a plain identifier,
// the table always between backquotes; both escaped so that no configured
// or session name can change the statement.
std::string QualifiedTable(std::string_view database, std::string_view table) {
  return Identifier(database) + "." + QuoteIdentifier(table);
}

}  // namespace

AddressInfo InterpretAddress(std::string_view addr, bool secure) {
  AddressInfo info;
  std::string_view host = addr;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  while (host.ends_with('/')) host.remove_suffix(1);
  info.host = std::string(host);
  info.protocol = (addr.starts_with("http") || host.ends_with(":8443") || host.ends_with(":8123"))
                      ? Protocol::kHttp
                      : Protocol::kNative;
  info.tls = secure || addr.starts_with("https://") || host.ends_with(":8443") ||
             host.ends_with(":9440") || host.find(kCloudDomain) != std::string_view::npos;
  return info;
}

std::string CleanTableName(std::string_view name) {
  std::string_view s = TrimSpace(name);
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return std::string(s);
}

std::span<const std::string_view> TelemetryColumns() { return kColumns; }

std::vector<ColumnSpec> TelemetryColumnSpecs() {
  std::vector<ColumnSpec> specs;
  for (std::string_view line : kCreateColumns) {
    const size_t space = line.find(' ');
    const size_t codec = line.find(" CODEC(");
    specs.push_back({std::string(line.substr(0, space)),
                     std::string(line.substr(space + 1, codec - space - 1))});
  }
  return specs;
}

std::string GetCreateTableSQL(std::string_view database, std::string_view table) {
  const std::string cleaned = CleanTableName(table);
  std::string sql = "\nCREATE TABLE IF NOT EXISTS " + QualifiedTable(database, cleaned) + " (\n";
  const size_t n = std::size(kCreateColumns);
  for (size_t i = 0; i < n; ++i) {
    sql += "    ";
    sql += kCreateColumns[i];
    sql += i + 1 < n ? ",\n" : "\n";
  }
  sql +=
      ") ENGINE = MergeTree()\nORDER BY (timestamp, session_tick)\nSETTINGS index_granularity = "
      "8192;\n";
  return sql;
}

std::vector<std::string> GetAddDerivedColumnsSQL(std::string_view database,
                                                 std::string_view table) {
  std::vector<std::string> out;
  for (const char* column : kDerivedColumns) {
    out.push_back(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {}",
                              QualifiedTable(database, table), column));
  }
  return out;
}

std::string GetInsertSQL(std::string_view database, std::string_view table) {
  return "\nINSERT INTO " + QualifiedTable(database, table) +
         " (\n"
         "\ttimestamp, session_time, session_tick, session_num, session_unique_id, session_state, "
         "session_flags,\n"
         "\tlap, lap_dist, lap_dist_pct, speed, speed_mph, rpm, gear,\n"
         "\tthrottle, brake, clutch, steering_angle, fuel_level,\n"
         "\tlat_accel, long_accel, vert_accel, yaw_rate, pitch_rate, roll_rate,\n"
         "\ttrack_temp, air_temp,\n"
         "\tflag_green, flag_yellow, flag_white, flag_checkered, flag_caution, flag_black,\n"
         "\tcar_idx_track_surface,\n"
         "\tdriver_name, car_number, car_name, track_name, track_city, track_country, "
         "track_length,\n"
         "\tlat_g, long_g, vert_g, total_g, lap_pct\n)";
}

Result<std::unique_ptr<Sink>> NewClient(Config cfg, MetricsHook* hook) {
  if (cfg.Database.empty()) cfg.Database = "default";
  if (cfg.BatchSize <= 0) cfg.BatchSize = 60;
  if (cfg.FlushInterval <= Duration::zero()) cfg.FlushInterval = 500ms;
  if (cfg.BufferSize <= 0) cfg.BufferSize = 5000;
  const AddressInfo where = InterpretAddress(cfg.Addr, cfg.Secure);
  Options options;
  options.address = where.host;
  options.protocol = where.protocol;
  options.tls = where.tls;
  options.database = cfg.Database;
  options.user = cfg.User;
  options.password = cfg.Password;
  options.settings = {{"max_execution_time", "60"}};
  options.compression = true;
  options.dialTimeout = 10s;
  auto conn = Client::Open(std::move(options));
  if (!conn) return Fail("failed to open ClickHouse connection", conn.error());
  return std::unique_ptr<Sink>(new Sink(std::move(cfg), std::move(*conn), hook));
}

Sink::Sink(Config cfg, std::unique_ptr<Client> conn, MetricsHook* hook)
    : cfg_(std::move(cfg)),
      conn_(std::move(conn)),
      metricsHook_(hook),
      frameChan_(static_cast<size_t>(cfg_.BufferSize)),
      currentTable_(cfg_.Table) {}

Sink::~Sink() { (void)Close(); }

std::string Sink::CurrentTable() const {
  std::lock_guard lock(mu_);
  return currentTable_;
}

Status Sink::EnsureTable(const Context& ctx, std::string_view name) {
  const std::string cleaned = CleanTableName(name);
  if (cleaned.empty()) return Fail("cannot ensure table with empty name");
  {
    std::lock_guard lock(mu_);
    if (cleaned == currentTable_) return {};
  }
  return EnsureTableLocked(ctx, cleaned);
}

// Creates and upgrades the table, then makes it current; mu_ is not held.
Status Sink::EnsureTableLocked(const Context& ctx, const std::string& cleaned) {
  if (auto s = conn_->Exec(ctx, GetCreateTableSQL(cfg_.Database, cleaned)); !s) {
    return Fail(fmt::format("failed to create table {}.`{}`", cfg_.Database, cleaned), s.error());
  }
  for (const std::string& alter : GetAddDerivedColumnsSQL(cfg_.Database, cleaned)) {
    // Tables created before the derived columns existed get them here; a
    // failure leaves the table usable for the other columns.
    (void)conn_->Exec(ctx, alter);
  }
  {
    std::lock_guard lock(mu_);
    currentTable_ = cleaned;
  }
  StdLogger().Log(
      fmt::format("[ClickHouse] Verified schema for table {}.{}", cfg_.Database, cleaned));
  return {};
}

Status Sink::InitSchema(const Context& ctx) {
  if (auto s = conn_->Ping(ctx); !s) return Fail("ClickHouse ping failed", s.error());
  const std::string table = CurrentTable();
  if (!table.empty()) {
    const std::string cleaned = CleanTableName(table);
    if (cleaned.empty()) return Fail("cannot ensure table with empty name");
    return EnsureTableLocked(ctx, cleaned);
  }
  StdLogger().Log(
      "[ClickHouse] Dynamic session table mode active (waiting for simulator connection to create "
      "session table)");
  return {};
}

void Sink::Start() {
  if (worker_.joinable()) return;
  worker_ = std::thread([this] { batchWorker(); });
}

bool Sink::Push(telemetry::FramePtr frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  if (frameChan_.TryPush(std::move(frame))) return true;
  if (metricsHook_ != nullptr) metricsHook_->RecordInsertError();
  return false;
}

void Sink::batchWorker() {
  std::vector<telemetry::FramePtr> batch;
  batch.reserve(static_cast<size_t>(cfg_.BatchSize));
  const auto interval = cfg_.FlushInterval;
  auto nextTick = std::chrono::steady_clock::now() + interval;
  while (!stop_.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      // Ticks fall at fixed intervals from the start, not from the writes.
      while (nextTick <= now) nextTick += interval;
      if (!batch.empty()) flush(batch);
      continue;
    }
    auto frame = frameChan_.PopFor(std::min<Duration>(nextTick - now, 50ms));
    if (!frame) continue;
    batch.push_back(std::move(*frame));
    if (static_cast<int64_t>(batch.size()) >= cfg_.BatchSize) flush(batch);
  }
  // Stop: drain what is queued, in batches, then the rest.
  while (auto frame = frameChan_.TryPop()) {
    batch.push_back(std::move(*frame));
    if (static_cast<int64_t>(batch.size()) >= cfg_.BatchSize) flush(batch);
  }
  if (!batch.empty()) flush(batch);
}

void Sink::flush(std::vector<telemetry::FramePtr>& batch) {
  if (batch.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  auto lose = [&](const std::string& line) {
    StdLogger().Log(line);
    if (metricsHook_ != nullptr) metricsHook_->RecordInsertError();
    batch.clear();
  };
  std::string table = CurrentTable();
  // Writes have their own deadline so that the last batches still go out
  // while the program shuts down.
  auto [ctx, release] = Context::WithTimeout(Context::Background(), 10s);
  if (table.empty()) {
    const telemetry::Frame& first = *batch.front();
    const std::string sessionPart =
        first.SessionUniqueID > 1
            ? std::to_string(first.SessionUniqueID)
            : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    const std::string name =
        FormatSessionTableName(cfg_.Table, sessionPart, first.DriverLastName());
    if (auto s = EnsureTable(ctx, name); !s) {
      release();
      return lose("[ClickHouse] EnsureTable error: " + s.error().Message());
    }
    table = name;
  }
  const std::string cleaned = CleanTableName(table);
  auto prepared = conn_->PrepareBatch(ctx, QualifiedTable(cfg_.Database, cleaned), kColumns);
  if (!prepared) {
    release();
    return lose(fmt::format("[ClickHouse] PrepareBatch error ({}): {}", cleaned,
                            prepared.error().Message()));
  }
  for (const auto& fp : batch) {
    const telemetry::Frame& f = *fp;
    auto s = AppendFrameRow(*prepared, f);
    if (!s) {
      release();
      return lose("[ClickHouse] Append row error: " + s.error().Message());
    }
  }
  if (auto s = prepared->Send(ctx); !s) {
    release();
    return lose("[ClickHouse] Batch Send error: " + s.error().Message());
  }
  if (metricsHook_ != nullptr) {
    metricsHook_->RecordBatchInserted(static_cast<int64_t>(batch.size()),
                                      std::chrono::steady_clock::now() - start);
  }
  release();
  batch.clear();
}

Status Sink::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  stop_.store(true);
  frameChan_.Close();
  if (worker_.joinable()) worker_.join();
  return conn_->Close();
}

}  // namespace torvi::clickhouse
