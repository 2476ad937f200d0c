/*
 * Implements the platform-independent part of File: moves, and the buffered ReadFull and Seek,
 * built on each platform's RawRead, RawSeek and ReleaseFd. Reads smaller than kBufferSize are
 * served from buffer_ between bufferPos_ and bufferEnd_. Larger reads go straight to the
 * descriptor once the buffer is drained.
 */
#include "base/file.hpp"

#include <algorithm>
#include <cstring>

namespace torvi {

File::~File() { ReleaseFd(); }

File::File(File&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      bufferPos_(other.bufferPos_),
      bufferEnd_(other.bufferEnd_) {
  // The moved-from file gives up its descriptor so its destructor closes nothing, and its buffer
  // reads as empty.
  other.fd_ = -1;
  other.bufferPos_ = other.bufferEnd_ = 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The destination's own descriptor is closed before it takes over the other's.
    ReleaseFd();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    bufferPos_ = other.bufferPos_;
    bufferEnd_ = other.bufferEnd_;
    other.fd_ = -1;
    other.bufferPos_ = other.bufferEnd_ = 0;
  }
  return *this;
}

Status File::ReadFull(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (bufferPos_ < bufferEnd_) {
      size_t take = std::min(n - done, bufferEnd_ - bufferPos_);
      std::memcpy(out + done, buffer_.data() + bufferPos_, take);
      bufferPos_ += take;
      done += take;
      continue;
    }
    Result<size_t> got;
    // A remainder of at least a buffer's size bypasses the buffer and its extra copy; this branch
    // is reached only after the buffer is drained.
    if (n - done >= kBufferSize) {
      got = RawRead(out + done, n - done);
      if (got && *got > 0) done += *got;
    } else {
      if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
      got = RawRead(buffer_.data(), kBufferSize);
      bufferPos_ = 0;
      bufferEnd_ = got ? *got : 0;
    }
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      // End of file with nothing read in this call is a clean end; with part of the request
      // already read, the file is truncated.
      if (done == 0) return std::unexpected(Error::EndOfStream());
      return Fail("unexpected EOF");
    }
  }
  return {};
}

Status File::Seek(int64_t offset) {
  // The buffer is dropped before the offset check, so even a failed seek discards read-ahead data.
  bufferPos_ = bufferEnd_ = 0;
  if (offset < 0) return Fail("seek " + path_ + ": invalid argument");
  return RawSeek(offset);
}

}  // namespace torvi
