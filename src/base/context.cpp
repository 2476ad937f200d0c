/*
 * Cancellation contexts as shared state: each Context points at a ContextState, and WithDeadline
 * links the new state into its parent's list of weak links, so cancelling a parent cancels every
 * child still alive. A deadline is checked lazily: it becomes an error the first time Done, Err or
 * a wait looks past it. Background shares one state with no deadline and no cancel function.
 */
#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace torvi {
namespace detail {

// Guarded by mu: err, children. The deadline is fixed at creation.
struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;

  // Only the first cause is kept. The children are taken out under the lock and cancelled after it
  // is released, so no two locks are held at once.
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }

  // Caller holds mu.
  bool ExpiredLocked(Context::Clock::time_point now) {
    // Sets the deadline error only once; later calls return it unchanged, and a Cancel after it
    // does nothing.
    if (!err && deadline && now >= *deadline) {
      err = Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
    }
    return err.has_value();
  }
};

}  // namespace detail

namespace {

const Error& CanceledError() {
  static const Error kErr("context canceled", ErrorKind::kCanceled);
  return kErr;
}

}  // namespace

Context Context::Background() {
  static const auto kState = std::make_shared<detail::ContextState>();
  return Context(kState);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto child = std::make_shared<detail::ContextState>();
  // The child's deadline is the earlier of its own and its parent's: a 5 s timeout under a parent
  // due in 2 s expires in 2 s.
  if (deadline != Clock::time_point::max()) child->deadline = deadline;
  if (parent.state_->deadline) {
    child->deadline = child->deadline ? std::min(*child->deadline, *parent.state_->deadline)
                                      : *parent.state_->deadline;
  }
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(parent.state_->mu);
    parentErr = parent.state_->err;
    if (!parentErr) {
      // Drop links to children that are gone so long-lived parents stay small.
      auto& kids = parent.state_->children;
      std::erase_if(kids, [](const auto& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  // A parent already done passes its error on at once instead of linking the child.
  if (parentErr) child->err = parentErr;
  std::weak_ptr<detail::ContextState> weak = child;
  // Holds only a weak link, so the function keeps no state alive and does nothing once the context
  // is gone.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(CanceledError());
  };
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->ExpiredLocked(Clock::now());
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  state_->ExpiredLocked(Clock::now());
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto now = Clock::now();
  // Clamps a huge timeout to the maximum time point instead of overflowing the addition.
  auto until =
      timeout >= (Clock::time_point::max() - now) ? Clock::time_point::max() : now + timeout;
  return WaitUntil(until);
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) until = std::min(until, *state_->deadline);
  while (!state_->ExpiredLocked(Clock::now())) {
    // Without a bound it waits for Cancel's notify. A timed wait that runs out reports whether
    // expiry came meanwhile.
    if (until == Clock::time_point::max()) {
      state_->cv.wait(lock);
    } else if (state_->cv.wait_until(lock, until) == std::cv_status::timeout) {
      return state_->ExpiredLocked(Clock::now());
    }
  }
  return true;
}

}  // namespace torvi
