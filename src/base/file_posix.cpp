#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/file.hpp"

namespace torvi {
namespace {

// Lower-case first letter, as system errors read inside our messages.
std::string Cause(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<File> File::Open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever and
  // deaf to signals; with it the open returns and the check below refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail("open " + path + ": " + Cause(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("stat " + path + ": " + Cause(err));
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory opens on POSIX but reads fail; a pipe, device or socket
    // never ends or never starts. Refused at once, by name.
    ::close(fd);
    const char* kind = S_ISDIR(st.st_mode)    ? "is a directory"
                       : S_ISFIFO(st.st_mode) ? "not a regular file (a named pipe)"
                       : S_ISCHR(st.st_mode)  ? "not a regular file (a character device)"
                       : S_ISBLK(st.st_mode)  ? "not a regular file (a block device)"
                       : S_ISSOCK(st.st_mode) ? "not a regular file (a socket)"
                                              : "not a regular file";
    return Fail("open " + path + ": " + kind);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd, path);
}

Result<size_t> File::RawRead(uint8_t* out, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail("read " + path_ + ": " + Cause(errno));
  }
}

Status File::RawSeek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail("seek " + path_ + ": " + Cause(errno));
  }
  return {};
}

void File::ReleaseFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail("stat " + path_ + ": " + Cause(errno));
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> File::ModTime() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail("stat " + path_ + ": " + Cause(errno));
  return static_cast<int64_t>(st.st_mtime);
}

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  bufferPos_ = bufferEnd_ = 0;
  if (::close(fd) != 0) return Fail("close " + path_ + ": " + Cause(errno));
  return {};
}

}  // namespace torvi
