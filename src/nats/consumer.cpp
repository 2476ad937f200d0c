#include "nats/consumer.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/strings.hpp"
#include "base/wipe.hpp"
#include "nats/nkey.hpp"
#include "nats/tls_trust.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;

constexpr auto kReconnectWait = 2s;
constexpr auto kRequestWait = 5s;
constexpr auto kLagWait = 1s;
constexpr auto kCloseWait = 5s;

int64_t Millis(Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Error LibError(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  std::string_view text = (last != nullptr && *last != '\0') ? last : natsStatus_GetText(status);
  // The library puts its source location first: "(js.c:123): text".
  if (text.starts_with('(')) {
    if (const size_t end = text.find("): "); end != std::string_view::npos) {
      text.remove_prefix(end + 3);
    }
  }
  return Error(std::string(text));
}

}  // namespace

Message::Message(natsMsg* msg) : msg_(msg) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta != nullptr) {
    delivered_ = meta->NumDelivered;
    pending_ = meta->NumPending;
    streamSeq_ = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
  }
}

Message::Message(Message&& other) noexcept
    : msg_(std::exchange(other.msg_, nullptr)),
      delivered_(other.delivered_),
      pending_(other.pending_),
      streamSeq_(other.streamSeq_) {}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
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
  return s == nullptr ? std::string_view() : std::string_view(s);
}

std::string_view Message::Data() const {
  const char* d = natsMsg_GetData(msg_);
  const int n = natsMsg_GetDataLength(msg_);
  return d == nullptr || n <= 0 ? std::string_view() : std::string_view(d, static_cast<size_t>(n));
}

// The library's handles and the callbacks' state. The connection's
// callbacks reach `log` until the closed callback has run: the library
// calls them from a thread of its own, also after the connection is
// destroyed, so the state goes only once `closed` is seen.
struct Consumer::State {
  Logger* log = nullptr;
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  std::atomic<bool> closing{false};
  std::string nkeySeed;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu

  ~State() {
    natsOptions_Destroy(opts);
    if (!nkeySeed.empty()) SecureWipe(nkeySeed.data(), nkeySeed.size());
  }

  // Closes the connection; false when the library has not made its last
  // callback within the wait (the state must then be left alive).
  bool Close() {
    natsSubscription_Destroy(std::exchange(sub, nullptr));
    jsCtx_Destroy(std::exchange(js, nullptr));
    if (nc == nullptr) return true;
    closing = true;
    natsConnection_Close(nc);
    bool done = false;
    {
      std::unique_lock lock(mu);
      done = cv.wait_for(lock, kCloseWait, [&] { return closed; });
    }
    natsConnection_Destroy(std::exchange(nc, nullptr));
    return done;
  }

  static void OnClosed(natsConnection*, void* closure) {
    auto* self = static_cast<State*>(closure);
    // Notified under the lock: the waiter frees the state as soon as it
    // sees `closed`, which it cannot before the lock is released.
    std::lock_guard lock(self->mu);
    self->closed = true;
    self->cv.notify_all();
  }
  static natsStatus SignNonce(char**, unsigned char** signature, int* length, const char* nonce,
                              void* closure) {
    return nats_Sign(static_cast<const std::string*>(closure)->c_str(), nonce, signature, length);
  }
  static void OnDisconnected(natsConnection*, void* closure) {
    auto* self = static_cast<State*>(closure);
    if (!self->closing.load()) self->log->Log("[Ingest] NATS disconnected; reconnecting");
  }
  static void OnReconnected(natsConnection* nc, void* closure) {
    char url[512] = {};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) url[0] = '\0';
    static_cast<State*>(closure)->log->Log(
        fmt::format("[Ingest] NATS reconnected to {}", RedactURL(url)));
  }
};

