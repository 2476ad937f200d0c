// The live reader's operating-system operations over a byte vector, with
// scripted event waits: the test owns the region and changes it between
// reads.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "irsdk/shared_memory.hpp"

namespace torvi::irsdk {

class MemorySharedMemory final : public SharedMemoryOS {
 public:
  std::vector<uint8_t> region;
  bool available = true;
  bool eventAvailable = true;
  std::deque<WaitResult> waits;  // empty: signalled
  uint64_t identity = 0;         // what RegionIdentity answers
  bool mappedElsewhere = true;   // what MappedElsewhere answers
  int maps = 0, unmaps = 0, opens = 0, closes = 0, waitCalls = 0;

  Result<OsHandle> OpenMapping(std::string_view) override {
    if (!available) return Fail("The system cannot find the file specified");
    ++opens;
    return OsHandle{1};
  }
  Result<MappedView> MapView(OsHandle) override {
    ++maps;
    return MappedView{region.data(), region.size()};
  }
  OsHandle OpenEvent(std::string_view) override {
    if (!eventAvailable) return 0;
    ++opens;
    return OsHandle{2};
  }
  WaitResult Wait(OsHandle, uint32_t) override {
    ++waitCalls;
    if (waits.empty()) return WaitResult::kSignaled;
    WaitResult r = waits.front();
    waits.pop_front();
    return r;
  }
  uint64_t RegionIdentity(OsHandle) override { return identity; }
  bool MappedElsewhere(OsHandle) override { return mappedElsewhere; }
  void Unmap(const MappedView&) override { ++unmaps; }
  void CloseHandle(OsHandle) override { ++closes; }
};

}  // namespace torvi::irsdk
