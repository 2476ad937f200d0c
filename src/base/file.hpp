// A read-only file with whole reads, seeks and its size and modification
// time; the replay reader's window onto the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvi {

// Owns its descriptor; not thread-safe (the owner serialises access).
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Errors read "open <path>: <cause>".
  static Result<File> Open(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  // Reads exactly n bytes. Nothing left: an end-of-stream error "EOF"; a
  // part only: "unexpected EOF".
  Status ReadFull(uint8_t* out, size_t n);
  // Absolute seek; a negative offset fails with "seek <path>: invalid argument".
  Status Seek(int64_t offset);
  Result<int64_t> Size() const;
  // Seconds since 1970-01-01 UTC.
  Result<int64_t> ModTime() const;
  Status Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Platform reads: up to n bytes, 0 at the end of the file.
  Result<size_t> RawRead(uint8_t* out, size_t n);
  Status RawSeek(int64_t offset);
  void ReleaseFd();

  // Small records are served from a read-ahead buffer so that a replay costs
  // one system call per 64 KiB rather than one per record.
  static constexpr size_t kBufferSize = 64 * 1024;
  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buffer_;
  size_t bufferPos_ = 0;
  size_t bufferEnd_ = 0;
};

}  // namespace torvi
