/*
 * Builds an IbtFile in memory. AddVar lays variables back to back from nextOffset_, AddRawVar
 * appends a descriptor untouched, AddRecord appends zero-filled records, and the Set* calls write
 * little-endian values into a record by variable name through At. Build copies everything and
 * fills the header so that descriptors follow the two headers, the session text follows the
 * descriptors and the records follow the text. Serialize then places each part at its header
 * offset. Each record keeps the length BufLen had when it was added, so descriptors and SetBufLen
 * must come before AddRecord.
 */
#include "irsdk/ibt_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace torvi::irsdk {

int32_t IbtWriter::AddVar(std::string_view name, int32_t type, int32_t count, std::string_view desc,
                          std::string_view units) {
  VarHeader v;
  v.Type = type;
  v.Offset = nextOffset_;
  v.Count = count;
  v.SetName(name);
  v.SetDesc(desc);
  v.SetUnits(units);
  vars_.push_back(v);
  // Width and count are each at least 1: a float with count 3 takes 12 bytes, and an unknown type
  // with count 0 still takes 1 byte. AddRawVar does not advance nextOffset_.
  nextOffset_ += std::max(TypeWidth(type), 1) * std::max(count, 1);
  return v.Offset;
}

void IbtWriter::AddRawVar(const VarHeader& var) { vars_.push_back(var); }

int32_t IbtWriter::BufLen() const {
  // An explicit SetBufLen value wins; otherwise the length is the furthest end over all
  // descriptors, raw ones included, with the same minimums as AddVar.
  if (bufLen_ >= 0) return bufLen_;
  int32_t end = 0;
  for (const auto& v : vars_) {
    if (v.Offset < 0) continue;
    end = std::max(end, v.Offset + std::max(TypeWidth(v.Type), 1) * std::max(v.Count, 1));
  }
  return end;
}

size_t IbtWriter::AddRecord() {
  // The length is fixed now, so a later AddVar or SetBufLen leaves existing records at this size.
  records_.emplace_back(static_cast<size_t>(BufLen()), 0);
  return records_.size() - 1;
}

uint8_t* IbtWriter::At(size_t record, std::string_view name, int32_t index, int32_t width) {
  // Searched from the back, so when two descriptors share a name the last one added is written.
  for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
    if (it->CleanName() != name) continue;
    // The position is computed in 64 bits so a large index cannot overflow. An out-of-range
    // position returns null and the setter silently does nothing; a bad record index makes at()
    // throw.
    int64_t at = int64_t{it->Offset} + int64_t{index} * width;
    auto& bytes = records_.at(record);
    if (at < 0 || at + width > static_cast<int64_t>(bytes.size())) return nullptr;
    return bytes.data() + at;
  }
  return nullptr;
}

void IbtWriter::SetInt(size_t record, std::string_view name, int32_t value, int32_t index) {
  // Only SetInt and SetBool take an element index; the other setters always write element 0. The
  // setters never check the descriptor's type.
  if (uint8_t* p = At(record, name, index, 4)) StoreLE(p, value);
}
void IbtWriter::SetUInt(size_t record, std::string_view name, uint32_t value) {
  if (uint8_t* p = At(record, name, 0, 4)) StoreLE(p, value);
}
void IbtWriter::SetFloat(size_t record, std::string_view name, float value) {
  if (uint8_t* p = At(record, name, 0, 4)) StoreLE(p, value);
}
void IbtWriter::SetDouble(size_t record, std::string_view name, double value) {
  if (uint8_t* p = At(record, name, 0, 8)) StoreLE(p, value);
}
void IbtWriter::SetBool(size_t record, std::string_view name, bool value, int32_t index) {
  if (uint8_t* p = At(record, name, index, 1)) *p = value ? 1 : 0;
}

IbtFile IbtWriter::Build() const {
  IbtFile f;
  f.vars = vars_;
  f.sessionInfo = sessionInfo_;
  f.records = records_;
  Header& h = f.header;
  h.Ver = 2;
  h.Status = 1;
  h.TickRate = tickRate_;
  h.SessionInfoUpdate = 1;
  h.NumVars = static_cast<int32_t>(vars_.size());
  // The descriptors start right after the header and sub-header, at 112 + 32 = 144.
  h.VarHeaderOffset = static_cast<int32_t>(kHeaderSize + kDiskSubHeaderSize);
  // For example, 3 descriptors put the session text at 144 + 3 × 144 = 576.
  h.SessionInfoOffset = h.VarHeaderOffset + h.NumVars * static_cast<int32_t>(kVarHeaderSize);
  h.SessionInfoLen = static_cast<int32_t>(sessionInfo_.size());
  h.NumBuf = 1;
  h.BufLen = BufLen();
  // With a 100-byte text at 576, the single record buffer starts at 676.
  h.VarBuf[0].BufOffset = h.SessionInfoOffset + h.SessionInfoLen;
  f.sub.SessionStartDate = startDate_;
  f.sub.SessionRecordCount = static_cast<int32_t>(records_.size());
  return f;
}

std::string IbtFile::Serialize() const {
  std::string out;
  // The output grows zero-filled up to each part's end, so gaps read as zeros and a later part
  // overwrites any overlap. Negative offsets and empty parts are skipped.
  auto place = [&](int64_t at, const void* data, size_t n) {
    if (at < 0 || n == 0) return;
    size_t end = static_cast<size_t>(at) + n;
    if (out.size() < end) out.resize(end, '\0');
    std::memcpy(out.data() + at, data, n);
  };
  uint8_t headerBytes[kHeaderSize];
  header.Encode(headerBytes);
  place(0, headerBytes, kHeaderSize);
  if (withSubHeader) {
    uint8_t subBytes[kDiskSubHeaderSize];
    sub.Encode(subBytes);
    place(kHeaderSize, subBytes, kDiskSubHeaderSize);
  }
  for (size_t i = 0; i < vars.size(); ++i) {
    uint8_t varBytes[kVarHeaderSize];
    vars[i].Encode(varBytes);
    place(int64_t{header.VarHeaderOffset} + static_cast<int64_t>(i * kVarHeaderSize), varBytes,
          kVarHeaderSize);
  }
  place(header.SessionInfoOffset, sessionInfo.data(), sessionInfo.size());
  // Each record advances by its own size, not by header.BufLen.
  int64_t at = header.VarBuf[0].BufOffset;
  for (const auto& record : records) {
    if (at < 0) break;
    place(at, record.data(), record.size());
    at += static_cast<int64_t>(record.size());
  }
  return out;
}

Status WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // "wb" truncates an existing file. errno is read right after fopen fails, before anything can
  // change it.
  if (f == nullptr) return Fail("open " + path + ": " + std::strerror(errno));
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
  int closed = std::fclose(f);
  // A failing fclose counts too, since buffered bytes are flushed there.
  if (n != bytes.size() || closed != 0) return Fail("write " + path + ": short write");
  return {};
}

}  // namespace torvi::irsdk
