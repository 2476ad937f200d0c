#include "app/signal_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

}  // namespace torvi::app
