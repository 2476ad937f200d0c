#include "nats/client.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <optional>

#include "base/build_info.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "base/wipe.hpp"
#include "nats/nkey.hpp"
#include "telemetry/frame_json.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;
using telemetry::FramePtr;

constexpr auto kStreamSetupDeadline = 5s;
// How long a publish waits for the stream's acknowledgement (the library's
// default).
constexpr Duration kPublishWait = 5s;
constexpr auto kReconnectWait = 2s;
// Bounds the wait for the closed callback after a failed set-up.
constexpr auto kClosedWait = 15s;

// The library's text for a failed call: the thread's last error when the
// library left one, else the status's name.
Error LibraryError(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  if (last == nullptr || *last == '\0') return Error(natsStatus_GetText(status));
  // The library puts its source location first: "(conn.c:1905): text".
  std::string_view text(last);
  if (text.starts_with('(')) {
    if (const size_t end = text.find("): "); end != std::string_view::npos) {
      text.remove_prefix(end + 3);
    }
  }
  return Error(std::string(text));
}

struct OptionsDeleter {
  void operator()(natsOptions* opts) const { natsOptions_Destroy(opts); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

struct StreamInfoDeleter {
  void operator()(jsStreamInfo* si) const { jsStreamInfo_Destroy(si); }
};
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, StreamInfoDeleter>;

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

// State the connection's callbacks reach through their closure. Thread-safe;
// it outlives the connection: Close waits for the closed callback, the last
// one the library makes for a connection, before it is destroyed.
namespace {

// Signs the server's nonce with a seed held in memory (nats.c can only read
// seeds from files itself).
natsStatus signNonce(char** customErrTxt, unsigned char** signature, int* signatureLength,
                     const char* nonce, void* closure) {
  (void)customErrTxt;
  const auto* seed = static_cast<const std::string*>(closure);
  return nats_Sign(seed->c_str(), nonce, signature, signatureLength);
}

}  // namespace

struct Client::Callbacks {
  Logger* log;
  std::string nkeySeed;  // a seed given as text; signs the server's nonce

  ~Callbacks() {
    if (!nkeySeed.empty()) SecureWipe(nkeySeed.data(), nkeySeed.size());
  }
  std::atomic<bool> closing{false};  // set before the program drains or closes
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu

  static void OnDisconnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<Callbacks*>(closure);
    // A disconnection the program asked for is quiet.
    if (self->closing.load()) return;
    const char* text = nullptr;
    const natsStatus status = natsConnection_GetLastError(nc, &text);
    std::string cause;
    if (status == NATS_OK) {
      // The library keeps no error when the server ends the connection.
      cause = "connection closed by the server";
    } else {
      cause = (text != nullptr && *text != '\0') ? text : natsStatus_GetText(status);
    }
    self->log->Log(fmt::format("[NATS] Disconnected: {}", cause));
  }

  // The first connection, made in the background after the server came up.
  static void OnConnected(natsConnection* nc, void* closure) {
    char url[512] = {};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) url[0] = '\0';
    static_cast<Callbacks*>(closure)->log->Log(
        fmt::format("[NATS] Connected to {}", RedactURL(url)));
  }

  static void OnReconnected(natsConnection* nc, void* closure) {
    char url[512] = {};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) url[0] = '\0';
    static_cast<Callbacks*>(closure)->log->Log(
        fmt::format("[NATS] Reconnected to {}", RedactURL(url)));
  }

  static void OnClosed(natsConnection*, void* closure) {
    auto* self = static_cast<Callbacks*>(closure);
    // Notified under the lock: the waiter may destroy this state as soon as
    // it sees `closed`, which it cannot before the lock is released.
    std::lock_guard lock(self->mu);
    self->closed = true;
    self->cv.notify_all();
  }

  bool WaitClosed(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return closed; });
  }
};

// The encoder's finished messages on their way to the publisher: a short
// FIFO whose Push waits while it is full. Thread-safe.
class Client::Handoff {
 public:
  explicit Handoff(size_t capacity) : capacity_(capacity) {}

  void Push(Outgoing out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(out));
    cv_.notify_all();
  }
  // The next message; nothing once closed and empty.
  std::optional<Outgoing> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Outgoing out = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return out;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outgoing> items_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

