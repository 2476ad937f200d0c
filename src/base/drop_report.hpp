// Counts the frames an output loses and says so in the log, at most once a
// period, with how many since the last line, so that a loss is never silent
// and never floods the log.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/logger.hpp"

namespace torvi {

// Thread-safe.
class DropReport {
 public:
  // prefix: the output's tag, e.g. "[ClickHouse]".
  explicit DropReport(std::string prefix, Logger& log = StdLogger(),
                      Duration period = std::chrono::seconds(10))
      : prefix_(std::move(prefix)), log_(log), period_(period) {}

  // Counts n lost frames and why; writes a line when the period since the
  // last one has passed. flush writes what is pending at once (shutdown).
  void Add(int64_t n, std::string_view reason, bool flush = false) {
    if (n <= 0) return;
    std::string line;
    {
      std::lock_guard lock(mu_);
      pending_ += n;
      total_ += n;
      reason_ = reason;
      const auto now = std::chrono::steady_clock::now();
      if (!flush && reported_ && now - lastLine_ < period_) return;
      line =
          fmt::format("{} Dropped {} frames ({}; {} in all)", prefix_, pending_, reason_, total_);
      pending_ = 0;
      lastLine_ = now;
      reported_ = true;
    }
    log_.Log(line);
  }
  // Writes what is pending once the period has passed (a worker calls it
  // now and then), or at once with force.
  void Tick(bool force = false) {
    std::string line;
    {
      std::lock_guard lock(mu_);
      if (pending_ == 0) return;
      const auto now = std::chrono::steady_clock::now();
      if (!force && now - lastLine_ < period_) return;
      line =
          fmt::format("{} Dropped {} frames ({}; {} in all)", prefix_, pending_, reason_, total_);
      pending_ = 0;
      lastLine_ = now;
    }
    log_.Log(line);
  }
  int64_t Total() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  const std::string prefix_;
  Logger& log_;
  const Duration period_;
  mutable std::mutex mu_;
  int64_t pending_ = 0;                               // guarded by mu_: lost since the last line
  int64_t total_ = 0;                                 // guarded by mu_
  std::string reason_;                                // guarded by mu_
  std::chrono::steady_clock::time_point lastLine_{};  // guarded by mu_
  bool reported_ = false;                             // guarded by mu_
};

}  // namespace torvi
