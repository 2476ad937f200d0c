// The standard logger: one line per message on standard error, prefixed with
// the local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvi {

// Thread-safe: each message goes out in one write under the logger's mutex,
// so lines from different threads never interleave.
class Logger {
 public:
  using Writer = std::function<void(std::string_view)>;

  // Writes to the given stream (standard error for the standard logger).
  explicit Logger(std::FILE* out);
  // Writes complete lines to a custom writer (tests).
  explicit Logger(Writer writer);

  // Writes the prefix and the message, adding a line break when it lacks one.
  void Log(std::string_view message);

  template <class... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }

  // Logs the message and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);

  // While a tap is set, messages go to it instead of the output: the
  // message alone, without the time prefix, leading or trailing line
  // breaks (a full-screen face shows them in its own log). The tap runs
  // under the logger's mutex: it must not log, and must not wait.
  using Tap = std::function<void(std::string_view message)>;
  void SetTap(Tap tap);
  void ClearTap() { SetTap(nullptr); }

  // Keeps messages back, in order, until the next SetTap hands them to its
  // tap first (a full-screen face that starts after other threads began to
  // log), or Release writes them out.
  void Hold();
  void Release();

 private:
  std::mutex mu_;
  std::FILE* out_ = nullptr;       // guarded by mu_
  Writer writer_;                  // guarded by mu_
  Tap tap_;                        // guarded by mu_
  bool holding_ = false;           // guarded by mu_
  std::vector<std::string> held_;  // guarded by mu_
};

// The process-wide standard logger on standard error.
Logger& StdLogger();

// "2006/01/02 15:04:05 " for the current local time.
std::string LogPrefixNow();

}  // namespace torvi
