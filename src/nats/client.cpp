#include "nats/client.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <optional>

#include "base/strings.hpp"
#include "nats/detail/ack_window.hpp"
#include "nats/detail/nats_error.hpp"
#include "nats/detail/spool_record.hpp"
#include "telemetry/frame_json.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;
using telemetry::FramePtr;

using detail::LibraryError;

// How long a publish waits for the stream's acknowledgement (the library's
// default).
constexpr Duration kPublishWait = 5s;
// How often unacknowledged messages are looked at for lost
// acknowledgements.
constexpr Duration kLostAckCheck = 1s;
// How long a publish waits for room in the window of unacknowledged
// messages before it checks for the stop and tries again.
constexpr Duration kStallWait = 100ms;
// The pause before another try when the library cannot take a message.
constexpr Duration kSendPause = 20ms;
// Acknowledged messages destroyed together.
constexpr size_t kDestroyBunch = 32;
// How often the stream is looked at (and created again when gone) while
// messages come back with no stream answering.
constexpr Duration kStreamLook = 1s;

// Trims the dots a subject must not end with.
std::string TrimTrailingDots(std::string subject) {
  while (!subject.empty() && subject.back() == '.') subject.pop_back();
  return subject;
}

// A publishable subject: dot-separated tokens, none empty, no white space.
std::optional<std::string> SubjectProblem(const std::string& subject) {
  if (subject.empty()) return "empty subject";
  if (subject.find_first_of(" \t\r\n") != std::string::npos) return "white space in subject";
  if (subject.front() == '.' || subject.find("..") != std::string::npos) return "empty token";
  return std::nullopt;
}

}  // namespace

void Client::JsDeleter::operator()(__jsCtx* js) const { jsCtx_Destroy(js); }

Result<std::unique_ptr<Client>> Client::NewClient(Config cfg, Logger& log) {
  cfg = ApplyDefaults(std::move(cfg));
  // A subject ending in "." cannot be published on; dropping the dots is
  // what the user meant.
  if (cfg.Subject.ends_with('.')) {
    std::string repaired = TrimTrailingDots(cfg.Subject);
    if (repaired.empty()) repaired = "telemetry.iracing";
    log.Log(fmt::format("[NATS] Subject \"{}\" ends with \".\"; publishing on \"{}\" instead",
                        cfg.Subject, repaired));
    cfg.Subject = std::move(repaired);
  }
  if (auto problem = SubjectProblem(SubjectFor(cfg.Subject, "session")); problem) {
    return Fail(fmt::format("invalid NATS subject \"{}\": {}", cfg.Subject, *problem));
  }
  ConnectionEvents events{
      .name = "Torvi-Client",
      .sendAsap = true,
      .disconnected =
          [&log](std::string_view cause) {
            log.Log(fmt::format("[NATS] Disconnected: {}", cause));
          },
      .reconnected =
          [&log](std::string_view url) { log.Log(fmt::format("[NATS] Reconnected to {}", url)); },
      // The stream is set up by the worker once connected; frames queue
      // meanwhile.
      .connected =
          [&log](std::string_view url) { log.Log(fmt::format("[NATS] Connected to {}", url)); },
      .waiting =
          [&log](std::string_view urls) {
            log.Log(fmt::format(
                "[NATS] No server reachable at {} yet: connecting in the background", urls));
          },
  };
  auto conn = Connection::Open(cfg, std::move(events));
  if (!conn) return std::unexpected(conn.error());
  const bool pending = (*conn)->StartedInBackground();

  std::unique_ptr<Client> client(new Client(std::move(cfg), log, std::move(*conn)));
  client->outbox_.OpenSpool({.dir = client->cfg_.SpoolDir, .maxBytes = client->cfg_.SpoolMaxBytes},
                            {"messages", "sending them first", telemetry::FrameObjectsIn});
  // Acknowledgements are awaited asynchronously, within a window; each
  // message's outcome comes to onAck on the library's thread.
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.PublishAsync.MaxPending = kMaxUnacknowledged;
  jsOpts.PublishAsync.AckHandler = &Client::onAck;
  jsOpts.PublishAsync.AckHandlerClosure = client.get();
  jsOpts.PublishAsync.StallWait =
      std::chrono::duration_cast<std::chrono::milliseconds>(kStallWait).count();
  jsCtx* rawJs = nullptr;
  const natsStatus s = natsConnection_JetStream(&rawJs, client->conn_->Raw(), &jsOpts);
  client->js_.reset(rawJs);
  // On failure the client's destructor closes the connection.
  if (s != NATS_OK) return Fail("failed to initialize JetStream context", LibraryError(s));
  if (!pending) client->ensureStream();
  return client;
}

