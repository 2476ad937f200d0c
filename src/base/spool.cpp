/*
 * Keeps the spool's records in numbered segment files on disk. Open takes the folder lock, lists
 * the segment files, restores the saved read position and runs scan. Scan counts the records after
 * the position, notes damaged stretches as holes and cuts a torn tail off the last segment. Append
 * frames each record with its length and CRC and writes it whole through a bare append descriptor,
 * starting a new segment when the last is full or sealed. Peek reads forward from the position
 * past the holes and scans again when it meets new damage. Consume moves the position by header
 * lengths, deletes segments left wholly behind and saves the position through a temporary file and
 * a rename.
 */
#include "base/spool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/paths.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;
// A header is a 4-byte length and then a 4-byte CRC, both little-endian, so a 10-byte record takes
// 18 bytes on disk.
constexpr size_t kHeader = 8;
// A length above this is damage, not a record.
constexpr uint32_t kLongestRecord = 64u << 20;
// Segment names are a 16-digit, zero-padded decimal id followed by this suffix; Open accepts only
// names of exactly that shape.
constexpr std::string_view kSuffix = ".seg";

// Builds the table for byte-at-a-time CRC-32 at compile time: each entry is the state after one
// byte value is shifted through eight single-bit steps.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

// Little-endian: byte 0 holds the lowest 8 bits, so 0x01020304 is stored as 04 03 02 01.
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Reads back what PutU32 wrote; the cast through unsigned char keeps bytes above 0x7F from
// sign-extending into the upper bits.
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

// Uses errno as it stands, so it must be called right after the failing call, before anything else
// can change errno.
Error IoError(std::string_view step, const std::string& path) {
  return Error(fmt::format("{} {}: {}", step, path, std::strerror(errno)));
}

// Flushes a stream's contents to the disk.
bool SyncStream(std::FILE* f) {
  // The stream's buffer must reach the descriptor before the descriptor is synced, or the sync
  // would miss the buffered bytes.
  if (std::fflush(f) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(f)) == 0;
#else
  return ::fdatasync(::fileno(f)) == 0;
#endif
}

// The appended segment as a bare descriptor: a record goes to the system in
// one piece, with no stream buffer that could write part of it later, and
// a failed one is cut off again.
int OpenAppendFd(const std::string& path) {
#ifdef _WIN32
  // The wide form of the path is used so that UTF-8 names with non-ASCII characters open the
  // intended file.
  const std::wstring wide = PathFromUtf8(path).wstring();
  return ::_wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
  // O_APPEND makes every write land at the current end of the file; O_CLOEXEC keeps the descriptor
  // out of child processes.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
}
// Writes all of bytes; false (errno set) when the system takes only part.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    // _write takes an unsigned count, so a large buffer goes out at most 1 GiB per call and the
    // loop continues with the rest.
    const int n =
        ::_write(fd, bytes.data(), static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30)));
#else
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes zero bytes would make the loop spin forever, so it is reported as a full
    // disk instead.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
// Cuts the file back to `size` bytes; Append uses this to remove whatever part of a record a
// failed write left behind.
bool TruncateFd(int fd, int64_t size) {
#ifdef _WIN32
  return ::_chsize_s(fd, size) == 0;
#else
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
#endif
}
// Flushes the file's data to the disk; the segment's records are what must survive, not its
// timestamps.
bool SyncFd(int fd) {
#ifdef _WIN32
  return ::_commit(fd) == 0;
#else
  return ::fdatasync(fd) == 0;
#endif
}
void CloseFd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// Lets FilePtr close its stream on every return path, the early error returns included.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The length of a record whose header is at `p` of `size` bytes in all, when
// it is plausible: not empty, not absurd, within the bytes.
std::optional<uint32_t> PlausibleLength(const char* header, int64_t offset, int64_t size) {
  // The whole header must fit inside the bytes before its length is read.
  if (offset + static_cast<int64_t>(kHeader) > size) return std::nullopt;
  const uint32_t length = GetU32(header);
  // Append refuses empty records, so a zero length means damage, as does a length above
  // kLongestRecord or one running past the bytes. Example: at offset 0 with size 20, a length of
  // 16 needs 24 bytes and is rejected.
  if (length == 0 || length > kLongestRecord ||
      offset + static_cast<int64_t>(kHeader) + static_cast<int64_t>(length) > size) {
    return std::nullopt;
  }
  return length;
}
// A whole, undamaged record at `offset` of the bytes.
bool RecordAt(std::string_view bytes, int64_t offset) {
  const auto size = static_cast<int64_t>(bytes.size());
  // Plausibility is checked first so that the CRC is only ever computed over bytes inside the
  // view.
  const auto length = PlausibleLength(bytes.data() + offset, offset, size);
  if (!length) return false;
  // The stored CRC sits in header bytes 4 to 7 and covers only the record's body.
  return Crc32(bytes.substr(static_cast<size_t>(offset) + kHeader, *length)) ==
         GetU32(bytes.data() + offset + 4);
}

