// Reads telemetry from the running simulator's shared memory.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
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
  // Not connected; the first ReadFrame connects.
  explicit WindowsReader(std::shared_ptr<SharedMemoryOS> os, uint32_t waitTimeoutMs = 100);

  Status Close() override;
  Status Connect(const Context& ctx) override;
  bool IsConnected() const override;
  SessionMetadata Metadata() const override;
  uint64_t MetadataVersion() const override {
    return metadataVersion_.load(std::memory_order_relaxed);
  }
  // The newest record when it is newer than the last one delivered; nothing
  // when no new tick arrived within the wait; "simulator disconnected" when
  // the simulator cleared its status (the reader is then closed).
  Result<telemetry::FramePtr> ReadFrame(const Context& ctx) override;

  std::vector<VarHeader> VarHeaders() const;

 private:
  // Caller holds mu_ exclusively.
  void ReleaseLocked();
  int32_t LiveInt(size_t offset) const;
  // The text at [offset, offset+len) when it lies inside the view.
  bool TextInside(int32_t offset, int32_t len) const;

  std::shared_ptr<SharedMemoryOS> os_;
  const uint32_t waitTimeout_;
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
  int32_t lastSessionInfoUpdate_ = -1;        // guarded by mu_
  bool connected_ = false;                    // guarded by mu_
  std::vector<uint8_t> localBuf_;             // guarded by mu_
};

}  // namespace torvi::irsdk