Client::Client(Config cfg, Logger& log, std::unique_ptr<Connection> conn)
    : cfg_(std::move(cfg)),
      log_(log),
      conn_(std::move(conn)),
      // One frame per message needs no ticks: each goes out at once.
      outbox_(
          {.capacity = static_cast<size_t>(cfg_.BufferSize),
           .maxBatch = static_cast<size_t>(cfg_.BatchSize),
           .interval = cfg_.BatchSize == 1 ? Duration::zero() : cfg_.FlushInterval,
           .tag = "[NATS]"},
          [this](const Queued& item) { return overflowRecord(item); }, log_),
      window_(std::make_unique<detail::AckWindow>()) {
  acknowledged_.reserve(kDestroyBunch);
}

Client::~Client() { (void)Close(); }

void Client::ensureStream() {
  streamChecked_ = true;
  if (auto st = SetUpStream(js_.get(), cfg_); !st) {
    log_.Log(fmt::format("[NATS] Stream check notice: {} (will publish to subjects)",
                         st.error().Message()));
  }
}

void Client::Start() {
  MutexLock lock(mu_);
  if (closed_ || workerThread_.joinable()) return;
  resenderThread_ = std::thread([this] { resend(); });
  workerThread_ = std::thread([this] {
    outbox_.Run(
        [this](std::vector<Queued>& batch) {
          drops_.Tick();
          publishQueued(batch);
          return FlushResult::Done();
        },
        [this](size_t left) {
          if (left == 0) return;
          countDroppedAtClose(static_cast<int64_t>(left));
          if (hook_ != nullptr) hook_->RecordNatsDropped(static_cast<int64_t>(left));
        });
  });
}

bool Client::Push(telemetry::FramePtr frame, const telemetry::SessionPtr& session) {
  if (!frame || !session) return false;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
  }
  return kept(outbox_.Push(Queued{std::move(frame), session}), 1, "Queue full");
}

bool Client::PushWait(telemetry::FramePtr frame, const telemetry::SessionPtr& session,
                      const Context& ctx) {
  if (!frame || !session) return false;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
  }
  return kept(outbox_.PushWait(Queued{std::move(frame), session}, ctx), 1, "Queue full");
}

void Client::dropFrames(int64_t n, std::string_view reason) {
  {
    MutexLock lock(mu_);
    counters_.framesDropped += n;
  }
  if (hook_ != nullptr) hook_->RecordNatsDropped(n);
  drops_.Add(n, reason);
}

void Client::countDroppedAtClose(int64_t frames) {
  MutexLock lock(mu_);
  counters_.framesDropped += frames;
  counters_.droppedAtClose += frames;
}

int64_t Client::payloadLimit() const {
  // The server refuses a message (payload and header) above its own
  // maximum, whatever the setting says.
  const int64_t server = natsConnection_GetMaxPayload(conn_->Raw());
  if (server > kHeaderAllowance) return std::min(cfg_.MaxPayloadBytes, server - kHeaderAllowance);
  return cfg_.MaxPayloadBytes;
}

bool Client::connected() const { return conn_->Up(); }

