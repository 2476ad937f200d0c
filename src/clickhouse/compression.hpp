// ClickHouse's compressed-frame framing: a CityHash128 (v1.0.2) checksum,
// a method byte, the compressed size (header included) and the raw size,
// then the payload. Frames carry block bodies only and end at block ends.
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "clickhouse/wire.hpp"

namespace torvi::clickhouse {

enum class CompressionMethod : uint8_t { kNone = 0x02, kLZ4 = 0x82, kZSTD = 0x90 };

inline constexpr size_t kFrameChecksumBytes = 16;
inline constexpr size_t kFrameHeaderBytes = 9;  // method, compressed size, raw size
// A block is cut into frames of at most this many raw bytes.
inline constexpr size_t kMaxFrameInput = 1u << 20;
// Largest frame accepted from a peer, compressed or raw; checked before
// anything is allocated for it.
inline constexpr size_t kMaxFrameBytes = 128u << 20;

// Appends `block` to out as one or more frames of at most maxInput raw bytes
// each. An empty block still gives one frame (the protocol frames empty
// blocks too). kZSTD is not supported for writing and falls back to kLZ4.
void AppendFrames(std::string& out, std::string_view block, CompressionMethod method,
                  size_t maxInput = kMaxFrameInput);

// Reads one frame from in, verifies its checksum and sizes, and appends the
// raw bytes to out.
Status ReadFrame(ByteSource& in, std::string& out, size_t maxBytes = kMaxFrameBytes);

// Reads a compressed stream frame by frame. Not thread-safe; owned by the
// connection that reads the packet.
class FrameSource final : public ByteSource {
 public:
  explicit FrameSource(ByteSource& in) : in_(in) {}
  Status ReadExact(char* dst, size_t n) override;
  // True when every byte of the frames read so far was consumed, which must
  // hold at the end of a block.
  bool AtFrameEnd() const { return pos_ == buf_.size(); }

 private:
  ByteSource& in_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace torvi::clickhouse
