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
// Counts wake-ups, so that a waiter woken with no request pending (a
// watcher being stopped) returns.
std::atomic<unsigned> gWakes{0};

}  // namespace

// The platform part: handlers, and a wake-up a handler may give (an
// async-signal-safe one on POSIX) and a waiter sleeps on, so that nothing
// polls while no request comes.
void InstallPlatformSignalHandlers();
void WakeSignalWaiters();
void SleepUntilWoken(std::chrono::nanoseconds timeout);

// The platform's handlers call this.
void QueueSignalFromHandler(int code) {
  int expected = 0;
  gPending.compare_exchange_strong(expected, code);
  gWakes.fetch_add(1);
  WakeSignalWaiters();
}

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
  const auto until = std::chrono::steady_clock::now() + timeout;
  const unsigned wakes = gWakes.load();
  while (gPending.load() == 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until || gWakes.load() != wakes) return false;
    SleepUntilWoken(until - now);
  }
  return true;
}

void SignalQueue::Raise(int code) { QueueSignalFromHandler(code); }

std::string SignalQueue::Name(int code) { return code == kInterrupt ? "interrupt" : "terminated"; }

SignalWatcher::SignalWatcher(SignalQueue& signals, std::function<void(const std::string&)> onFirst)
    : signals_(signals), onFirst_(std::move(onFirst)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      // The destructor wakes the wait.
      if (!signals_.WaitFor(std::chrono::seconds(1))) continue;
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
  gWakes.fetch_add(1);
  WakeSignalWaiters();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> SignalWatcher::First() const {
  if (!seen_.load()) return std::nullopt;
  return first_;
}

}  // namespace torvi::app