Status Client::Close(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  const auto deadline =
      ctx.Deadline().value_or(std::chrono::steady_clock::now() + cfg_.CloseTimeout);
  closeDeadline_ = deadline;
  stopping_ = true;
  // Closing the queue is the worker's stop signal; it drains what is left
  // until the deadline, and drops what it cannot send by then.
  outbox_.Close(deadline);
  if (workerThread_.joinable()) workerThread_.join();
  // The acknowledgements still out (lost ones are sent again meanwhile),
  // while the connection is up: with the server away they cannot come.
  {
    MutexLock lock(settleMu_);
    while (unsettled_.load() > 0 && connected()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      settleCv_.wait_until(lock.native(), std::min(deadline, now + std::chrono::milliseconds(50)));
    }
  }
  for (const detail::AckWindow::Lost& e : window_->Stop()) {
    if (!outbox_.HasSpool() || !spoolMessage(e.msg)) giveUp(e.msg, e.cause);
    natsMsg_Destroy(e.msg);
  }
  if (resenderThread_.joinable()) resenderThread_.join();
  // Messages still in the library (the call is only safe once something
  // was published asynchronously).
  if (js_ != nullptr && unsettled_.load() > 0) {
    natsMsgList unacknowledged{};
    if (js_PublishAsyncGetPendingList(&unacknowledged, js_.get()) == NATS_OK) {
      // Kept for a later run when there is a spool (its identifier makes a
      // copy that did get in harmless).
      for (int i = 0; i < unacknowledged.Count; ++i) {
        if (!outbox_.HasSpool() || !spoolMessage(unacknowledged.Msgs[i])) {
          giveUp(unacknowledged.Msgs[i], NATS_TIMEOUT);
        }
      }
      natsMsgList_Destroy(&unacknowledged);
    }
  }
  {
    std::string line;
    {
      MutexLock lock(mu_);
      if (outage_ != Outage::kNone) {
        line = fmt::format("[NATS] Stream {} still {} at shutdown: {} frames were refused ({})",
                           cfg_.Stream, outage_ == Outage::kStreamFull ? "full" : "gone",
                           outageFrames_, outageTally());
      }
    }
    if (!line.empty()) log_.Log(line);
  }
  const int64_t dropped = Stats().droppedAtClose;
  if (dropped > 0) {
    log_.Log(fmt::format("[NATS] {}: dropped {} queued messages",
                         connected() ? "Shutdown deadline reached" : "Connection down at shutdown",
                         dropped));
  }
  // Frames lost since the last drop line (a spool the disk refused while
  // the server was away, when no batch went out to say so) are said now.
  drops_.Tick(true);
  outbox_.Sync();
  if (!outbox_.SpoolEmpty()) {
    log_.Log(fmt::format("[NATS] Spool {} keeps {} messages for the next run", cfg_.SpoolDir,
                         outbox_.SpooledRecords()));
  }
  return shutdownConnection(deadline);
}

Status Client::shutdownConnection(std::chrono::steady_clock::time_point deadline) {
  js_.reset();
  const Connection::Ended ended = conn_->End(deadline, /*drain=*/true);
  // Without the closed callback the library may still call back later with
  // the messages it holds.
  if (ended.closed) {
    destroyAcknowledged();
    // Nothing calls back any more: the spool's folder is let go for another
    // owner.
    outbox_.ReleaseSpool();
  }
  return ended.drained;
}

size_t Client::Pending() const {
  return outbox_.Pending() + static_cast<size_t>(std::max<int64_t>(unsettled_.load(), 0));
}

int64_t Client::FramesLost() const {
  MutexLock lock(mu_);
  // Unconfirmed frames may be stored: not known to be, so not counted kept.
  return counters_.framesDropped + counters_.framesFailed + counters_.framesUnconfirmed;
}

Counters Client::Stats() const {
  Counters counters;
  {
    MutexLock lock(mu_);
    counters = counters_;
  }
  const OutboxCounts spool = outbox_.Counts();
  counters.framesSpooled = spool.spooled;
  counters.framesUnspooled = spool.unspooled;
  return counters;
}

const std::string& Client::subjectOf(const telemetry::Session& session) {
  // Rebuilt only when the session changes, not for every message.
  if (subjectSession_ != session.id) {
    subject_ = SubjectFor(cfg_.Subject, session.id);
    subjectSession_ = session.id;
  }
  return subject_;
}

void Client::send(const telemetry::Frame& first, int64_t frames,
                  const telemetry::Session& session) {
  // Until the first connection (made in the background) there is nothing
  // to publish to: wait for it, or for the stop.
  // With a spool, frames go there meanwhile.
  if (!streamChecked_) {
    while (!connected() && !stopping_.load() && !outbox_.HasSpool()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (connected()) ensureStream();
  }
  // While the stream refuses messages, what the spool holds stays there.
  if (outbox_.HasSpool() && connected() && streamChecked_ && !streamTrouble_.load()) drainSpool();
  if (payload_.size() > static_cast<size_t>(INT_MAX)) {
    dropFrames(frames, "too large");
    return;
  }
  const std::string& subject = subjectOf(session);
  AppendMessageID(msgID_, session.id, first, frames);
  natsMsg* msg = nullptr;
  if (natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, payload_.data(),
                                    static_cast<int>(payload_.size()));
      s != NATS_OK) {
    log_.Log(fmt::format("[NATS] Publish error on {}: {}", subject, LibraryError(s).Message()));
    dropFrames(frames, "not sendable");
    return;
  }
  unsettled_.fetch_add(frames);
  // The server away: kept for later rather than buffered in memory.
  if (outbox_.HasSpool() && !connected()) {
    natsMsg_Destroy(msg);
    spoolUnacknowledged();
    spoolMessage(subject, msgID_, payload_, frames);
    return;
  }
  switch (sendAsync(msg, msgID_.c_str())) {
    case SendResult::kSent:
      return;
    case SendResult::kStopped:  // past the deadline, or with the server away
      if (outbox_.HasSpool()) {
        natsMsg_Destroy(msg);
        spoolUnacknowledged();
        spoolMessage(subject, msgID_, payload_, frames);
        return;
      }
      countDroppedAtClose(frames);
      if (hook_ != nullptr) hook_->RecordNatsDropped(frames);
      break;
    case SendResult::kRefused: {
      MutexLock lock(mu_);
      ++counters_.msgsFailed;
      counters_.framesFailed += frames;
    }
      if (hook_ != nullptr) hook_->RecordNatsFailed(frames);
      break;
  }
  natsMsg_Destroy(msg);
  settled(frames);
}

