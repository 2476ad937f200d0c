#include "irsdk/replay_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "base/sql_quote.hpp"
#include "base/terminal_text.hpp"

namespace torvi::irsdk {

namespace {

// What is wrong with a file, in its reader's terms: where it ends against
// where it should, which part lies outside it.
std::string truncatedAt(int64_t size, int64_t expected) {
  if (size == 0) return "the file is empty";
  return fmt::format("truncated at byte {} of {} expected", size, expected);
}

// The checks that keep every later read inside the file. A file cut short
// (its parts all lie within the length its records imply) is told as
// truncated; a part the header puts elsewhere is named.
Status checkHeaders(const Header& h, const DiskSubHeader& sub, int64_t fileSize) {
  if (h.NumVars <= 0) return Fail(fmt::format("invalid .ibt header: {} variables", h.NumVars));
  if (h.BufLen <= 0) return Fail(fmt::format("invalid .ibt header: record length {}", h.BufLen));
  if (sub.SessionRecordCount <= 0) {
    return Fail(fmt::format("invalid .ibt disk sub-header: {} records", sub.SessionRecordCount));
  }
  const int64_t dataStart = h.VarBuf[0].BufOffset;
  const int64_t varEnd = h.VarHeaderOffset + int64_t{h.NumVars} * kVarHeaderSize;
  const int64_t infoEnd = int64_t{h.SessionInfoOffset} + h.SessionInfoLen;
  const int64_t expected = dataStart + int64_t{h.BufLen} * sub.SessionRecordCount;
  auto outside = [&](std::string_view part, int64_t offset) {
    return Fail(fmt::format("invalid .ibt header: {} at offset {} lie outside the file of {} bytes",
                            part, offset, fileSize));
  };
  if (h.VarHeaderOffset < 0) return outside("variable descriptors", h.VarHeaderOffset);
  if (dataStart < 0) return outside("records", dataStart);
  const bool hasInfo = h.SessionInfoLen != 0;
  if (hasInfo && (h.SessionInfoLen < 0 || h.SessionInfoOffset <= 0)) {
    return Fail(fmt::format(
        "invalid .ibt header: session information at offset {} ({} bytes) lies outside the file "
        "of {} bytes",
        h.SessionInfoOffset, h.SessionInfoLen, fileSize));
  }
  if (expected > fileSize && varEnd <= expected && (!hasInfo || infoEnd <= expected)) {
    const int64_t whole = std::max<int64_t>(0, fileSize - dataStart) / h.BufLen;
    return Fail("failed to read .ibt file",
                Error(fmt::format("{} ({} of {} records)", truncatedAt(fileSize, expected),
                                  std::min<int64_t>(whole, sub.SessionRecordCount),
                                  sub.SessionRecordCount)));
  }
  if (varEnd > fileSize) {
    return Fail(fmt::format(
        "invalid .ibt header: {} variable descriptors at offset {} reach past the end of the file "
        "of {} bytes",
        h.NumVars, h.VarHeaderOffset, fileSize));
  }
  if (hasInfo && infoEnd > fileSize) {
    return Fail(fmt::format(
        "invalid .ibt header: session information at offset {} ({} bytes) lies outside the file "
        "of {} bytes",
        h.SessionInfoOffset, h.SessionInfoLen, fileSize));
  }
  if (expected > fileSize) return outside("records", dataStart);
  return {};
}

// Every descriptor the frames read lies inside the record. Types this
// reader does not know are never read (the schema dump still lists them).
Status checkDescriptors(const Header& h, const std::vector<VarHeader>& vars) {
  for (size_t i = 0; i < vars.size(); ++i) {
    const VarHeader& v = vars[i];
    const int64_t width = TypeWidth(v.Type);
    if (width == 0) continue;
    const int64_t count = std::max<int32_t>(v.Count, 1);
    if (v.Offset < 0 || v.Offset + width * count > h.BufLen) {
      return Fail(fmt::format(
          "invalid .ibt variable descriptor {} ({}): {} × {} bytes at offset {} lie outside the "
          "record of {} bytes",
          i, ShownText(v.CleanName()), count, width, v.Offset, h.BufLen));
    }
  }
  return {};
}

}  // namespace

ReplayReader::ReplayReader(std::string filePath, bool loop, double speed, Stamp stamp)
    : filePath_(std::move(filePath)),
      loop_(loop),
      speedMultiplier_(speed > 0 ? speed : 1),
      stamp_(stamp) {}

Status ReplayReader::Connect(const Context&) {
  std::unique_lock lock(mu_);
  if (connected_) return {};

  auto opened = File::Open(filePath_);
  if (!opened) return Fail(fmt::format("failed to open .ibt file {}", filePath_), opened.error());
  File file = std::move(*opened);
  // Every length taken from the file is checked against its size before it
  // sizes an allocation, so a corrupt header cannot ask for gigabytes.
  const int64_t fileSize = file.Size().value_or(0);

  constexpr int64_t kHeadersEnd = kHeaderSize + kDiskSubHeaderSize;
  uint8_t headerBytes[kHeaderSize];
  if (fileSize < static_cast<int64_t>(kHeaderSize)) {
    return Fail("failed to read .ibt header", Error(truncatedAt(fileSize, kHeaderSize)));
  }
  if (auto s = file.ReadFull(headerBytes, kHeaderSize); !s) {
    return Fail("failed to read .ibt header", s.error());
  }
  Header header = Header::Decode(headerBytes);

  uint8_t subBytes[kDiskSubHeaderSize];
  if (fileSize < kHeadersEnd) {
    return Fail("failed to read .ibt disk sub-header", Error(truncatedAt(fileSize, kHeadersEnd)));
  }
  if (auto s = file.ReadFull(subBytes, kDiskSubHeaderSize); !s) {
    return Fail("failed to read .ibt disk sub-header", s.error());
  }
  DiskSubHeader sub = DiskSubHeader::Decode(subBytes);
  std::optional<int32_t> cutShortOf;
  if (takeCutShort_ && header.NumVars > 0 && header.BufLen > 0) {
    const int64_t dataStart = header.VarBuf[0].BufOffset;
    const int64_t whole =
        dataStart > 0 && fileSize > dataStart ? (fileSize - dataStart) / header.BufLen : 0;
    if (whole > 0 && (sub.SessionRecordCount <= 0 || whole < sub.SessionRecordCount)) {
      cutShortOf = std::max<int32_t>(sub.SessionRecordCount, 0);
      sub.SessionRecordCount = static_cast<int32_t>(std::min<int64_t>(whole, INT32_MAX));
    }
  }

  // A file whose header describes no variables or no record is not a
  // recording (a fragment, or another kind of file); one cut short or
  // pointing outside itself is refused here, before anything is read.
  if (auto s = checkHeaders(header, sub, fileSize); !s) return s;

  if (auto s = file.Seek(header.VarHeaderOffset); !s) {
    return Fail("failed to seek to var headers", s.error());
  }
  std::vector<VarHeader> headers;
  if (header.NumVars > 0) {
    const int64_t fit = std::max<int64_t>(0, fileSize - header.VarHeaderOffset) /
                        static_cast<int64_t>(kVarHeaderSize);
    headers.reserve(static_cast<size_t>(std::min<int64_t>(header.NumVars, fit)));
  }
  for (int32_t i = 0; i < header.NumVars; ++i) {
    uint8_t varBytes[kVarHeaderSize];
    if (auto s = file.ReadFull(varBytes, kVarHeaderSize); !s) {
      return Fail(fmt::format("failed reading var header {}", i), s.error());
    }
    headers.push_back(VarHeader::Decode(varBytes));
  }

  if (auto s = checkDescriptors(header, headers); !s) return s;

  SessionMetadata metadata;
  if (header.SessionInfoLen > 0 && header.SessionInfoOffset > 0 &&
      int64_t{header.SessionInfoOffset} + header.SessionInfoLen <= fileSize) {
    std::string text(static_cast<size_t>(header.SessionInfoLen), '\0');
    if (file.Seek(header.SessionInfoOffset) &&
        file.ReadFull(reinterpret_cast<uint8_t*>(text.data()), text.size())) {
      metadata = ParseSessionInfo(text);
    }
  }
  metadata.SessionStartDate = sub.SessionStartDate;
  if (metadata.SessionStartDate <= 0) {
    if (auto mtime = file.ModTime(); mtime && *mtime > 0) metadata.SessionStartDate = *mtime;
  }

  const int64_t dataStart = header.VarBuf[0].BufOffset;
  if (auto s = file.Seek(dataStart); !s) {
    return Fail("failed to seek to data buffer", s.error());
  }

  file_ = std::move(file);
  header_ = header;
  subHeader_ = sub;
  cutShortOf_ = cutShortOf;
  metadataVersion_.fetch_add(1, std::memory_order_relaxed);
  metadata_ = std::move(metadata);
  varMap_ = VarMap(headers);
  varHeaders_ = std::move(headers);
  dataStartOffset_ = dataStart;
  recordBuffer_.assign(static_cast<size_t>(header.BufLen), 0);
  currentRecord_ = 0;
  pacer_.Reset();
  connected_ = true;
  return {};
}

std::chrono::nanoseconds ReplayReader::Interval() const {
  std::shared_lock lock(mu_);
  return IntervalLocked();
}

std::chrono::nanoseconds ReplayReader::IntervalLocked() const {
  const double rate = header_.TickRate > 0 ? header_.TickRate : 60;
  const double ns = 1e9 / (rate * speedMultiplier_);
  // Truncated to whole nanoseconds; an absurdly slow speed saturates.
  if (!(ns < 9.2e18)) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

Result<telemetry::FramePtr> ReplayReader::ReadFrame(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!connected_ || !file_.IsOpen()) return Fail("replay reader not connected");
  const auto interval = IntervalLocked();

  // Frames fall on an absolute schedule: the time spent between reads does
  // not slow the rate down.
  if (pacerInterval_ != interval) {
    pacer_ = Pacer(interval);
    pacerInterval_ = interval;
  }
  // Unpaced, there is nothing to wait for, nor a clock to read.
  if (interval > std::chrono::nanoseconds::zero()) {
    const auto now = Clock::now();
    const auto due = pacer_.Due(now);
    if (due > now && ctx.WaitUntil(due)) return std::unexpected(*ctx.Err());
  }

  auto rewind = [&]() -> Status {
    if (auto s = file_.Seek(dataStartOffset_); !s) return Fail("failed to rewind .ibt", s.error());
    currentRecord_ = 0;
    return {};
  };

  if (currentRecord_ >= subHeader_.SessionRecordCount) {
    if (!loop_) return std::unexpected(Error::EndOfStream());
    if (auto s = rewind(); !s) return std::unexpected(s.error());
  }

  auto read = file_.ReadFull(recordBuffer_.data(), recordBuffer_.size());
  if (!read && loop_ && currentRecord_ > 0 &&
      (read.error().Is(ErrorKind::kEndOfStream) || read.error().Message() == "unexpected EOF")) {
    // The file ends before the record count its sub-header claims: treat
    // the records it does hold as the whole recording and start over, so a
    // looping replay never stalls on a short file.
    if (auto s = rewind(); !s) return std::unexpected(s.error());
    read = file_.ReadFull(recordBuffer_.data(), recordBuffer_.size());
  }
  if (!read) {
    if (read.error().Message() == "unexpected EOF") {
      // A partial last record is the end of the recording, not data.
      return std::unexpected(Error::EndOfStream());
    }
    return std::unexpected(read.error());
  }

  auto frame = frameOf(currentRecord_);
  ++currentRecord_;
  return frame;
}

// The frame of the record in recordBuffer_.
telemetry::FramePtr ReplayReader::frameOf(int32_t index) {
  auto frame = varMap_.ExtractFrame(recordBuffer_, index);
  metadata_.PopulateFrame(frame.get());
  if (stamp_ == Stamp::kRecording) {
    // Whole nanoseconds of the session time. Values no recording holds
    // (NaN, infinite, a session of years, a start past 2255) count as 0
    // rather than overflow the time.
    const double ns = frame->SessionTime * 1e9;
    const int64_t offset = std::isfinite(ns) && std::abs(ns) < 1e17 ? std::llround(ns) : 0;
    const int64_t start =
        metadata_.SessionStartDate < 9'000'000'000 ? metadata_.SessionStartDate : 0;
    frame->Timestamp =
        telemetry::TimePoint(std::chrono::seconds(start)) + std::chrono::nanoseconds(offset);
    if (auto tick = varMap_.SessionTickOf(recordBuffer_)) frame->SessionTick = *tick;
  }
  return frame;
}

Status ReplayReader::Close() {
  std::unique_lock lock(mu_);
  connected_ = false;
  return file_.Close();
}

bool ReplayReader::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

SessionMetadata ReplayReader::Metadata() const {
  std::shared_lock lock(mu_);
  return metadata_;
}

std::vector<VarHeader> ReplayReader::VarHeaders() const {
  std::shared_lock lock(mu_);
  return varHeaders_;
}

Header ReplayReader::FileHeader() const {
  std::shared_lock lock(mu_);
  return header_;
}

DiskSubHeader ReplayReader::SubHeader() const {
  std::shared_lock lock(mu_);
  return subHeader_;
}

std::string ReplayReader::Summary() const {
  std::shared_lock lock(mu_);
  if (!connected_) return "Replay file not loaded";
  return fmt::format(
      "File: {}\nTick Rate: {} Hz\nTotal Records: {}\nVariables: {}\nFrame Buffer Size: {} bytes\n",
      TerminalSafe(filePath_), header_.TickRate, subHeader_.SessionRecordCount, header_.NumVars,
      header_.BufLen);
}

namespace {

struct ColumnType {
  const char* type;
  const char* codec;
};

ColumnType ColumnTypeOf(int32_t type, int32_t count) {
  const bool scalar = count <= 1;
  switch (type) {
    case kTypeChar:
      return scalar ? ColumnType{"Int8", "CODEC(T64, ZSTD(1))"}
                    : ColumnType{"String", "CODEC(ZSTD(1))"};
    case kTypeBool:
      return scalar ? ColumnType{"UInt8", "CODEC(T64, ZSTD(1))"}
                    : ColumnType{"Array(UInt8)", "CODEC(ZSTD(1))"};
    case kTypeInt:
      return scalar ? ColumnType{"Int32", "CODEC(DoubleDelta, ZSTD(1))"}
                    : ColumnType{"Array(Int32)", "CODEC(ZSTD(1))"};
    case kTypeBitField:
      return scalar ? ColumnType{"UInt32", "CODEC(T64, ZSTD(1))"}
                    : ColumnType{"Array(UInt32)", "CODEC(ZSTD(1))"};
    case kTypeFloat:
      return scalar ? ColumnType{"Float32", "CODEC(Gorilla, ZSTD(1))"}
                    : ColumnType{"Array(Float32)", "CODEC(ZSTD(1))"};
    case kTypeDouble:
      return scalar ? ColumnType{"Float64", "CODEC(Gorilla, ZSTD(1))"}
                    : ColumnType{"Array(Float64)", "CODEC(ZSTD(1))"};
    default:
      return {"String", "CODEC(ZSTD(1))"};
  }
}

}  // namespace

std::optional<int32_t> ReplayReader::CutShortOf() const {
  std::shared_lock lock(mu_);
  return cutShortOf_;
}

std::string ReplayReader::GenerateClickHouseDDL(std::string_view database,
                                                std::string_view table) const {
  std::shared_lock lock(mu_);
  std::string out =
      fmt::format("CREATE TABLE IF NOT EXISTS {}.{} (\n", Identifier(database), Identifier(table));
  out += "    timestamp DateTime64(3, 'UTC') CODEC(DoubleDelta, ZSTD(1)),\n";
  // A file may name two variables alike; a table cannot. The later ones get
  // the first free "_2", "_3", ... suffix, in file order (so the same file
  // always gives the same names), and their comment says whose twin they are.
  std::unordered_set<std::string> taken{"timestamp"};
  for (size_t i = 0; i < varHeaders_.size(); ++i) {
    const VarHeader& v = varHeaders_[i];
    const std::string name = v.CleanName();
    if (name.empty()) continue;
    std::string column = name;
    std::string note;
    if (taken.contains(column)) {
      for (int k = 2; taken.contains(column); ++k) column = fmt::format("{}_{}", name, k);
      note = fmt::format("duplicate of {}, variable {}", name, i);
    }
    taken.insert(column);
    const ColumnType col = ColumnTypeOf(v.Type, v.Count);
    std::string text = v.CleanDesc();
    if (!v.CleanUnits().empty()) text += " [" + v.CleanUnits() + "]";
    if (!note.empty()) text += text.empty() ? note : " (" + note + ")";
    // The column grammar is: name type [COMMENT '...'] [CODEC(...)].
    const std::string comment =
        text.empty() ? "" : fmt::format(" COMMENT '{}'", EscapeStringLiteral(text));
    out += fmt::format("    {} {}{} {},\n", Identifier(column), col.type, comment, col.codec);
  }
  out += ") ENGINE = MergeTree()\n";
  // Ordered by the tick too when the file has one.
  out += taken.contains("SessionTick") ? "ORDER BY (timestamp, SessionTick)\n"
                                       : "ORDER BY timestamp\n";
  out += "SETTINGS index_granularity = 8192;\n";
  return out;
}

}  // namespace torvi::irsdk
