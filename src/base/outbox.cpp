/*
 * Implements OutboxSpool's locking and bookkeeping around a Spool. Every spool call runs under
 * spoolMu_, and bytes_ is refreshed after each change to the spool. Log lines and the counters
 * under mu_ are only touched after spoolMu_ has been released. Keep carries state across calls:
 * spooling_ is set by the first successful append and cleared when peek finds the spool empty.
 * diskFailing_ and lostWhileFailing_ turn a run of failed appends into one opening log line and
 * one closing one. The header's Drain reaches the spool only through peek and consume.
 */
#include "base/outbox.hpp"

#include <fmt/format.h>

namespace torvi {

void OutboxSpool::Open(const SpoolOptions& options, SpoolHeld held) {
  // A second Open does nothing. If OpenOutputSpool returns null, Has stays false and nothing is
  // ever spooled.
  if (options.dir.empty() || Has()) return;
  auto spool = OpenOutputSpool(options, tag_, held, log_);
  if (spool == nullptr) return;
  dir_ = options.dir;
  held_ = std::move(held);
  {
    MutexLock lock(spoolMu_);
    spool_ = std::move(spool);
    noteBytes();
  }
  // has_ is set only after spool_ is stored; the release store pairs with Has's acquire load, so a
  // thread that sees true also sees the spool.
  has_.store(true, std::memory_order_release);
}

KeepResult OutboxSpool::Keep(std::string_view record, int64_t units) {
  if (!Has()) return KeepResult::Of(Kept::kRefused);
  Result<bool> kept = false;
  bool first = false;
  std::string line;  // the disk's outage beginning or ending
  {
    MutexLock lock(spoolMu_);
    kept = spool_->Append(record);
    noteBytes();
    // first is true only on the change from not spooling to spooling; later appends leave it false
    // until peek finds the spool empty.
    if (kept && *kept) first = !std::exchange(spooling_, true);
    if (!kept) {
      if (!std::exchange(diskFailing_, true)) {
        line = fmt::format("{} Spool: {}; frames are dropped and counted until it takes them again",
                           tag_, kept.error().Message());
      }
      // For example, three failed appends of 5 units each log one line and leave lostWhileFailing_
      // at 15. The next append that succeeds logs "15 frames could not be written meanwhile" and
      // resets both values. A full spool (*kept false) neither ends nor starts an outage.
      lostWhileFailing_ += units;
    } else if (*kept && diskFailing_) {
      line = fmt::format("{} Spool: writing again; {} frames could not be written meanwhile", tag_,
                         lostWhileFailing_);
      diskFailing_ = false;
      lostWhileFailing_ = 0;
    }
  }
  if (!line.empty()) log_.Log(line);
  if (!kept) {
    count(&OutboxCounts::notWritten, units);
    return KeepResult::Of(Kept::kNotWritten, kept.error());
  }
  if (!*kept) {
    count(&OutboxCounts::spoolFull, units);
    return KeepResult::Of(Kept::kSpoolFull);
  }
  count(&OutboxCounts::spooled, units);
  KeepResult r = KeepResult::Of(Kept::kSpooled);
  r.first = first;
  return r;
}

std::optional<std::vector<std::string>> OutboxSpool::peek(size_t max) {
  Result<std::vector<std::string>> records;
  SpoolCut cut;
  {
    MutexLock lock(spoolMu_);
    if (spool_->Empty()) {
      // Clearing spooling_ here makes the next successful Keep report first again.
      spooling_ = false;
      return std::nullopt;
    }
    records = spool_->Peek(max);
    cut = spool_->TakeCut();
    if (!cut.Empty()) noteBytes();
  }
  if (!cut.Empty()) log_.Log(fmt::format("{} {}", tag_, DescribeCut(cut, dir_, held_)));
  if (!records) {
    log_.Log(fmt::format("{} Spool: {}", tag_, records.error().Message()));
    return std::nullopt;
  }
  if (records->empty()) return std::nullopt;
  return std::move(*records);
}

bool OutboxSpool::consume(size_t n) {
  Status s;
  {
    MutexLock lock(spoolMu_);
    s = spool_->Consume(n);
    noteBytes();
  }
  if (!s) log_.Log(fmt::format("{} Spool: {}", tag_, s.error().Message()));
  return s.has_value();
}

void OutboxSpool::Sync() {
  if (!Has()) return;
  Status s;
  {
    MutexLock lock(spoolMu_);
    s = spool_->Sync();
  }
  if (!s) log_.Log(fmt::format("{} Spool: {}", tag_, s.error().Message()));
}

void OutboxSpool::Release() {
  if (!Has()) return;
  Sync();
  std::unique_ptr<Spool> gone;
  {
    MutexLock lock(spoolMu_);
    // has_ is cleared under the lock before spool_ is moved out. The Spool itself is destroyed
    // when gone leaves scope, after the lock has been released.
    has_.store(false, std::memory_order_release);
    gone = std::move(spool_);
  }
}

bool OutboxSpool::Empty() const {
  if (!Has()) return true;
  MutexLock lock(spoolMu_);
  return spool_->Empty();
}

int64_t OutboxSpool::Records() const {
  if (!Has()) return 0;
  MutexLock lock(spoolMu_);
  return spool_->Records();
}

Result<std::vector<std::string>> OutboxSpool::All() {
  if (!Has()) return std::vector<std::string>{};
  MutexLock lock(spoolMu_);
  // Reads all Records() records without consuming them, so the spool is unchanged afterwards.
  return spool_->Peek(static_cast<size_t>(spool_->Records()));
}

}  // namespace torvi