void Client::ConnDeleter::operator()(__natsConnection* nc) const { natsConnection_Destroy(nc); }
void Client::JsDeleter::operator()(__jsCtx* js) const { jsCtx_Destroy(js); }

Config ApplyDefaults(Config cfg) {
  const Config defaults;
  if (cfg.URL.empty()) cfg.URL = defaults.URL;
  if (cfg.Stream.empty()) cfg.Stream = defaults.Stream;
  if (cfg.Subject.empty()) cfg.Subject = defaults.Subject;
  if (cfg.MaxPayloadBytes <= 0) cfg.MaxPayloadBytes = defaults.MaxPayloadBytes;
  if (cfg.BatchSize <= 0) cfg.BatchSize = defaults.BatchSize;
  if (cfg.FlushInterval <= Duration::zero()) cfg.FlushInterval = defaults.FlushInterval;
  if (cfg.BufferSize <= 0) cfg.BufferSize = defaults.BufferSize;
  if (cfg.CloseTimeout <= Duration::zero()) cfg.CloseTimeout = defaults.CloseTimeout;
  return cfg;
}

std::vector<std::string> StreamSubjects(const Config& cfg) {
  // The placeholder's whole token becomes "*": a session identifier is one
  // token, so the stream captures every session's subject.
  std::string base = cfg.Subject;
  if (base.find(kSessionPlaceholder) != std::string::npos) {
    std::string wild;
    size_t start = 0;
    while (start <= base.size()) {
      size_t end = base.find('.', start);
      if (end == std::string::npos) end = base.size();
      const std::string_view token = std::string_view(base).substr(start, end - start);
      if (!wild.empty()) wild += '.';
      wild += token.find(kSessionPlaceholder) != std::string_view::npos ? "*" : std::string(token);
      start = end + 1;
    }
    base = wild;
  }
  const bool wildEnd = base.ends_with(".>") || base.ends_with("*");
  std::vector<std::string> subjects{base, wildEnd ? base : base + ".>", cfg.Stream + ".>"};
  // The server refuses a subject listed twice.
  std::vector<std::string> unique;
  for (auto& s : subjects) {
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(std::move(s));
  }
  return unique;
}

std::string SubjectFor(const std::string& subject, const std::string& sessionID) {
  if (subject.find(kSessionPlaceholder) != std::string::npos) {
    return ReplaceAll(subject, kSessionPlaceholder, sessionID.empty() ? "default" : sessionID);
  }
  if (sessionID.empty()) return subject;
  if (subject.find(sessionID) != std::string::npos) return subject;
  return fmt::format("{}.session.{}", subject, sessionID);
}

