// A growable byte buffer with an inlined append, for column data built value
// by value on the insert path (std::string's append costs more per call).
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace torvi::clickhouse {

// Not thread-safe; owned by the column that fills it.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_.get(); }
  char* data() { return data_.get(); }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

  void reserve(size_t n) {
    if (n > cap_) Grow(n);
  }

  void append(const void* p, size_t n) {
    if (n == 0) return;  // p may be null then (an empty vector's data)
    if (size_ + n > cap_) Grow(size_ + n);
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }

  template <class T>
  void put(T v) {
    if (size_ + sizeof(T) > cap_) Grow(size_ + sizeof(T));
    std::memcpy(data_.get() + size_, &v, sizeof(T));
    size_ += sizeof(T);
  }

  void putVarUInt(uint64_t v) {
    if (size_ + 10 > cap_) Grow(size_ + 10);
    char* p = data_.get() + size_;
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    size_ = static_cast<size_t>(p - data_.get());
  }

  // Appends n zero bytes.
  void zeros(size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) Grow(size_ + n);
    std::memset(data_.get() + size_, 0, n);
    size_ += n;
  }

 private:
  void Grow(size_t need) {
    size_t cap = cap_ < 256 ? 256 : cap_ * 2;
    while (cap < need) cap *= 2;
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ != 0) std::memcpy(next.get(), data_.get(), size_);
    data_ = std::move(next);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace torvi::clickhouse