Client::SendResult Client::sendAsync(natsMsg*& msg, const char* id) {
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MsgId = id;
  for (;;) {
    if (stopping_.load() &&
        (std::chrono::steady_clock::now() >= closeDeadline_.load() || !connected())) {
      return SendResult::kStopped;
    }
    // Noted before: the acknowledgement may come before the call returns.
    natsMsg* const sending = msg;
    window_->Sent(sending);
    const natsStatus s = js_PublishMsgAsync(js_.get(), &msg, &opts);
    if (s == NATS_OK) return SendResult::kSent;
    window_->Settle(sending);
    // The identifier header is on the message now.
    opts.MsgId = nullptr;
    switch (s) {
      case NATS_TIMEOUT:  // the window stayed full for the stall time
        continue;
      case NATS_INSUFFICIENT_BUFFER:  // the library's reconnect buffer is full
      case NATS_NOT_YET_CONNECTED:
      case NATS_CONNECTION_DISCONNECTED:
      case NATS_IO_ERROR:
        std::this_thread::sleep_for(kSendPause);
        continue;
      default: {
        // Refused before sending (too large for the server, say).
        const std::string_view subject = natsMsg_GetSubject(msg);
        log_.Log(fmt::format("[NATS] Publish error on {}: {}", subject, LibraryError(s).Message()));
        return SendResult::kRefused;
      }
    }
  }
}

void Client::resend() {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::vector<detail::AckWindow::Lost>> due = window_->TakeDue(now + kLostAckCheck);
    if (!due) return;
    if (window_->OldestBefore(std::chrono::steady_clock::now() - kPublishWait)) reclaimLost();
    for (detail::AckWindow::Lost& e : *due) {
      // No stream answered: sent again once it is there (created again
      // when gone); while it cannot be, kept in the spool or counted lost.
      if (e.cause == NATS_NO_RESPONDERS && connected() && !streamThere()) {
        refusedByStream(Outage::kStreamMissing, streamProblem_, e.msg);
        natsMsg_Destroy(e.msg);
        continue;
      }
      {
        MutexLock lock(mu_);
        ++counters_.msgsRetried;
      }
      if (hook_ != nullptr) hook_->RecordNatsResent(1);
      if (outbox_.HasSpool() && !connected() && spoolMessage(e.msg)) {
        natsMsg_Destroy(e.msg);
        continue;
      }
      const SendResult sent = sendAsync(e.msg, nullptr);
      if (sent == SendResult::kSent) continue;
      if (sent == SendResult::kStopped && outbox_.HasSpool() && spoolMessage(e.msg)) {
        natsMsg_Destroy(e.msg);
        continue;
      }
      giveUp(e.msg, sent == SendResult::kStopped ? e.cause : NATS_ERR);
      natsMsg_Destroy(e.msg);
    }
  }
}

void Client::spoolUnacknowledged() {
  if (!window_->OldestBefore(std::chrono::steady_clock::time_point::max())) return;  // none out
  // The library hands back what it still waits on; a copy of one that did
  // get in is dropped by its identifier when the spool goes out.
  natsMsgList lost{};
  if (js_PublishAsyncGetPendingList(&lost, js_.get()) != NATS_OK) return;
  for (int i = 0; i < lost.Count; ++i) {
    (void)window_->Settle(lost.Msgs[i]);
    spoolMessage(lost.Msgs[i]);
  }
  natsMsgList_Destroy(&lost);
}

