#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/folder_lock.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"

namespace torvi {

FolderLock::~FolderLock() { release(); }
FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kNone;
}
FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

void FolderLock::release() {
  if (handle_ == kNone) return;
  // Closing the descriptor releases the lock; the file stays, so that the
  // next holder never races a removal.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Result<FolderLock> FolderLock::Take(const std::string& dir, std::string_view what) {
  const std::string path = (PathFromUtf8(dir) / kFolderLockName).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("lock {}: {}", path, std::strerror(errno)));
  // flock, not fcntl locks: those are the process's, so a second opening
  // in this process would take it too, and closing any descriptor of the
  // file would drop it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string text(64, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    ::close(fd);
    if (err != EWOULDBLOCK) return Fail(fmt::format("lock {}: {}", path, std::strerror(err)));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const std::string_view pid = TrimSpace(text);
    return Fail(fmt::format("{} {} is in use by another program{}; stop it or use another folder",
                            what, dir, pid.empty() ? "" : fmt::format(" (PID {})", pid)));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // Held all the same; only the PID in the other program's line is missing.
  }
  return FolderLock(fd);
}

}  // namespace torvi
