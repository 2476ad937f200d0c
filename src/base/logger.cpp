/*
 * Routes each message in one of three ways. It goes to a tap when one is set, or is kept in held_
 * while holding. Otherwise it is timestamped, made terminal-safe and written to the writer or else
 * to the FILE. mu_ guards tap_, held_ and holding_, and is taken again around the final write so
 * that lines from different threads stay whole.
 */
#include "base/logger.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/terminal_text.hpp"

namespace torvi {

Logger::Logger(std::FILE* out) : out_(out) {}
Logger::Logger(Writer writer) : writer_(std::move(writer)) {}

// Local time as year/month/day hour:minute:second plus a trailing space, 20 bytes, well within
// buf.
std::string LogPrefixNow() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

namespace {

// A message as a tap takes it: without leading or trailing line breaks.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// A newly set tap first receives every held message, in order, and holding ends. An empty tap
// returns before that and leaves held messages waiting.
void Logger::SetTap(Tap tap) {
  {
    std::lock_guard lock(mu_);
    tap_ = std::move(tap);
    if (!tap_) return;
    for (const std::string& message : held_) tap_(message);
    held_.clear();
    holding_ = false;
  }
  Release();
}

void Logger::Hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

// Held messages are taken out under the lock and logged after it is dropped, since Log takes mu_
// itself. They reach a tap if one is set, else the output.
void Logger::Release() {
  std::vector<std::string> held;
  {
    std::lock_guard lock(mu_);
    holding_ = false;
    held.swap(held_);
  }
  for (const std::string& message : held) Log(message);
}

void Logger::Log(std::string_view message) {
  {
    std::lock_guard lock(mu_);
    if (tap_) {
      // A tap gets the message without surrounding line breaks and without the timestamp or
      // terminal filtering.
      tap_(Trimmed(message));
      return;
    }
    if (holding_) {
      // Held messages are stored trimmed and, on release, are logged again like any other message.
      held_.emplace_back(Trimmed(message));
      return;
    }
  }
  // The prefix and the filtering are built without the lock held; only the write itself is under
  // mu_.
  std::string line = LogPrefixNow();
  line.append(TerminalSafe(message, {.keepLineFeeds = true}));  // outside text in messages
  // A line feed is added only when the message lacks one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  if (writer_) {
    writer_(line);
  } else if (out_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
}

// Held messages are written before the fatal one, so they are not lost when the process exits with
// status 1.
void Logger::Fatal(std::string_view message) {
  Release();
  Log(message);
  std::exit(1);
}

// One process-wide logger on stderr, built on first use.
Logger& StdLogger() {
  static Logger logger(stderr);
  return logger;
}

}  // namespace torvi
