// Wire primitives of the ClickHouse protocols: LEB128 VarUInt, length-prefixed
// strings and little-endian fixed-width values, written to a byte string and
// read from a bounded source.
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace torvi::clickhouse {

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian and values are copied as they are");

// Longest VarUInt: 64 bits at 7 per byte.
inline constexpr size_t kMaxVarUIntBytes = 10;
// Longest string accepted from a peer (names, types, messages, values).
inline constexpr size_t kMaxWireString = 64u << 20;

inline void PutVarUInt(std::string& out, uint64_t value) {
  char buf[kMaxVarUIntBytes];
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<char>(value);
  out.append(buf, n);
}

inline void PutString(std::string& out, std::string_view s) {
  PutVarUInt(out, s.size());
  out.append(s);
}

template <class T>
requires std::is_arithmetic_v<T>
inline void PutFixed(std::string& out, T value) {
  char buf[sizeof(T)];
  std::memcpy(buf, &value, sizeof(T));
  out.append(buf, sizeof(T));
}

// A source of bytes that fails rather than returning short reads. Reading
// past its end is an error of kind kEndOfStream. Not thread-safe.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Status ReadExact(char* dst, size_t n) = 0;
};

// A ByteSource over bytes in memory. Not thread-safe.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::string_view data) : data_(data) {}
  Status ReadExact(char* dst, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Fails on more than kMaxVarUIntBytes bytes or bits beyond 64.
Result<uint64_t> ReadVarUInt(ByteSource& in);
// Reads a string no longer than max bytes into out (replacing its content).
Status ReadString(ByteSource& in, std::string& out, size_t max = kMaxWireString);
Result<std::string> ReadString(ByteSource& in, size_t max = kMaxWireString);
// Reads and drops a string no longer than max bytes.
Status SkipString(ByteSource& in, size_t max = kMaxWireString);

template <class T>
requires std::is_arithmetic_v<T> Result<T> ReadFixed(ByteSource& in) {
  char buf[sizeof(T)];
  if (auto st = in.ReadExact(buf, sizeof(T)); !st) return std::unexpected(st.error());
  T value;
  std::memcpy(&value, buf, sizeof(T));
  return value;
}

// The error for input that ends early.
Error TruncatedError();

}  // namespace torvi::clickhouse
