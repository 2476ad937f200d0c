// The NATS JetStream sink: frames are queued without blocking and published
// as JSON by one worker thread, one frame per message or batches of frames as
// JSON arrays, within a payload limit. Publishes are asynchronous, with a
// bounded window of unacknowledged messages; each message carries an
// identifier derived from its frames, so the stream stores a message sent
// again (after a lost acknowledgement) once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/batch_queue.hpp"
#include "base/context.hpp"
#include "base/drop_report.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/outbox.hpp"
#include "base/spool.hpp"
#include "base/thread_safety.hpp"
#include "nats/config.hpp"
#include "nats/connection.hpp"
#include "nats/message_id.hpp"
#include "nats/metrics_hook.hpp"
#include "nats/stream.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/output.hpp"

// nats.c handle types, owned through the deleters in client.cpp.
struct __jsCtx;
struct __natsMsg;
struct jsPubAck;
struct jsPubAckErr;

namespace torvi::nats {

namespace detail {
class AckWindow;
}

// Most messages sent and not yet acknowledged; a publish past it waits.
inline constexpr int64_t kMaxUnacknowledged = 512;

struct Counters {
  int64_t msgsPublished = 0;      // messages acknowledged by the stream
  int64_t framesPublished = 0;    // the frames in them
  int64_t bytesStreamed = 0;      // their payload bytes
  int64_t msgsDuplicate = 0;      // acknowledged as already stored (a resent message)
  int64_t msgsRetried = 0;        // sent again after a lost or failed acknowledgement
  int64_t oversizedMsgs = 0;      // single frames dropped for the payload limit
  int64_t msgsFailed = 0;         // refused by the stream: their frames are lost
  int64_t framesFailed = 0;       // the frames in them (not those kept in the spool)
  int64_t streamsCreated = 0;     // the stream found gone while publishing and created again
  int64_t msgsUnconfirmed = 0;    // sent, still unacknowledged when Close gave up: maybe stored
  int64_t framesUnconfirmed = 0;  // the frames in them
  int64_t framesDropped = 0;      // never sent (queue full, not encodable, too large, Close)
  int64_t droppedAtClose = 0;     // frames left unsent or unacknowledged when Close gave up
  int64_t framesSpooled = 0;      // frames kept in the spool while the server was away
  int64_t framesUnspooled = 0;    // frames sent from the spool
};

// Thread-safe: the run loop's thread calls Push and Close. Each frame is
// published under the session it was pushed with: its message's subject and
// identifier come from that session, and a message never holds frames of
// two sessions. The worker thread started by Start batches, encodes and
// publishes without waiting for acknowledgements (up to kMaxUnacknowledged
// of them). nats.c's thread delivers each acknowledgement to onAck, which
// counts it, or hands a message whose acknowledgement was lost to the
// window, from which the resender thread sends it again after a pause. No
// lock is held across a network call.
class Client final : public telemetry::Output {
 public:
  // Connects with the first applicable authentication option, obtains the
  // JetStream context and makes sure the stream exists (a failure there is
  // logged, not returned). Log lines go to `log`.
  static Result<std::unique_ptr<Client>> NewClient(Config cfg, Logger& log = StdLogger());

  // Closes the sink when Close was not called.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the worker. Call once.
  void Start();
  // Queues the frame for publishing under its session; false (the frame is
  // dropped) when either is null, the queue is full or the sink is closed.
  // Never blocks. The frame must not change afterwards.
  bool Push(telemetry::FramePtr frame, const telemetry::SessionPtr& session) override;
  // Queues the frame, waiting while the queue is full (a replayed file can
  // wait). False when closed or ctx ended first; then counted as dropped.
  bool PushWait(telemetry::FramePtr frame, const telemetry::SessionPtr& session,
                const Context& ctx) override;
  // Where the sink's counts go besides Stats; may be null. Call before
  // Start; the hook must outlive the sink.
  void SetMetricsHook(MetricsHook* hook) { hook_ = hook; }
  // Publishes what is queued (when started) until ctx's deadline
  // (CloseTimeout from now when it has none), then drains and closes the
  // connection within what is left of it. What could not be sent by then,
  // or at all with the server unreachable, is dropped and reported in one
  // line rather than each message waiting out its acknowledgement time-out.
  // Later calls do nothing.
  Status Close(const Context& ctx) override;
  Status Close() { return Close(Context::Background()); }

