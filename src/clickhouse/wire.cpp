/*
 * The reading side of the wire primitives. SpanSource serves bytes from a string_view, and the
 * VarUInt and string readers pull through any ByteSource. Lengths read from a peer are checked
 * against a limit before any allocation or copy.
 */
#include "clickhouse/wire.hpp"

#include <fmt/format.h>

namespace torvi::clickhouse {

Error TruncatedError() { return Error("unexpected end of data", ErrorKind::kEndOfStream); }

Status SpanSource::ReadExact(char* dst, size_t n) {
  // Comparing n with the remaining bytes avoids the overflow that pos_ + n could hit. On failure
  // pos_ jumps to the end, so every later read fails too.
  if (n > data_.size() - pos_) {
    pos_ = data_.size();
    return Fail(TruncatedError());
  }
  // A read of zero bytes copies nothing and succeeds, even at the end.
  if (n != 0) std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
  return {};
}

Result<uint64_t> ReadVarUInt(ByteSource& in) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarUIntBytes; ++i) {
    char c;
    if (auto st = in.ReadExact(&c, 1); !st) return std::unexpected(st.error());
    const auto byte = static_cast<uint8_t>(c);
    // The tenth byte may only carry the 64th bit.
    if (i == kMaxVarUIntBytes - 1 && byte > 1) return Fail("VarUInt overflows 64 bits");
    // Each byte adds its low 7 bits at a shift of 7 per earlier byte. The bytes 0xAC 0x02 give
    // 0x2C | (2 << 7) = 300.
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return Fail("VarUInt longer than 10 bytes");
}

Status ReadString(ByteSource& in, std::string& out, size_t max) {
  auto len = ReadVarUInt(in);
  if (!len) return std::unexpected(len.error());
  // The length is checked before resize, so a huge prefix fails without allocating.
  if (*len > max) return Fail(fmt::format("string of {} bytes exceeds the limit of {}", *len, max));
  out.resize(*len);
  return in.ReadExact(out.data(), out.size());
}

Result<std::string> ReadString(ByteSource& in, size_t max) {
  std::string out;
  if (auto st = ReadString(in, out, max); !st) return std::unexpected(st.error());
  return out;
}

Status SkipString(ByteSource& in, size_t max) {
  auto len = ReadVarUInt(in);
  if (!len) return std::unexpected(len.error());
  if (*len > max) return Fail(fmt::format("string of {} bytes exceeds the limit of {}", *len, max));
  char buf[4096];
  for (uint64_t left = *len; left > 0;) {
    // Reads in chunks of at most 4096 bytes: 10000 bytes are read as 4096, 4096 and 1808.
    const size_t n = left < sizeof(buf) ? static_cast<size_t>(left) : sizeof(buf);
    if (auto st = in.ReadExact(buf, n); !st) return st;
    left -= n;
  }
  return {};
}

}  // namespace torvi::clickhouse
