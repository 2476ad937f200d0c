// One program at a time in a folder: the file "lock" in it, locked by the
// operating system (flock on POSIX, LockFileEx on Windows) for as long as
// the holder lives, with the holder's PID written in it so that a second
// program can say whose it is. The system releases the lock when the holder
// dies, however it dies: a lock left by a killed program is simply taken.
//
//   auto lock = FolderLock::Take("spool", "the spool folder");
//   if (!lock) ... // "the spool folder spool is in use by another program (PID 4242);
//                  //  stop it or use another folder"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvi {

// Move-only; releases the lock when destroyed.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Locks DIR/lock (the folder must exist). `what` names the folder in the
  // error: "<what> <dir> is in use by another program (PID n); stop it or
  // use another folder" when another
  // holds it (another FolderLock of this process counts as another), else
  // "lock <path>: <cause>".
  static Result<FolderLock> Take(const std::string& dir, std::string_view what);

  bool Held() const { return handle_ != kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  explicit FolderLock(intptr_t handle) : handle_(handle) {}
  void release();
  intptr_t handle_ = kNone;  // a descriptor on POSIX, a HANDLE on Windows
};

// The file name FolderLock uses inside its folder.
inline constexpr std::string_view kFolderLockName = "lock";

}  // namespace torvi