void Client::reclaimLost() {
  // The library hands back every message still unacknowledged; they all go
  // again (the identifier makes a copy of one that got in harmless).
  natsMsgList lost{};
  if (js_PublishAsyncGetPendingList(&lost, js_.get()) != NATS_OK) return;
  for (int i = 0; i < lost.Count; ++i) {
    natsMsg*& msg = lost.Msgs[i];
    const int64_t inRow = window_->Failed(window_->Settle(msg));
    {
      MutexLock lock(mu_);
      ++counters_.msgsRetried;
    }
    if (hook_ != nullptr) hook_->RecordNatsResent(1);
    if (inRow == 0) {
      log_.Log(
          fmt::format("[NATS] Publish {}unconfirmed on {}: no acknowledgement in time "
                      "(sending it again)",
                      FramesOf(msg) > 1 ? "batch " : "", natsMsg_GetSubject(msg)));
    }
    const SendResult sent = sendAsync(msg, nullptr);
    if (sent != SendResult::kSent)
      giveUp(msg, sent == SendResult::kStopped ? NATS_TIMEOUT : NATS_ERR);
  }
  // Destroys what was not taken back by the library.
  natsMsgList_Destroy(&lost);
}

void Client::settled(int64_t frames) {
  unsettled_.fetch_sub(frames);
  if (stopping_.load()) {
    MutexLock lock(settleMu_);
    settleCv_.notify_all();
  }
}

void Client::giveUp(natsMsg* msg, int cause) {
  const int64_t frames = FramesOf(msg);
  // A message whose acknowledgement did not come may be stored; one the
  // stream did not take (no stream answering) is not.
  const bool unconfirmed = cause == NATS_TIMEOUT;
  {
    MutexLock lock(mu_);
    if (unconfirmed) {
      ++counters_.msgsUnconfirmed;
      counters_.framesUnconfirmed += frames;
    } else {
      ++counters_.msgsFailed;
      counters_.framesFailed += frames;
    }
    if (stopping_.load()) counters_.droppedAtClose += frames;
  }
  if (hook_ != nullptr) {
    if (unconfirmed) {
      hook_->RecordNatsUnconfirmed(frames);
    } else {
      hook_->RecordNatsFailed(frames);
    }
  }
  settled(frames);
}

int64_t Client::FramesOf(natsMsg* msg) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK || id == nullptr) return 1;
  return FramesOfMessageID(id);
}

void Client::onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<Client*>(closure);
  const auto sentAt = self->window_->Settle(msg);
  const int64_t frames = FramesOf(msg);
  if (pa != nullptr) {
    const auto bytes = static_cast<int64_t>(natsMsg_GetDataLength(msg));
    {
      MutexLock lock(self->mu_);
      ++self->counters_.msgsPublished;
      self->counters_.framesPublished += frames;
      self->counters_.bytesStreamed += bytes;
      // Stored once: an earlier copy of this message got in and its
      // acknowledgement was lost.
      if (pa->Duplicate) ++self->counters_.msgsDuplicate;
    }
    const int64_t recovered = self->window_->Acknowledged();
    if (self->hook_ != nullptr) self->hook_->RecordNatsPublished(frames, bytes);
    // A stream being created again ends its outage with its own line.
    if (self->streamTrouble_.load() && !self->creatingStream_.load()) self->endOutage("");
    if (recovered > 0) {
      self->log_.Log(fmt::format("[NATS] Publishing again after {} failed or unconfirmed messages",
                                 recovered));
    }
    self->settled(frames);
    // Each destroyed message wakes the library's collector thread when it
    // sleeps: acknowledged messages go to it in bunches.
    self->acknowledged_.push_back(msg);
    if (self->acknowledged_.size() >= kDestroyBunch) self->destroyAcknowledged();
    return;
  }
  // The stream full (a limit with discard-new; the server's words say
  // which): refused, not sent again until it takes messages.
  if (pae->ErrCode == JSStreamStoreFailedErr) {
    self->refusedByStream(Outage::kStreamFull,
                          pae->ErrText != nullptr ? pae->ErrText : "store failed", msg);
    natsMsg_Destroy(msg);
    return;
  }
  // A lost acknowledgement (or no stream answering for now: a cluster
  // between leaders, or the stream gone, which the resender creates again)
  // is sent again; the identifier keeps it from being stored twice. Once
  // stopping, only a lost acknowledgement is.
  const bool timedOut = pae->Err == NATS_TIMEOUT;
  const bool gone = pae->Err == NATS_NO_RESPONDERS || pae->ErrCode == JSStreamNotFoundErr;
  const bool transient = gone || pae->ErrCode == JSClusterNotAvailErr;
  const bool again = timedOut || (transient && !self->stopping_.load());
  const int64_t inRow = self->window_->Failed(sentAt);
  if (inRow == 0) {
    const std::string_view subject = natsMsg_GetSubject(msg);
    const std::string_view what = frames > 1 ? "batch " : "";
    self->log_.Log(timedOut ? fmt::format("[NATS] Publish {}unconfirmed on {}: no acknowledgement "
                                          "in time (sending it again)",
                                          what, subject)
                            : fmt::format("[NATS] Publish {}error on {}: {}{}", what, subject,
                                          pae->ErrText != nullptr ? pae->ErrText : "unknown error",
                                          again ? " (sending it again)" : ""));
  }
  if (again && self->window_->Resend(msg, gone ? NATS_NO_RESPONDERS : pae->Err)) return;
  if (!again && gone) {
    // Stopping with the stream gone: no time to create it again.
    self->refusedByStream(Outage::kStreamMissing,
                          pae->ErrText != nullptr ? pae->ErrText : "no stream answering", msg);
  } else if (!again) {
    // Refused by the stream: not sent again.
    {
      MutexLock lock(self->mu_);
      ++self->counters_.msgsFailed;
      self->counters_.framesFailed += frames;
    }
    if (self->hook_ != nullptr) self->hook_->RecordNatsFailed(frames);
    self->settled(frames);
  } else {
    self->giveUp(msg, pae->Err);  // Close has given up on what is left
  }
  natsMsg_Destroy(msg);
}

