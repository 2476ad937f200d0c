/*
 * Creates the simulator's region and data-valid event as POSIX shared memory and a named
 * semaphore, under names derived from the simulator's object names. Create must run before Data or
 * Signal. If Create fails, CreateSimRegion drops the object, and the destructor releases whatever
 * was made and unlinks both names.
 */
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "irsdk/shared_memory.hpp"
#include "irsdk/windows_reader.hpp"
#include "sim_region.hpp"

namespace torvi::tools {
namespace {

class PosixSimRegion final : public SimRegion {
 public:
  ~PosixSimRegion() override {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
    if (sem_ != SEM_FAILED) ::sem_close(sem_);
    // Unlinked names make the next attach fail, as when the simulator quits.
    ::shm_unlink(mapName_.c_str());
    ::sem_unlink(eventName_.c_str());
  }

  bool Create(size_t size, std::string& error) {
    mapName_ = irsdk::PosixObjectName(irsdk::kMemMapFileName);
    eventName_ = irsdk::PosixObjectName(irsdk::kDataValidEventName);
    ::shm_unlink(mapName_.c_str());
    ::sem_unlink(eventName_.c_str());
    fd_ = ::shm_open(mapName_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd_ < 0) return Failed(error, "shm_open " + mapName_);
    // Growing a fresh shared-memory object fills it with zero bytes, which gives the zeroed region
    // CreateSimRegion promises.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Failed(error, "ftruncate");
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return Failed(error, "mmap");
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    // Starts at zero so no reader wakes before the first Signal.
    sem_ = ::sem_open(eventName_.c_str(), O_CREAT | O_EXCL, 0644, 0);
    if (sem_ == SEM_FAILED) return Failed(error, "sem_open " + eventName_);
    return true;
  }

  uint8_t* Data() override { return data_; }

  void Signal() override {
    // An event, not a counter: at most one wake-up stays pending.
    int value = 0;
    if (::sem_getvalue(sem_, &value) == 0 && value > 0) return;
    ::sem_post(sem_);
  }

 private:
  // Reads errno, so it must be called straight after the failing call.
  static bool Failed(std::string& error, const std::string& step) {
    error = step + ": " + std::strerror(errno);
    return false;
  }

  std::string mapName_, eventName_;
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  sem_t* sem_ = SEM_FAILED;
};

}  // namespace

std::unique_ptr<SimRegion> CreateSimRegion(size_t size, std::string& error) {
  auto region = std::make_unique<PosixSimRegion>();
  if (!region->Create(size, error)) return nullptr;
  return region;
}

}  // namespace torvi::tools
