// Interrupt and termination requests as a queue of capacity one that only the
// run loops take from.
#pragma once

#include <chrono>
#include <optional>
#include <string>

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
  // Waits until a request is pending (it stays queued) or the time passes;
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

}  // namespace torvi::app
