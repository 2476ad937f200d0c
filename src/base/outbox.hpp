// An output's outbox: the bounded batch queue its worker takes from and the
// optional disk spool behind it, as one policy. What the queue has no room
// for goes to the spool rather than being refused; while the server is away
// pushed items go straight to the spool; what the spool holds is sent before
// newer items once the server is back; the spool is synced at the end. So a
// promise such as "a killed program loses nothing" is kept or broken here.
//
// The records are the output's own: it says how an item becomes a record
// (the encoder) and what a record means when it drains the spool.
//
//   Outbox<Item> box({.capacity = 5000, .maxBatch = 100, .interval = 1s,
//                     .tag = "[NATS]"}, encode);
//   box.OpenSpool({.dir = "spool/nats"}, {"messages", "sending them first"});
//   box.Push(std::move(item));           // queued, spooled, refused or lost
//   box.Keep(record, frames);            // the worker keeps a batch
//   box.Drain(64, send);                 // the spool first, once back
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/batch_queue.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/spool.hpp"
#include "base/thread_safety.hpp"

namespace torvi {

// Where an item or a record went.
enum class Kept {
  kQueued,      // into the queue
  kSpooled,     // into the spool
  kRefused,     // nowhere: the queue was full or closed and the spool could not take it
  kSpoolFull,   // lost: the spool is at its bound
  kNotWritten,  // lost: the spool could not write it (logged once per outage of the disk)
  kNotEncoded,  // lost: no record could be made of it (error)
};

struct KeepResult {
  Kept kept = Kept::kQueued;
  // The queue was full: the item was offered to the spool instead.
  bool overflow = false;
  // The first record kept since the spool was last drained empty (one
  // line per outage).
  bool first = false;
  Error error;  // kNotEncoded, kNotWritten: why

  static KeepResult Of(Kept kept, Error error = {}) {
    KeepResult r;
    r.kept = kept;
    r.error = std::move(error);
    return r;
  }

  // Lost on its way to the spool (kSpoolFull, kNotWritten, kNotEncoded).
  bool Lost() const {
    return kept == Kept::kSpoolFull || kept == Kept::kNotWritten || kept == Kept::kNotEncoded;
  }
};

// Units are the output's (frames): a pushed item is one, a kept record
// holds as many as its keeper says.
struct OutboxCounts {
  int64_t spooled = 0;     // kept in the spool
  int64_t unspooled = 0;   // sent from the spool
  int64_t refused = 0;     // pushed items neither queued nor spooled (Kept::kRefused)
  int64_t notWritten = 0;  // lost: the spool's disk refused them (Kept::kNotWritten)
  int64_t spoolFull = 0;   // lost: the spool was at its bound (Kept::kSpoolFull)
};

// What a drain's send did with the records it was handed.
struct Drained {
  size_t records = 0;  // the first `records` are done with and leave the spool
  int64_t units = 0;   // sent from them (counted as unspooled)
  bool more = true;    // false: stop here (the server went away again)
};

// The spool side of an outbox, without the queue. Thread-safe: any thread
// keeps records; one (the output's worker) drains. spoolMu_ serialises the
// spool, whose appends are local disk writes, never the network; it is not
// held while a drain sends.
class OutboxSpool {
 public:
  OutboxSpool(std::string tag, Logger& log) : tag_(std::move(tag)), log_(log) {}

  // Opens the spool (see OpenOutputSpool) unless options.dir is empty;
  // without it nothing is spooled. Call once, before the worker starts.
  void Open(const SpoolOptions& options, SpoolHeld held);
  bool Has() const { return has_.load(std::memory_order_acquire); }

  // Appends a record holding `units`: kSpooled, kSpoolFull or kNotWritten.
  // The disk refusing appends is said once when it starts ("<tag> Spool:
  // <error>; frames are dropped and counted until it takes them again") and
  // once when it ends ("<tag> Spool: writing again; N frames could not be
  // written meanwhile"), never once per record.
  KeepResult Keep(std::string_view record, int64_t units);

