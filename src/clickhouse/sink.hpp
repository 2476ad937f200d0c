// The ClickHouse sink: one row per telemetry frame, written in batches by a
// worker thread, into a configured table or one table per driving session.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/queue.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/metrics_hook.hpp"
#include "telemetry/frame.hpp"

namespace torvi::clickhouse {

// The sink's settings; NewClient applies the defaults.
struct Config {
  std::string Addr;      // host:port, or a URL beginning with a scheme
  std::string Database;  // "default" when empty
  std::string Table;     // empty: one table per session
  std::string User;
  std::string Password;
  bool Secure = false;
  int64_t BatchSize = 0;     // 60 when zero or negative
  Duration FlushInterval{};  // 500 ms when zero or negative
  int64_t BufferSize = 0;    // 5000 when zero or negative
};

// How one configured address is reached.
struct AddressInfo {
  std::string host;  // what the client library dials
  Protocol protocol = Protocol::kNative;
  bool tls = false;
};
AddressInfo InterpretAddress(std::string_view addr, bool secure);

// The CREATE TABLE statement of the 46-column telemetry table.
std::string GetCreateTableSQL(std::string_view database, std::string_view table);
// The ALTER statements that add the five derived columns to a table made
// before they existed (a no-op where they are present).
std::vector<std::string> GetAddDerivedColumnsSQL(std::string_view database, std::string_view table);
// The INSERT statement (no VALUES clause) for the 46 columns.
std::string GetInsertSQL(std::string_view database, std::string_view table);
// Trims white space, then backquotes, from both ends.
std::string CleanTableName(std::string_view name);
// The 46 column names in table order.
std::span<const std::string_view> TelemetryColumns();
// The 46 columns with the types the sink creates them with.
std::vector<ColumnSpec> TelemetryColumnSpecs();

// Appends the frame's row (46 values in column order) to an insert batch or
// block.
template <class Dest>
Status AppendFrameRow(Dest& dest, const telemetry::Frame& f) {
  auto flag = [&](uint32_t mask) -> uint8_t { return f.HasFlag(mask) ? 1 : 0; };
  return dest.Append(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(f.Timestamp), f.SessionTime,
      static_cast<uint32_t>(f.SessionTick), f.SessionNum, f.SessionUniqueID,
      static_cast<uint32_t>(f.SessionState), f.SessionFlags, f.Lap, f.LapDist, f.LapDistPct,
      f.Speed, f.SpeedMPH(), f.RPM, f.Gear, f.Throttle, f.Brake, f.Clutch, f.SteeringWheelAngle,
      f.FuelLevel, f.LatAccel, f.LongAccel, f.VertAccel, f.YawRate, f.PitchRate, f.RollRate,
      f.TrackTemp, f.AirTemp, flag(telemetry::kFlagGreen),
      flag(telemetry::kFlagYellow | telemetry::kFlagYellowWaving), flag(telemetry::kFlagWhite),
      flag(telemetry::kFlagCheckered),
      flag(telemetry::kFlagCaution | telemetry::kFlagCautionWaving), flag(telemetry::kFlagBlack),
      std::span<const int32_t>(f.CarIdxTrackSurface), std::string_view(f.DriverName),
      std::string_view(f.CarNumber), std::string_view(f.CarName), std::string_view(f.TrackName),
      std::string_view(f.TrackCity), std::string_view(f.TrackCountry),
      std::string_view(f.TrackLength), f.LatGVal(), f.LongGVal(), f.VertGVal(), f.TotalGVal(),
      f.LapPctVal());
}

// Thread-safe: the run loop's thread pushes frames, asks for and creates
// tables and closes; one worker thread writes batches. mu_ guards only
// currentTable_ and closed_ and is never held across a server call or a
// wait on the queue.
class Sink {
 public:
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Pings the server and creates the configured table (with the derived
  // columns) when one is configured.
  Status InitSchema(const Context& ctx);
  // Makes name (cleaned) the current table, creating and upgrading it
  // unless it already is current.
  Status EnsureTable(const Context& ctx, std::string_view name);
  std::string CurrentTable() const;
  // Starts the worker. Call once, after InitSchema.
  void Start();
  // Queues the frame without waiting; false when closed or the queue is
  // full (then counted as a lost frame).
  bool Push(telemetry::FramePtr frame);
  // Stops the worker after it has drained the queue and written the last
  // batch, then closes the connections. Idempotent.
  Status Close();

  const Config& Settings() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<Sink>> NewClient(Config cfg, MetricsHook* hook);
  Sink(Config cfg, std::unique_ptr<Client> conn, MetricsHook* hook);

  Status EnsureTableLocked(const Context& ctx, const std::string& cleaned);
  void batchWorker();
  void flush(std::vector<telemetry::FramePtr>& batch);

  const Config cfg_;
  std::unique_ptr<Client> conn_;
  MetricsHook* const metricsHook_;  // may be null; outlives the sink
  BoundedQueue<telemetry::FramePtr> frameChan_;
  mutable std::mutex mu_;
  std::string currentTable_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Opens the connection pool (no server contact yet). hook may be null.
Result<std::unique_ptr<Sink>> NewClient(Config cfg, MetricsHook* hook);

}  // namespace torvi::clickhouse