// One record read at `offset`; nullopt at the end of the segment or where
// the bytes are no whole, undamaged record.
struct Record {
  // The record's body, without its header.
  std::string bytes;
  // The file offset just past this record, where the next header begins.
  int64_t end = 0;
};
// The stream must already be positioned at `offset`; on success it is left at `end`, so calls can
// follow one another without seeking.
std::optional<Record> ReadRecord(std::FILE* f, int64_t offset, int64_t size) {
  char header[kHeader];
  if (offset + static_cast<int64_t>(kHeader) > size) return std::nullopt;
  if (std::fread(header, 1, kHeader, f) != kHeader) return std::nullopt;
  const auto length = PlausibleLength(header, offset, size);
  if (!length) return std::nullopt;
  Record r;
  r.bytes.resize(*length);
  // A short read here means the file is smaller than the size the spool holds for it.
  if (std::fread(r.bytes.data(), 1, *length, f) != *length) return std::nullopt;
  if (Crc32(r.bytes) != GetU32(header + 4)) return std::nullopt;
  r.end = offset + static_cast<int64_t>(kHeader) + static_cast<int64_t>(*length);
  return r;
}

// Seeks with the platform's 64-bit offset call rather than fseek's long offset.
bool Seek(std::FILE* f, int64_t offset) {
#ifdef _WIN32
  return ::_fseeki64(f, offset, SEEK_SET) == 0;
#else
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// The bytes of a segment from `offset` to `size`.
Result<std::string> ReadSegment(const std::string& path, int64_t offset, int64_t size) {
  // Reads the whole stretch into memory at once, and scan then walks it as a view.
  FilePtr f{std::fopen(path.c_str(), "rb")};
  if (!f) return Fail(IoError("open spool segment", path));
  // A start past the end gives an empty read rather than a negative size.
  std::string bytes(static_cast<size_t>(std::max<int64_t>(size - offset, 0)), '\0');
  if (!Seek(f.get(), offset) ||
      std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    return Fail(IoError("read spool segment", path));
  }
  return bytes;
}

}  // namespace

// Table-driven CRC-32: the state starts with all bits set, takes in one byte per table lookup and
// is inverted at the end, so an empty input gives 0.
uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string Spool::segmentPath(uint64_t id) const {
  // Id 1 gives 0000000000000001.seg; the zero padding makes the file names sort in id order.
  return (PathFromUtf8(options_.dir) / fmt::format("{:016d}{}", id, kSuffix)).string();
}

