#include "app/ingest_command.hpp"

#include <fmt/format.h>
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/session_identity.hpp"
#include "app/signal_queue.hpp"
#include "base/context.hpp"
#include "base/logger.hpp"
#include "base/strings.hpp"
#include "base/terminal_text.hpp"
#include "clickhouse/dedup_writer.hpp"
#include "clickhouse/session_table_name.hpp"
#include "exporter/exporter.hpp"
#include "nats/consumer.hpp"
#include "telemetry/frame_json_read.hpp"

namespace torvi::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a fetch waits for messages: also how soon an idle loop sees a
// stop request.
constexpr Duration kFetchWait = 1s;
constexpr Duration kWriteTimeout = 10s;
constexpr Duration kAckWait = 5s;
constexpr Duration kRetryMin = 1s;
constexpr Duration kRetryMax = 30s;
// Inserts of one batch running at once (the ClickHouse client keeps as many
// connections).
constexpr size_t kWriters = 4;

// One table's part of a batch.
struct TableFrames {
  std::string table;
  std::vector<telemetry::FramePtr> frames;
};

// What the loop has done, for the status line.
struct Totals {
  int64_t batches = 0;
  int64_t messages = 0;
  int64_t frames = 0;
  int64_t redelivered = 0;
  int64_t skipped = 0;
  int64_t writeErrors = 0;
  int64_t lag = 0;
};

// The ingest loop's collaborators and state. Runs on the calling thread.
class Ingest {
 public:
  Ingest(const config::Config& cfg, nats::Consumer& consumer, clickhouse::DedupWriter& writer,
         exporter::Exporter* metrics, Logger& log)
      : cfg_(cfg), consumer_(consumer), writer_(writer), metrics_(metrics), log_(log) {
    if (const char* crash = std::getenv("TORVI_INGEST_CRASH_AFTER_WRITES")) {
      crashAfter_ = std::atoll(crash);
    }
  }

  // Until run ends; every write obeys hard, which ends at the shutdown
  // deadline.
  void Run(const Context& run, const Context& hard) {
    auto nextStatus = Clock::now() + cfg_.LogInterval;
    Duration backoff = kRetryMin;
    bool fetchFailing = false;
    while (!run.Done()) {
      if (Clock::now() >= nextStatus) {
        statusLine();
        nextStatus = Clock::now() + cfg_.LogInterval;
      }
      auto fetched = consumer_.Fetch(
          static_cast<int>(std::clamp<int64_t>(cfg_.IngestBatchSize, 1, 100000)), kFetchWait);
      if (!fetched) {
        if (!fetchFailing) {
          log_.Log(fmt::format("[Ingest] {} (retrying)", fetched.error().Message()));
        }
        fetchFailing = true;
        run.WaitFor(kRetryMin);
        continue;
      }
      if (fetchFailing) log_.Log("[Ingest] Fetching again");
      fetchFailing = false;
      if (fetched->empty()) {
        setLag(0);
        continue;
      }
      if (writeBatch(*fetched, hard)) {
        backoff = kRetryMin;
      } else {
        // Given back for another delivery; the next try waits a while so a
        // server that is away is not hammered.
        run.WaitFor(backoff);
        backoff = std::min<Duration>(backoff * 2, kRetryMax);
      }
    }
    // The last line without asking the server: shutting down is bounded.
    statusLine(false);
  }

 private:
  // Writes and acknowledges one fetched batch; false when it was given
  // back.
  // Adds a message's frames to the parts of their tables; false when it
  // holds no frames we can read.
  bool addMessage(const nats::Message& m, std::vector<TableFrames>& parts, int64_t& frameCount) {
    std::vector<telemetry::FramePtr> frames;
    if (auto s = telemetry::AppendFramesFromJSON(m.Data(), frames); !s) {
      skip(m, s.error());
      return false;
    }
    for (telemetry::FramePtr& f : frames) {
      std::string table = IngestTableFor(cfg_, m.Subject(), *f);
      auto part = std::find_if(parts.begin(), parts.end(),
                               [&](const TableFrames& p) { return p.table == table; });
      if (part == parts.end()) {
        parts.push_back({std::move(table), {}});
        part = parts.end() - 1;
      }
      part->frames.push_back(std::move(f));
      ++frameCount;
    }
    return true;
  }

  // Nothing can ever store it: acknowledged with the batch, counted.
  void skip(const nats::Message& m, const Error& why) {
    log_.Log(fmt::format("[Ingest] Skipping message {} on {}: {}", m.StreamSequence(), m.Subject(),
                         why.Message()));
  }