  // Hands send(std::span<const std::string>) -> Drained up to perLook of
  // the oldest records at a time, with no lock held, and removes those it
  // is done with, until the spool is empty or send stops. Nothing without
  // a spool.
  template <class Send>
  void Drain(size_t perLook, Send&& send) {
    if (!Has()) return;
    for (;;) {
      std::optional<std::vector<std::string>> records = peek(perLook);
      if (!records) return;
      const Drained d = send(std::span<const std::string>(*records));
      if (d.units > 0) count(&OutboxCounts::unspooled, d.units);
      if (d.records > 0 && !consume(d.records)) return;
      if (!d.more) return;
    }
  }

  // Flushes what was appended to the disk (failures logged).
  void Sync();
  // Syncs and closes the spool, letting its folder go for another owner
  // (the output is closed: nothing appends or drains any more). What it
  // counted stays.
  void Release();
  bool Empty() const;
  int64_t Records() const;  // records waiting (0 without a spool)
  // Bytes on disk waiting (0 without a spool); never waits on the spool's
  // lock, so a status page may ask at any time.
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Every record waiting, oldest first (empty without a spool).
  Result<std::vector<std::string>> All();

  OutboxCounts Counts() const {
    MutexLock lock(mu_);
    return counts_;
  }
  void CountRefused() { count(&OutboxCounts::refused, 1); }

 private:
  // The next records, or none when the spool is empty (which ends an
  // outage's line) or cannot be read (logged).
  std::optional<std::vector<std::string>> peek(size_t max);
  bool consume(size_t n);
  void noteBytes() TORVI_REQUIRES(spoolMu_) {
    bytes_.store(spool_->Bytes(), std::memory_order_relaxed);
  }
  void count(int64_t OutboxCounts::*field, int64_t n) {
    MutexLock lock(mu_);
    counts_.*field += n;
  }

  const std::string tag_;
  Logger& log_;
  std::atomic<bool> has_{false};  // set once by Open, before any worker
  mutable Mutex spoolMu_;
  std::unique_ptr<Spool> spool_ TORVI_PT_GUARDED_BY(spoolMu_);
  std::string dir_;                                   // set once by Open
  SpoolHeld held_;                                    // set once by Open
  bool spooling_ TORVI_GUARDED_BY(spoolMu_) = false;  // kept since last drained empty
  // The disk refuses appends: the units lost since it began.
  bool diskFailing_ TORVI_GUARDED_BY(spoolMu_) = false;
  int64_t lostWhileFailing_ TORVI_GUARDED_BY(spoolMu_) = 0;
  std::atomic<int64_t> bytes_{0};  // the spool's size, after each change
  mutable Mutex mu_;
  OutboxCounts counts_ TORVI_GUARDED_BY(mu_);
};

// Thread-safe: any thread pushes and closes; one worker thread runs the
// queue (Run) and drains the spool.
template <class Item>
class Outbox {
 public:
  struct Options {
    size_t capacity = 1;  // items queued for the worker
    size_t maxBatch = 1;  // items per batch
    Duration interval{};  // tick of partial batches (0: none)
    size_t growTo = 0;    // see BatchQueue
    std::string tag;      // "[NATS]": the start of the lines it logs
  };
  // The record an item becomes in the spool; none when the item cannot go
  // there (it is then queued, or refused when the queue is full); an error
  // when it cannot be encoded (lost). Called on the pushing thread.
  using Encoder = std::function<Result<std::optional<std::string>>(const Item&)>;

  Outbox(const Options& options, Encoder encode, Logger& log = StdLogger())
      : queue_(options.capacity, options.maxBatch, options.interval, options.growTo),
        spool_(options.tag, log),
        encode_(std::move(encode)) {}

