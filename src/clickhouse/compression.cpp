/*
 * Writes and reads ClickHouse compressed frames. AppendFrames cuts a block into chunks, and
 * AppendFrame lays each one out as checksum, header and payload, compressing with LZ4 unless the
 * method is kNone. ReadFrame checks a peer's sizes and method before it allocates anything,
 * verifies the checksum and appends the raw bytes. FrameSource refills its buffer one frame at a
 * time through ReadFrame, so a caller can read any number of bytes across frame boundaries.
 */
#include "clickhouse/compression.hpp"

#include <fmt/format.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "clickhouse/city_hash.hpp"

namespace torvi::clickhouse {
namespace {

// Writes v in host byte order into bytes the caller has already sized into out.
void PutU32At(std::string& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

void AppendFrame(std::string& out, std::string_view chunk, CompressionMethod method) {
  const size_t start = out.size();
  // Checksum and header space is reserved first and filled last, because the header holds the
  // payload size and the checksum covers header plus payload.
  out.resize(start + kFrameChecksumBytes + kFrameHeaderBytes);
  const size_t header = start + kFrameChecksumBytes;
  size_t payload = 0;
  if (method == CompressionMethod::kNone) {
    out.append(chunk);
    payload = chunk.size();
  } else {
    // Any method other than kNone, kZSTD included, is written as LZ4, so the method byte always
    // matches the payload.
    method = CompressionMethod::kLZ4;
    const int bound = LZ4_compressBound(static_cast<int>(chunk.size()));
    // Grows to LZ4's worst-case size, then shrinks to the real length n.
    out.resize(header + kFrameHeaderBytes + static_cast<size_t>(bound));
    const int n = LZ4_compress_default(chunk.data(), out.data() + header + kFrameHeaderBytes,
                                       static_cast<int>(chunk.size()), bound);
    payload = static_cast<size_t>(n);
    out.resize(header + kFrameHeaderBytes + payload);
  }
  out[header] = static_cast<char>(method);
  // The compressed size includes the 9 header bytes, so a 100-byte LZ4 payload is recorded as 109.
  PutU32At(out, header + 1, static_cast<uint32_t>(kFrameHeaderBytes + payload));
  PutU32At(out, header + 5, static_cast<uint32_t>(chunk.size()));
  const Hash128 sum = CityHash128(out.data() + header, kFrameHeaderBytes + payload);
  std::memcpy(out.data() + start, &sum.low, 8);
  std::memcpy(out.data() + start + 8, &sum.high, 8);
}

}  // namespace

void AppendFrames(std::string& out, std::string_view block, CompressionMethod method,
                  size_t maxInput) {
  // A maxInput of zero would take nothing from the block and loop forever, so it is raised to 1.
  maxInput = std::max<size_t>(maxInput, 1);
  do {
    const size_t n = std::min(maxInput, block.size());
    AppendFrame(out, block.substr(0, n), method);
    block.remove_prefix(n);
  } while (!block.empty());
}

Status ReadFrame(ByteSource& in, std::string& out, size_t maxBytes) {
  char head[kFrameChecksumBytes + kFrameHeaderBytes];
  if (auto st = in.ReadExact(head, sizeof(head)); !st) return st;
  Hash128 expected;
  std::memcpy(&expected.low, head, 8);
  std::memcpy(&expected.high, head + 8, 8);
  const auto method = static_cast<uint8_t>(head[kFrameChecksumBytes]);
  uint32_t compressed = 0;
  uint32_t raw = 0;
  std::memcpy(&compressed, head + kFrameChecksumBytes + 1, 4);
  std::memcpy(&raw, head + kFrameChecksumBytes + 5, 4);
  // Checked before allocating; a compressed size below 9 would make the payload size underflow.
  if (compressed < kFrameHeaderBytes || compressed > maxBytes || raw > maxBytes) {
    return Fail(fmt::format("compressed frame sizes out of range ({} compressed, {} raw)",
                            compressed, raw));
  }
  if (method != static_cast<uint8_t>(CompressionMethod::kNone) &&
      method != static_cast<uint8_t>(CompressionMethod::kLZ4)) {
    return Fail(fmt::format("unsupported compression method 0x{:02x}", method));
  }
  const size_t payload = compressed - kFrameHeaderBytes;
  if (method == static_cast<uint8_t>(CompressionMethod::kNone) && payload != raw) {
    return Fail("uncompressed frame sizes disagree");
  }
  std::string frame(compressed, '\0');
  std::memcpy(frame.data(), head + kFrameChecksumBytes, kFrameHeaderBytes);
  if (auto st = in.ReadExact(frame.data() + kFrameHeaderBytes, payload); !st) return st;
  // The checksum covers the header and payload together, as AppendFrame computed it.
  if (CityHash128(frame.data(), frame.size()) != expected) {
    return Fail("compressed frame checksum mismatch");
  }
  const size_t at = out.size();
  if (method == static_cast<uint8_t>(CompressionMethod::kNone)) {
    out.append(frame, kFrameHeaderBytes, payload);
    return {};
  }
  out.resize(at + raw);
  const int n = LZ4_decompress_safe(frame.data() + kFrameHeaderBytes, out.data() + at,
                                    static_cast<int>(payload), static_cast<int>(raw));
  // LZ4 must produce exactly raw bytes; on failure out is cut back to its former length.
  if (n < 0 || static_cast<uint32_t>(n) != raw) {
    out.resize(at);
    return Fail("corrupt LZ4 frame");
  }
  return {};
}

Status FrameSource::ReadExact(char* dst, size_t n) {
  while (n > 0) {
    // Once the buffer is used up, the next frame is loaded; the loop checks again because a frame
    // may carry zero raw bytes.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (auto st = ReadFrame(in_, buf_); !st) return st;
      continue;
    }
    const size_t take = std::min(n, buf_.size() - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

}  // namespace torvi::clickhouse