Result<std::unique_ptr<Spool>> Spool::Open(SpoolOptions options, SpoolCut* cut) {
  // Sizes of zero or below fall back to the defaults, so options left at 0 still get working
  // bounds.
  if (options.segmentBytes <= 0) options.segmentBytes = SpoolOptions{}.segmentBytes;
  if (options.maxBytes <= 0) options.maxBytes = SpoolOptions{}.maxBytes;
  std::unique_ptr<Spool> spool(new Spool(std::move(options)));
  const fs::path dir = PathFromUtf8(spool->options_.dir);
  std::error_code ec;
  // create_directories succeeds without an error when the folder already exists.
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create spool folder {}: {}", spool->options_.dir, ec.message()));
  // Before anything is read: a folder another program writes is not ours.
  auto lock = FolderLock::Take(spool->options_.dir, "the spool folder");
  if (!lock) return std::unexpected(lock.error());
  spool->lock_ = std::move(*lock);

  // Files not named as segments, such as the lock, position and position.tmp, are skipped.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 16 + kSuffix.size() || !name.ends_with(kSuffix)) continue;
    uint64_t id = 0;
    // from_chars must consume all 16 characters, so a name with a non-digit among them is skipped.
    const auto [end, err] = std::from_chars(name.data(), name.data() + 16, id);
    if (err != std::errc() || end != name.data() + 16) continue;
    // The file's size as found becomes the segment's size; scan may shorten the last segment.
    spool->segments_.push_back({id, static_cast<int64_t>(entry.file_size(ec))});
  }
  if (ec) return Fail(fmt::format("read spool folder {}: {}", spool->options_.dir, ec.message()));
  // Directory order is unspecified, so the segments are sorted by id to put the oldest first.
  std::sort(spool->segments_.begin(), spool->segments_.end(),
            [](const Segment& a, const Segment& b) { return a.id < b.id; });

  // Without a readable position file, or with a negative offset in it, the position stays at
  // segment 0, offset 0.
  if (FilePtr pos{std::fopen((dir / "position").string().c_str(), "rb")}) {
    unsigned long long seg = 0;
    long long offset = 0;
    if (std::fscanf(pos.get(), "%llu %lld", &seg, &offset) == 2 && offset >= 0) {
      spool->readSegment_ = seg;
      spool->readOffset_ = offset;
    }
  }
  // Segments wholly behind the position were read before a stop that came
  // before their deletion.
  while (!spool->segments_.empty() && spool->segments_.front().id < spool->readSegment_) {
    fs::remove(spool->segmentPath(spool->segments_.front().id), ec);
    spool->segments_.erase(spool->segments_.begin());
  }
  // If the position's segment is gone, reading restarts at the start of the oldest segment left;
  // with no segments at all the position becomes 0, 0.
  if (spool->segments_.empty() || spool->segments_.front().id != spool->readSegment_) {
    spool->readSegment_ = spool->segments_.empty() ? 0 : spool->segments_.front().id;
    spool->readOffset_ = 0;
  }
  if (!spool->segments_.empty()) {
    // An offset past the segment's end is clamped to its size, so offset 500 in a 300-byte file
    // becomes 300, which scan reads as nothing left there.
    spool->readOffset_ = std::min(spool->readOffset_, spool->segments_.front().size);
  }
  SpoolCut found;
  // scan runs with atOpen while no append descriptor is open, so that a torn tail of the last
  // segment can still be cut off.
  if (auto s = spool->scan(&found, true); !s) return std::unexpected(s.error());
  if (cut != nullptr) *cut = std::move(found);
  // lastSync_ starts now so that the first Append does not flush to the disk straight away.
  spool->lastSync_ = std::chrono::steady_clock::now();
  return spool;
}

// Merges the counts and the damaged stretches; each file name is kept once, in the order first
// seen.
void SpoolCut::Add(SpoolCut&& other) {
  records += other.records;
  atLeast = atLeast || other.atLeast;
  bytes += other.bytes;
  for (auto& d : other.damaged) damaged.push_back(std::move(d));
  for (auto& name : other.segments) {
    if (std::find(segments.begin(), segments.end(), name) == segments.end()) {
      segments.push_back(std::move(name));
    }
  }
}

