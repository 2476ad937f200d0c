#include "nats/detail/ack_window.hpp"

#include <algorithm>
#include <utility>

namespace torvi::nats::detail {

AckWindow::~AckWindow() {
  MutexLock lock(mu_);
  for (Lost& l : lost_) natsMsg_Destroy(l.msg);
}

void AckWindow::Sent(natsMsg* msg) {
  MutexLock lock(mu_);
  out_.push_back({msg, Clock::now()});
}

std::optional<AckWindow::Clock::time_point> AckWindow::Settle(natsMsg* msg) {
  MutexLock lock(mu_);
  std::optional<Clock::time_point> at;
  for (Out& o : out_) {
    if (o.msg == msg) {
      o.msg = nullptr;
      at = o.at;
      break;
    }
  }
  while (!out_.empty() && out_.front().msg == nullptr) out_.pop_front();
  return at;
}

bool AckWindow::OldestBefore(Clock::time_point cutoff) {
  MutexLock lock(mu_);
  return !out_.empty() && out_.front().at < cutoff;
}

int64_t AckWindow::Acknowledged() {
  MutexLock lock(mu_);
  const int64_t recovered = std::exchange(failedInRow_, 0);
  if (recovered > 0) {
    recoveredAt_ = Clock::now();
    pause_ = Duration::zero();
  }
  return recovered;
}

int64_t AckWindow::Failed(std::optional<Clock::time_point> sentAt) {
  MutexLock lock(mu_);
  // A message sent before publishing recovered is a leftover of the outage
  // already told (its acknowledgement was lost with the connection): no new
  // line, and no new recovery line after it.
  if (sentAt && *sentAt < recoveredAt_) return -1;
  return failedInRow_++;
}

bool AckWindow::Resend(natsMsg* msg, natsStatus cause) {
  MutexLock lock(mu_);
  if (stopped_) return false;
  // The pause is set by the first loss of those waiting: later ones join
  // it rather than put it off (a steady flow of losses would otherwise
  // keep every one of them waiting until the flow stops).
  if (lost_.empty()) {
    pause_ =
        pause_ == Duration::zero() ? kFirstPause : std::min<Duration>(pause_ * 2, kLongestPause);
    notBefore_ = Clock::now() + pause_;
  }
  lost_.push_back({msg, cause});
  cv_.notify_all();
  return true;
}

std::optional<std::vector<AckWindow::Lost>> AckWindow::TakeDue(Clock::time_point until) {
  MutexLock lock(mu_);
  for (;;) {
    if (stopped_) return std::nullopt;
    const auto now = Clock::now();
    if (!lost_.empty() && now >= notBefore_) return std::exchange(lost_, {});
    if (now >= until) return std::vector<Lost>{};
    cv_.wait_until(lock.native(), lost_.empty() ? until : std::min(until, notBefore_));
  }
}

std::vector<AckWindow::Lost> AckWindow::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  return std::exchange(lost_, {});
}

}  // namespace torvi::nats::detail
