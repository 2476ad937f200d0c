/*
 * The Windows side of File, over the C runtime's low-level I/O. It opens files read-only in binary
 * mode and refuses anything that is not a regular file. Like the POSIX side, it builds each error
 * as "step path: cause".
 */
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

// Takes strerror's text and lowers its first letter, so it reads naturally after ": " inside a
// message.
std::string Cause(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<File> File::Open(const std::string& path) {
  // _O_BINARY stops the runtime from translating line endings in the bytes read, and _O_NOINHERIT
  // keeps child processes from inheriting the descriptor.
  int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return Fail("open " + path + ": " + Cause(errno));
  // A pipe or a device (CON, NUL, \\.\pipe\...) is refused: reading one
  // would wait or never end.
  struct _stat64 st {};
  // A failed stat is reported the same way as a wrong file type.
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return Fail("open " + path + ": not a regular file");
  }
  return File(fd, path);
}

Result<size_t> File::RawRead(uint8_t* out, size_t n) {
  // _read takes an unsigned count and returns an int, so one call asks for at most 1 GiB; ReadFull
  // loops for the rest.
  unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
  int got = ::_read(fd_, out, chunk);
  if (got < 0) return Fail("read " + path_ + ": " + Cause(errno));
  return static_cast<size_t>(got);
}

Status File::RawSeek(int64_t offset) {
  if (::_lseeki64(fd_, offset, SEEK_SET) < 0) return Fail("seek " + path_ + ": " + Cause(errno));
  return {};
}

void File::ReleaseFd() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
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
  bufferPos_ = bufferEnd_ = 0;
  if (::_close(fd) != 0) return Fail("close " + path_ + ": " + Cause(errno));
  return {};
}

}  // namespace torvi
