/*
 * Imports recordings into ClickHouse from the command line: it checks that ClickHouse is on, finds
 * the recordings, builds the import options and runs the Importer on a thread of its own.
 * Meanwhile the calling thread loops on a ProgressCounter, either redrawing a bar on a terminal or
 * logging a plain progress line every log interval. Workers feed the counter through OnRecords and
 * OnFile, and the console thread reads its counts and drains its queued lines. Finished wakes the
 * console loop once Run has returned. After the thread is joined, the results are tallied into a
 * summary and an exit status.
 */
#include "app/import_command.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/importer.hpp"
#include "app/signal_queue.hpp"
#include "base/console.hpp"
#include "base/logger.hpp"
#include "base/strings.hpp"
#include "base/terminal_text.hpp"
#include "clickhouse/laps_table.hpp"

namespace torvi::app {
namespace {

using Clock = std::chrono::steady_clock;

// Bar width used only on a terminal; the plain log line passes 0 and gets no bar.
constexpr int kBarWidth = 24;
// How often the bar is redrawn on a terminal.
constexpr auto kRedraw = std::chrono::milliseconds(200);

// Rounds to whole seconds and shows MM:SS below an hour, H:MM:SS from 3600 on: 75.4 gives "01:15"
// and 3725 gives "1:02:05". A NaN ETA (nothing read yet) or a negative one shows "--:--".
std::string Clock3(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  const auto s = static_cast<int64_t>(std::llround(seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// Counts what the import's workers report; the lines about single files
// wait in a queue for the console's thread, so that they never cut into
// the bar. Thread-safe.
class ProgressCounter final : public ImportProgress {
 public:
  // Relaxed atomics: these totals are only read for display, and no other data is ordered by them.
  void OnRecords(int64_t records, int64_t bytes) override {
    records_.fetch_add(records, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // A stopped file queues no line but still counts as done below, so the console loop's
  // FilesDone() == files test can still be met.
  void OnFile(const FileResult& r) override {
    std::string line;
    switch (r.outcome) {
      case FileResult::Outcome::kImported:
        line = fmt::format("[Import] Imported {} ({} rows into {}{})", TerminalSafe(r.path), r.rows,
                           TerminalSafe(r.table), r.detail.empty() ? "" : "; " + r.detail);
        break;
      case FileResult::Outcome::kSkipped:
        line = fmt::format("[Import] {}: {}", TerminalSafe(r.path), r.detail);
        break;
      case FileResult::Outcome::kFailed:
        line = fmt::format("[Import] Failed {}: {}", TerminalSafe(r.path), TerminalSafe(r.detail));
        break;
      case FileResult::Outcome::kStopped:
        break;
    }
    // Counting and queuing happen under one lock, and the notify wakes Wait early so the line is
    // printed at once rather than after the redraw timeout.
    std::lock_guard lock(mu_);
    ++filesDone_;
    if (!line.empty()) lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  int64_t Records() const { return records_.load(std::memory_order_relaxed); }
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  int64_t FilesDone() {
    std::lock_guard lock(mu_);
    return filesDone_;
  }
  std::deque<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    // Hands back every queued line and leaves the queue empty in one locked step.
    return std::exchange(lines_, {});
  }
  // Waits until a line is queued, or the time passes.
  void Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // finished_ is part of the predicate so that once Run has returned, Wait no longer sleeps out
    // its timeout.
    cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || finished_; });
  }
  void Finished() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }

 private:
  std::atomic<int64_t> records_{0};
  std::atomic<int64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t filesDone_ = 0;          // guarded by mu_
  std::deque<std::string> lines_;  // guarded by mu_
  bool finished_ = false;          // guarded by mu_
};

// The flush makes a bar drawn without a trailing newline appear at once.
void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string ImportProgressLine(int64_t filesDone, int64_t files, int64_t records,
                               double recordsPerSecond, double fractionDone, double etaSeconds,
                               int width) {
  std::string bar;
  if (width > 0) {
    // A NaN fraction counts as 0 and the value is clamped to [0, 1]; with width 24 and 0.5 this
    // gives 12 '#', 12 '.' and " 50% ".
    const double f = std::clamp(std::isfinite(fractionDone) ? fractionDone : 0.0, 0.0, 1.0);
    const int full = static_cast<int>(f * width);
    bar = "[" + std::string(static_cast<size_t>(full), '#') +
          std::string(static_cast<size_t>(width - full), '.') + fmt::format("] {:3.0f}% ", f * 100);
  }
  return fmt::format("{}{}/{} files, {} records, {} records/s, ETA {}", bar, filesDone, files,
                     records, std::llround(std::isfinite(recordsPerSecond) ? recordsPerSecond : 0),
                     Clock3(etaSeconds));
}

int RunImport(const config::Config& cfg) {
  Logger& log = StdLogger();
  // Status 2 is returned before any path is looked at.
  if (!cfg.ClickHouseEnabled) {
    log.Log(
        "[Import] Nothing to import into: ClickHouse is switched off (clickhouse.enabled=false)");
    return 2;
  }
  if (cfg.ImportFromSimulatorFolder) {
    log.Log(fmt::format("[Import] No path given: importing the simulator's telemetry folder {}",
                        TerminalSafe(cfg.ImportPaths.front())));
  }
  // Paths that name nothing usable are logged here and later counted as failed.
  const RecordingList list = FindRecordings(cfg.ImportPaths);
  for (const auto& p : list.problems) {
    log.Log(fmt::format("[Import] Failed {}: {}", TerminalSafe(p.path), p.cause));
  }
  uint64_t totalBytes = 0;
  for (uint64_t size : list.sizes) totalBytes += size;

  ImportOptions options;
  options.clickhouse = ClickHouseConfig(cfg);
  options.clickhouse.Replay = false;  // an import names its tables file by file
  // A lap-sectors setting that does not parse only warns; the import goes on with thirds.
  if (!cfg.ClickHouseLapSectors.empty()) {
    if (auto sectors = clickhouse::ParseLapSectors(cfg.ClickHouseLapSectors)) {
      options.clickhouse.LapSectors = std::move(*sectors);
    } else {
      log.Log("[Import] Warning: " + sectors.error().Message() +
              " (clickhouse.lap-sectors); the laps tables keep thirds");
    }
  }
  options.jobs = cfg.ImportJobs;
  options.blockRows = cfg.ImportBlockRows;
  // Tests stand in for a crash half-way through an import with this.
  if (const char* crash = std::getenv("TORVI_IMPORT_CRASH_AFTER_INSERTS")) {
    options.crashAfterInserts = std::atoll(crash);
  }

  log.Log(fmt::format(
      "[Import] {} recordings ({:.1f} MB) into {} database {}{} ({} at once)", list.files.size(),
      static_cast<double>(totalBytes) / 1e6, RedactURL(cfg.ClickHouseAddr), cfg.ClickHouseDB,
      cfg.ClickHouseTable.empty() ? ", a table per session" : ", table " + cfg.ClickHouseTable,
      std::max<int64_t>(1, cfg.ImportJobs)));
  const auto start = Clock::now();
  std::vector<FileResult> results;
  bool interrupted = false;
  // With no files found, no importer is opened and results stay empty; the summary still prints,
  // and the status depends on the path problems.
  if (!list.files.empty()) {
    auto importer = Importer::Open(options);
    if (!importer) {
      log.Log("[Import] Cannot import: " + importer.error().Message());
      return 1;
    }
    // A signal cancels ctx; the importer then ends unfinished files as stopped.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    SignalQueue& signals = SignalQueue::Instance();
    signals.Register();
    SignalWatcher watcher(signals, [&, stop = cancel](const std::string&) { stop(); });

    ProgressCounter counter;
    // results is written by this thread and read only after run.join().
    std::thread run([&] {
      results = (*importer)->Run(ctx, list.files, counter);
      counter.Finished();
    });
    const bool terminal = StderrIsTerminal();
    const auto files = static_cast<int64_t>(list.files.size());
    auto line = [&](int width) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // When totalBytes is 0 the fraction is taken as 1, which avoids a division by zero. ETA
      // scales elapsed time by what is left: 30 s at 0.25 done gives 90 s, and 0 done gives NaN.
      const double fraction =
          totalBytes == 0 ? 1.0
                          : static_cast<double>(counter.Bytes()) / static_cast<double>(totalBytes);
      const double rate = elapsed > 0 ? static_cast<double>(counter.Records()) / elapsed : 0;
      const double eta = fraction > 0 ? elapsed * (1 - fraction) / fraction : NAN;
      return ImportProgressLine(counter.FilesDone(), files, counter.Records(), rate, fraction, eta,
                                width);
    };
    auto nextPlain = Clock::now() + cfg.LogInterval;
    bool barShown = false;
    for (bool done = false; !done;) {
      // A terminal is redrawn every 200 ms; plain output waits for the longer of the log interval
      // and 200 ms. Either wait ends early when a line is queued.
      counter.Wait(terminal ? kRedraw
                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::max(cfg.LogInterval, Duration(kRedraw))));
      // done is read before TakeLines, so the lines of the last files are still printed on the
      // final pass.
      done = counter.FilesDone() == files;
      auto lines = counter.TakeLines();
      // "\r\x1b[2K" returns to the line start and erases the bar, so log lines do not run into it.
      if (terminal && barShown && !lines.empty()) WriteStderr("\r\x1b[2K");
      for (const auto& l : lines) log.Log(l);
      if (terminal) {
        // The last draw ends with a newline, so the summary starts on a fresh line.
        WriteStderr("\r\x1b[2K" + line(kBarWidth) + (done ? "\n" : ""));
        barShown = !done;
      } else if (Clock::now() >= nextPlain && !done) {
        log.Log("[Import] " + line(0));
        nextPlain = Clock::now() + cfg.LogInterval;
      }
    }
    run.join();
    interrupted = watcher.First().has_value();
    if (interrupted) log.Log(fmt::format("[Signal] Received {}, import stopped", *watcher.First()));
  }