  // Frames not yet done with: queued, being encoded, or waiting to be
  // published or acknowledged.
  size_t Pending() const override;
  int64_t SpoolBytes() const override { return outbox_.SpoolBytes(); }

  Counters Stats() const;
  // Frames lost so far: dropped, refused by the stream and not kept, or
  // given up unconfirmed.
  int64_t FramesLost() const override;
  // The settings with the defaults applied.
  // A server is connected now (false while connecting in the background).
  bool IsConnected() const { return connected(); }
  const Config& Settings() const { return cfg_; }

 private:
  struct JsDeleter {
    void operator()(__jsCtx* js) const;
  };
  using JsPtr = std::unique_ptr<__jsCtx, JsDeleter>;

  Client(Config cfg, Logger& log, std::unique_ptr<Connection> conn);

  // Sets up the stream, logging a notice when that fails.
  void ensureStream();

  // Why the stream takes no messages for now: gone (and not created again)
  // or full (a limit with discard-new). One line when it starts, one when
  // it ends with what was refused meanwhile.
  enum class Outage { kNone, kStreamMissing, kStreamFull };
  // A message the stream refused for `kind` (cause: the server's words):
  // kept in the spool when there is one, else counted as failed; settled
  // either way. The caller destroys it. Any thread.
  void refusedByStream(Outage kind, std::string_view cause, __natsMsg* msg);
  // The stream takes messages again: the outage's closing line (only for
  // an outage of that kind, unless kNone).
  void endOutage(std::string_view how, Outage only = Outage::kNone);
  // A message came back with no stream answering: whether the stream is
  // there (or may be), after looking at most once a second, creating it
  // again when it is gone (resender thread).
  bool streamThere();
  // The outage's tally for its lines; mu_ held.
  std::string outageTally() const TORVI_REQUIRES(mu_);

  // A queued frame and the session it was pushed with.
  struct Queued {
    telemetry::FramePtr frame;
    telemetry::SessionPtr session;
  };
  // Publishes a batch taken from the queue, one session's frames at a time.
  void publishQueued(std::span<const Queued> batch);
  void publishSingle(const telemetry::FramePtr& frame, const telemetry::Session& session);
  void publishBatch(std::span<const telemetry::FramePtr> frames, const telemetry::Session& session);
  // Publishes payload_ (holding `frames` frames of the session, the first
  // `first`) without waiting for its acknowledgement.
  void send(const telemetry::Frame& first, int64_t frames, const telemetry::Session& session);
  // Hands a message to nats.c (with identifier `id` on its first sending),
  // waiting while the window is full. Not sent (stopping past the close
  // deadline or with the server away, or refused): the message is still
  // the caller's.
  enum class SendResult { kSent, kStopped, kRefused };
  SendResult sendAsync(__natsMsg*& msg, const char* id);
  // The largest payload sent: the setting, within what the server takes.
  int64_t payloadLimit() const;
  // The resender thread: sends again what lost its acknowledgement.
  void resend();
  // Takes back the unacknowledged messages from the library and sends them
  // again.
  void reclaimLost();
  // The server went away: the messages sent and not yet acknowledged go to
  // the spool before anything newer, so that a program killed during the
  // outage loses none of them (worker thread).
  void spoolUnacknowledged();
  // Called by nats.c for each message's outcome.
  static void onAck(__jsCtx* js, __natsMsg* msg, ::jsPubAck* pa, ::jsPubAckErr* pae, void* closure);
  // A message is done with (stored, refused, or given up): no longer pending.
  void settled(int64_t frames);
  void dropFrames(int64_t n, std::string_view reason);
  // Counts a message given up on at Close (`cause`: how its last sending
  // ended) and settles it; the caller destroys it.
  void giveUp(__natsMsg* msg, int cause);
  static int64_t FramesOf(__natsMsg* msg);
  void countDroppedAtClose(int64_t frames);
  // The subject of a session's messages (worker thread).
  const std::string& subjectOf(const telemetry::Session& session);
  bool connected() const;
  Status shutdownConnection(std::chrono::steady_clock::time_point deadline);

