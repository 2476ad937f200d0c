// The batching loop of an outbox (outbox.hpp): a bounded queue that producers fill
// without waiting, and a worker that takes its items in batches, hands a
// batch over when it is full or at the next tick of a fixed grid, keeps a
// batch the consumer could not take yet and offers it again after a pause,
// and when closed drains what is left until a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/thread_safety.hpp"

namespace torvi {

// What the consumer did with a batch.
struct FlushResult {
  // Empty: the batch is done with (written, or given up and accounted for).
  // Set: the batch is kept as it is and offered again after this pause.
  std::optional<Duration> retryAfter;

  static FlushResult Done() { return {}; }
  static FlushResult RetryAfter(Duration d) { return {d}; }
};

// Thread-safe: any thread pushes and closes; one worker thread calls Run.
template <class T>
class BatchQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // capacity bounds the queued items (the batch being written is not
  // counted); batches hold maxBatch items; interval is the tick of partial
  // batches (0: no ticks, a partial batch goes out at once). With growTo
  // above maxBatch, a batch taken while more than maxBatch items wait takes
  // them all, up to growTo: batches grow while the consumer is behind and
  // come back to maxBatch once it keeps up.
  BatchQueue(size_t capacity, size_t maxBatch, Duration interval, size_t growTo = 0)
      : capacity_(std::max<size_t>(capacity, 1)),
        maxBatch_(std::max<size_t>(maxBatch, 1)),
        growTo_(std::max(growTo, maxBatch_)),
        interval_(interval) {}