Result<std::unique_ptr<Consumer>> Consumer::Open(ConsumerConfig cfg, Logger& log) {
  cfg.Conn = ApplyDefaults(std::move(cfg.Conn));
  if (cfg.Durable.empty()) cfg.Durable = ConsumerConfig{}.Durable;
  if (cfg.Durable.find_first_of(".*> \t") != std::string::npos) {
    return Fail(
        fmt::format("invalid consumer name \"{}\": no dots, wildcards or spaces", cfg.Durable));
  }
  if (cfg.AckWait <= Duration::zero()) cfg.AckWait = ConsumerConfig{}.AckWait;
  if (cfg.MaxAckPending <= 0) cfg.MaxAckPending = ConsumerConfig{}.MaxAckPending;
  const std::string shownURL = RedactURL(cfg.Conn.URL);
  StatePtr state(new State);
  state->log = &log;
  auto fail = [&](natsStatus s) {
    return Fail(fmt::format("failed to connect to NATS at {}", shownURL),
                Error(ExplainTlsError(LibError(s).Message(), FirstURLHost(cfg.Conn.URL))));
  };

  natsStatus s = natsOptions_Create(&state->opts);
  if (s != NATS_OK) return fail(s);
  natsOptions* opts = state->opts;
  std::vector<std::string> urls;
  for (size_t start = 0; start <= cfg.Conn.URL.size();) {
    size_t end = cfg.Conn.URL.find(',', start);
    if (end == std::string::npos) end = cfg.Conn.URL.size();
    const std::string_view one =
        TrimSpace(std::string_view(cfg.Conn.URL).substr(start, end - start));
    if (!one.empty()) urls.emplace_back(one);
    start = end + 1;
  }
  std::vector<const char*> urlPtrs;
  for (const std::string& url : urls) urlPtrs.push_back(url.c_str());
  if (urlPtrs.empty()) urlPtrs.push_back(cfg.Conn.URL.c_str());
  s = natsOptions_SetServers(opts, urlPtrs.data(), static_cast<int>(urlPtrs.size()));
  // In the order given, as the sink takes them: the first is preferred.
  if (s == NATS_OK && urlPtrs.size() > 1) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetName(opts, "Torvi-Ingest");
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, Millis(kReconnectWait));
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &State::OnDisconnected, state.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &State::OnReconnected, state.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &State::OnClosed, state.get());
  if (s == NATS_OK && HasTLSURL(cfg.Conn.URL)) {
    s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK) {
      if (auto st = TrustCertificates(opts, cfg.Conn.CAFile); !st)
        return std::unexpected(st.error());
    }
  }
  // The sink's authentication options, in the same order of preference.
  if (s == NATS_OK) {
    const Config& c = cfg.Conn;
    if (!c.User.empty() && !c.Password.empty()) {
      s = natsOptions_SetUserInfo(opts, c.User.c_str(), c.Password.c_str());
    } else if (!c.Token.empty()) {
      s = natsOptions_SetToken(opts, c.Token.c_str());
    } else if (!c.Credentials.empty()) {
      s = natsOptions_SetUserCredentialsFromFiles(opts, c.Credentials.c_str(), nullptr);
    } else if (!c.Nkey.empty()) {
      if (ClassifyNkey(c.Nkey) == NkeySource::kSeedText) {
        auto pub = UserPublicKey(TrimSpace(c.Nkey));
        if (!pub) return Fail("NATS nkey seed given as text", pub.error());
        state->nkeySeed = std::string(TrimSpace(c.Nkey));
        s = natsOptions_SetNKey(opts, pub->c_str(), &State::SignNonce, &state->nkeySeed);
      } else {
        auto pub = UserPublicKeyFromFile(c.Nkey);
        if (!pub) return Fail("NATS nkey", pub.error());
        s = natsOptions_SetNKeyFromSeed(opts, pub->c_str(), c.Nkey.c_str());
      }
    }
  }
  if (s != NATS_OK) return fail(s);

  s = natsConnection_Connect(&state->nc, opts);
  if (s == NATS_NO_SERVER) {
    // Started before the servers: keep trying in the background.
    s = natsOptions_SetRetryOnFailedConnect(opts, true, nullptr, nullptr);
    if (s == NATS_OK) s = natsConnection_Connect(&state->nc, opts);
    if (s == NATS_NOT_YET_CONNECTED) {
      log.Log(fmt::format(
          "[Ingest] No NATS server reachable at {} yet: connecting in the background", shownURL));
      s = NATS_OK;
    }
  }
  if (s != NATS_OK) return fail(s);
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = Millis(kRequestWait);
  s = natsConnection_JetStream(&state->js, state->nc, &jsOpts);
  if (s != NATS_OK) return Fail("failed to initialize JetStream context", LibError(s));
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
  if (state->Close()) {
    delete state;
  } else if (!state->nkeySeed.empty()) {
    // Left to the library's late callbacks; the seed is no longer needed.
    SecureWipe(state->nkeySeed.data(), state->nkeySeed.size());
  }
}

