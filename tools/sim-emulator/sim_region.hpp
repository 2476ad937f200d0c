// The writer's side of the simulator's shared memory: the named region and
// the data-valid event, created the way the simulator creates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace torvi::tools {

// Owned by the emulator's main thread.
class SimRegion {
 public:
  virtual ~SimRegion() = default;
  virtual uint8_t* Data() = 0;
  // Wakes a reader waiting on the event.
  virtual void Signal() = 0;
};

// Creates the region of `size` zeroed bytes and the event, or explains why
// not in `error`.
std::unique_ptr<SimRegion> CreateSimRegion(size_t size, std::string& error);

}  // namespace torvi::tools
