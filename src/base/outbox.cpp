#include "base/outbox.hpp"

#include <fmt/format.h>

namespace torvi {

void OutboxSpool::Open(const SpoolOptions& options, SpoolHeld held) {
  if (options.dir.empty() || Has()) return;
  auto spool = OpenOutputSpool(options, tag_, held, log_);
  if (spool == nullptr) return;
  {
    MutexLock lock(spoolMu_);
    spool_ = std::move(spool);
    noteBytes();
  }
  has_.store(true, std::memory_order_release);
}

KeepResult OutboxSpool::Keep(std::string_view record, int64_t units) {
  if (!Has()) return KeepResult::Of(Kept::kRefused);
  Result<bool> kept = false;
  bool first = false;
  {
    MutexLock lock(spoolMu_);
    kept = spool_->Append(record);
    noteBytes();
    if (kept && *kept) first = !std::exchange(spooling_, true);
  }
  if (!kept) {
    log_.Log(fmt::format("{} Spool: {}", tag_, kept.error().Message()));
    return KeepResult::Of(Kept::kNotWritten, kept.error());
  }
  if (!*kept) return KeepResult::Of(Kept::kSpoolFull);
  count(&OutboxCounts::spooled, units);
  KeepResult r = KeepResult::Of(Kept::kSpooled);
  r.first = first;
  return r;
}

std::optional<std::vector<std::string>> OutboxSpool::peek(size_t max) {
  Result<std::vector<std::string>> records;
  {
    MutexLock lock(spoolMu_);
    if (spool_->Empty()) {
      spooling_ = false;
      return std::nullopt;
    }
    records = spool_->Peek(max);
  }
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
  return spool_->Peek(static_cast<size_t>(spool_->Records()));
}

}  // namespace torvi
