/*
 * Implements the shared durable pull consumer that the header describes. Open fills in defaults
 * and checks the consumer name, opens a Connection whose events write to the log, creates a
 * JetStream context and tries a first bind. A failed first bind is ignored, because Fetch and Lag
 * call bind again each time until it succeeds. A Message owns one library message and reads its
 * delivery metadata once, when it is built. State holds the subscription, the context and the
 * connection, and StateCloser frees them in that order.
 */
#include "nats/consumer.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <utility>

#include "nats/connection.hpp"
#include "nats/detail/nats_error.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;

using detail::LibraryError;
using detail::Millis;

// Bounds each JetStream request made through the context, such as bind's lookup and creation of
// the consumer.
constexpr auto kRequestWait = 5s;
// Used only by Lag, so that a server that is away holds the ingest thread for about a second at
// most.
constexpr auto kLagWait = 1s;
// How long Close waits for the library's last callback once the connection is closed.
constexpr auto kCloseWait = 5s;

}  // namespace

// The metadata is parsed once and freed right after its numbers are copied; when it cannot be
// read, the defaults stay (delivered 1, pending 0, stream sequence 0).
Message::Message(natsMsg* msg) : msg_(msg) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta != nullptr) {
    delivered_ = meta->NumDelivered;
    pending_ = meta->NumPending;
    streamSeq_ = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
  }
}

// The source is left with a null handle, so its destructor and later assignments do not touch the
// message that moved here.
Message::Message(Message&& other) noexcept
    : msg_(std::exchange(other.msg_, nullptr)),
      delivered_(other.delivered_),
      pending_(other.pending_),
      streamSeq_(other.streamSeq_) {}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    // The message held before is released first; the self-check keeps a self-move from destroying
    // the handle it would then keep.
    natsMsg_Destroy(msg_);
    msg_ = std::exchange(other.msg_, nullptr);
    delivered_ = other.delivered_;
    pending_ = other.pending_;
    streamSeq_ = other.streamSeq_;
  }
  return *this;
}

Message::~Message() { natsMsg_Destroy(msg_); }

std::string_view Message::Subject() const {
  const char* s = natsMsg_GetSubject(msg_);
  // A null from the library becomes an empty view.
  return s == nullptr ? std::string_view() : std::string_view(s);
}

std::string_view Message::Data() const {
  const char* d = natsMsg_GetData(msg_);
  const int n = natsMsg_GetDataLength(msg_);
  // The view points into the library's message, so it is valid only while this Message owns it; a
  // negative or zero length also gives an empty view.
  return d == nullptr || n <= 0 ? std::string_view() : std::string_view(d, static_cast<size_t>(n));
}

// The library's handles, the connection last.
struct Consumer::State {
  // Members are destroyed in reverse order, so the connection goes after the context and
  // subscription that belong to it; Close clears those two even earlier.
  std::unique_ptr<Connection> conn;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;

  // Closes the connection; false when the library has not made its last
  // callback within the wait.
  bool Close() {
    // The subscription and context go before the connection ends; the exchanges leave them null,
    // so a second Close only ends the connection again.
    natsSubscription_Destroy(std::exchange(sub, nullptr));
    jsCtx_Destroy(std::exchange(js, nullptr));
    if (conn == nullptr) return true;
    // Closed without draining: fetched messages not yet acknowledged go back to the stream once
    // the acknowledgement wait runs out.
    return conn->End(std::chrono::steady_clock::now() + kCloseWait, /*drain=*/false).closed;
  }
  natsConnection* nc() const { return conn->Raw(); }
};