Status Spool::scan(SpoolCut* cut, bool atOpen) {
  // The counts and holes are rebuilt from scratch, so Peek can run scan again without counting
  // anything twice.
  records_ = 0;
  bytes_ = 0;
  holes_.clear();
  for (size_t i = 0; i < segments_.size(); ++i) {
    Segment& seg = segments_[i];
    // In the position's segment, only the bytes from the read offset on are read; other segments
    // are read from their start.
    const int64_t from = seg.id == readSegment_ ? readOffset_ : 0;
    if (from >= seg.size) continue;
    const std::string path = segmentPath(seg.id);
    auto read = ReadSegment(path, from, seg.size);
    if (!read) return std::unexpected(read.error());
    const std::string_view bytes = *read;
    const auto size = static_cast<int64_t>(bytes.size());
    int64_t offset = 0;
    while (offset < size) {
      if (RecordAt(bytes, offset)) {
        // Example: a 10-byte record at offset 0 counts as 18 bytes, and the walk goes on at offset
        // 18.
        const int64_t length = kHeader + GetU32(bytes.data() + offset);
        ++records_;
        bytes_ += length;
        offset += length;
        continue;
      }
      // Damaged or cut short: the records go on where a plausible length
      // and its checksum are found again.
      int64_t next = offset + 1;
      while (next < size && !RecordAt(bytes, next)) ++next;
      // The damaged stretch runs from offset up to next: the next place where a whole record
      // starts, or the end of the bytes.
      const auto header = PlausibleLength(bytes.data() + offset, offset, size);
      // exact means the stretch is one record whose header still gave its true length; otherwise
      // it may hold several, hence atLeast. Example: a header saying 20 at offset 0, with the next
      // record at 28, is exact.
      const bool exact = header && offset + static_cast<int64_t>(kHeader) + *header == next;
      if (cut != nullptr) {
        ++cut->records;
        cut->atLeast = cut->atLeast || !exact;
        cut->bytes += next - offset;
        // The header is left out of the damaged bytes; a stretch shorter than a header gives an
        // empty string.
        const int64_t body = std::min(offset + static_cast<int64_t>(kHeader), next);
        cut->damaged.emplace_back(
            bytes.substr(static_cast<size_t>(body), static_cast<size_t>(next - body)));
        // Only the file name is kept, so the messages do not repeat the folder path.
        const std::string name = PathToUtf8(PathFromUtf8(path).filename());
        if (std::find(cut->segments.begin(), cut->segments.end(), name) == cut->segments.end()) {
          cut->segments.push_back(name);
        }
      }
      // A cut is made only at Open, only on the last segment while no descriptor is open, and only
      // when the damage runs to the end; damage anywhere else becomes a hole.
      if (next == size && atOpen && i + 1 == segments_.size() && append_ < 0) {
        // A torn end of the segment appended to: cut off, so that what is
        // appended next follows its last whole record.
        std::error_code ec;
        fs::resize_file(PathFromUtf8(path), static_cast<uintmax_t>(from + offset), ec);
        // If the resize fails, the tail is kept and noted as a hole below, like damage anywhere
        // else.
        if (!ec) {
          seg.size = from + offset;
          break;
        }
      }
      // Holes are kept as file offsets (from plus the offset in the buffer), the same offsets peek
      // and Consume use.
      holes_.push_back({seg.id, from + offset, from + next});
      offset = next;
    }
  }
  return {};
}

// Only a hole that starts exactly at offset matches; an offset inside a hole comes back unchanged.
int64_t Spool::skipHole(uint64_t segment, int64_t offset) const {
  for (const Hole& h : holes_) {
    if (h.segment == segment && h.from == offset) return h.to;
  }
  return offset;
}

Spool::~Spool() {
  // Flushes and closes the append descriptor; a destructor has no way to report a failure here.
  if (append_ >= 0) {
    SyncFd(append_);
    CloseFd(append_);
  }
}

Status Spool::openForAppend(uint64_t id, int64_t size) {
  const std::string path = segmentPath(id);
  append_ = OpenAppendFd(path);
  if (append_ < 0) return Fail(IoError("open spool segment", path));
  // When a new segment opens in an empty spool, the position moves to its start, so reading begins
  // with its first record.
  if (size == 0 && segments_.empty()) {
    readSegment_ = id;
    readOffset_ = 0;
  }
  return {};
}

