// Writes telemetry in the simulator's layout from descriptors, a session text
// and records: small fixtures for tests, the bundled sample, the emulator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "irsdk/layout.hpp"

namespace torvi::irsdk {

// Everything a telemetry file holds. Serialize writes the fields exactly as
// they stand, so a test can corrupt any of them after Build.
struct IbtFile {
  Header header;
  DiskSubHeader sub;
  std::vector<VarHeader> vars;
  std::string sessionInfo;
  std::vector<std::vector<uint8_t>> records;
  // Write the disk sub-header (files); live memory has none.
  bool withSubHeader = true;

  // Header at 0, sub-header at 112, descriptors at VarHeaderOffset, the text
  // at SessionInfoOffset, records back to back from VarBuf[0].BufOffset.
  // Negative offsets are skipped.
  std::string Serialize() const;
};

// Single-threaded builder.
class IbtWriter {
 public:
  // Adds a variable after the previous ones (no gaps); returns its offset.
  int32_t AddVar(std::string_view name, int32_t type, int32_t count = 1, std::string_view desc = "",
                 std::string_view units = "");
  // Adds a descriptor exactly as given (any offset, any name bytes).
  void AddRawVar(const VarHeader& var);
  void SetSessionInfo(std::string text) { sessionInfo_ = std::move(text); }
  void SetTickRate(int32_t rate) { tickRate_ = rate; }
  void SetSessionStartDate(int64_t seconds) { startDate_ = seconds; }
  // Record length; by default the end of the last variable.
  void SetBufLen(int32_t len) { bufLen_ = len; }
  int32_t BufLen() const;

  // A new zero-filled record; set its values with the Set* calls.
  size_t AddRecord();
  void SetInt(size_t record, std::string_view name, int32_t value, int32_t index = 0);
  void SetUInt(size_t record, std::string_view name, uint32_t value);
  void SetFloat(size_t record, std::string_view name, float value);
  void SetDouble(size_t record, std::string_view name, double value);
  void SetBool(size_t record, std::string_view name, bool value, int32_t index = 0);

  // Lays the parts out and fills the header and sub-header.
  IbtFile Build() const;

 private:
  uint8_t* At(size_t record, std::string_view name, int32_t index, int32_t width);

  std::vector<VarHeader> vars_;
  std::string sessionInfo_;
  std::vector<std::vector<uint8_t>> records_;
  int32_t tickRate_ = 60;
  int64_t startDate_ = 0;
  int32_t bufLen_ = -1;
  int32_t nextOffset_ = 0;
};

// Writes bytes to a file, replacing it.
Status WriteFileBytes(const std::string& path, std::string_view bytes);

}  // namespace torvi::irsdk