Result<std::unique_ptr<Consumer>> Consumer::Open(ConsumerConfig cfg, Logger& log) {
  // Defaults come first, so the checks below see the final settings.
  cfg.Conn = ApplyDefaults(std::move(cfg.Conn));
  if (cfg.Durable.empty()) cfg.Durable = ConsumerConfig{}.Durable;
  // Refused before any connection is made: for example, "ingest.a" or "ingest 1" fails here.
  if (cfg.Durable.find_first_of(".*> \t") != std::string::npos) {
    return Fail(
        fmt::format("invalid consumer name \"{}\": no dots, wildcards or spaces", cfg.Durable));
  }
  // A zero or negative wait or limit falls back to the default (30 s, 20000).
  if (cfg.AckWait <= Duration::zero()) cfg.AckWait = ConsumerConfig{}.AckWait;
  if (cfg.MaxAckPending <= 0) cfg.MaxAckPending = ConsumerConfig{}.MaxAckPending;
  // The callbacks capture log by reference and run on the library's threads, so the Logger must
  // outlive the connection; connected is left empty.
  ConnectionEvents events{
      .name = "Torvi-Ingest",
      .sendAsap = false,
      .disconnected =
          [&log](std::string_view) { log.Log("[Ingest] NATS disconnected; reconnecting"); },
      .reconnected =
          [&log](std::string_view url) {
            log.Log(fmt::format("[Ingest] NATS reconnected to {}", url));
          },
      .connected = {},
      .waiting =
          [&log](std::string_view urls) {
            log.Log(fmt::format(
                "[Ingest] No NATS server reachable at {} yet: connecting in the background", urls));
          },
  };
  auto conn = Connection::Open(cfg.Conn, std::move(events));
  if (!conn) return std::unexpected(conn.error());
  // The State is owned by its closer at once, so a failing JetStream setup below still closes the
  // connection.
  StatePtr state(new State);
  state->conn = std::move(*conn);
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = Millis(kRequestWait);
  const natsStatus s = natsConnection_JetStream(&state->js, state->nc(), &jsOpts);
  if (s != NATS_OK) return Fail("failed to initialize JetStream context", LibraryError(s));
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<Consumer> consumer(new Consumer(std::move(cfg), log, std::move(state)));
  // A stream that is not there yet, or a server not yet reachable, is
  // waited for by Fetch.
  (void)consumer->bind();
  return consumer;
}

Consumer::Consumer(ConsumerConfig cfg, Logger& log, StatePtr state)
    : cfg_(std::move(cfg)), log_(log), state_(std::move(state)) {}

Consumer::~Consumer() = default;

void Consumer::StateCloser::operator()(State* state) const {
  (void)state->Close();
  delete state;
}

// Returns at once once a subscription exists, so callers may call it before every operation.
Status Consumer::bind() {
  if (state_->sub != nullptr) return {};
  const std::string& stream = cfg_.Conn.Stream;
  jsErrCode code{};
  jsConsumerInfo* info = nullptr;
  natsStatus s =
      js_GetConsumerInfo(&info, state_->js, stream.c_str(), cfg_.Durable.c_str(), nullptr, &code);
  // Only the status and error code of the lookup matter; the info is freed right away.
  jsConsumerInfo_Destroy(info);
  info = nullptr;
  if (s == NATS_NOT_FOUND) {
    // Every message of the stream, whatever its subject, once per consumer;
    // each explicitly acknowledged.
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = cfg_.Durable.c_str();
    cc.Description = "Torvi ingest: telemetry frames into ClickHouse";
    cc.DeliverPolicy = js_DeliverAll;
    cc.AckPolicy = js_AckExplicit;
    // The server takes nanoseconds: 30 s becomes 30000000000.
    cc.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.AckWait).count();
    cc.MaxAckPending = cfg_.MaxAckPending;
    cc.MaxWaiting = 512;
    // Replicas left unset: the consumer takes the stream's, so it survives
    // whatever node loss the stream survives.
    s = js_AddConsumer(&info, state_->js, stream.c_str(), &cc, nullptr, &code);
    jsConsumerInfo_Destroy(info);
    // Another process made it first: bind to theirs.
    if (s != NATS_OK && code != JSConsumerNameExistErr && code != JSConsumerExistingActiveErr) {
      // The short text that each Fetch returns while the stream has not been created yet.
      if (code == JSStreamNotFoundErr) {
        return Fail(fmt::format("stream {} does not exist yet", stream));
      }
      return Fail(fmt::format("failed to create consumer {} on stream {}", cfg_.Durable, stream),
                  LibraryError(s));
    }
  } else if (s != NATS_OK) {
    if (code == JSStreamNotFoundErr)
      return Fail(fmt::format("stream {} does not exist yet", stream));
    return Fail(fmt::format("failed to look up consumer {} on stream {}", cfg_.Durable, stream),
                LibraryError(s));
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = cfg_.Durable.c_str();
  // The consumer takes the whole stream; the subject only has to be valid.
  const std::string subject = SubjectFor(cfg_.Conn.Subject, "");
  // Stream and consumer are named in the options, so the subscription binds to the existing
  // durable consumer rather than making a new one.
  s = js_PullSubscribe(&state_->sub, state_->js, subject.c_str(), cfg_.Durable.c_str(), nullptr,
                       &so, &code);
  if (s != NATS_OK) {
    // Left null so the next Fetch or Lag tries to bind again.
    state_->sub = nullptr;
    return Fail(fmt::format("failed to bind to consumer {}", cfg_.Durable), LibraryError(s));
  }
  log_.Log(
      fmt::format("[Ingest] Consuming stream {} as durable consumer {}", stream, cfg_.Durable));
  return {};
}