Status Spool::closeAppend() {
  if (append_ < 0) return {};
  // The flush is skipped when nothing was appended since the last one. The descriptor is closed
  // and forgotten even when the flush fails, and the failure is returned afterwards.
  const bool synced = !unsynced_ || SyncFd(append_);
  CloseFd(append_);
  append_ = -1;
  unsynced_ = false;
  if (!synced) return Fail(IoError("flush spool segment", segmentPath(segments_.back().id)));
  return {};
}

Result<bool> Spool::Append(std::string_view record) {
  if (record.empty()) return Fail("an empty record cannot be spooled");
  const int64_t size = static_cast<int64_t>(kHeader + record.size());
  // This returns false rather than an error, so the caller decides what to do at the bound.
  // Example: with maxBytes 100 and bytes_ 90, a 5-byte record needs 13 bytes and is refused.
  if (record.size() > kLongestRecord || bytes_ + size > options_.maxBytes) return false;
  // A new segment starts when there is none, when the last has reached segmentBytes, or when a
  // failed cut sealed it, so a segment can end up past segmentBytes by at most one record.
  if (segments_.empty() || segments_.back().size >= options_.segmentBytes || sealed_) {
    if (auto s = closeAppend(); !s) return std::unexpected(s.error());
    // With no segments, the new id continues from the position's segment (at least 1), so the new
    // file never sorts before the position.
    const uint64_t id =
        segments_.empty() ? std::max<uint64_t>(readSegment_, 1) : segments_.back().id + 1;
    if (auto s = openForAppend(id, 0); !s) return std::unexpected(s.error());
    segments_.push_back({id, 0});
    sealed_ = false;
  } else if (append_ < 0) {
    // After Open or closeAppend, the last segment is opened again and appended to where it ended.
    if (auto s = openForAppend(segments_.back().id, segments_.back().size); !s) {
      return std::unexpected(s.error());
    }
  }
  // The record in one piece, to the operating system at once: a killed
  // process loses nothing.
  std::string whole(static_cast<size_t>(size), '\0');
  // Header and body are built in one buffer, so WriteAll hands the system a single contiguous
  // write.
  PutU32(whole.data(), static_cast<uint32_t>(record.size()));
  PutU32(whole.data() + 4, Crc32(record));
  std::memcpy(whole.data() + kHeader, record.data(), record.size());
  if (!WriteAll(append_, whole)) {
    const Error error = IoError("write spool segment", segmentPath(segments_.back().id));
    // What part of it got there is cut off again: the next record follows
    // the last whole one. Should that fail too, the segment takes no more
    // (its torn end is skipped when read).
    if (!TruncateFd(append_, segments_.back().size)) {
      // The file may no longer end at a record boundary, so the segment is closed and sealed, and
      // the next Append starts a new segment.
      CloseFd(append_);
      append_ = -1;
      sealed_ = true;
    }
    return std::unexpected(error);
  }
  // The counters and the segment's size move only after the whole record is written.
  segments_.back().size += size;
  ++records_;
  bytes_ += size;
  unsynced_ = true;
  // The record is the system's now: a flush that fails does not unmake it
  // (nor count it lost). It is tried again at the next, and the outbox's
  // own Sync says why it fails.
  if (std::chrono::steady_clock::now() - lastSync_ >= options_.syncEvery) (void)Sync();
  return true;
}

Status Spool::Sync() {
  // lastSync_ moves even when nothing is flushed or the flush fails, so Append tries a flush at
  // most once per syncEvery.
  lastSync_ = std::chrono::steady_clock::now();
  if (append_ < 0 || !unsynced_) return {};
  if (!SyncFd(append_))
    return Fail(IoError("flush spool segment", segmentPath(segments_.back().id)));
  unsynced_ = false;
  return {};
}