bool HasTLSURL(std::string_view urls) {
  size_t start = 0;
  while (start <= urls.size()) {
    size_t end = urls.find(',', start);
    if (end == std::string_view::npos) end = urls.size();
    std::string_view one = TrimSpace(urls.substr(start, end - start));
    if (one.size() >= 6 && std::equal(one.begin(), one.begin() + 6, "tls://", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

NkeySource ClassifyNkey(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  std::error_code ec;
  if (std::filesystem::exists(PathFromUtf8(v), ec)) return NkeySource::kFile;
  // Seeds are upper-case base32 words starting with "S"; a path that is not
  // there and looks like one is taken as one, so that its text is never
  // shown as a file name.
  const bool seedLike =
      v.size() >= 16 && v.front() == 'S' && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
      });
  return seedLike ? NkeySource::kSeedText : NkeySource::kFile;
}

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
  const std::string shownURL = RedactURL(cfg.URL);
  if (!kHaveTls && HasTLSURL(cfg.URL)) {
    return Fail(fmt::format("failed to connect to NATS at {}: {}", shownURL, kNoTlsCause));
  }
  auto failConnect = [&](natsStatus s) {
    return Fail(fmt::format("failed to connect to NATS at {}", shownURL), LibraryError(s));
  };

  natsOptions* rawOpts = nullptr;
  if (natsStatus s = natsOptions_Create(&rawOpts); s != NATS_OK) return failConnect(s);
  OptionsPtr opts(rawOpts);
  auto callbacks = std::make_unique<Callbacks>();
  callbacks->log = &log;

  natsStatus s = natsOptions_SetURL(opts.get(), cfg.URL.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), "Torvi-Client");
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectWait(
        opts.get(), std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectWait).count());
  }
  if (s == NATS_OK) {
    s = natsOptions_SetDisconnectedCB(opts.get(), &Callbacks::OnDisconnected, callbacks.get());
  }
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectedCB(opts.get(), &Callbacks::OnReconnected, callbacks.get());
  }
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), &Callbacks::OnClosed, callbacks.get());
  if (s != NATS_OK) return failConnect(s);

  // A tls:// URL means TLS or nothing: a server that does not offer it is
  // a connection error, never a plain-text connection.
  if (HasTLSURL(cfg.URL)) {
    s = natsOptions_SetSecure(opts.get(), true);
    if (s != NATS_OK) return failConnect(s);
  }

  // At most one authentication option, the first that applies. Configured
  // credentials that cannot be used end this output; it never connects
  // without them.
  if (!cfg.User.empty() && !cfg.Password.empty()) {
    s = natsOptions_SetUserInfo(opts.get(), cfg.User.c_str(), cfg.Password.c_str());
  } else if (!cfg.Token.empty()) {
    s = natsOptions_SetToken(opts.get(), cfg.Token.c_str());
  } else if (!cfg.Credentials.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts.get(), cfg.Credentials.c_str(), nullptr);
  } else if (!cfg.Nkey.empty()) {
    const NkeySource source = ClassifyNkey(cfg.Nkey);
    if (source == NkeySource::kSeedText) {
      auto pub = UserPublicKey(TrimSpace(cfg.Nkey));
      if (!pub) return Fail("NATS nkey seed given as text", pub.error());
      callbacks->nkeySeed = std::string(TrimSpace(cfg.Nkey));
      s = natsOptions_SetNKey(opts.get(), pub->c_str(), &signNonce, &callbacks->nkeySeed);
    } else {
      auto pub = UserPublicKeyFromFile(cfg.Nkey);
      if (!pub) return Fail("NATS nkey", pub.error());
      s = natsOptions_SetNKeyFromSeed(opts.get(), pub->c_str(), cfg.Nkey.c_str());
    }
  } else if (!cfg.User.empty() || !cfg.Password.empty()) {
    return Fail(cfg.User.empty() ? "NATS password given without a user"
                                 : fmt::format("NATS user {} given without a password", cfg.User));
  }
  if (s != NATS_OK) return failConnect(s);

  natsConnection* rawConn = nullptr;
  s = natsConnection_Connect(&rawConn, opts.get());
  bool pending = false;
  if (s == NATS_NO_SERVER) {
    // No server answers yet (a common start order: the program before the
    // server): the library keeps trying in the background, the stream is
    // set up once connected, and frames queue meanwhile. Refused
    // credentials and the like still fail here.
    s = natsOptions_SetRetryOnFailedConnect(opts.get(), true, &Callbacks::OnConnected,
                                            callbacks.get());
    if (s == NATS_OK) s = natsConnection_Connect(&rawConn, opts.get());
    if (s == NATS_NOT_YET_CONNECTED) {
      pending = true;
      s = NATS_OK;
      log.Log(fmt::format("[NATS] No server reachable at {} yet: connecting in the background",
                          shownURL));
    }
  }
  ConnPtr nc(rawConn);
  if (s != NATS_OK) return failConnect(s);

  jsCtx* rawJs = nullptr;
  s = natsConnection_JetStream(&rawJs, nc.get(), nullptr);
  JsPtr js(rawJs);
  if (s != NATS_OK) {
    const Error cause = LibraryError(s);
    callbacks->closing = true;
    natsConnection_Close(nc.get());
    if (!callbacks->WaitClosed(kClosedWait)) (void)callbacks.release();  // still referenced
    return Fail("failed to initialize JetStream context", cause);
  }

  std::unique_ptr<Client> client(
      new Client(std::move(cfg), log, std::move(callbacks), std::move(nc), std::move(js)));
  if (!pending) client->ensureStream();
  return client;
}

Client::Client(Config cfg, Logger& log, std::unique_ptr<Callbacks> callbacks, ConnPtr nc, JsPtr js)
    : cfg_(std::move(cfg)),
      log_(log),
      callbacks_(std::move(callbacks)),
      nc_(std::move(nc)),
      js_(std::move(js)),
      // One frame per message needs no ticks: each goes out at once.
      frameChan_(static_cast<size_t>(cfg_.BufferSize), static_cast<size_t>(cfg_.BatchSize),
                 cfg_.BatchSize == 1 ? Duration::zero() : cfg_.FlushInterval),
      // Two messages ready is enough to keep the publisher busy.
      outgoing_(std::make_unique<Handoff>(2)) {}

