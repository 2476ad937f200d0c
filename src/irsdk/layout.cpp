/*
 * Byte-level codecs for the telemetry layout. Each Decode and Encode pair reads or writes fields
 * at fixed offsets through LoadLE and StoreLE, so neither the struct layout nor the host's byte
 * order affects the bytes. Header, DiskSubHeader and VarHeader Encode write every byte of their
 * 112, 32 and 144 bytes, padding included, so a decoded block encodes back to the same bytes. The
 * text fields are copied raw; CleanText and SetText convert them to and from strings.
 */
#include "irsdk/layout.hpp"

#include <algorithm>

namespace torvi::irsdk {
namespace {

template <size_t N>
std::string CleanText(const std::array<char, N>& field) {
  // The text stops at the first zero byte, or at the field's end; a 32-byte Name with no zero
  // yields all 32 characters.
  const char* end = std::find(field.data(), field.data() + N, '\0');
  return std::string(field.data(), end);
}

template <size_t N>
void SetText(std::array<char, N>& field, std::string_view text) {
  // Zero-filling first means a shorter text leaves no tail of the old one behind.
  field.fill('\0');
  // Text longer than the field is cut to N bytes with no terminator: a 40-character name keeps its
  // first 32.
  std::copy_n(text.data(), std::min(text.size(), N), field.data());
}

}  // namespace

int32_t TypeWidth(int32_t type) {
  switch (type) {
    case kTypeChar:
    case kTypeBool:
      return 1;
    case kTypeInt:
    case kTypeBitField:
    case kTypeFloat:
      return 4;
    case kTypeDouble:
      return 8;
    default:
      // Unknown types give 0; callers either skip them or count them as 1 byte.
      return 0;
  }
}

Header Header::Decode(const uint8_t* b) {
  Header h;
  h.Ver = LoadLE<int32_t>(b + 0);
  h.Status = LoadLE<int32_t>(b + 4);
  h.TickRate = LoadLE<int32_t>(b + 8);
  h.SessionInfoUpdate = LoadLE<int32_t>(b + 12);
  h.SessionInfoLen = LoadLE<int32_t>(b + 16);
  h.SessionInfoOffset = LoadLE<int32_t>(b + 20);
  h.NumVars = LoadLE<int32_t>(b + 24);
  h.VarHeaderOffset = LoadLE<int32_t>(b + 28);
  h.NumBuf = LoadLE<int32_t>(b + 32);
  h.BufLen = LoadLE<int32_t>(b + 36);
  // The padding is kept, not dropped, so that Encode reproduces the bytes.
  h.Pad1 = {LoadLE<int32_t>(b + 40), LoadLE<int32_t>(b + 44)};
  for (size_t i = 0; i < kMaxBufs; ++i) {
    // The VarBuf entry for buffer i starts at 48 + 16 × i; the 4 entries end at byte 112.
    const uint8_t* v = b + header_offset::kVarBuf + i * header_offset::kVarBufSize;
    h.VarBuf[i].TickCount = LoadLE<int32_t>(v);
    h.VarBuf[i].BufOffset = LoadLE<int32_t>(v + 4);
    h.VarBuf[i].Pad = {LoadLE<int32_t>(v + 8), LoadLE<int32_t>(v + 12)};
  }
  return h;
}

void Header::Encode(uint8_t* b) const {
  StoreLE(b + 0, Ver);
  StoreLE(b + 4, Status);
  StoreLE(b + 8, TickRate);
  StoreLE(b + 12, SessionInfoUpdate);
  StoreLE(b + 16, SessionInfoLen);
  StoreLE(b + 20, SessionInfoOffset);
  StoreLE(b + 24, NumVars);
  StoreLE(b + 28, VarHeaderOffset);
  StoreLE(b + 32, NumBuf);
  StoreLE(b + 36, BufLen);
  StoreLE(b + 40, Pad1[0]);
  StoreLE(b + 44, Pad1[1]);
  for (size_t i = 0; i < kMaxBufs; ++i) {
    uint8_t* v = b + header_offset::kVarBuf + i * header_offset::kVarBufSize;
    StoreLE(v, VarBuf[i].TickCount);
    StoreLE(v + 4, VarBuf[i].BufOffset);
    StoreLE(v + 8, VarBuf[i].Pad[0]);
    StoreLE(v + 12, VarBuf[i].Pad[1]);
  }
}

DiskSubHeader DiskSubHeader::Decode(const uint8_t* b) {
  DiskSubHeader s;
  s.SessionStartDate = LoadLE<int64_t>(b + 0);
  s.SessionStartTime = LoadLE<double>(b + 8);
  s.SessionEndTime = LoadLE<double>(b + 16);
  s.SessionLapCount = LoadLE<int32_t>(b + 24);
  s.SessionRecordCount = LoadLE<int32_t>(b + 28);
  return s;
}

void DiskSubHeader::Encode(uint8_t* b) const {
  StoreLE(b + 0, SessionStartDate);
  StoreLE(b + 8, SessionStartTime);
  StoreLE(b + 16, SessionEndTime);
  StoreLE(b + 24, SessionLapCount);
  StoreLE(b + 28, SessionRecordCount);
}

VarHeader VarHeader::Decode(const uint8_t* b) {
  VarHeader v;
  v.Type = LoadLE<int32_t>(b + 0);
  v.Offset = LoadLE<int32_t>(b + 4);
  v.Count = LoadLE<int32_t>(b + 8);
  // Any nonzero byte reads as true, while Encode always writes 1.
  v.CountAsTime = b[12] != 0;
  // The raw bytes, including any after the first zero, are copied so that Encode can reproduce
  // them. Name runs from 16 to 48, Desc to 112 and Units to 144.
  std::memcpy(v.Name.data(), b + 16, v.Name.size());
  std::memcpy(v.Desc.data(), b + 48, v.Desc.size());
  std::memcpy(v.Units.data(), b + 112, v.Units.size());
  return v;
}

void VarHeader::Encode(uint8_t* b) const {
  StoreLE(b + 0, Type);
  StoreLE(b + 4, Offset);
  StoreLE(b + 8, Count);
  b[12] = CountAsTime ? 1 : 0;
  // The three bytes after the flag are zeroed so the block holds no stale buffer contents.
  b[13] = b[14] = b[15] = 0;
  std::memcpy(b + 16, Name.data(), Name.size());
  std::memcpy(b + 48, Desc.data(), Desc.size());
  std::memcpy(b + 112, Units.data(), Units.size());
}

std::string VarHeader::CleanName() const { return CleanText(Name); }
std::string VarHeader::CleanDesc() const { return CleanText(Desc); }
std::string VarHeader::CleanUnits() const { return CleanText(Units); }
void VarHeader::SetName(std::string_view text) { SetText(Name, text); }
void VarHeader::SetDesc(std::string_view text) { SetText(Desc, text); }
void VarHeader::SetUnits(std::string_view text) { SetText(Units, text); }

}  // namespace torvi::irsdk
