// A bounded log of records on disk, for what an output cannot take while its
// server is away: appended at the end, read back in order from a position,
// deleted a segment at a time once read.
//
//   auto spool = Spool::Open({.dir = "spool/nats"});
//   (*spool)->Append(payload);           // false: the bound is reached
//   auto next = (*spool)->Peek(64);      // the oldest records not yet done
//   (*spool)->Consume(next->size());     // done with them
//
// Segment files "NNNNNNNNNNNNNNNN.seg" hold records as [length: u32 LE]
// [CRC-32 of the bytes: u32 LE][bytes]. The read position (segment, offset)
// is kept in the file "position", replaced atomically on Consume.
//
// Durability: Append writes through to the operating system at once, so a
// killed process loses nothing appended; file contents are flushed to the
// disk (fdatasync) at most `syncEvery` apart and when a segment is closed,
// so a machine that stops loses at most that much. A record cut short or
// damaged (a torn write, a disk error) ends its segment: Open cuts the
// segment there and drops the segments after it, and nothing of it is read
// back.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"

namespace torvi {

// What a spool may hold unless told otherwise: every output's default.
inline constexpr int64_t kDefaultSpoolMaxBytes = int64_t{256} << 20;

struct SpoolOptions {
  std::string dir;                               // created when missing
  int64_t maxBytes = kDefaultSpoolMaxBytes;      // all segments together
  int64_t segmentBytes = int64_t{8} << 20;       // a segment is closed past this
  Duration syncEvery = std::chrono::seconds(1);  // longest time between flushes to disk
};

// CRC-32 (IEEE 802.3, as zlib's crc32) of the bytes.
uint32_t Crc32(std::string_view bytes);

// Not thread-safe: one owner (an output's worker) appends, reads and
// consumes.
class Spool {
 public:
  // Opens the folder, checking every record after the read position; what
  // was cut is said in `cutNote` (empty when nothing was).
  static Result<std::unique_ptr<Spool>> Open(SpoolOptions options, std::string* cutNote = nullptr);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends a record. False (nothing written) when it would take the spool
  // past its bound.
  Result<bool> Append(std::string_view record);
  // Up to `max` of the oldest records not yet consumed, in order.
  Result<std::vector<std::string>> Peek(size_t max);
  // The first `n` records Peek gives are done: the position moves past
  // them and segments wholly behind it are deleted.
  Status Consume(size_t n);
  // Flushes what was appended to the disk.
  Status Sync();

  // Records and bytes (framing included) not yet consumed.
  int64_t Records() const { return records_; }
  int64_t Bytes() const { return bytes_; }
  bool Empty() const { return records_ == 0; }

 private:
  struct Segment {
    uint64_t id;
    int64_t size;  // bytes in the file
  };
  explicit Spool(SpoolOptions options) : options_(std::move(options)) {}
  std::string segmentPath(uint64_t id) const;
  Status openForAppend(uint64_t id, int64_t size);
  Status closeAppend();
  Status writePosition();

  SpoolOptions options_;
  std::vector<Segment> segments_;  // oldest first; the last is appended to
  uint64_t readSegment_ = 0;       // the position: segment id and offset
  int64_t readOffset_ = 0;
  int64_t records_ = 0;
  int64_t bytes_ = 0;
  std::FILE* append_ = nullptr;  // the last segment, open for appending
  std::chrono::steady_clock::time_point lastSync_{};
  bool unsynced_ = false;
};

// An output's spool, opened at its start: says what was cut from a damaged
// segment, why the spool is not used, or what it holds from before, each as
// one line beginning with tag ("[ClickHouse]"); `held` names what it holds
// and what happens to it ("batches", "writing them first"). Null when the
// spool is not used.
struct SpoolHeld {
  std::string_view records;  // "batches", "messages"
  std::string_view then;     // "writing them first"
};
std::unique_ptr<Spool> OpenOutputSpool(const SpoolOptions& options, std::string_view tag,
                                       SpoolHeld held, Logger& log);

}  // namespace torvi