Client::~Client() { (void)Close(); }

void Client::ensureStream() {
  streamChecked_ = true;
  if (auto st = initStream(); !st) {
    log_.Log(fmt::format("[NATS] Stream check notice: {} (will publish to subjects)",
                         st.error().Message()));
  }
}

Status Client::initStream() {
  const auto deadline = std::chrono::steady_clock::now() + kStreamSetupDeadline;
  jsOptions opts;
  auto withRemaining = [&]() -> jsOptions* {
    jsOptions_Init(&opts);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    opts.Wait = std::max<int64_t>(1, left.count());
    return &opts;
  };

  jsStreamInfo* rawInfo = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetStreamInfo(&rawInfo, js_.get(), cfg_.Stream.c_str(), withRemaining(), &code);
  StreamInfoPtr info(rawInfo);
  if (s == NATS_OK && info) return {};  // an existing stream is used as it is

  const std::vector<std::string> subjects = StreamSubjects(cfg_);
  std::vector<const char*> subjectPtrs;
  for (const auto& subject : subjects) subjectPtrs.push_back(subject.c_str());

  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = cfg_.Stream.c_str();
  sc.Description = "Torvi iRacing Telemetry Stream";
  sc.Subjects = subjectPtrs.data();
  sc.SubjectsLen = static_cast<int>(subjectPtrs.size());
  sc.Retention = js_LimitsPolicy;
  sc.Discard = js_DiscardOld;
  sc.Storage = js_FileStorage;
  // The field is 32 bits wide; a larger limit is capped rather than wrapped.
  sc.MaxMsgSize = static_cast<int32_t>(std::min<int64_t>(cfg_.MaxPayloadBytes, INT32_MAX));

  s = js_AddStream(nullptr, js_.get(), &sc, withRemaining(), &code);
  if (s == NATS_OK) return {};
  sc.Storage = js_MemoryStorage;
  s = js_AddStream(nullptr, js_.get(), &sc, withRemaining(), &code);
  if (s != NATS_OK) return Fail(LibraryError(s));
  return {};
}

void Client::Start() {
  std::lock_guard lock(mu_);
  if (closed_ || workerThread_.joinable()) return;
  publisherThread_ = std::thread([this] { publisher(); });
  workerThread_ = std::thread([this] {
    frameChan_.Run(
        [this](std::vector<FramePtr>& batch) {
          drops_.Tick();
          // Once stopping, what is left goes out as arrays, in both modes.
          if (cfg_.BatchSize == 1 && batch.size() == 1 && !frameChan_.Closed()) {
            publishSingle(batch.front());
          } else {
            publishBatch(batch);
          }
          return FlushResult::Done();
        },
        [this](size_t left) {
          if (left == 0) return;
          {
            std::lock_guard lock(mu_);
            counters_.droppedAtClose += static_cast<int64_t>(left);
            counters_.framesDropped += static_cast<int64_t>(left);
          }
          if (hook_ != nullptr) hook_->RecordNatsDropped(static_cast<int64_t>(left));
        });
    outgoing_->Close();
  });
}

bool Client::Push(telemetry::FramePtr frame) {
  if (!frame) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  if (frameChan_.TryPush(std::move(frame))) return true;
  dropFrames(1, "queue full");
  return false;
}

bool Client::PushWait(telemetry::FramePtr frame, const Context& ctx) {
  if (!frame) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  if (frameChan_.PushWait(std::move(frame), ctx)) return true;
  dropFrames(1, "queue full");
  return false;
}

void Client::dropFrames(int64_t n, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    counters_.framesDropped += n;
  }
  if (hook_ != nullptr) hook_->RecordNatsDropped(n);
  drops_.Add(n, reason);
}