  // One insert per table, up to kWriters at once: a league's batch holds a
  // table per car, and each insert waits on the server far longer than it
  // costs here. The first failure worth another try wins over a refusal, so
  // that a server that is away gives the whole batch back.
  Status writeParts(const std::vector<TableFrames>& parts, const Context& hard) {
    std::vector<Status> results(parts.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t i = next.fetch_add(1); i < parts.size(); i = next.fetch_add(1)) {
        ScopedContext ctx(Context::WithTimeout(hard, kWriteTimeout));
        results[i] = writer_.Write(ctx, parts[i].table, parts[i].frames);
      }
    };
    std::vector<std::thread> helpers;
    for (size_t n = 1; n < std::min(parts.size(), kWriters); ++n) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
    const Status* refused = nullptr;
    for (const Status& s : results) {
      if (s) continue;
      if (!s.error().Is(ErrorKind::kRejected)) return s;
      if (refused == nullptr) refused = &s;
    }
    return refused == nullptr ? Status() : *refused;
  }

  // A batch ClickHouse refused: written again a message at a time, so that
  // one message it can never take (a value its column cannot hold) does not
  // hold back the others forever. Counts the messages skipped and the
  // frames written; fails with what is worth another try.
  Status writeEachMessage(const std::vector<nats::Message>& messages, const Context& hard,
                          int64_t& skipped, int64_t& written) {
    skipped = 0;
    written = 0;
    for (const nats::Message& m : messages) {
      std::vector<TableFrames> parts;
      int64_t frames = 0;
      if (!addMessage(m, parts, frames)) {
        ++skipped;
        continue;
      }
      if (Status s = writeParts(parts, hard); !s) {
        if (!s.error().Is(ErrorKind::kRejected)) return s;
        skip(m, s.error());
        ++skipped;
        continue;
      }
      written += frames;
    }
    return {};
  }

  bool writeBatch(std::vector<nats::Message>& messages, const Context& hard) {
    std::vector<TableFrames> parts;
    int64_t redelivered = 0;
    int64_t skipped = 0;
    int64_t frameCount = 0;
    for (const nats::Message& m : messages) {
      if (m.Delivered() > 1) ++redelivered;
      if (!addMessage(m, parts, frameCount)) ++skipped;
    }
    if (redelivered > 0) {
      totals_.redelivered += redelivered;
      if (metrics_ != nullptr) metrics_->RecordIngestRedelivered(redelivered);
    }
    setLag(static_cast<int64_t>(messages.back().PendingAfter()));

    const auto start = Clock::now();
    Status written = writeParts(parts, hard);
    if (!written && written.error().Is(ErrorKind::kRejected)) {
      ++totals_.writeErrors;
      if (metrics_ != nullptr) metrics_->RecordInsertError();
      log_.Log(fmt::format("[Ingest] Batch of {} messages refused ({}): writing them one by one",
                           messages.size(), written.error().Message()));
      // Parts written before the refusal are written again; the tables fold
      // the copies.
      written = writeEachMessage(messages, hard, skipped, frameCount);
    }
    if (!written) {
      ++totals_.writeErrors;
      if (metrics_ != nullptr) metrics_->RecordInsertError();
      // Said when the cause changes, not for every batch it holds back (a
      // table the server will not make holds back every one).
      if (written.error().Message() != givenBackFor_) {
        log_.Log(fmt::format("[Ingest] Batch of {} messages given back: {}", messages.size(),
                             written.error().Message()));
        givenBackFor_ = written.error().Message();
      }
      // Parts already written are written again with the redelivery;
      // the table folds the copies.
      consumer_.Nak(messages);
      return false;
    }
    if (!givenBackFor_.empty()) {
      log_.Log("[Ingest] Writing again after batches were given back");
      givenBackFor_.clear();
    }
    if (metrics_ != nullptr && frameCount > 0) {
      metrics_->RecordBatchInserted(frameCount, Clock::now() - start);
    }
    ++writes_;
    if (crashAfter_ > 0 && writes_ >= crashAfter_) {
      // Tests: dies between the commit and the acknowledgement, the window
      // the deduplicating tables are for.
      log_.Log("[Ingest] Crashing after the write as asked (TORVI_INGEST_CRASH_AFTER_WRITES)");
#ifdef _WIN32
      std::_Exit(137);
#else
      ::kill(::getpid(), SIGKILL);
#endif
    }
    if (auto s = consumer_.Ack(messages, kAckWait); !s) {
      // Written but maybe not acknowledged: delivered again, folded.
      log_.Log(fmt::format("[Ingest] {}: {} messages will be delivered again", s.error().Message(),
                           messages.size()));
      return true;
    }
    totals_.batches++;
    totals_.messages += static_cast<int64_t>(messages.size());
    totals_.frames += frameCount;
    totals_.skipped += skipped;
    if (metrics_ != nullptr) {
      metrics_->RecordIngestBatch(static_cast<int64_t>(messages.size()), frameCount);
      if (skipped > 0) metrics_->RecordIngestSkipped(skipped);
    }
    return true;
  }

  void setLag(int64_t lag) {
    totals_.lag = lag;
    if (metrics_ != nullptr) metrics_->SetIngestLag(lag);
  }

  void statusLine(bool askServer = true) {
    // The server's count is exact when it answers; a message's own count
    // (set by the last batch) stands otherwise.
    if (askServer) {
      if (auto lag = consumer_.Lag()) setLag(static_cast<int64_t>(*lag));
    }
    log_.Log(fmt::format(
        "[Ingest] Batches: {} | Messages: {} | Frames: {} | Redelivered: {} | Skipped: {} | "
        "Write errors: {} | Lag: {}",
        totals_.batches, totals_.messages, totals_.frames, totals_.redelivered, totals_.skipped,
        totals_.writeErrors, totals_.lag));
  }

  const config::Config& cfg_;
  nats::Consumer& consumer_;
  clickhouse::DedupWriter& writer_;
  exporter::Exporter* metrics_;
  Logger& log_;
  Totals totals_;
  int64_t writes_ = 0;
  int64_t crashAfter_ = 0;
  std::string givenBackFor_;  // the cause of the last batch given back; empty after a write
};

}  // namespace

