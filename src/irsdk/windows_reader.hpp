// Reads telemetry from the running simulator's shared memory.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "irsdk/layout.hpp"
#include "irsdk/reader.hpp"
#include "irsdk/shared_memory.hpp"
#include "irsdk/var_map.hpp"

namespace torvi::irsdk {

inline constexpr std::string_view kMemMapFileName = "Local\\IRSDKMemMapFileName";
inline constexpr std::string_view kDataValidEventName = "Local\\IRSDKDataValidEvent";

// Thread-safe: mu_ guards every field; ReadFrame waits for the simulator's
// event holding no lock and touches the view only under the exclusive lock,
// so a Close from another thread never unmaps it under a running copy.
class WindowsReader final : public Reader {
 public:
  static constexpr std::chrono::milliseconds kStallLimit{3000};

  // Not connected; the first ReadFrame connects.
  explicit WindowsReader(std::shared_ptr<SharedMemoryOS> os, uint32_t waitTimeoutMs = 100,
                         std::chrono::milliseconds stallLimit = kStallLimit);

  Status Close() override;
  Status Connect(const Context& ctx) override;
  bool IsConnected() const override;
  SessionMetadata Metadata() const override;
  uint64_t MetadataVersion() const override {
    return metadataVersion_.load(std::memory_order_relaxed);
  }
  // The newest record when it is newer than the last one delivered; nothing
  // when no new tick arrived within the wait; "simulator disconnected" when
  // the simulator cleared its status (the reader is then closed). After
  // kStallLimit without a new tick the region is let go and opened again by
  // its name: a simulator that died without clearing its status leaves
  // nothing to open (on Windows only once this reader's own handle is
  // closed), and one started again has made a new region; either way the
  // read fails saying so and the reader is closed, so the next read
  // attaches to whatever is there. A region the system says no other
  // process maps (a killed simulator's, which nothing unlinked) counts as
  // gone.
  Result<telemetry::FramePtr> ReadFrame(const Context& ctx) override;

  std::vector<VarHeader> VarHeaders() const;

 private:
  // Caller holds mu_ exclusively.
  void ReleaseLocked();
  // No new tick for kStallLimit: the region let go and looked for again.
  // Caller holds mu_ exclusively; an error closes the reader.
  Status RecheckLocked();
  std::string Seconds() const;  // the stall limit, for lines
  int32_t LiveInt(size_t offset) const;
  // The text at [offset, offset+len) when it lies inside the view.
  bool TextInside(int32_t offset, int32_t len) const;

  std::shared_ptr<SharedMemoryOS> os_;
  const uint32_t waitTimeout_;
  const std::chrono::milliseconds stallLimit_;
  mutable std::shared_mutex mu_;
  OsHandle hMap_ = 0;                         // guarded by mu_
  OsHandle hEvent_ = 0;                       // guarded by mu_
  MappedView view_;                           // guarded by mu_
  Header header_;                             // guarded by mu_
  SessionMetadata metadata_;                  // guarded by mu_
  std::atomic<uint64_t> metadataVersion_{0};  // grows with each change of metadata_
  VarMap varMap_;                             // guarded by mu_
  std::vector<VarHeader> varHeaders_;         // guarded by mu_
  int32_t lastTick_ = -1;                     // guarded by mu_
  // When the last new tick came (or the reader attached).
  std::chrono::steady_clock::time_point lastProgress_;  // guarded by mu_
  uint64_t regionIdentity_ = 0;                         // guarded by mu_
  int32_t lastSessionInfoUpdate_ = -1;                  // guarded by mu_
  bool connected_ = false;                              // guarded by mu_
  std::vector<uint8_t> localBuf_;                       // guarded by mu_
};

}  // namespace torvi::irsdk
