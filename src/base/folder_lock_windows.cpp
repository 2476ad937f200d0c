/*
 * The Windows side of FolderLock. It opens or creates DIR/lock, shared for reading, writing and
 * deletion, and takes an exclusive, non-blocking lock on one byte far past the start. It then
 * writes the process ID at the start of the file. Since the locked byte lies outside that text, a
 * refused program can still read the text and name the holder. The HANDLE is kept in handle_ as an
 * intptr_t, and closing it ends the lock.
 */
#include <windows.h>
// After windows.h, which everything of Windows' own needs first.
#include <fmt/format.h>

#include <string>

#include "base/folder_lock.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "base/system.hpp"

namespace torvi {
namespace {

// The locked byte lies far past the PID, which other programs read.
constexpr DWORD kLockedOffsetHigh = 1;

}  // namespace

FolderLock::~FolderLock() { release(); }
FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kNone;
}
// Any lock this object holds is released before it takes over the other's handle; the other is
// left holding nothing.
FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

void FolderLock::release() {
  if (handle_ == kNone) return;
  // Closing the handle releases the lock; the file stays.
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

Result<FolderLock> FolderLock::Take(const std::string& dir, std::string_view what) {
  const std::filesystem::path file = PathFromUtf8(dir) / kFolderLockName;
  const std::string path = PathToUtf8(file);
  // OPEN_ALWAYS creates the file when it is missing and otherwise keeps its contents, so a refused
  // program can read the holder's PID.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(
        fmt::format("lock {}: {}", path, SystemErrorText(static_cast<int>(::GetLastError()))));
  }
  // Windows releases a process's locks when it ends, however it ends.
  OVERLAPPED at{};
  // OffsetHigh 1 with a length of one byte locks the byte at offset 2^32, which the short PID text
  // never reaches.
  at.OffsetHigh = kLockedOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    char text[64] = {};
    DWORD n = 0;
    OVERLAPPED start{};
    // A fresh OVERLAPPED reads from offset 0 whatever the file pointer is. One byte of text stays
    // free, so at most 63 bytes are read.
    if (!::ReadFile(h, text, sizeof(text) - 1, &n, &start)) n = 0;
    ::CloseHandle(h);
    // Both codes mean another holder has the lock; any other failure is reported with the system's
    // text.
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return Fail(fmt::format("lock {}: {}", path, SystemErrorText(static_cast<int>(err))));
    }
    // Only the bytes actually read are trimmed, so an empty or unreadable file gives a message
    // without a PID.
    const std::string_view pid = TrimSpace(std::string_view(text, n));
    return Fail(fmt::format("{} {} is in use by another program{}; stop it or use another folder",
                            what, dir, pid.empty() ? "" : fmt::format(" (PID {})", pid)));
  }
  const std::string pid = fmt::format("{}\n", ::GetCurrentProcessId());
  DWORD written = 0;
  OVERLAPPED start{};
  // The file is truncated before the write so that a shorter PID leaves no digits of a longer
  // earlier one. Failures here do not undo the lock, which is already held.
  if (::SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER) ::SetEndOfFile(h);
  ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
  return FolderLock(reinterpret_cast<intptr_t>(h));
}

}  // namespace torvi