std::string IngestTableFor(const config::Config& cfg, std::string_view subject,
                           const telemetry::Frame& frame) {
  // Cleaned as the direct path's table names are: a subject may hold any
  // character, a table name no one can type is no use.
  std::string id =
      clickhouse::SessionNamePart(nats::SessionIDFromSubject(cfg.NATSSubject, subject));
  if (id.empty()) id = std::to_string(frame.SessionUniqueID);
  // The user name travels as the frame's driver: the pipeline's own rule
  // then names the same table.
  return SessionTableName(cfg.ClickHouseTable, id, "", &frame);
}

int RunIngest(const config::Config& cfg) {
  Logger& log = StdLogger();
  StartupLog startup(log, true);
  startup.Add(fmt::format(
      "[Config] Ingest: NATS url={} stream={} consumer={} batch={} ack_wait={} -> ClickHouse "
      "addr={} db={} table={}{}",
      ShownSetting(RedactURL(cfg.NATSURL)), ShownSetting(cfg.NATSStream),
      ShownSetting(cfg.IngestConsumer), cfg.IngestBatchSize, FormatDuration(cfg.IngestAckWait),
      ShownSetting(RedactURL(cfg.ClickHouseAddr)), ShownSetting(cfg.ClickHouseDB),
      cfg.ClickHouseTable.empty() ? "(per session)" : ShownSetting(cfg.ClickHouseTable),
      cfg.ClickHouseCluster.empty() ? "" : " cluster=" + ShownSetting(cfg.ClickHouseCluster)));

  SignalQueue& signals = SignalQueue::Instance();
  signals.Register();
  std::unique_ptr<exporter::Exporter> metrics = exporter::StartExporter(cfg, startup.Sink());

  auto writer = clickhouse::DedupWriter::Open(ClickHouseConfig(cfg));
  if (!writer) {
    log.Log("[Ingest] Could not open ClickHouse: " + writer.error().Message());
    return 1;
  }

  nats::ConsumerConfig consumerCfg;
  consumerCfg.Conn = NatsConfig(cfg);
  consumerCfg.Durable = cfg.IngestConsumer;
  consumerCfg.AckWait = cfg.IngestAckWait;
  // Every process may hold a batch in hand, and a few more wait.
  consumerCfg.MaxAckPending = std::max<int64_t>(20000, cfg.IngestBatchSize * 16);
  auto consumer = nats::Consumer::Open(consumerCfg);
  if (!consumer) {
    log.Log("[Ingest] Could not open the stream: " + consumer.error().Message());
    return 1;
  }
  log.Log("[Torvi] Ingest running. Ready.");

  auto [run, stopRun] = Context::WithCancel(Context::Background());
  auto [hard, stopHard] = Context::WithCancel(Context::Background());
  auto [watchdog, stopWatchdog] = Context::WithCancel(Context::Background());
  std::thread deadline;
  {
    // The first request stops fetching; the batch in hand may finish until
    // the shutdown deadline, when its writes are cut (and it is given back).
    SignalWatcher watcher(signals, [&, stopRun = stopRun, stopHard = stopHard,
                                    watchdog = watchdog](const std::string& name) {
      log.Log(fmt::format("\n[Signal] Received {}, gracefully shutting down...", name));
      stopRun();
      const auto by = Clock::now() + cfg.ShutdownTimeout;
      deadline = std::thread([=] {
        if (!watchdog.WaitUntil(by)) stopHard();
      });
    });
    Ingest ingest(cfg, **consumer, **writer, metrics.get(), log);
    ingest.Run(run, hard);
  }
  stopWatchdog();
  if (deadline.joinable()) deadline.join();
  log.Log("[Shutdown] Closing the consumer and ClickHouse...");
  consumer->reset();
  (void)(*writer)->Close();
  if (metrics) {
    // Scrapes in progress get a moment; the process does not wait on them.
    ScopedContext ctx(Context::WithTimeout(Context::Background(), 1s));
    (void)metrics->Stop(ctx);
  }
  log.Log("[Shutdown] Clean exit complete.");
  return 0;
}

}  // namespace torvi::app