  // Queues the item unless the queue is full or closed. Never waits. The
  // item is moved from only when queued: a refused one stays the caller's.
  bool TryPush(T&& item) {
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      if (items_.size() < maxBatch_ && interval_ > Duration::zero()) return true;
    }
    cv_.notify_one();
    return true;
  }

  // Queues the item, waiting while the queue is full, for a producer that
  // may wait (a file has no pace of its own to keep). False when closed, or
  // when ctx ends first (the item then stays the caller's).
  bool PushWait(T&& item, const Context& ctx) {
    {
      MutexLock lock(mu_);
      // Slices, so that a cancelled context is seen without a hook into it.
      while (!closed_ && items_.size() >= capacity_) {
        if (ctx.Done()) return false;
        space_.wait_for(lock.native(), std::chrono::milliseconds(20));
      }
      if (closed_) return false;
      items_.push_back(std::move(item));
      if (items_.size() < maxBatch_ && interval_ > Duration::zero()) return true;
    }
    cv_.notify_one();
    return true;
  }

  // Ends the intake; the worker drains what is queued until drainDeadline,
  // then gives up on the rest. Idempotent (the first deadline holds).
  void Close(Clock::time_point drainDeadline) {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      drainDeadline_ = drainDeadline;
    }
    cv_.notify_all();
    space_.notify_all();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Items not yet done with: queued, or in the batch being written.
  size_t Pending() const {
    MutexLock lock(mu_);
    return items_.size() + inBatch_;
  }

  // The worker: calls flush(std::vector<T>& batch) -> FlushResult with each
  // batch, in queue order, until closed and drained or past the drain
  // deadline; then calls abandon(n) once with the number of items it gave up
  // on (0 when none). flush must not clear a batch it asks to retry.
  template <class Flush, class Abandon>
  void Run(Flush&& flush, Abandon&& abandon) {
    Run(flush, abandon, [] {});
  }
  // As above, and calls idle() at each tick that finds nothing to write
  // before the queue is closed (work of the consumer's own, such as what it
  // kept elsewhere); not with an interval of 0.
  template <class Flush, class Abandon, class Idle>
  void Run(Flush&& flush, Abandon&& abandon, Idle&& idle) {
    std::vector<T> batch;
    batch.reserve(maxBatch_);
    auto nextTick = Clock::now() + interval_;
    bool retrying = false;  // the batch is kept until retryAt
    Clock::time_point retryAt{};
    while (true) {
      MutexLock lock(mu_);
      if (closed_ && Clock::now() >= drainDeadline_) break;
      if (closed_ && items_.empty() && batch.empty()) break;
      const auto now = Clock::now();
      if (retrying) {
        // A kept batch waits out its pause; nothing new is taken meanwhile,
        // so the queue bound applies. A pause past the drain deadline is
        // not waited out.
        if (closed_ && retryAt >= drainDeadline_) break;
        if (now < retryAt) {
          // Closing cuts the pause short to the drain deadline.
          const bool wasClosed = closed_;
          const auto until = closed_ ? std::min(retryAt, drainDeadline_) : retryAt;
          cv_.wait_until(lock.native(), until,
                         [&]() TORVI_REQUIRES(mu_) { return closed_ != wasClosed; });
          continue;
        }
      } else {
        // Items stay queued until a batch goes out, so that a producer's
        // wake-up (a full batch waiting) sees all of them.
        const bool full = items_.size() >= maxBatch_;
        const bool tick =
            interval_ <= Duration::zero() || now >= nextTick || (hurry_ && !items_.empty());
        if (!full && !tick && !closed_) {
          cv_.wait_until(lock.native(), nextTick, [&]() TORVI_REQUIRES(mu_) {
            return closed_ || items_.size() >= maxBatch_ || (hurry_ && !items_.empty());
          });
          continue;
        }
        const bool wasFull = items_.size() >= capacity_;
        const size_t limit = items_.size() > maxBatch_ ? growTo_ : maxBatch_;
        while (!items_.empty() && batch.size() < limit) {
          batch.push_back(std::move(items_.front()));
          items_.pop_front();
        }
        if (wasFull && items_.size() < capacity_) space_.notify_all();
        if (tick && interval_ > Duration::zero()) {
          // Ticks stay on their grid; ticks missed while writing are skipped.
          while (nextTick <= now) nextTick += interval_;
        }
        if (batch.empty()) {
          if (!closed_ && interval_ <= Duration::zero()) {
            cv_.wait(lock.native(),
                     [&]() TORVI_REQUIRES(mu_) { return closed_ || !items_.empty(); });
          } else if (!closed_ && tick) {
            lock.Unlock();
            idle();
            lock.Lock();
          }
          continue;
        }
      }
      inBatch_ = batch.size();
      lock.Unlock();
      FlushResult result = flush(batch);
      retrying = result.retryAfter.has_value();
      if (retrying) {
        retryAt = Clock::now() + result.retryAfter.value_or(Duration::zero());
      } else {
        batch.clear();
      }
      lock.Lock();
      inBatch_ = batch.size();
    }
    size_t left = batch.size();
    {
      MutexLock lock(mu_);
      left += items_.size();
      items_.clear();
    }
    abandon(left);
  }

  // No more items are coming soon (the end of a replay): a partial batch
  // goes out as soon as it is queued rather than at the next tick.
  void Hurry() {
    {
      MutexLock lock(mu_);
      hurry_ = true;
    }
    cv_.notify_all();
  }

  // The drain deadline, once closed (the time point's maximum before).
  Clock::time_point DrainDeadline() const {
    MutexLock lock(mu_);
    return drainDeadline_;
  }

 private:
  const size_t capacity_;
  const size_t maxBatch_;
  const size_t growTo_;
  const Duration interval_;
  mutable Mutex mu_;
  std::condition_variable cv_;     // the worker waits for items or a tick
  std::condition_variable space_;  // waiting producers wait for room
  std::deque<T> items_ TORVI_GUARDED_BY(mu_);
  bool closed_ TORVI_GUARDED_BY(mu_) = false;
  bool hurry_ TORVI_GUARDED_BY(mu_) = false;
  size_t inBatch_ TORVI_GUARDED_BY(mu_) = 0;
  Clock::time_point drainDeadline_ TORVI_GUARDED_BY(mu_) = Clock::time_point::max();
};

}  // namespace torvi