  const Config cfg_;
  Logger& log_;
  std::unique_ptr<Connection> conn_;
  JsPtr js_;
  // The queue and the spool (when configured; opened by NewClient).
  Outbox<Queued> outbox_;
  MetricsHook* hook_ = nullptr;  // set before Start
  DropReport drops_{"[NATS]", log_};
  const std::unique_ptr<detail::AckWindow> window_;
  // Keeps a message (subject, identifier, payload) in the spool; true when
  // kept. Counts it settled either way.
  bool spoolMessage(std::string_view subject, std::string_view id, std::string_view payload,
                    int64_t frames, std::string_view why = "Server away");
  bool spoolMessage(__natsMsg* msg, std::string_view why = "Server away");
  // The spool record of a frame the queue has no room for, as the worker
  // would have sent it; none once closed (pushing thread).
  Result<std::optional<std::string>> overflowRecord(const Queued& item);
  // Counts what the outbox did with `frames` (`why` the first spooled
  // since the spool was last empty); true when it took them.
  bool kept(const KeepResult& result, int64_t frames, std::string_view why);
  // Sends what the spool holds while the server takes it (worker thread).
  void drainSpool();
  // Acknowledged messages waiting to be destroyed together; only onAck
  // (the library's one delivery thread) and the close after it touch it.
  std::vector<__natsMsg*> acknowledged_;
  void destroyAcknowledged();
  std::thread workerThread_;
  std::thread resenderThread_;
  // Worker thread only: the message being encoded, its identifier, the
  // frames of one session's run of a batch, and the subject of the session
  // last published for.
  std::string payload_;
  std::string msgID_;
  std::vector<telemetry::FramePtr> run_;
  std::string subject_;
  std::optional<std::string> subjectSession_;
  // The stream was set up (or tried): at creation, or by the publisher
  // thread after a first connection made in the background.
  bool streamChecked_ = false;

  std::atomic<int64_t> unsettled_{0};  // frames in messages sent and not yet settled
  Mutex settleMu_;
  std::condition_variable settleCv_;   // signalled when unsettled_ falls
  std::atomic<bool> stopping_{false};  // set by Close before the final drain
  // The drain deadline, set by Close before stopping_.
  std::atomic<std::chrono::steady_clock::time_point> closeDeadline_{
      std::chrono::steady_clock::time_point::max()};

  // The resender's last look at the stream and what it found.
  std::chrono::steady_clock::time_point streamLookedAt_{};
  bool streamFound_ = true;
  std::string streamProblem_;  // why it could not be created, when not found
  // Set while an outage is on: the worker leaves the spool alone, which
  // would only come back.
  std::atomic<bool> streamTrouble_{false};
  // Set while the resender looks at the stream (and may create it): its
  // acknowledgements leave the outage's end to the look.
  std::atomic<bool> creatingStream_{false};

  mutable Mutex mu_;
  bool closed_ TORVI_GUARDED_BY(mu_) = false;
  Counters counters_ TORVI_GUARDED_BY(mu_);
  Outage outage_ TORVI_GUARDED_BY(mu_) = Outage::kNone;
  int64_t outageFrames_ TORVI_GUARDED_BY(mu_) = 0;   // refused since it began
  int64_t outageSpooled_ TORVI_GUARDED_BY(mu_) = 0;  // of them, kept in the spool
};

// The sink's start-up block, run when it is enabled: creates and starts the
// client and adds the "[NATS] Connected to ..." line, or the warning line
// and null when the client cannot be created.
std::unique_ptr<Client> StartNats(const Config& cfg,
                                  const std::function<void(std::string)>& startupLog,
                                  MetricsHook* hook = nullptr);

}  // namespace torvi::nats
