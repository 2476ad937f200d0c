// Locking contracts the compiler checks: with clang, -Wthread-safety
// refuses a read or write of a TORVI_GUARDED_BY field without its mutex,
// and a call of a TORVI_REQUIRES function without the lock held. Other
// compilers see plain std::mutex and std::unique_lock.
//
//   mutable Mutex mu_;
//   int64_t count_ TORVI_GUARDED_BY(mu_) = 0;
//   void add() { MutexLock lock(mu_); ++count_; }
//   cv_.wait(lock.native(), ...);   // condition variables wait on the lock
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TORVI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TORVI_THREAD_ANNOTATION(x)
#endif

#define TORVI_CAPABILITY(x) TORVI_THREAD_ANNOTATION(capability(x))
#define TORVI_SCOPED_CAPABILITY TORVI_THREAD_ANNOTATION(scoped_lockable)
#define TORVI_GUARDED_BY(x) TORVI_THREAD_ANNOTATION(guarded_by(x))
#define TORVI_PT_GUARDED_BY(x) TORVI_THREAD_ANNOTATION(pt_guarded_by(x))
#define TORVI_REQUIRES(...) TORVI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TORVI_EXCLUDES(...) TORVI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TORVI_ACQUIRE(...) TORVI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TORVI_RELEASE(...) TORVI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TORVI_ACQUIRE_SHARED(...) TORVI_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TORVI_RELEASE_SHARED(...) TORVI_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TORVI_RETURN_CAPABILITY(x) TORVI_THREAD_ANNOTATION(lock_returned(x))
#define TORVI_NO_THREAD_SAFETY_ANALYSIS TORVI_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace torvi {

// std::mutex with the annotations.
class TORVI_CAPABILITY("mutex") Mutex {
 public:
  void lock() TORVI_ACQUIRE() { mu_.lock(); }
  void unlock() TORVI_RELEASE() { mu_.unlock(); }
  // For std::unique_lock in MutexLock only.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. native() gives the std::unique_lock a
// std::condition_variable waits on; the wait gives the lock back before it
// returns, so the analysis still holds.
class TORVI_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TORVI_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() TORVI_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // Lets go early (before a network call); Lock takes it again.
  void Unlock() TORVI_RELEASE() { lock_.unlock(); }
  void Lock() TORVI_ACQUIRE() { lock_.lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex with the annotations: many readers or one writer.
class TORVI_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() TORVI_ACQUIRE() { mu_.lock(); }
  void unlock() TORVI_RELEASE() { mu_.unlock(); }
  void lock_shared() TORVI_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TORVI_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex for writing for its scope.
class TORVI_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) TORVI_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() TORVI_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class TORVI_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) TORVI_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() TORVI_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace torvi