// Calls peek once; only when that stops at damage not known as a hole does it scan again, add what
// it finds to cut_ for TakeCut, and read again with the new holes.
Result<std::vector<std::string>> Spool::Peek(size_t max) {
  bool damaged = false;
  auto out = peek(max, &damaged);
  // An error, or a read that met no new damage, is returned as it is.
  if (!out || !damaged) return out;
  // Damaged since it was checked: checked again from the position, and
  // read past what is damaged.
  SpoolCut found;
  if (auto s = scan(&found, false); !s) return std::unexpected(s.error());
  cut_.Add(std::move(found));
  return peek(max, &damaged);
}

// Reads forward from the position, segment by segment, without moving it; Consume must then take
// the same path over the same count of records.
Result<std::vector<std::string>> Spool::peek(size_t max, bool* damaged) {
  std::vector<std::string> out;
  for (const Segment& s : segments_) {
    if (s.id < readSegment_) continue;
    if (out.size() >= max) break;
    int64_t offset = s.id == readSegment_ ? readOffset_ : 0;
    // A hole at the start is stepped over first, so the first record returned is a whole one.
    offset = skipHole(s.id, offset);
    if (offset >= s.size) continue;
    const std::string path = segmentPath(s.id);
    FilePtr f{std::fopen(path.c_str(), "rb")};
    if (!f) return Fail(IoError("open spool segment", path));
    if (!Seek(f.get(), offset)) return Fail(IoError("read spool segment", path));
    while (out.size() < max && offset < s.size) {
      auto r = ReadRecord(f.get(), offset, s.size);
      // Damage that is not a known hole ends the read; the records gathered so far are returned,
      // with *damaged set.
      if (!r) {
        *damaged = true;
        return out;
      }
      out.push_back(std::move(r->bytes));
      offset = r->end;
      // A hole that begins right after a record is skipped with a seek, since ReadRecord reads in
      // sequence.
      if (const int64_t next = skipHole(s.id, offset); next != offset) {
        offset = next;
        if (!Seek(f.get(), offset)) return Fail(IoError("read spool segment", path));
      }
    }
  }
  return out;
}

// Moves the position over n records by their header lengths alone, without checking CRCs, and
// skips holes the way peek does, so it stays in step with what Peek returned.
Status Spool::Consume(size_t n) {
  size_t left = n;
  for (size_t i = 0; i < segments_.size() && left > 0; ++i) {
    Segment& s = segments_[i];
    if (s.id < readSegment_) continue;
    if (s.id != readSegment_) {
      readSegment_ = s.id;
      readOffset_ = 0;
    }
    const std::string path = segmentPath(s.id);
    FilePtr f{std::fopen(path.c_str(), "rb")};
    if (!f) return Fail(IoError("open spool segment", path));
    for (;;) {
      // Holes are skipped before each record and once more after the last, so the position never
      // rests at the start of a hole.
      readOffset_ = skipHole(s.id, readOffset_);
      if (left == 0) break;
      char header[kHeader];
      // A header that does not fit in the segment or cannot be read ends the walk through this
      // segment.
      if (readOffset_ + static_cast<int64_t>(kHeader) > s.size || !Seek(f.get(), readOffset_) ||
          std::fread(header, 1, kHeader, f.get()) != kHeader) {
        break;
      }
      const int64_t size = static_cast<int64_t>(kHeader) + GetU32(header);
      // The step is clamped to the segment's size, so a bad length cannot put the position past
      // the file.
      readOffset_ = std::min(readOffset_ + size, s.size);
      // Both counters are clamped at 0, so they never go below zero.
      bytes_ = std::max<int64_t>(bytes_ - size, 0);
      records_ = std::max<int64_t>(records_ - 1, 0);
      --left;
    }
    // Past the end of a segment that is not appended to: the next one.
    if (readOffset_ >= s.size && i + 1 < segments_.size()) {
      readSegment_ = segments_[i + 1].id;
      readOffset_ = 0;
    }
  }
  std::error_code ec;
  if (records_ == 0) {
    // All done: nothing is left on disk.
    if (auto s = closeAppend(); !s) return s;
    // With nothing left, every segment file and the position file are removed; readSegment_ is
    // kept, so new segment ids continue from it.
    for (const Segment& s : segments_) fs::remove(PathFromUtf8(segmentPath(s.id)), ec);
    segments_.clear();
    holes_.clear();
    sealed_ = false;
    bytes_ = 0;
    readOffset_ = 0;
    fs::remove(PathFromUtf8(options_.dir) / "position", ec);
    return {};
  }
  // Segments wholly behind the position are deleted along with their holes before the new position
  // is written.
  while (!segments_.empty() && segments_.front().id < readSegment_) {
    fs::remove(PathFromUtf8(segmentPath(segments_.front().id)), ec);
    std::erase_if(holes_, [&](const Hole& h) { return h.segment == segments_.front().id; });
    segments_.erase(segments_.begin());
  }
  return writePosition();
}

