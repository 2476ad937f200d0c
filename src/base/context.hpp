// Cancellation contexts: a cancellable token with an optional deadline,
// passed to reader and network operations. Children follow their parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace torvi {

namespace detail {
struct ContextState;
}

// A handle to shared cancellation state; cheap to copy. Thread-safe: any
// thread may cancel, poll or wait on the same context.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child cancelled by the returned function or when the parent is.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also expires at the deadline (or the parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context is done ("context canceled", "context deadline
  // exceeded"), or nothing while it is still live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Waits up to `timeout` (bounded by the deadline). Returns true when the
  // context is done, false when the time-out passed first.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(Clock::time_point until) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A child context whose cancel function runs when the guard goes out of
// scope, whatever path leaves it (or earlier, by Release): the timer and the
// link to the parent never outlive the work they bound.
//
//   ScopedContext c(Context::WithTimeout(ctx, 10s));
//   auto rows = client.Query(c, sql);   // converts to const Context&
class ScopedContext {
 public:
  explicit ScopedContext(std::pair<Context, Context::CancelFunc> made)
      : ctx_(std::move(made.first)), cancel_(std::move(made.second)) {}
  ~ScopedContext() { Release(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

  // Cancels now; later calls and the destructor do nothing.
  void Release() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }
  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: used as the context it guards

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
};

}  // namespace torvi
