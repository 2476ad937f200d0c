// Interrupt and termination requests as a queue of capacity one that only the
// run loops take from.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace torvi::app {

// Thread-safe. Process-wide: Register installs the platform's handlers
// (Ctrl+C/SIGINT → "interrupt"; SIGTERM, SIGHUP and console close, log-off
// or shutdown → "terminated"). Requests that find the queue full are
// dropped.
class SignalQueue {
 public:
  static SignalQueue& Instance();

  // From here on interrupts no longer end the process at once.
  void Register();
  // The pending request's name, without waiting.
  std::optional<std::string> TryTake();
  // Waits until a request is pending (it stays queued), the time passes or a
  // watcher is stopped;
  // true when one is pending.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // Queues a request as the platform's handler would (tests, the dashboard's
  // quit key uses its own path).
  void Raise(int code);

  // Codes of the requests.
  static constexpr int kInterrupt = 1;
  static constexpr int kTerminate = 2;
  static std::string Name(int code);

 private:
  SignalQueue() = default;
};

// Watches the signal queue on a thread of its own while a run lasts: the
// first request calls onFirst (which stops the run); a second one, while the
// shutdown is under way, ends the process at once with status 1, for a user
// who will not wait for it.
class SignalWatcher {
 public:
  SignalWatcher(SignalQueue& signals, std::function<void(const std::string&)> onFirst);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // The first request's name, once there was one.
  std::optional<std::string> First() const;

 private:
  SignalQueue& signals_;
  std::function<void(const std::string&)> onFirst_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::string first_;  // written once before seen_ is set
  std::thread thread_;
};

}  // namespace torvi::app
