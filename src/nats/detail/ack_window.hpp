// The window of messages sent and not yet acknowledged: when each went out
// (lost acknowledgements are found by a look once a second rather than by
// the library's own time-outs, which cost a timer wake-up and a delivered
// time-out message for every publish), the messages on their way back to
// the stream after a loss, and the run of failures that one line tells.
// Private to the nats module: other modules use its public headers.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/duration.hpp"
#include "base/thread_safety.hpp"

namespace torvi::nats::detail {

// Thread-safe: the worker notes what it sends, the library's thread
// settles acknowledgements and hands over losses, the resender takes them.
class AckWindow {
 public:
  using Clock = std::chrono::steady_clock;
  struct Lost {
    natsMsg* msg;
    natsStatus cause;  // how its last sending ended
  };

  AckWindow() = default;
  // Destroys the messages still waiting to be sent again.
  ~AckWindow();
  AckWindow(const AckWindow&) = delete;
  AckWindow& operator=(const AckWindow&) = delete;

  // Notes msg as sent now; before the library has it, as the
  // acknowledgement may come before the call returns.
  void Sent(natsMsg* msg) TORVI_EXCLUDES(mu_);
  // msg's outcome came, or it was not sent after all: when it was sent, if
  // it was noted.
  std::optional<Clock::time_point> Settle(natsMsg* msg) TORVI_EXCLUDES(mu_);
  // True when the oldest message still out was sent before `cutoff`.
  bool OldestBefore(Clock::time_point cutoff) TORVI_EXCLUDES(mu_);

  // An acknowledgement came: the failures in a row it ends (0: none). After
  // failures, the stream is there again: the next loss pauses shortly.
  int64_t Acknowledged() TORVI_EXCLUDES(mu_);
  // A message sent at sentAt failed or went unconfirmed: the failures in a
  // row before it (0: the first, which is told), or -1 for a leftover of an
  // outage already over.
  int64_t Failed(std::optional<Clock::time_point> sentAt) TORVI_EXCLUDES(mu_);

  // Takes msg to be sent again after a pause; false once stopped (the
  // message stays the caller's). The first pause after a loss is short and
  // doubles while losses go on, so a stream that is away is not flooded.
  bool Resend(natsMsg* msg, natsStatus cause) TORVI_EXCLUDES(mu_);
  // The messages due to be sent again, waiting at most until `until` (then
  // none); nothing once stopped.
  std::optional<std::vector<Lost>> TakeDue(Clock::time_point until) TORVI_EXCLUDES(mu_);
  // Ends TakeDue; what is left is the caller's.
  std::vector<Lost> Stop() TORVI_EXCLUDES(mu_);

 private:
  static constexpr Duration kFirstPause = std::chrono::milliseconds(50);
  static constexpr Duration kLongestPause = std::chrono::seconds(2);
  struct Out {
    natsMsg* msg;  // null once settled
    Clock::time_point at;
  };

  Mutex mu_;
  std::condition_variable cv_;  // a message to send again, or the stop
  // In sending order; acknowledgements mostly come in order, so the one
  // settled is mostly the first.
  std::deque<Out> out_ TORVI_GUARDED_BY(mu_);
  std::vector<Lost> lost_ TORVI_GUARDED_BY(mu_);
  Duration pause_ TORVI_GUARDED_BY(mu_){};
  Clock::time_point notBefore_ TORVI_GUARDED_BY(mu_){};
  bool stopped_ TORVI_GUARDED_BY(mu_) = false;
  int64_t failedInRow_ TORVI_GUARDED_BY(mu_) = 0;
  // When publishing last recovered after failures.
  Clock::time_point recoveredAt_ TORVI_GUARDED_BY(mu_){};
};

}  // namespace torvi::nats::detail