Status Client::Close(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  const auto deadline =
      ctx.Deadline().value_or(std::chrono::steady_clock::now() + cfg_.CloseTimeout);
  closeDeadline_ = deadline;
  stopping_ = true;
  // Closing the queue is the worker's stop signal; it drains what is left
  // until the deadline, and the publisher drops what it cannot send by then.
  frameChan_.Close(deadline);
  if (workerThread_.joinable()) {
    workerThread_.join();
  } else {
    outgoing_->Close();
  }
  if (publisherThread_.joinable()) publisherThread_.join();
  const int64_t dropped = Stats().droppedAtClose;
  if (dropped > 0) {
    const bool down = natsConnection_Status(nc_.get()) != NATS_CONN_STATUS_CONNECTED;
    log_.Log(fmt::format("[NATS] {}: dropped {} queued messages",
                         down ? "Connection down at shutdown" : "Shutdown deadline reached",
                         dropped));
  }
  return shutdownConnection(deadline);
}

Status Client::shutdownConnection(std::chrono::steady_clock::time_point deadline) {
  Status result;
  js_.reset();
  callbacks_->closing = true;
  const auto left = [&] {
    return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
  };
  // A connection that is not up (never was, or is reconnecting) has
  // nothing to drain: it is closed.
  natsStatus s = natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED
                     ? natsConnection_DrainTimeout(nc_.get(), left())
                     : NATS_CONNECTION_CLOSED;
  if (s == NATS_CONNECTION_CLOSED) {
    natsConnection_Close(nc_.get());
  } else if (s != NATS_OK) {
    // A connection that cannot drain (closed, reconnecting) is closed.
    result = Fail("failed to drain NATS connection", LibraryError(s));
    natsConnection_Close(nc_.get());
  }
  bool closed = callbacks_->WaitClosed(std::chrono::milliseconds(left()));
  if (!closed) {
    // The drain did not finish in time: close at once.
    natsConnection_Close(nc_.get());
    closed = callbacks_->WaitClosed(std::chrono::milliseconds(200));
  }
  nc_.reset();
  // Without the closed callback the library may still call back later, so
  // the callbacks' state is left alive.
  if (!closed) (void)callbacks_.release();
  return result;
}

size_t Client::Pending() const {
  return frameChan_.Pending() + static_cast<size_t>(std::max<int64_t>(handedOver_.load(), 0));
}

void Client::SetSessionID(const std::string& id) {
  std::lock_guard lock(mu_);
  sessionID_ = id;
}

std::string Client::TargetSubject() const {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = sessionID_;
  }
  return SubjectFor(cfg_.Subject, id);
}

Counters Client::Stats() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void Client::publisher() {
  int64_t dropped = 0;
  int64_t failedInRow = 0;  // one line when publishing starts failing, one when it recovers
  while (auto out = outgoing_->Pop()) {
    // However this message ends (sent, failed, dropped), its frames are
    // no longer pending once the iteration is over.
    struct Settled {
      std::atomic<int64_t>& pending;
      int64_t frames;
      ~Settled() { pending.fetch_sub(frames); }
    } settled{handedOver_, out->frames};
    // Each publish waits for its acknowledgement time-out while the server
    // is away or frozen; at shutdown that would hold the program for as
    // long again per queued message, so what is left once the server is
    // gone or the deadline has passed is dropped instead.
    Duration maxWait = kPublishWait;
    if (stopping_.load()) {
      const auto left = closeDeadline_.load() - std::chrono::steady_clock::now();
      if (left <= Duration::zero() ||
          natsConnection_Status(nc_.get()) != NATS_CONN_STATUS_CONNECTED) {
        ++dropped;
        {
          std::lock_guard lock(mu_);
          counters_.framesDropped += out->frames;
        }
        if (hook_ != nullptr) hook_->RecordNatsDropped(out->frames);
        continue;
      }
      maxWait = std::min<Duration>(maxWait, left);
    }
    // Until the first connection (made in the background) there is nothing
    // to publish to: wait for it, or for the stop.
    if (!streamChecked_) {
      while (natsConnection_Status(nc_.get()) != NATS_CONN_STATUS_CONNECTED && !stopping_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED) ensureStream();
    }
    if (stopping_.load() && natsConnection_Status(nc_.get()) != NATS_CONN_STATUS_CONNECTED) {
      ++dropped;
      {
        std::lock_guard lock(mu_);
        counters_.framesDropped += out->frames;
      }
      if (hook_ != nullptr) hook_->RecordNatsDropped(out->frames);
      continue;
    }
    // The subject is the session's at the time of sending.
    const std::string subject = TargetSubject();
    if (auto s = publish(subject, out->payload, maxWait); !s) {
      // A time-out means the acknowledgement did not come: the message may
      // well be in the stream. Counted apart from failures.
      const bool unconfirmed = s.error().Is(ErrorKind::kDeadlineExceeded);
      {
        std::lock_guard lock(mu_);
        ++(unconfirmed ? counters_.msgsUnconfirmed : counters_.msgsFailed);
      }
      if (hook_ != nullptr) {
        if (unconfirmed) {
          hook_->RecordNatsUnconfirmed(out->frames);
        } else {
          hook_->RecordNatsFailed(out->frames);
        }
      }
      if (failedInRow++ == 0) {
        const std::string what = out->batch ? "batch " : "";
        log_.Log(unconfirmed ? fmt::format("[NATS] Publish {}unconfirmed on {}: no acknowledgement "
                                           "in time (the stream may have stored it)",
                                           what, subject)
                             : fmt::format("[NATS] Publish {}error on {}: {}", what, subject,
                                           s.error().Message()));
      }
      continue;
    }
    if (failedInRow > 0) {
      log_.Log(fmt::format("[NATS] Publishing again after {} failed or unconfirmed messages",
                           failedInRow));
      failedInRow = 0;
    }
    counted(out->payload.size(), out->frames);
  }
  if (dropped > 0) {
    std::lock_guard lock(mu_);
    counters_.droppedAtClose += dropped;
  }
}