Status Consumer::bind() {
  if (state_->sub != nullptr) return {};
  const std::string& stream = cfg_.Conn.Stream;
  jsErrCode code{};
  jsConsumerInfo* info = nullptr;
  natsStatus s =
      js_GetConsumerInfo(&info, state_->js, stream.c_str(), cfg_.Durable.c_str(), nullptr, &code);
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
    cc.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.AckWait).count();
    cc.MaxAckPending = cfg_.MaxAckPending;
    cc.MaxWaiting = 512;
    // Replicas left unset: the consumer takes the stream's, so it survives
    // whatever node loss the stream survives.
    s = js_AddConsumer(&info, state_->js, stream.c_str(), &cc, nullptr, &code);
    jsConsumerInfo_Destroy(info);
    // Another process made it first: bind to theirs.
    if (s != NATS_OK && code != JSConsumerNameExistErr && code != JSConsumerExistingActiveErr) {
      if (code == JSStreamNotFoundErr) {
        return Fail(fmt::format("stream {} does not exist yet", stream));
      }
      return Fail(fmt::format("failed to create consumer {} on stream {}", cfg_.Durable, stream),
                  LibError(s));
    }
  } else if (s != NATS_OK) {
    if (code == JSStreamNotFoundErr)
      return Fail(fmt::format("stream {} does not exist yet", stream));
    return Fail(fmt::format("failed to look up consumer {} on stream {}", cfg_.Durable, stream),
                LibError(s));
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = cfg_.Durable.c_str();
  // The consumer takes the whole stream; the subject only has to be valid.
  const std::string subject = SubjectFor(cfg_.Conn.Subject, "");
  s = js_PullSubscribe(&state_->sub, state_->js, subject.c_str(), cfg_.Durable.c_str(), nullptr,
                       &so, &code);
  if (s != NATS_OK) {
    state_->sub = nullptr;
    return Fail(fmt::format("failed to bind to consumer {}", cfg_.Durable), LibError(s));
  }
  log_.Log(
      fmt::format("[Ingest] Consuming stream {} as durable consumer {}", stream, cfg_.Durable));
  return {};
}

Result<std::vector<Message>> Consumer::Fetch(int max, Duration wait) {
  if (auto s = bind(); !s) return std::unexpected(s.error());
  natsMsgList list{};
  jsErrCode code{};
  const natsStatus s = natsSubscription_Fetch(&list, state_->sub, max, Millis(wait), &code);
  std::vector<Message> out;
  if (s == NATS_TIMEOUT) return out;
  if (s != NATS_OK) return Fail("failed to fetch from the stream", LibError(s));
  out.reserve(static_cast<size_t>(list.Count));
  for (int i = 0; i < list.Count; ++i) {
    out.emplace_back(list.Msgs[i]);
    list.Msgs[i] = nullptr;  // owned by the Message now
  }
  natsMsgList_Destroy(&list);
  return out;
}

Status Consumer::Ack(std::span<Message> messages, Duration wait) {
  for (Message& m : messages) {
    if (natsStatus s = natsMsg_Ack(m.Raw(), nullptr); s != NATS_OK) {
      return Fail("failed to acknowledge messages", LibError(s));
    }
  }
  // The acknowledgements are on the wire and the server has read them once
  // the flush's ping is answered.
  if (natsStatus s = natsConnection_FlushTimeout(state_->nc, Millis(wait)); s != NATS_OK) {
    return Fail("failed to acknowledge messages", LibError(s));
  }
  return {};
}

void Consumer::Nak(std::span<Message> messages) {
  for (Message& m : messages) (void)natsMsg_Nak(m.Raw(), nullptr);
  (void)natsConnection_Flush(state_->nc);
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
  if (s != NATS_OK) return Fail("failed to read the consumer's state", LibError(s));
  const uint64_t lag = info->NumPending;
  jsConsumerInfo_Destroy(info);
  return lag;
}

std::string SessionIDFromSubject(std::string_view configured, std::string_view subject) {
  if (const size_t at = configured.find(kSessionPlaceholder); at != std::string_view::npos) {
    const std::string_view prefix = configured.substr(0, at);
    const std::string_view suffix = configured.substr(at + kSessionPlaceholder.size());
    if (subject.size() < prefix.size() + suffix.size() || !subject.starts_with(prefix) ||
        !subject.ends_with(suffix)) {
      return {};
    }
    std::string id(subject.substr(prefix.size(), subject.size() - prefix.size() - suffix.size()));
    // The sink's stand-in before a session was known.
    return id == "default" ? std::string() : id;
  }
  const std::string prefix = fmt::format("{}.session.", configured);
  if (!subject.starts_with(prefix)) return {};
  return std::string(subject.substr(prefix.size()));
}

}  // namespace torvi::nats
