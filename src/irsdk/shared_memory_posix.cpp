#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "irsdk/shared_memory.hpp"

namespace torvi::irsdk {
namespace {

std::string Cause(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A shared-memory object stands for the file mapping and a named semaphore
// for the data-valid event. Handles are file descriptors plus one (so 0
// stays "none") and sem_t pointers.
class PosixSharedMemory final : public SharedMemoryOS {
 public:
  Result<OsHandle> OpenMapping(std::string_view name) override {
    int fd = ::shm_open(PosixObjectName(name).c_str(), O_RDONLY, 0);
    if (fd < 0) return Fail("shm_open " + PosixObjectName(name) + ": " + Cause(errno));
    return static_cast<OsHandle>(fd) + 1;
  }

  Result<MappedView> MapView(OsHandle mapping) override {
    int fd = static_cast<int>(mapping - 1);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail("fstat: " + Cause(errno));
    if (st.st_size <= 0) return Fail("mmap: empty region");
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return Fail("mmap: " + Cause(errno));
    return MappedView{static_cast<const uint8_t*>(p), static_cast<size_t>(st.st_size)};
  }

  OsHandle OpenEvent(std::string_view name) override {
    sem_t* sem = ::sem_open(PosixObjectName(name).c_str(), 0);
    if (sem == SEM_FAILED) return 0;
    return reinterpret_cast<OsHandle>(sem) | kSemTag;
  }

  WaitResult Wait(OsHandle event, uint32_t timeoutMs) override {
    sem_t* sem = reinterpret_cast<sem_t*>(event & ~kSemTag);
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    while (::sem_timedwait(sem, &deadline) != 0) {
      if (errno == EINTR) continue;
      return errno == ETIMEDOUT ? WaitResult::kTimeout : WaitResult::kFailed;
    }
    return WaitResult::kSignaled;
  }

  // The object's inode: a simulator started again unlinks the old region
  // and makes a new one.
  uint64_t RegionIdentity(OsHandle mapping) override {
    struct stat st {};
    if (::fstat(static_cast<int>(mapping - 1), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_ino) + 1;
  }

  // A killed simulator's region outlives it (nothing unlinks it): the
  // processes' maps tell whether anyone else still has it mapped.
  bool MappedElsewhere(OsHandle mapping) override {
    struct stat st {};
    if (::fstat(static_cast<int>(mapping - 1), &st) != 0) return true;
    const std::string inode = std::to_string(st.st_ino);
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
      std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
      std::string line;
      while (!found && std::getline(maps, line)) {
        // address perms offset dev inode path
        std::istringstream fields(line);
        std::string addr, perms, offset, dev, ino, path;
        fields >> addr >> perms >> offset >> dev >> ino >> path;
        found = ino == inode && path.starts_with("/dev/shm/");
      }
      if (found) break;
    }
    ::closedir(proc);
    return found;
  }

  void Unmap(const MappedView& view) override {
    ::munmap(const_cast<uint8_t*>(view.data), view.size);
  }

  void CloseHandle(OsHandle handle) override {
    if (handle & kSemTag) {
      ::sem_close(reinterpret_cast<sem_t*>(handle & ~kSemTag));
    } else if (handle != 0) {
      ::close(static_cast<int>(handle - 1));
    }
  }

 private:
  // sem_t pointers are aligned, so the top bit marks them apart from fds.
  static constexpr OsHandle kSemTag = OsHandle{1} << (sizeof(OsHandle) * 8 - 1);
};

}  // namespace

std::unique_ptr<SharedMemoryOS> NewPlatformSharedMemory() {
  return std::make_unique<PosixSharedMemory>();
}

}  // namespace torvi::irsdk