void Client::send(bool batch, int64_t frames) {
  const size_t size = payload_.size();
  handedOver_.fetch_add(frames);
  outgoing_->Push(Outgoing{std::move(payload_), batch, frames});
  payload_ = std::string();
  payload_.reserve(size);
}

void Client::publishSingle(const FramePtr& frame) {
  const auto tooLarge = [&] {
    return static_cast<int64_t>(payload_.size()) > cfg_.MaxPayloadBytes;
  };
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
      std::lock_guard lock(mu_);
      ++counters_.oversizedMsgs;
    }
    log_.Log(fmt::format(
        "[NATS] Warning: single frame payload ({} bytes) exceeds MaxPayloadBytes ({}), dropping",
        payload_.size(), cfg_.MaxPayloadBytes));
    {
      std::lock_guard lock(mu_);
      ++counters_.framesDropped;
    }
    if (hook_ != nullptr) hook_->RecordNatsDropped(1);
    return;
  }
  send(false, 1);
}

void Client::publishBatch(std::span<const FramePtr> frames) {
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
    if (!encodable.empty() && encodable.size() < frames.size()) publishBatch(encodable);
    return;
  }
  if (static_cast<int64_t>(payload_.size()) > cfg_.MaxPayloadBytes) {
    if (frames.size() == 1) {
      publishSingle(frames.front());
      return;
    }
    const size_t half = frames.size() / 2;
    publishBatch(frames.first(half));
    publishBatch(frames.subspan(half));
    return;
  }
  send(true, static_cast<int64_t>(frames.size()));
}

Status Client::publish(const std::string& subject, const std::string& payload, Duration maxWait) {
  if (payload.size() > static_cast<size_t>(INT_MAX)) return Fail("payload too large to publish");
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(maxWait).count());
  natsStatus s = js_Publish(nullptr, js_.get(), subject.c_str(), payload.data(),
                            static_cast<int>(payload.size()), &opts, nullptr);
  if (s == NATS_TIMEOUT) {
    return Fail(Error(LibraryError(s).Message(), ErrorKind::kDeadlineExceeded));
  }
  if (s != NATS_OK) return Fail(LibraryError(s));
  return {};
}

void Client::counted(size_t payloadBytes, int64_t frames) {
  {
    std::lock_guard lock(mu_);
    ++counters_.msgsPublished;
    counters_.framesPublished += frames;
    counters_.bytesStreamed += static_cast<int64_t>(payloadBytes);
  }
  if (hook_ != nullptr) hook_->RecordNatsPublished(frames, static_cast<int64_t>(payloadBytes));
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
  startupLog(fmt::format("[NATS] Connected to {} (stream {}, subject {}, max_payload={})",
                         RedactURL(used.URL), used.Stream, used.Subject, used.MaxPayloadBytes));
  return std::move(*client);
}

}  // namespace torvi::nats
