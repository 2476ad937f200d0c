// The operating-system operations the live reader is written against, so
// that its logic runs on Windows, on Linux against a local emulator, and in
// tests against memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace torvi::irsdk {

// An opaque handle of the operating system; 0 is none.
using OsHandle = uintptr_t;

struct MappedView {
  const uint8_t* data = nullptr;
  // Bytes the system says the view spans; every offset read from the
  // region's header is checked against it.
  size_t size = 0;
};

enum class WaitResult { kSignaled, kTimeout, kFailed };

// Implementations are thread-safe (the live reader waits on one thread
// while another may close).
class SharedMemoryOS {
 public:
  virtual ~SharedMemoryOS() = default;
  // Opens a named region for reading. The error's text is the system's.
  virtual Result<OsHandle> OpenMapping(std::string_view name) = 0;
  // Maps the whole region read-only.
  virtual Result<MappedView> MapView(OsHandle mapping) = 0;
  // Opens a named event for waiting; 0 when it cannot be opened.
  virtual OsHandle OpenEvent(std::string_view name) = 0;
  virtual WaitResult Wait(OsHandle event, uint32_t timeoutMs) = 0;
  virtual void Unmap(const MappedView& view) = 0;
  virtual void CloseHandle(OsHandle handle) = 0;
  // What tells one region of a name from another made later under the same
  // name (a simulator started again); 0 when the system cannot say.
  virtual uint64_t RegionIdentity(OsHandle /*mapping*/) { return 0; }
  // False when no other process has the region mapped: its maker is gone
  // and what it holds is stale. True when some other process has it, or
  // when the system cannot say.
  virtual bool MappedElsewhere(OsHandle /*mapping*/) { return true; }
};

// The platform's implementation: kernel32 on Windows; on POSIX systems a
// shared-memory object and a named semaphore of the same names (without the
// "Local\" prefix), as the simulator emulator creates them.
std::unique_ptr<SharedMemoryOS> NewPlatformSharedMemory();

// The POSIX object name for a Windows-style name: "Local\X" → "/X", plus
// the value of TORVI_SHM_SUFFIX when set.
std::string PosixObjectName(std::string_view name);

}  // namespace torvi::irsdk