// Writes and syncs position.tmp and then renames it over position, so the old file is replaced
// whole rather than rewritten in place.
Status Spool::writePosition() {
  const fs::path dir = PathFromUtf8(options_.dir);
  const std::string tmp = (dir / "position.tmp").string();
  {
    FilePtr f{std::fopen(tmp.c_str(), "wb")};
    if (!f) return Fail(IoError("write spool position", tmp));
    // Segment id and offset separated by a space, such as "3 1024", the form Open's fscanf reads
    // back.
    std::fprintf(f.get(), "%llu %lld\n", static_cast<unsigned long long>(readSegment_),
                 static_cast<long long>(readOffset_));
    if (!SyncStream(f.get())) return Fail(IoError("write spool position", tmp));
  }
  std::error_code ec;
  fs::rename(PathFromUtf8(tmp), dir / "position", ec);
  if (ec) return Fail(fmt::format("write spool position {}: {}", tmp, ec.message()));
  return {};
}

std::string DescribeCut(const SpoolCut& cut, std::string_view dir, const SpoolHeld& held) {
  const std::string_view atLeast = cut.atLeast ? "at least " : "";
  std::string frames;
  if (held.framesIn) {
    int64_t n = 0;
    // The frame count is exact only when every stretch is exact and framesIn can count each one.
    bool known = !cut.atLeast;
    for (const std::string& bytes : cut.damaged) {
      const int64_t k = held.framesIn(bytes);
      if (k <= 0) known = false;
      // A stretch counted as 0 or less still counts as one frame, so the total is a lower bound.
      // Example: counts of 2 and 0 give "at least 3 frames".
      n += std::max<int64_t>(k, 1);
    }
    frames = fmt::format(" ({}{} frame{})", known ? "" : "at least ", n, n == 1 ? "" : "s");
  }
  std::string names;
  // At most three file names are listed, and an ellipsis stands for the rest.
  for (size_t i = 0; i < cut.segments.size() && i < 3; ++i) {
    names += (i > 0 ? ", " : "") + cut.segments[i];
  }
  if (cut.segments.size() > 3) names += ", …";
  return fmt::format(
      "Spool: {}{} damaged or incomplete {}{} cut from {} ({}); the records around {} are kept",
      atLeast, cut.records, cut.records == 1 && !cut.atLeast ? "record" : "records", frames, dir,
      names, cut.records == 1 && !cut.atLeast ? "it" : "them");
}

// A spool that cannot be opened is logged and gives null rather than an error, so the output runs
// without it.
std::unique_ptr<Spool> OpenOutputSpool(const SpoolOptions& options, std::string_view tag,
                                       SpoolHeld held, Logger& log) {
  SpoolCut cut;
  auto spool = Spool::Open(options, &cut);
  if (!spool) {
    log.Log(fmt::format("{} Spool not used: {}", tag, spool.error().Message()));
    return nullptr;
  }
  // Damage is reported before what the spool holds, each on its own line starting with tag.
  if (!cut.Empty()) log.Log(fmt::format("{} {}", tag, DescribeCut(cut, options.dir, held)));
  if (!(*spool)->Empty()) {
    log.Log(fmt::format("{} Spool {} holds {} {} from before: {}", tag, options.dir,
                        (*spool)->Records(), held.records, held.then));
  }
  return std::move(*spool);
}

}  // namespace torvi
