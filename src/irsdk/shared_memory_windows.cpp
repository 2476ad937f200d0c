/*
 * Implements the shared-memory interface on Windows: it opens a named file mapping read-only, maps
 * a view of it, opens the named data-valid event and waits on it, and closes handles. Each handle
 * is the raw HANDLE value cast to OsHandle, so 0 means none; a failed OpenEventW therefore yields
 * 0. Failures carry the system's message text.
 */
#include <fmt/format.h>
#include <windows.h>

#include <string>

#include "irsdk/shared_memory.hpp"

namespace torvi::irsdk {
namespace {

std::wstring Wide(std::string_view text) {
  // The object names are ASCII.
  return std::wstring(text.begin(), text.end());
}

std::string SystemError(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates text and n is its length; when the
  // code has no message, the text becomes "system error 1234" for code 1234.
  std::string out = n > 0 ? std::string(text, n) : fmt::format("system error {}", code);
  if (text != nullptr) LocalFree(text);
  // System messages end in a period and CR LF; trimming them lets the text sit after a colon in a
  // longer line.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

using OpenFileMappingWFn = HANDLE(WINAPI*)(DWORD, BOOL, LPCWSTR);

class WindowsSharedMemory final : public SharedMemoryOS {
 public:
  Result<OsHandle> OpenMapping(std::string_view name) override {
    // Looked up by name in the system's kernel32 on first use.
    static const auto open = reinterpret_cast<OpenFileMappingWFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "OpenFileMappingW")));
    if (open == nullptr) return Fail("OpenFileMappingW not found in kernel32.dll");
    HANDLE h = open(FILE_MAP_READ, FALSE, Wide(name).c_str());
    if (h == nullptr) return Fail(SystemError(GetLastError()));
    return reinterpret_cast<OsHandle>(h);
  }

  Result<MappedView> MapView(OsHandle mapping) override {
    // Offset 0 and size 0 map the whole mapping.
    void* p = MapViewOfFile(reinterpret_cast<HANDLE>(mapping), FILE_MAP_READ, 0, 0, 0);
    if (p == nullptr) return Fail(SystemError(GetLastError()));
    MEMORY_BASIC_INFORMATION info{};
    // MapViewOfFile reports no length, so the size of the region that VirtualQuery finds starting
    // at p is taken as the view's size.
    if (VirtualQuery(p, &info, sizeof(info)) == 0) {
      UnmapViewOfFile(p);
      return Fail(SystemError(GetLastError()));
    }
    return MappedView{static_cast<const uint8_t*>(p), static_cast<size_t>(info.RegionSize)};
  }

  OsHandle OpenEvent(std::string_view name) override {
    // A missing event gives a null handle, which is 0, and the reader then skips waiting.
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, Wide(name).c_str());
    return reinterpret_cast<OsHandle>(h);
  }

  WaitResult Wait(OsHandle event, uint32_t timeoutMs) override {
    DWORD r = WaitForSingleObject(reinterpret_cast<HANDLE>(event), timeoutMs);
    if (r == WAIT_TIMEOUT) return WaitResult::kTimeout;
    // WAIT_ABANDONED and WAIT_FAILED both count as kFailed.
    return r == WAIT_OBJECT_0 ? WaitResult::kSignaled : WaitResult::kFailed;
  }

  void Unmap(const MappedView& view) override { UnmapViewOfFile(view.data); }

  void CloseHandle(OsHandle handle) override {
    if (handle != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  }
};

}  // namespace

std::unique_ptr<SharedMemoryOS> NewPlatformSharedMemory() {
  return std::make_unique<WindowsSharedMemory>();
}

}  // namespace torvi::irsdk
