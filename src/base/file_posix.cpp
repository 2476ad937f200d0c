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

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + Cause(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory opens on POSIX but reads fail; report it at once.
    ::close(fd);
    return Fail("open " + path + ": is a directory");
  }
  return File(fd, path);
}

Status File::ReadFull(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd_, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + path_ + ": " + Cause(errno));
    }
    if (got == 0) {
      if (done == 0) return std::unexpected(Error::EndOfStream());
      return Fail("unexpected EOF");
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

Status File::Seek(int64_t offset) {
  if (offset < 0 || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail("seek " + path_ + ": " +
                (offset < 0 ? std::string("invalid argument") : Cause(errno)));
  }
  return {};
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
  if (::close(fd) != 0) return Fail("close " + path_ + ": " + Cause(errno));
  return {};
}

}  // namespace torvi
