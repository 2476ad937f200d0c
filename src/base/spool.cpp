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
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/paths.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;
constexpr size_t kHeader = 8;
// A length above this is damage, not a record.
constexpr uint32_t kLongestRecord = 64u << 20;
constexpr std::string_view kSuffix = ".seg";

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

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

Error IoError(std::string_view step, const std::string& path) {
  return Error(fmt::format("{} {}: {}", step, path, std::strerror(errno)));
}

// Flushes a stream's contents to the disk.
bool SyncStream(std::FILE* f) {
  if (std::fflush(f) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(f)) == 0;
#else
  return ::fdatasync(::fileno(f)) == 0;
#endif
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One record read at `offset`; nullopt at the end of the segment or where
// the bytes are no whole, undamaged record.
struct Record {
  std::string bytes;
  int64_t end = 0;
};
std::optional<Record> ReadRecord(std::FILE* f, int64_t offset, int64_t size) {
  if (offset + static_cast<int64_t>(kHeader) > size) return std::nullopt;
  char header[kHeader];
  if (std::fread(header, 1, kHeader, f) != kHeader) return std::nullopt;
  const uint32_t length = GetU32(header);
  if (length > kLongestRecord ||
      offset + static_cast<int64_t>(kHeader) + static_cast<int64_t>(length) > size) {
    return std::nullopt;
  }
  Record r;
  r.bytes.resize(length);
  if (length > 0 && std::fread(r.bytes.data(), 1, length, f) != length) return std::nullopt;
  if (Crc32(r.bytes) != GetU32(header + 4)) return std::nullopt;
  r.end = offset + static_cast<int64_t>(kHeader) + static_cast<int64_t>(length);
  return r;
}

}  // namespace

uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string Spool::segmentPath(uint64_t id) const {
  return (PathFromUtf8(options_.dir) / fmt::format("{:016d}{}", id, kSuffix)).string();
}

Result<std::unique_ptr<Spool>> Spool::Open(SpoolOptions options, std::string* cutNote) {
  if (options.segmentBytes <= 0) options.segmentBytes = SpoolOptions{}.segmentBytes;
  if (options.maxBytes <= 0) options.maxBytes = SpoolOptions{}.maxBytes;
  std::unique_ptr<Spool> spool(new Spool(std::move(options)));
  const fs::path dir = PathFromUtf8(spool->options_.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create spool folder {}: {}", spool->options_.dir, ec.message()));

  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 16 + kSuffix.size() || !name.ends_with(kSuffix)) continue;
    uint64_t id = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + 16, id);
    if (err != std::errc() || end != name.data() + 16) continue;
    spool->segments_.push_back({id, static_cast<int64_t>(entry.file_size(ec))});
  }
  if (ec) return Fail(fmt::format("read spool folder {}: {}", spool->options_.dir, ec.message()));
  std::sort(spool->segments_.begin(), spool->segments_.end(),
            [](const Segment& a, const Segment& b) { return a.id < b.id; });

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
  if (spool->segments_.empty() || spool->segments_.front().id != spool->readSegment_) {
    spool->readSegment_ = spool->segments_.empty() ? 0 : spool->segments_.front().id;
    spool->readOffset_ = 0;
  }

  // Every record after the position is checked; the first that is not whole
  // ends the spool there.
  for (size_t i = 0; i < spool->segments_.size(); ++i) {
    Segment& seg = spool->segments_[i];
    const std::string path = spool->segmentPath(seg.id);
    int64_t offset = seg.id == spool->readSegment_ ? std::min(spool->readOffset_, seg.size) : 0;
    if (seg.id == spool->readSegment_) spool->readOffset_ = offset;
    FilePtr f{std::fopen(path.c_str(), "rb")};
    if (!f) return Fail(IoError("open spool segment", path));
    std::fseek(f.get(), static_cast<long>(offset), SEEK_SET);
    while (auto r = ReadRecord(f.get(), offset, seg.size)) {
      offset = r->end;
      ++spool->records_;
      spool->bytes_ += static_cast<int64_t>(kHeader + r->bytes.size());
    }
    if (offset == seg.size) continue;
    f.reset();
    if (cutNote != nullptr) {
      *cutNote = fmt::format(
          "{} bytes of damaged or incomplete records cut from {}{}", seg.size - offset, path,
          i + 1 < spool->segments_.size()
              ? fmt::format(", and {} later segments dropped", spool->segments_.size() - i - 1)
              : "");
    }
    fs::resize_file(PathFromUtf8(path), static_cast<uintmax_t>(offset), ec);
    if (ec) return Fail(fmt::format("cut spool segment {}: {}", path, ec.message()));
    seg.size = offset;
    for (size_t j = i + 1; j < spool->segments_.size(); ++j) {
      fs::remove(spool->segmentPath(spool->segments_[j].id), ec);
    }
    spool->segments_.resize(i + 1);
    break;
  }
  spool->lastSync_ = std::chrono::steady_clock::now();
  return spool;
}

Spool::~Spool() {
  if (append_ != nullptr) {
    SyncStream(append_);
    std::fclose(append_);
  }
}

Status Spool::openForAppend(uint64_t id, int64_t size) {
  const std::string path = segmentPath(id);
  append_ = std::fopen(path.c_str(), "ab");
  if (append_ == nullptr) return Fail(IoError("open spool segment", path));
  if (size == 0 && segments_.empty()) {
    readSegment_ = id;
    readOffset_ = 0;
  }
  return {};
}

