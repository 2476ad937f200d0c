/*
 * Creates the simulator's region as a page-file-backed named mapping and the data-valid event as a
 * named auto-reset event. Nothing is unlinked on destruction: the named objects go away once their
 * last handle closes.
 */
#include <windows.h>

#include <string>

#include "irsdk/windows_reader.hpp"
#include "sim_region.hpp"

namespace torvi::tools {
namespace {

std::wstring Wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

class WindowsSimRegion final : public SimRegion {
 public:
  ~WindowsSimRegion() override {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    if (map_ != nullptr) CloseHandle(map_);
    if (event_ != nullptr) CloseHandle(event_);
  }

  bool Create(size_t size, std::string& error) {
    // The 64-bit size is split into high and low words, so a size of 0x100000010 gives 1 and 0x10.
    map_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                              static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
                              static_cast<DWORD>(size), Wide(irsdk::kMemMapFileName).c_str());
    if (map_ == nullptr) return Failed(error, "CreateFileMappingW");
    data_ = static_cast<uint8_t*>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (data_ == nullptr) return Failed(error, "MapViewOfFile");
    // Zeroed here to meet the promise of CreateSimRegion.
    ZeroMemory(data_, size);
    // Auto-reset and unset at first: SetEvent keeps it set until one waiting reader is released,
    // so repeated signals collapse into one wake-up.
    event_ = CreateEventW(nullptr, FALSE, FALSE, Wide(irsdk::kDataValidEventName).c_str());
    if (event_ == nullptr) return Failed(error, "CreateEventW");
    return true;
  }

  uint8_t* Data() override { return data_; }
  void Signal() override { SetEvent(event_); }

 private:
  // Reads GetLastError, so it must be called straight after the failing call.
  static bool Failed(std::string& error, const std::string& step) {
    error = step + ": system error " + std::to_string(GetLastError());
    return false;
  }

  HANDLE map_ = nullptr;
  HANDLE event_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace

std::unique_ptr<SimRegion> CreateSimRegion(size_t size, std::string& error) {
  auto region = std::make_unique<WindowsSimRegion>();
  if (!region->Create(size, error)) return nullptr;
  return region;
}

}  // namespace torvi::tools