Result<std::vector<Message>> Consumer::Fetch(int max, Duration wait) {
  if (auto s = bind(); !s) return std::unexpected(s.error());
  natsMsgList list{};
  jsErrCode code{};
  // The wait is turned into milliseconds, at least 1, so a zero wait still asks the server.
  const natsStatus s = natsSubscription_Fetch(&list, state_->sub, max, Millis(wait), &code);
  std::vector<Message> out;
  // A fetch that times out with nothing is not an error: the caller gets an empty batch.
  if (s == NATS_TIMEOUT) return out;
  if (s != NATS_OK) return Fail("failed to fetch from the stream", LibraryError(s));
  out.reserve(static_cast<size_t>(list.Count));
  for (int i = 0; i < list.Count; ++i) {
    out.emplace_back(list.Msgs[i]);
    // Clearing the slot keeps natsMsgList_Destroy from freeing a message that a Message now owns.
    list.Msgs[i] = nullptr;  // owned by the Message now
  }
  natsMsgList_Destroy(&list);
  return out;
}

// Stops at the first failing acknowledgement: the ones before it may already be on their way, and
// the rest come back after the acknowledgement wait.
Status Consumer::Ack(std::span<Message> messages, Duration wait) {
  for (Message& m : messages) {
    if (natsStatus s = natsMsg_Ack(m.Raw(), nullptr); s != NATS_OK) {
      return Fail("failed to acknowledge messages", LibraryError(s));
    }
  }
  // The acknowledgements are on the wire and the server has read them once
  // the flush's ping is answered.
  if (natsStatus s = natsConnection_FlushTimeout(state_->nc(), Millis(wait)); s != NATS_OK) {
    return Fail("failed to acknowledge messages", LibraryError(s));
  }
  return {};
}

void Consumer::Nak(std::span<Message> messages) {
  // Failures are ignored, because a message not given back is delivered again once the
  // acknowledgement wait runs out.
  for (Message& m : messages) (void)natsMsg_Nak(m.Raw(), nullptr);
  (void)natsConnection_Flush(state_->nc());
}

Result<uint64_t> Consumer::Lag() {
  if (auto s = bind(); !s) return std::unexpected(s.error());
  jsConsumerInfo* info = nullptr;
  jsErrCode code{};
  // Asked on the ingest thread: a server that is away must not hold it up.
  jsOptions opts;
  jsOptions_Init(&opts);
  opts.Wait = Millis(kLagWait);
  const natsStatus s = natsSubscription_GetConsumerInfo(&info, state_->sub, &opts, &code);
  if (s != NATS_OK) return Fail("failed to read the consumer's state", LibraryError(s));
  // NumPending is the count of stream messages not yet delivered to this consumer.
  const uint64_t lag = info->NumPending;
  jsConsumerInfo_Destroy(info);
  return lag;
}

std::string SessionIDFromSubject(std::string_view configured, std::string_view subject) {
  // With a template, the identifier is what lies between the placeholder's prefix and suffix: for
  // prefix "t." and suffix ".f", the subject "t.abc.f" gives "abc".
  if (const size_t at = configured.find(kSessionPlaceholder); at != std::string_view::npos) {
    const std::string_view prefix = configured.substr(0, at);
    const std::string_view suffix = configured.substr(at + kSessionPlaceholder.size());
    // The length check keeps prefix and suffix from overlapping in a short subject before the
    // substring is cut.
    if (subject.size() < prefix.size() + suffix.size() || !subject.starts_with(prefix) ||
        !subject.ends_with(suffix)) {
      return {};
    }
    std::string id(subject.substr(prefix.size(), subject.size() - prefix.size() - suffix.size()));
    // The sink's stand-in before a session was known.
    return id == "default" ? std::string() : id;
  }
  // Without a template, "torvi" with the subject "torvi.session.abc" gives "abc", and
  // "torvi.other" gives empty.
  const std::string prefix = fmt::format("{}.session.", configured);
  if (!subject.starts_with(prefix)) return {};
  return std::string(subject.substr(prefix.size()));
}

}  // namespace torvi::nats