Status Spool::closeAppend() {
  if (append_ == nullptr) return {};
  const bool synced = SyncStream(append_);
  std::fclose(append_);
  append_ = nullptr;
  unsynced_ = false;
  if (!synced) return Fail(IoError("flush spool segment", segmentPath(segments_.back().id)));
  return {};
}

Result<bool> Spool::Append(std::string_view record) {
  const int64_t size = static_cast<int64_t>(kHeader + record.size());
  if (record.size() > kLongestRecord || bytes_ + size > options_.maxBytes) return false;
  if (segments_.empty() || segments_.back().size >= options_.segmentBytes) {
    if (auto s = closeAppend(); !s) return std::unexpected(s.error());
    const uint64_t id =
        segments_.empty() ? std::max<uint64_t>(readSegment_, 1) : segments_.back().id + 1;
    if (auto s = openForAppend(id, 0); !s) return std::unexpected(s.error());
    segments_.push_back({id, 0});
  } else if (append_ == nullptr) {
    if (auto s = openForAppend(segments_.back().id, segments_.back().size); !s) {
      return std::unexpected(s.error());
    }
  }
  char header[kHeader];
  PutU32(header, static_cast<uint32_t>(record.size()));
  PutU32(header + 4, Crc32(record));
  // To the operating system at once: a killed process loses nothing.
  if (std::fwrite(header, 1, kHeader, append_) != kHeader ||
      std::fwrite(record.data(), 1, record.size(), append_) != record.size() ||
      std::fflush(append_) != 0) {
    return Fail(IoError("write spool segment", segmentPath(segments_.back().id)));
  }
  segments_.back().size += size;
  ++records_;
  bytes_ += size;
  unsynced_ = true;
  if (std::chrono::steady_clock::now() - lastSync_ >= options_.syncEvery) {
    if (auto s = Sync(); !s) return std::unexpected(s.error());
  }
  return true;
}

Status Spool::Sync() {
  lastSync_ = std::chrono::steady_clock::now();
  if (append_ == nullptr || !unsynced_) return {};
  unsynced_ = false;
  if (!SyncStream(append_))
    return Fail(IoError("flush spool segment", segmentPath(segments_.back().id)));
  return {};
}

Result<std::vector<std::string>> Spool::Peek(size_t max) {
  std::vector<std::string> out;
  uint64_t seg = readSegment_;
  int64_t offset = readOffset_;
  for (const Segment& s : segments_) {
    if (s.id < seg) continue;
    if (out.size() >= max) break;
    if (s.id != seg) offset = 0;
    if (offset >= s.size) continue;
    const std::string path = segmentPath(s.id);
    FilePtr f{std::fopen(path.c_str(), "rb")};
    if (!f) return Fail(IoError("open spool segment", path));
    std::fseek(f.get(), static_cast<long>(offset), SEEK_SET);
    while (out.size() < max) {
      auto r = ReadRecord(f.get(), offset, s.size);
      if (!r) break;
      offset = r->end;
      out.push_back(std::move(r->bytes));
    }
  }
  return out;
}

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
    std::fseek(f.get(), static_cast<long>(readOffset_), SEEK_SET);
    while (left > 0) {
      char header[kHeader];
      if (readOffset_ + static_cast<int64_t>(kHeader) > s.size ||
          std::fread(header, 1, kHeader, f.get()) != kHeader) {
        break;
      }
      const int64_t size = static_cast<int64_t>(kHeader) + GetU32(header);
      std::fseek(f.get(), static_cast<long>(size - static_cast<int64_t>(kHeader)), SEEK_CUR);
      readOffset_ += size;
      bytes_ -= size;
      --records_;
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
    for (const Segment& s : segments_) fs::remove(PathFromUtf8(segmentPath(s.id)), ec);
    segments_.clear();
    bytes_ = 0;
    readOffset_ = 0;
    fs::remove(PathFromUtf8(options_.dir) / "position", ec);
    return {};
  }
  while (!segments_.empty() && segments_.front().id < readSegment_) {
    fs::remove(PathFromUtf8(segmentPath(segments_.front().id)), ec);
    segments_.erase(segments_.begin());
  }
  return writePosition();
}

Status Spool::writePosition() {
  const fs::path dir = PathFromUtf8(options_.dir);
  const std::string tmp = (dir / "position.tmp").string();
  {
    FilePtr f{std::fopen(tmp.c_str(), "wb")};
    if (!f) return Fail(IoError("write spool position", tmp));
    std::fprintf(f.get(), "%llu %lld\n", static_cast<unsigned long long>(readSegment_),
                 static_cast<long long>(readOffset_));
    if (!SyncStream(f.get())) return Fail(IoError("write spool position", tmp));
  }
  std::error_code ec;
  fs::rename(PathFromUtf8(tmp), dir / "position", ec);
  if (ec) return Fail(fmt::format("write spool position {}: {}", tmp, ec.message()));
  return {};
}

std::unique_ptr<Spool> OpenOutputSpool(const SpoolOptions& options, std::string_view tag,
                                       SpoolHeld held, Logger& log) {
  std::string cut;
  auto spool = Spool::Open(options, &cut);
  if (!cut.empty()) log.Log(fmt::format("{} Spool: {}", tag, cut));
  if (!spool) {
    log.Log(fmt::format("{} Spool not used: {}", tag, spool.error().Message()));
    return nullptr;
  }
  if (!(*spool)->Empty()) {
    log.Log(fmt::format("{} Spool {} holds {} {} from before: {}", tag, options.dir,
                        (*spool)->Records(), held.records, held.then));
  }
  return std::move(*spool);
}

}  // namespace torvi