  void OpenSpool(const SpoolOptions& options, SpoolHeld held) { spool_.Open(options, held); }
  bool HasSpool() const { return spool_.Has(); }

  // Queues the item without waiting. Away, the item goes straight to the
  // spool; with the queue full, it goes there instead of being refused. A
  // refused item stays the caller's.
  KeepResult Push(Item&& item) {
    if (auto r = away(item)) return *r;
    if (queue_.TryPush(std::move(item))) return {};
    return overflow(item);
  }
  // As Push, waiting while the queue is full; refused when ctx ends first.
  KeepResult PushWait(Item&& item, const Context& ctx) {
    if (auto r = away(item)) return *r;
    if (queue_.PushWait(std::move(item), ctx)) return {};
    if (ctx.Done()) return refuse();
    return overflow(item);
  }

  // The server is away (set by the worker): pushed items go straight to the
  // spool, where a killed program does not lose them, rather than wait in
  // memory. Only with a spool.
  void SetAway(bool away) { away_.store(away && HasSpool(), std::memory_order_relaxed); }
  bool Away() const { return away_.load(std::memory_order_relaxed); }

  // A record of the worker's (a batch the server did not take, messages
  // unacknowledged when it went away) holding `units`.
  KeepResult Keep(std::string_view record, int64_t units) { return spool_.Keep(record, units); }
  // What waited in the spool, sent before newer items: see OutboxSpool.
  template <class Send>
  void Drain(size_t perLook, Send&& send) {
    spool_.Drain(perLook, std::forward<Send>(send));
  }
  void Sync() { spool_.Sync(); }
  void ReleaseSpool() { spool_.Release(); }
  bool SpoolEmpty() const { return spool_.Empty(); }
  int64_t SpooledRecords() const { return spool_.Records(); }
  int64_t SpoolBytes() const { return spool_.Bytes(); }
  Result<std::vector<std::string>> Spooled() { return spool_.All(); }
  OutboxCounts Counts() const { return spool_.Counts(); }

  // The queue's side: see BatchQueue.
  template <class Flush, class Abandon, class Idle>
  void Run(Flush&& flush, Abandon&& abandon, Idle&& idle) {
    queue_.Run(std::forward<Flush>(flush), std::forward<Abandon>(abandon),
               std::forward<Idle>(idle));
  }
  template <class Flush, class Abandon>
  void Run(Flush&& flush, Abandon&& abandon) {
    queue_.Run(std::forward<Flush>(flush), std::forward<Abandon>(abandon));
  }
  void Close(BatchQueue<Item>::Clock::time_point drainDeadline) { queue_.Close(drainDeadline); }
  // See BatchQueue::Hurry.
  void Hurry() { queue_.Hurry(); }
  bool Closed() const { return queue_.Closed(); }
  size_t Pending() const { return queue_.Pending(); }
  BatchQueue<Item>::Clock::time_point DrainDeadline() const { return queue_.DrainDeadline(); }

 private:
  KeepResult refuse() {
    spool_.CountRefused();
    return KeepResult::Of(Kept::kRefused);
  }
  // To the spool; none when the item is not for it.
  std::optional<KeepResult> spool(const Item& item) {
    auto record = encode_(item);
    if (!record) return KeepResult::Of(Kept::kNotEncoded, record.error());
    if (!record->has_value()) return std::nullopt;
    return spool_.Keep(**record, 1);
  }
  std::optional<KeepResult> away(const Item& item) {
    if (!Away()) return std::nullopt;
    return spool(item);
  }
  KeepResult overflow(const Item& item) {
    if (!HasSpool()) return refuse();
    std::optional<KeepResult> r = spool(item);
    if (!r) return refuse();
    r->overflow = true;
    return *r;
  }

  BatchQueue<Item> queue_;
  OutboxSpool spool_;
  const Encoder encode_;
  std::atomic<bool> away_{false};
};

}  // namespace torvi
