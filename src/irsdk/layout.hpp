// The simulator's telemetry layout, shared by its live memory and its .ibt
// files: a fixed header, variable descriptors, a session-information text and
// records. All numbers are little-endian; records are decoded field by field,
// never by casting packed structs over the bytes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace torvi::irsdk {

inline constexpr size_t kHeaderSize = 112;
inline constexpr size_t kDiskSubHeaderSize = 32;
inline constexpr size_t kVarHeaderSize = 144;
inline constexpr size_t kMaxBufs = 4;

// Element type codes of a variable.
enum VarType : int32_t {
  kTypeChar = 0,
  kTypeBool = 1,
  kTypeInt = 2,
  kTypeBitField = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
};

// Bytes of one element of the type (0 for an unknown type).
int32_t TypeWidth(int32_t type);

using Bytes = std::span<const uint8_t>;

// Little-endian loads and stores; the caller checks the bounds.
template <class T>
T LoadLE(const uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  uint8_t tmp[sizeof(T)];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(tmp, p, sizeof(T));
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) tmp[i] = p[sizeof(T) - 1 - i];
  }
  T value;
  std::memcpy(&value, tmp, sizeof(T));
  return value;
}

template <class T>
void StoreLE(uint8_t* p, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  uint8_t tmp[sizeof(T)];
  std::memcpy(tmp, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, tmp, sizeof(T));
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = tmp[sizeof(T) - 1 - i];
  }
}

struct VarBuf {
  int32_t TickCount = 0;
  int32_t BufOffset = 0;
  std::array<int32_t, 2> Pad{};
};

struct Header {
  int32_t Ver = 0;
  int32_t Status = 0;
  int32_t TickRate = 0;
  int32_t SessionInfoUpdate = 0;
  int32_t SessionInfoLen = 0;
  int32_t SessionInfoOffset = 0;
  int32_t NumVars = 0;
  int32_t VarHeaderOffset = 0;
  int32_t NumBuf = 0;
  int32_t BufLen = 0;
  std::array<int32_t, 2> Pad1{};
  std::array<irsdk::VarBuf, kMaxBufs> VarBuf{};

  // `bytes` holds at least kHeaderSize bytes.
  static Header Decode(const uint8_t* bytes);
  void Encode(uint8_t* out) const;
};

// Field offsets inside the header, for readers of live memory that must
// re-read single fields the simulator changes while it runs.
namespace header_offset {
inline constexpr size_t kStatus = 4;
inline constexpr size_t kSessionInfoUpdate = 12;
inline constexpr size_t kSessionInfoLen = 16;
inline constexpr size_t kSessionInfoOffset = 20;
inline constexpr size_t kNumBuf = 32;
inline constexpr size_t kBufLen = 36;
inline constexpr size_t kVarBuf = 48;
inline constexpr size_t kVarBufSize = 16;
}  // namespace header_offset

struct DiskSubHeader {
  int64_t SessionStartDate = 0;
  double SessionStartTime = 0;
  double SessionEndTime = 0;
  int32_t SessionLapCount = 0;
  int32_t SessionRecordCount = 0;

  static DiskSubHeader Decode(const uint8_t* bytes);
  void Encode(uint8_t* out) const;
};

struct VarHeader {
  int32_t Type = 0;
  int32_t Offset = 0;
  int32_t Count = 0;
  bool CountAsTime = false;
  std::array<char, 32> Name{};
  std::array<char, 64> Desc{};
  std::array<char, 32> Units{};

  static VarHeader Decode(const uint8_t* bytes);
  void Encode(uint8_t* out) const;

  // The text up to the first zero byte, or the whole field without one.
  std::string CleanName() const;
  std::string CleanDesc() const;
  std::string CleanUnits() const;

  // Stores text into a field, cut at the field's size (fixtures, emulator).
  void SetName(std::string_view text);
  void SetDesc(std::string_view text);
  void SetUnits(std::string_view text);
};

}  // namespace torvi::irsdk
