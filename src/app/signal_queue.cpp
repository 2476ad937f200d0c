#include "app/signal_queue.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/logger.hpp"

namespace torvi::app {
namespace {

// Set by signal handlers (async-signal-safe: a lock-free atomic only).
std::atomic<int> gPending{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

// The platform part installs handlers that call this.
void QueueSignalFromHandler(int code) {
  int expected = 0;
  gPending.compare_exchange_strong(expected, code);
}

void InstallPlatformSignalHandlers();

SignalQueue& SignalQueue::Instance() {
  static SignalQueue queue;
  return queue;
}

void SignalQueue::Register() { InstallPlatformSignalHandlers(); }

std::optional<std::string> SignalQueue::TryTake() {
  int code = gPending.exchange(0);
  if (code == 0) return std::nullopt;
  return Name(code);
}

bool SignalQueue::WaitFor(std::chrono::nanoseconds timeout) {
  // Handlers may not notify a condition variable; poll in short steps, which
  // bounds how late a request is seen by 5 ms.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (gPending.load() == 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(5)));
  }
  return true;
}

void SignalQueue::Raise(int code) { QueueSignalFromHandler(code); }

std::string SignalQueue::Name(int code) { return code == kInterrupt ? "interrupt" : "terminated"; }

SignalWatcher::SignalWatcher(SignalQueue& signals, std::function<void(const std::string&)> onFirst)
    : signals_(signals), onFirst_(std::move(onFirst)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      if (!signals_.WaitFor(std::chrono::milliseconds(50))) continue;
      auto name = signals_.TryTake();
      if (!name) continue;
      if (!seen_.load()) {
        first_ = *name;
        seen_.store(true);
        onFirst_(*name);
        continue;
      }
      // Straight to standard error: a dashboard's log tap may still be set.
      const std::string line =
          LogPrefixNow() + fmt::format("[Signal] Received {} again, exiting at once\n", *name);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
}

SignalWatcher::~SignalWatcher() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> SignalWatcher::First() const {
  if (!seen_.load()) return std::nullopt;
  return first_;
}

}  // namespace torvi::app