bool Client::spoolMessage(std::string_view subject, std::string_view id, std::string_view payload,
                          int64_t frames, std::string_view why) {
  const KeepResult result = outbox_.Keep(
      detail::EncodeSpoolRecord({.subject = subject, .id = id, .payload = payload}), frames);
  settled(frames);
  return kept(result, frames, why);
}

bool Client::kept(const KeepResult& result, int64_t frames, std::string_view why) {
  switch (result.kept) {
    case Kept::kQueued:
      return true;
    case Kept::kSpooled:
      if (hook_ != nullptr) hook_->RecordNatsSpooled(frames);
      if (result.first && !why.empty()) {
        log_.Log(fmt::format("[NATS] {}: keeping messages in the spool {}", why, cfg_.SpoolDir));
      }
      return true;
    case Kept::kRefused:
      dropFrames(frames, "queue full");
      return false;
    case Kept::kNotEncoded:
      dropFrames(frames, "not encodable");
      return false;
    case Kept::kSpoolFull:
      dropFrames(frames, "spool full");
      return false;
    case Kept::kNotWritten:
      dropFrames(frames, "spool not writable");
      return false;
  }
  return false;
}

Result<std::optional<std::string>> Client::overflowRecord(const Queued& item) {
  // The server is up but slower than the frames come: rather than drop,
  // the frame waits on disk with the identifier the worker would give it,
  // and goes out with the spool's other messages, after some of those
  // queued before it.
  const telemetry::Frame& frame = *item.frame;
  std::string payload;
  auto encoded = telemetry::AppendFrameJSON(frame, payload);
  if (encoded && static_cast<int64_t>(payload.size()) > cfg_.MaxPayloadBytes &&
      !frame.RawVars.empty()) {
    telemetry::Frame slim = frame;
    slim.RawVars.clear();
    payload.clear();
    encoded = telemetry::AppendFrameJSON(slim, payload);
  }
  if (!encoded) return std::unexpected(encoded.error());
  {
    MutexLock lock(mu_);
    if (closed_) return std::nullopt;
  }
  std::string id;
  AppendMessageID(id, item.session->id, frame, 1);
  return detail::EncodeSpoolRecord(
      {.subject = SubjectFor(cfg_.Subject, item.session->id), .id = id, .payload = payload});
}

bool Client::spoolMessage(natsMsg* msg, std::string_view why) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK || id == nullptr) id = "";
  return spoolMessage(
      natsMsg_GetSubject(msg), id,
      std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))),
      FramesOfMessageID(id), why);
}

