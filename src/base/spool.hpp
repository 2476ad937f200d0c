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
// so a machine that stops loses at most that much. An append that fails (a
// full disk) leaves nothing behind: the segment is cut back to its last
// whole record. A record cut short or damaged (a torn write, a disk error)
// is skipped, never read back: the records after it are found again where
// a plausible length and a matching checksum begin, and read as before.
// What was skipped is said as records (SpoolCut), never silently.
//
// One program at a time: the folder's "lock" file (FolderLock) is held from
// Open until the spool is destroyed; another Open of the folder, in this
// program or another, fails with "the spool folder DIR is in use by
// another program (PID n); stop it or use another folder".
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/folder_lock.hpp"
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

// What a spool skipped because it was damaged or incomplete on disk.
struct SpoolCut {
  // Stretches of damage skipped: each is one record, or more where its
  // length could not be read (then `atLeast`).
  int64_t records = 0;
  bool atLeast = false;
  int64_t bytes = 0;                  // on disk, framing included
  std::vector<std::string> damaged;   // each stretch's bytes after its header, to count frames in
  std::vector<std::string> segments;  // the file names it was found in
  bool Empty() const { return records == 0; }
  void Add(SpoolCut&& other);
};

// Not thread-safe: one owner (an output's worker) appends, reads and
// consumes.
class Spool {
 public:
  // Opens the folder, taking its lock and checking every record after the
  // read position; what is skipped is said in `cut`.
  static Result<std::unique_ptr<Spool>> Open(SpoolOptions options, SpoolCut* cut = nullptr);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends a record (not empty). False (nothing written) when it would
  // take the spool past its bound; an error (nothing written either) when
  // the disk refuses it.
  Result<bool> Append(std::string_view record);
  // Up to `max` of the oldest records not yet consumed, in order. Damage
  // found on the way (since Open) is skipped and kept for TakeCut.
  Result<std::vector<std::string>> Peek(size_t max);
  // What reading skipped since the last call (Open's own is Open's).
  SpoolCut TakeCut() { return std::exchange(cut_, {}); }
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
    int64_t size;  // bytes in the file that are the spool's
  };
  // Bytes of a segment skipped as damaged: [from, to).
  struct Hole {
    uint64_t segment;
    int64_t from;
    int64_t to;
  };
  explicit Spool(SpoolOptions options) : options_(std::move(options)) {}
  std::string segmentPath(uint64_t id) const;
  Status openForAppend(uint64_t id, int64_t size);
  Status closeAppend();
  Status writePosition();
  // Checks every record after the position: counts them, notes the holes,
  // and (at Open) cuts a torn end off the last segment.
  Status scan(SpoolCut* cut, bool atOpen);
  // Where the hole starting at `offset` of `segment` ends; `offset` when none does.
  int64_t skipHole(uint64_t segment, int64_t offset) const;
  Result<std::vector<std::string>> peek(size_t max, bool* damaged);

  SpoolOptions options_;
  std::vector<Segment> segments_;  // oldest first; the last is appended to
  uint64_t readSegment_ = 0;       // the position: segment id and offset
  int64_t readOffset_ = 0;
  int64_t records_ = 0;
  int64_t bytes_ = 0;
  std::vector<Hole> holes_;  // in order, all after the position
  SpoolCut cut_;             // skipped while reading, for TakeCut
  int append_ = -1;          // the last segment, open for appending
  bool sealed_ = false;      // the last segment takes no more (a failed cut)
  std::chrono::steady_clock::time_point lastSync_{};
  bool unsynced_ = false;
  FolderLock lock_;
};

// An output's spool, opened at its start: says what was cut from a damaged
// segment, why the spool is not used, or what it holds from before, each as
// one line beginning with tag ("[ClickHouse]"); `held` names what it holds
// and what happens to it ("batches", "writing them first"). Null when the
// spool is not used.
struct SpoolHeld {
  std::string_view records;  // "batches", "messages"
  std::string_view then;     // "writing them first"
  // The frames in a record's bytes, damaged or not; 0 when it cannot tell.
  // Without it a cut is said in records only.
  std::function<int64_t(std::string_view)> framesIn = {};
};

// The line saying what was cut, after the tag: "Spool: 2 damaged or
// incomplete records (3 frames) cut from DIR (0000000000000001.seg); the
// records around them are kept".
std::string DescribeCut(const SpoolCut& cut, std::string_view dir, const SpoolHeld& held);
std::unique_ptr<Spool> OpenOutputSpool(const SpoolOptions& options, std::string_view tag,
                                       SpoolHeld held, Logger& log);

}  // namespace torvi
