// Plays an .ibt telemetry file back as if it were the live simulator.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/pacer.hpp"
#include "irsdk/layout.hpp"
#include "irsdk/reader.hpp"
#include "irsdk/var_map.hpp"

namespace torvi::irsdk {

// Thread-safe: every operation takes mu_ (ReadFrame exclusively, for the
// whole call including its pacing wait).
class ReplayReader final : public Reader {
 public:
  using Clock = std::chrono::steady_clock;

  // A speed for reading as fast as the caller asks (tools, benchmarks).
  static constexpr double kUnpaced = std::numeric_limits<double>::infinity();

  // How frames are stamped. kWallClock: the time of the read, and the
  // record's index as the tick (the file stands in for the simulator).
  // kRecording: the recording's own time, its session start plus the
  // record's SessionTime, and its own SessionTick variable when it has one
  // (an import, whose rows keep the time they were driven).
  enum class Stamp { kWallClock, kRecording };

  // Not connected; a speed of 0 or below plays at 1.
  ReplayReader(std::string filePath, bool loop, double speed, Stamp stamp = Stamp::kWallClock);

  // A file cut short (the simulator stopped writing it: a crash) gives the
  // whole records it holds instead of failing as truncated: an import takes
  // what there is. Call before Connect.
  void TakeCutShort() { takeCutShort_ = true; }
  // The record count the header gave (0: none) when the file held fewer
  // records, with TakeCutShort; nothing for a whole file.
  std::optional<int32_t> CutShortOf() const;

  Status Close() override;
  // Opens and loads the file; does nothing when already connected.
  Status Connect(const Context& ctx) override;
  bool IsConnected() const override;
  SessionMetadata Metadata() const override;
  uint64_t MetadataVersion() const override {
    return metadataVersion_.load(std::memory_order_relaxed);
  }
  // The next record as a frame, paced to the tick rate times the speed.
  // After the last record: the end-of-stream error, or (looping) record 0.
  Result<telemetry::FramePtr> ReadFrame(const Context& ctx) override;

  std::vector<VarHeader> VarHeaders() const;
  Header FileHeader() const;
  DiskSubHeader SubHeader() const;
  // Five lines (file, tick rate, records, variables, buffer size), or
  // "Replay file not loaded". For the terminal: the path is made safe.
  std::string Summary() const;
  // One CREATE TABLE statement with a column for every named variable of
  // the file (none before Connect). Names that are not plain identifiers are
  // backquoted and descriptions escaped, so a shared file cannot inject SQL.
  std::string GenerateClickHouseDDL(std::string_view database, std::string_view table) const;

  // The time between two frames.
  std::chrono::nanoseconds Interval() const;

 private:
  std::chrono::nanoseconds IntervalLocked() const;
  telemetry::FramePtr frameOf(int32_t index);

  mutable std::shared_mutex mu_;
  const std::string filePath_;
  const bool loop_;
  const double speedMultiplier_;
  const Stamp stamp_;
  bool takeCutShort_ = false;
  std::optional<int32_t> cutShortOf_;           // guarded by mu_
  File file_;                                   // guarded by mu_
  Header header_;                               // guarded by mu_
  DiskSubHeader subHeader_;                     // guarded by mu_
  SessionMetadata metadata_;                    // guarded by mu_
  std::atomic<uint64_t> metadataVersion_{0};    // grows with each change of metadata_
  VarMap varMap_;                               // guarded by mu_
  std::vector<VarHeader> varHeaders_;           // guarded by mu_
  int64_t dataStartOffset_ = 0;                 // guarded by mu_
  int32_t currentRecord_ = 0;                   // guarded by mu_
  std::vector<uint8_t> recordBuffer_;           // guarded by mu_
  Pacer pacer_{Duration::zero()};               // guarded by mu_
  std::chrono::nanoseconds pacerInterval_{-1};  // guarded by mu_: the pacer's interval
  bool connected_ = false;                      // guarded by mu_
};

}  // namespace torvi::irsdk