void Client::refusedByStream(Outage kind, std::string_view cause, natsMsg* msg) {
  const int64_t frames = FramesOf(msg);
  const bool spool = outbox_.HasSpool();
  std::string line;
  {
    MutexLock lock(mu_);
    if (outage_ != kind) {
      const std::string what =
          spool ? fmt::format("keeping its messages in the spool {}", cfg_.SpoolDir)
                : std::string("dropping its frames (counted as failed)");
      line = kind == Outage::kStreamFull
                 ? fmt::format("[NATS] Stream {} is full ({}): {} until it takes messages again",
                               cfg_.Stream, cause, what)
                 : fmt::format(
                       "[NATS] Stream {} is gone and could not be created again ({}): {} "
                       "until it can be",
                       cfg_.Stream, cause, what);
      outage_ = kind;
      outageFrames_ = 0;
      outageSpooled_ = 0;
      streamTrouble_ = true;
    }
    outageFrames_ += frames;
  }
  if (!line.empty()) log_.Log(line);
  if (spool) {
    // Counted by the spool: kept, or dropped when it cannot take it.
    if (spoolMessage(msg, "")) {
      MutexLock lock(mu_);
      outageSpooled_ += frames;
    }
    return;
  }
  {
    MutexLock lock(mu_);
    ++counters_.msgsFailed;
    counters_.framesFailed += frames;
  }
  if (hook_ != nullptr) hook_->RecordNatsFailed(frames);
  settled(frames);
}

std::string Client::outageTally() const {
  if (outageSpooled_ == outageFrames_) return "kept in the spool";
  if (outageSpooled_ == 0) return "lost";
  return fmt::format("{} kept in the spool, {} lost", outageSpooled_,
                     outageFrames_ - outageSpooled_);
}

void Client::endOutage(std::string_view how, Outage only) {
  std::string line;
  {
    MutexLock lock(mu_);
    if (outage_ == Outage::kNone || (only != Outage::kNone && outage_ != only)) return;
    line = fmt::format(
        "[NATS] Stream {} takes messages again{}: {} frames were refused meanwhile ({})",
        cfg_.Stream, how, outageFrames_, outageTally());
    outage_ = Outage::kNone;
    streamTrouble_ = false;
  }
  log_.Log(line);
}

bool Client::streamThere() {
  const auto now = std::chrono::steady_clock::now();
  if (now - streamLookedAt_ < kStreamLook) return streamFound_;
  streamLookedAt_ = now;
  // Bounded by the close's deadline once closing.
  creatingStream_ = true;
  const StreamCheck check = CheckStream(js_.get(), cfg_, closeDeadline_.load());
  streamLookedAt_ = std::chrono::steady_clock::now();
  switch (check.state) {
    case StreamCheck::State::kCreated: {
      {
        MutexLock lock(mu_);
        ++counters_.streamsCreated;
      }
      log_.Log(
          fmt::format("[NATS] Stream {} was gone: created it again (sending on)", cfg_.Stream));
      endOutage(" (created again)", Outage::kStreamMissing);
      streamFound_ = true;
      break;
    }
    case StreamCheck::State::kFound:
      // Made by someone else meanwhile, or there all along (a cluster
      // between leaders): sent again.
      endOutage("", Outage::kStreamMissing);
      streamFound_ = true;
      break;
    case StreamCheck::State::kUnknown:
      streamFound_ = true;  // sent again after a pause, as for a cluster between leaders
      break;
    case StreamCheck::State::kMissing:
      streamProblem_ = check.error.Message();
      streamFound_ = false;
      break;
  }
  creatingStream_ = false;
  return streamFound_;
}

void Client::drainSpool() {
  outbox_.Drain(64, [&](std::span<const std::string> records) -> Drained {
    Drained done;
    for (const std::string& record : records) {
      const auto message = detail::DecodeSpoolRecord(record);
      natsMsg* msg = nullptr;
      if (!message || natsMsg_Create(&msg, std::string(message->subject).c_str(), nullptr,
                                     message->payload.data(),
                                     static_cast<int>(message->payload.size())) != NATS_OK) {
        ++done.records;  // not a message of ours: passed over
        continue;
      }
      const std::string ident(message->id);
      const int64_t n = FramesOfMessageID(ident);
      unsettled_.fetch_add(n);
      // The stream refusing again (full once more): what is left waits, or
      // each record would go round between the stream and the spool.
      if (!connected() || streamTrouble_.load() ||
          sendAsync(msg, ident.empty() ? nullptr : ident.c_str()) != SendResult::kSent) {
        natsMsg_Destroy(msg);
        settled(n);
        break;
      }
      ++done.records;
      done.units += n;
    }
    // Stopped short: the server went away again.
    done.more = done.records == records.size();
    return done;
  });
}

void Client::destroyAcknowledged() {
  for (natsMsg* msg : acknowledged_) natsMsg_Destroy(msg);
  acknowledged_.clear();
}