  int64_t imported = 0, skipped = 0, failed = 0, stopped = 0, rows = 0;
  for (const FileResult& r : results) {
    switch (r.outcome) {
      case FileResult::Outcome::kImported:
        ++imported;
        rows += r.rows;
        break;
      case FileResult::Outcome::kSkipped:
        ++skipped;
        break;
      case FileResult::Outcome::kFailed:
        ++failed;
        break;
      case FileResult::Outcome::kStopped:
        ++stopped;
        break;
    }
  }
  // Paths that FindRecordings could not use count as failed files.
  failed += static_cast<int64_t>(list.problems.size());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string summary = fmt::format(
      "[Import] Summary: {} imported, {} skipped, {} failed{}, {} rows in {:.1f} s ({} rows/s)",
      imported, skipped, failed,
      stopped > 0 ? fmt::format(", {} not finished (imported again next time)", stopped) : "", rows,
      seconds, seconds > 0 ? std::llround(static_cast<double>(rows) / seconds) : 0);
  log.Log(summary);
  for (const FileResult& r : results) {
    if (r.outcome == FileResult::Outcome::kFailed) {
      log.Log(fmt::format("[Import] Failed {}: {}", TerminalSafe(r.path), TerminalSafe(r.detail)));
    }
  }
  // Status 1 when any file failed or was left unfinished, or when a signal stopped the import;
  // otherwise 0.
  return failed > 0 || stopped > 0 || interrupted ? 1 : 0;
}

}  // namespace torvi::app
