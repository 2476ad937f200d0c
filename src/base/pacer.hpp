// When each frame of a paced source is due: on an absolute schedule, so that
// the time spent between frames does not add up into a slower rate, and
// without a burst of catch-up frames after a long stall.
#pragma once

#include <chrono>

#include "base/duration.hpp"

namespace torvi {

// Not thread-safe: owned by one reader.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // interval 0 or below: every frame is due at once.
  explicit Pacer(Duration interval, Duration maxLag = std::chrono::seconds(1))
      : interval_(interval), maxLag_(maxLag) {}

  // When the next frame is due, given the time now; each call takes one
  // slot of the schedule. The first frame is due at once. A caller more than
  // maxLag behind the schedule (a stall) starts it again from now instead of
  // making up the missed slots.
  Clock::time_point Due(Clock::time_point now) {
    if (interval_ <= Duration::zero()) return now;
    if (!started_ || now - next_ > maxLag_) {
      started_ = true;
      next_ = now;
    }
    const Clock::time_point due = next_;
    next_ += interval_;
    return due;
  }

  // The next frame is due at once again (a new connection).
  void Reset() { started_ = false; }

 private:
  Duration interval_;
  Duration maxLag_;
  bool started_ = false;
  Clock::time_point next_{};
};

}  // namespace torvi