void Client::publishQueued(std::span<const Queued> batch) {
  // A message holds one session's frames: the batch is cut where the
  // session changes.
  for (size_t from = 0; from < batch.size();) {
    const telemetry::Session& session = *batch[from].session;
    run_.clear();
    size_t to = from;
    for (; to < batch.size(); ++to) {
      const telemetry::SessionPtr& next = batch[to].session;
      if (next.get() != &session && next->id != session.id) break;
      run_.push_back(batch[to].frame);
    }
    // Once stopping, what is left goes out as arrays, in both modes.
    if (cfg_.BatchSize == 1 && batch.size() == 1 && !outbox_.Closed()) {
      publishSingle(run_.front(), session);
    } else {
      publishBatch(run_, session);
    }
    from = to;
  }
}

void Client::publishSingle(const FramePtr& frame, const telemetry::Session& session) {
  const auto tooLarge = [&] { return static_cast<int64_t>(payload_.size()) > payloadLimit(); };
  payload_.clear();
  if (auto s = telemetry::AppendFrameJSON(*frame, payload_); !s) {
    log_.Log(fmt::format("[NATS] Error marshaling frame: {}", s.error().Message()));
    dropFrames(1, "not encodable");
    return;
  }
  if (tooLarge() && !frame->RawVars.empty()) {
    telemetry::Frame slim = *frame;
    slim.RawVars.clear();
    payload_.clear();
    if (auto s = telemetry::AppendFrameJSON(slim, payload_); !s) {
      log_.Log(fmt::format("[NATS] Error marshaling frame: {}", s.error().Message()));
      dropFrames(1, "not encodable");
      return;
    }
  }
  if (tooLarge()) {
    {
      MutexLock lock(mu_);
      ++counters_.oversizedMsgs;
    }
    log_.Log(fmt::format(
        "[NATS] Warning: single frame payload ({} bytes) exceeds MaxPayloadBytes ({}), dropping",
        payload_.size(), cfg_.MaxPayloadBytes));
    {
      MutexLock lock(mu_);
      ++counters_.framesDropped;
    }
    if (hook_ != nullptr) hook_->RecordNatsDropped(1);
    return;
  }
  send(*frame, 1, session);
}

void Client::publishBatch(std::span<const FramePtr> frames, const telemetry::Session& session) {
  if (frames.empty()) return;
  payload_.clear();
  if (auto s = telemetry::AppendFramesJSON(frames, payload_); !s) {
    // Only the frames that cannot be encoded are dropped; the rest of the
    // batch goes out without them.
    std::vector<FramePtr> encodable;
    std::string scratch;
    for (const FramePtr& frame : frames) {
      scratch.clear();
      if (auto one = telemetry::AppendFrameJSON(*frame, scratch); !one) {
        log_.Log(fmt::format("[NATS] Error marshaling frame: {}", one.error().Message()));
        dropFrames(1, "not encodable");
        continue;
      }
      encodable.push_back(frame);
    }
    if (!encodable.empty() && encodable.size() < frames.size()) publishBatch(encodable, session);
    return;
  }
  if (static_cast<int64_t>(payload_.size()) > payloadLimit()) {
    if (frames.size() == 1) {
      publishSingle(frames.front(), session);
      return;
    }
    const size_t half = frames.size() / 2;
    publishBatch(frames.first(half), session);
    publishBatch(frames.subspan(half), session);
    return;
  }
  send(*frames.front(), static_cast<int64_t>(frames.size()), session);
}

std::unique_ptr<Client> StartNats(const Config& cfg,
                                  const std::function<void(std::string)>& startupLog,
                                  MetricsHook* hook) {
  auto client = Client::NewClient(cfg);
  if (!client) {
    startupLog(fmt::format("[NATS] Warning: Could not initialize JetStream client: {}",
                           client.error().Message()));
    return nullptr;
  }
  (*client)->SetMetricsHook(hook);
  (*client)->Start();
  const Config& used = (*client)->Settings();
  // Still connecting in the background: the line says what will be, not
  // that it is (the connection's own line comes when it is).
  startupLog(
      fmt::format("[NATS] {} {} (stream {}, subject {}, max_payload={})",
                  (*client)->IsConnected() ? "Connected to" : "Will publish, once reachable, to",
                  RedactURL(used.URL), used.Stream, used.Subject, used.MaxPayloadBytes));
  return std::move(*client);
}

}  // namespace torvi::nats
