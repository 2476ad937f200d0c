#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/file.hpp"

namespace torvi {
namespace {

std::string Cause(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path) {
  int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return Fail("open " + path + ": " + Cause(errno));
  return File(fd, path);
}

Status File::ReadFull(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(n - done, 1u << 30));
    int got = ::_read(fd_, out + done, chunk);
    if (got < 0) return Fail("read " + path_ + ": " + Cause(errno));
    if (got == 0) {
      if (done == 0) return std::unexpected(Error::EndOfStream());
      return Fail("unexpected EOF");
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

Status File::Seek(int64_t offset) {
  if (offset < 0 || ::_lseeki64(fd_, offset, SEEK_SET) < 0) {
    return Fail("seek " + path_ + ": " +
                (offset < 0 ? std::string("invalid argument") : Cause(errno)));
  }
  return {};
}

Result<int64_t> File::Size() const {
  struct _stat64 st {};
  if (::_fstat64(fd_, &st) != 0) return Fail("stat " + path_ + ": " + Cause(errno));
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> File::ModTime() const {
  struct _stat64 st {};
  if (::_fstat64(fd_, &st) != 0) return Fail("stat " + path_ + ": " + Cause(errno));
  return static_cast<int64_t>(st.st_mtime);
}

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::_close(fd) != 0) return Fail("close " + path_ + ": " + Cause(errno));
  return {};
}

}  // namespace torvi
