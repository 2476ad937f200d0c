#include "nats/client.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <optional>

#include "base/build_info.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "base/wipe.hpp"
#include "nats/nkey.hpp"
#include "nats/tls_trust.hpp"
#include "telemetry/frame_json.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;
using telemetry::FramePtr;

constexpr auto kStreamSetupDeadline = 5s;
// How long a publish waits for the stream's acknowledgement (the library's
// default).
constexpr Duration kPublishWait = 5s;
// How often unacknowledged messages are looked at for lost
// acknowledgements.
constexpr Duration kLostAckCheck = 1s;
constexpr auto kReconnectWait = 2s;
// How long a publish waits for room in the window of unacknowledged
// messages before it checks for the stop and tries again.
constexpr Duration kStallWait = 100ms;
// The pause before another try when the library cannot take a message.
constexpr Duration kSendPause = 20ms;
constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
constexpr auto kDuplicateWindow = 2min;
// Acknowledged messages destroyed together.
constexpr size_t kDestroyBunch = 32;
// Room kept for the header with the message identifier: what the server
// counts besides the payload.
constexpr int64_t kHeaderAllowance = 256;
// The session's part of an identifier is cut to this length, so that the
// header fits its allowance.
constexpr size_t kLongestIDSession = 128;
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

// Messages whose acknowledgement was lost (time-out, no stream responding
// for now, a cluster between leaders), on their way back to the stream. The
// first pause after a loss is short and doubles while losses go on, so a
// stream that is away is not flooded. Thread-safe.
class Client::Resender {
 public:
  struct Entry {
    natsMsg* msg;
    natsStatus cause;
  };

  ~Resender() {
    for (Entry& e : entries_) natsMsg_Destroy(e.msg);
  }
  // False once stopped: the message stays the caller's.
  bool Add(natsMsg* msg, natsStatus cause) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    entries_.push_back({msg, cause});
    pause_ =
        pause_ == Duration::zero() ? kFirstPause : std::min<Duration>(pause_ * 2, kLongestPause);
    notBefore_ = std::chrono::steady_clock::now() + pause_;
    cv_.notify_all();
    return true;
  }
  // An acknowledgement came: the stream is there again.
  void Acknowledged() {
    std::lock_guard lock(mu_);
    pause_ = Duration::zero();
  }
  // The entries due for sending, waiting at most until `until` (then
  // none); nothing once stopped.
  std::optional<std::vector<Entry>> Take(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      if (!entries_.empty() && now >= notBefore_) return std::exchange(entries_, {});
      if (now >= until) return std::vector<Entry>{};
      cv_.wait_until(lock, entries_.empty() ? until : std::min(until, notBefore_));
    }
  }
  // Ends Take; what is left is the caller's.
  std::vector<Entry> Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return std::exchange(entries_, {});
  }

 private:
  static constexpr Duration kFirstPause = std::chrono::milliseconds(50);
  static constexpr Duration kLongestPause = std::chrono::seconds(2);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;                         // guarded by mu_
  Duration pause_{};                                   // guarded by mu_
  std::chrono::steady_clock::time_point notBefore_{};  // guarded by mu_
  bool stopped_ = false;                               // guarded by mu_
};

// When each message still unacknowledged was sent, in sending order: lost
// acknowledgements are found by a look once a second rather than by the
// library's own time-outs, which cost a timer wake-up and a delivered
// time-out message for every publish. Acknowledgements mostly come in
// order, so the one looked for is mostly the first. Thread-safe.
class Client::SentTimes {
 public:
  void Add(natsMsg* msg) {
    std::lock_guard lock(mu_);
    sent_.push_back({msg, std::chrono::steady_clock::now()});
  }
  // When msg was sent, if it was noted.
  std::optional<std::chrono::steady_clock::time_point> Remove(natsMsg* msg) {
    std::lock_guard lock(mu_);
    std::optional<std::chrono::steady_clock::time_point> at;
    for (auto it = sent_.begin(); it != sent_.end(); ++it) {
      if (it->msg == msg) {
        it->msg = nullptr;
        at = it->at;
        break;
      }
    }
    while (!sent_.empty() && sent_.front().msg == nullptr) sent_.pop_front();
    return at;
  }
  // True when the oldest was sent before `cutoff`.
  bool OldestBefore(std::chrono::steady_clock::time_point cutoff) {
    std::lock_guard lock(mu_);
    return !sent_.empty() && sent_.front().at < cutoff;
  }

 private:
  struct Sent {
    natsMsg* msg;  // null once acknowledged
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::deque<Sent> sent_;  // guarded by mu_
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
  if (cfg.Replicas <= 0) cfg.Replicas = defaults.Replicas;
  if (cfg.SpoolMaxBytes <= 0) cfg.SpoolMaxBytes = defaults.SpoolMaxBytes;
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
    return Fail(fmt::format("failed to connect to NATS at {}", shownURL),
                Error(ExplainTlsError(LibraryError(s).Message(), FirstURLHost(cfg.URL))));
  };

  natsOptions* rawOpts = nullptr;
  if (natsStatus s = natsOptions_Create(&rawOpts); s != NATS_OK) return failConnect(s);
  OptionsPtr opts(rawOpts);
  auto callbacks = std::make_unique<Callbacks>();
  callbacks->log = &log;

  // Several servers (a cluster) are given separated by commas; the library
  // connects to one and moves to another when it is lost.
  std::vector<std::string> urls;
  for (size_t start = 0; start <= cfg.URL.size();) {
    size_t end = cfg.URL.find(',', start);
    if (end == std::string::npos) end = cfg.URL.size();
    const std::string_view one = TrimSpace(std::string_view(cfg.URL).substr(start, end - start));
    if (!one.empty()) urls.emplace_back(one);
    start = end + 1;
  }
  std::vector<const char*> urlPtrs;
  for (const std::string& url : urls) urlPtrs.push_back(url.c_str());
  natsStatus s =
      urls.size() <= 1
          ? natsOptions_SetURL(opts.get(), urls.empty() ? cfg.URL.c_str() : urls[0].c_str())
          : natsOptions_SetServers(opts.get(), urlPtrs.data(), static_cast<int>(urlPtrs.size()));
  // In the order given: the first is the preferred server.
  if (s == NATS_OK && urls.size() > 1) s = natsOptions_SetNoRandomize(opts.get(), true);
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), "Torvi-Client");
  // A message goes out from the publishing thread at once, rather than
  // through the library's flusher thread waking for each one.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts.get(), true);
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
    if (auto st = TrustCertificates(opts.get(), cfg.CAFile); !st)
      return std::unexpected(st.error());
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

  std::unique_ptr<Spool> kept;
  if (!cfg.SpoolDir.empty()) {
    std::string cut;
    auto spool = Spool::Open({.dir = cfg.SpoolDir, .maxBytes = cfg.SpoolMaxBytes}, &cut);
    if (!cut.empty()) log.Log(fmt::format("[NATS] Spool: {}", cut));
    if (!spool) {
      log.Log(fmt::format("[NATS] Spool not used: {}", spool.error().Message()));
    } else {
      if (!(*spool)->Empty()) {
        log.Log(fmt::format("[NATS] Spool {} holds {} messages from before: sending them first",
                            cfg.SpoolDir, (*spool)->Records()));
      }
      kept = std::move(*spool);
    }
  }
  std::unique_ptr<Client> client(
      new Client(std::move(cfg), log, std::move(callbacks), std::move(nc), std::move(kept)));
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
  s = natsConnection_JetStream(&rawJs, client->nc_.get(), &jsOpts);
  client->js_.reset(rawJs);
  // On failure the client's destructor closes the connection.
  if (s != NATS_OK) return Fail("failed to initialize JetStream context", LibraryError(s));
  if (!pending) client->ensureStream();
  return client;
}

Client::Client(Config cfg, Logger& log, std::unique_ptr<Callbacks> callbacks, ConnPtr nc,
               std::unique_ptr<Spool> spool)
    : cfg_(std::move(cfg)),
      log_(log),
      callbacks_(std::move(callbacks)),
      nc_(std::move(nc)),
      // One frame per message needs no ticks: each goes out at once.
      frameChan_(static_cast<size_t>(cfg_.BufferSize), static_cast<size_t>(cfg_.BatchSize),
                 cfg_.BatchSize == 1 ? Duration::zero() : cfg_.FlushInterval),
      resender_(std::make_unique<Resender>()),
      sentTimes_(std::make_unique<SentTimes>()),
      spool_(std::move(spool)) {
  acknowledged_.reserve(kDestroyBunch);
}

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
  sc.Replicas = cfg_.Replicas;
  // Messages sent again after a lost acknowledgement are recognised by
  // their identifier for this long.
  sc.Duplicates = std::chrono::duration_cast<std::chrono::nanoseconds>(kDuplicateWindow).count();
  // The field is 32 bits wide; a larger limit is capped rather than wrapped.
  // The server counts the identifier header against it too.
  sc.MaxMsgSize =
      static_cast<int32_t>(std::min<int64_t>(cfg_.MaxPayloadBytes + kHeaderAllowance, INT32_MAX));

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
  resenderThread_ = std::thread([this] { resend(); });
  workerThread_ = std::thread([this] {
    frameChan_.Run(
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

bool Client::Push(telemetry::FramePtr frame, telemetry::SessionPtr session) {
  if (!frame || !session) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  Queued item{std::move(frame), std::move(session)};
  // A refused item stays ours.
  if (frameChan_.TryPush(std::move(item))) return true;
  if (spool_ != nullptr) return spoolOverflow(*item.frame, *item.session);
  dropFrames(1, "queue full");
  return false;
}

bool Client::PushWait(telemetry::FramePtr frame, telemetry::SessionPtr session,
                      const Context& ctx) {
  if (!frame || !session) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  Queued item{std::move(frame), std::move(session)};
  if (frameChan_.PushWait(std::move(item), ctx)) return true;
  if (spool_ != nullptr && !ctx.Done()) return spoolOverflow(*item.frame, *item.session);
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

void Client::countDroppedAtClose(int64_t frames) {
  std::lock_guard lock(mu_);
  counters_.framesDropped += frames;
  counters_.droppedAtClose += frames;
}

int64_t Client::payloadLimit() const {
  // The server refuses a message (payload and header) above its own
  // maximum, whatever the setting says.
  const int64_t server = natsConnection_GetMaxPayload(nc_.get());
  if (server > kHeaderAllowance) return std::min(cfg_.MaxPayloadBytes, server - kHeaderAllowance);
  return cfg_.MaxPayloadBytes;
}

bool Client::connected() const {
  return natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED;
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
  // until the deadline, and drops what it cannot send by then.
  frameChan_.Close(deadline);
  if (workerThread_.joinable()) workerThread_.join();
  // The acknowledgements still out (lost ones are sent again meanwhile),
  // while the connection is up: with the server away they cannot come.
  {
    std::unique_lock lock(settleMu_);
    while (unsettled_.load() > 0 && connected()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      settleCv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
  }
  for (const Resender::Entry& e : resender_->Stop()) {
    if (spool_ == nullptr || !spoolMessage(e.msg)) giveUp(e.msg, e.cause);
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
        if (spool_ == nullptr || !spoolMessage(unacknowledged.Msgs[i])) {
          giveUp(unacknowledged.Msgs[i], NATS_TIMEOUT);
        }
      }
      natsMsgList_Destroy(&unacknowledged);
    }
  }
  const int64_t dropped = Stats().droppedAtClose;
  if (dropped > 0) {
    log_.Log(fmt::format("[NATS] {}: dropped {} queued messages",
                         connected() ? "Shutdown deadline reached" : "Connection down at shutdown",
                         dropped));
  }
  if (spool_ != nullptr) {
    MutexLock lock(spoolMu_);
    if (auto s = spool_->Sync(); !s) log_.Log(fmt::format("[NATS] Spool: {}", s.error().Message()));
    if (!spool_->Empty()) {
      log_.Log(fmt::format("[NATS] Spool {} keeps {} messages for the next run", cfg_.SpoolDir,
                           spool_->Records()));
    }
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
  natsStatus s =
      connected() ? natsConnection_DrainTimeout(nc_.get(), left()) : NATS_CONNECTION_CLOSED;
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
  // the callbacks' state is left alive (and the messages it may touch).
  if (!closed) {
    (void)callbacks_.release();
  } else {
    destroyAcknowledged();
  }
  return result;
}

size_t Client::Pending() const {
  return frameChan_.Pending() + static_cast<size_t>(std::max<int64_t>(unsettled_.load(), 0));
}

Counters Client::Stats() const {
  std::lock_guard lock(mu_);
  return counters_;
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
    while (!connected() && !stopping_.load() && spool_ == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (connected()) ensureStream();
  }
  if (spool_ != nullptr && connected() && streamChecked_) drainSpool();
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
  if (spool_ != nullptr && !connected()) {
    natsMsg_Destroy(msg);
    spoolMessage(subject, msgID_, payload_, frames);
    return;
  }
  switch (sendAsync(msg, msgID_.c_str())) {
    case SendResult::kSent:
      return;
    case SendResult::kStopped:  // past the deadline, or with the server away
      if (spool_ != nullptr) {
        natsMsg_Destroy(msg);
        spoolMessage(subject, msgID_, payload_, frames);
        return;
      }
      countDroppedAtClose(frames);
      if (hook_ != nullptr) hook_->RecordNatsDropped(frames);
      break;
    case SendResult::kRefused: {
      std::lock_guard lock(mu_);
      ++counters_.msgsFailed;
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
    sentTimes_->Add(sending);
    const natsStatus s = js_PublishMsgAsync(js_.get(), &msg, &opts);
    if (s == NATS_OK) return SendResult::kSent;
    sentTimes_->Remove(sending);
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
    std::optional<std::vector<Resender::Entry>> due = resender_->Take(now + kLostAckCheck);
    if (!due) return;
    if (sentTimes_->OldestBefore(std::chrono::steady_clock::now() - kPublishWait)) reclaimLost();
    for (Resender::Entry& e : *due) {
      {
        std::lock_guard lock(mu_);
        ++counters_.msgsRetried;
      }
      if (hook_ != nullptr) hook_->RecordNatsResent(1);
      if (spool_ != nullptr && !connected() && spoolMessage(e.msg)) {
        natsMsg_Destroy(e.msg);
        continue;
      }
      const SendResult sent = sendAsync(e.msg, nullptr);
      if (sent == SendResult::kSent) continue;
      if (sent == SendResult::kStopped && spool_ != nullptr && spoolMessage(e.msg)) {
        natsMsg_Destroy(e.msg);
        continue;
      }
      giveUp(e.msg, sent == SendResult::kStopped ? e.cause : NATS_ERR);
      natsMsg_Destroy(e.msg);
    }
  }
}

void Client::reclaimLost() {
  // The library hands back every message still unacknowledged; they all go
  // again (the identifier makes a copy of one that got in harmless).
  natsMsgList lost{};
  if (js_PublishAsyncGetPendingList(&lost, js_.get()) != NATS_OK) return;
  for (int i = 0; i < lost.Count; ++i) {
    natsMsg*& msg = lost.Msgs[i];
    const auto sentAt = sentTimes_->Remove(msg);
    int64_t inRow = 0;
    {
      std::lock_guard lock(mu_);
      inRow = countFailure(sentAt);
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

int64_t Client::countFailure(std::optional<std::chrono::steady_clock::time_point> sentAt) {
  // A message sent before publishing recovered is a leftover of the outage
  // already told (its acknowledgement was lost with the connection): no new
  // line, and no new recovery line after it.
  if (sentAt && *sentAt < recoveredAt_) return -1;
  return failedInRow_++;
}

void Client::settled(int64_t frames) {
  unsettled_.fetch_sub(frames);
  if (stopping_.load()) {
    std::lock_guard lock(settleMu_);
    settleCv_.notify_all();
  }
}

void Client::giveUp(natsMsg* msg, int cause) {
  const int64_t frames = FramesOf(msg);
  // A message whose acknowledgement did not come may be stored; one the
  // stream did not take (no stream answering) is not.
  const bool unconfirmed = cause == NATS_TIMEOUT;
  {
    std::lock_guard lock(mu_);
    if (unconfirmed) {
      ++counters_.msgsUnconfirmed;
      counters_.framesUnconfirmed += frames;
    } else {
      ++counters_.msgsFailed;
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
  const auto sentAt = self->sentTimes_->Remove(msg);
  const int64_t frames = FramesOf(msg);
  if (pa != nullptr) {
    const auto bytes = static_cast<int64_t>(natsMsg_GetDataLength(msg));
    int64_t recovered = 0;
    {
      std::lock_guard lock(self->mu_);
      ++self->counters_.msgsPublished;
      self->counters_.framesPublished += frames;
      self->counters_.bytesStreamed += bytes;
      // Stored once: an earlier copy of this message got in and its
      // acknowledgement was lost.
      if (pa->Duplicate) ++self->counters_.msgsDuplicate;
      recovered = std::exchange(self->failedInRow_, 0);
      if (recovered > 0) self->recoveredAt_ = std::chrono::steady_clock::now();
    }
    if (self->hook_ != nullptr) self->hook_->RecordNatsPublished(frames, bytes);
    if (recovered > 0) {
      self->resender_->Acknowledged();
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
  // A lost acknowledgement (or no stream answering for now, a cluster
  // between leaders) is sent again; the identifier keeps it from being
  // stored twice. Once stopping, only a lost acknowledgement is.
  const bool timedOut = pae->Err == NATS_TIMEOUT;
  const bool transient = pae->Err == NATS_NO_RESPONDERS || pae->ErrCode == JSClusterNotAvailErr;
  const bool again = timedOut || (transient && !self->stopping_.load());
  int64_t inRow = 0;
  {
    std::lock_guard lock(self->mu_);
    inRow = self->countFailure(sentAt);
  }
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
  if (again && self->resender_->Add(msg, pae->Err)) return;
  if (!again) {
    // Refused by the stream: not sent again.
    {
      std::lock_guard lock(self->mu_);
      ++self->counters_.msgsFailed;
    }
    if (self->hook_ != nullptr) self->hook_->RecordNatsFailed(frames);
    self->settled(frames);
  } else {
    self->giveUp(msg, pae->Err);  // Close has given up on what is left
  }
  natsMsg_Destroy(msg);
}

// A spool record: [subject length: u16][subject][identifier length: u16]
// [identifier][payload].
namespace {
void PutU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
bool TakeField(std::string_view& in, std::string_view& field) {
  if (in.size() < 2) return false;
  const size_t n = static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8);
  if (in.size() < 2 + n) return false;
  field = in.substr(2, n);
  in.remove_prefix(2 + n);
  return true;
}
}  // namespace

bool Client::spoolMessage(std::string_view subject, std::string_view id, std::string_view payload,
                          int64_t frames, std::string_view why) {
  std::string record;
  record.reserve(4 + subject.size() + id.size() + payload.size());
  PutU16(record, subject.size());
  record.append(subject);
  PutU16(record, id.size());
  record.append(id);
  record.append(payload);
  Result<bool> kept = false;
  bool first = false;
  {
    MutexLock lock(spoolMu_);
    kept = spool_->Append(record);
    if (kept && *kept) first = !std::exchange(spooling_, true);
  }
  settled(frames);
  if (!kept) {
    log_.Log(fmt::format("[NATS] Spool: {}", kept.error().Message()));
    dropFrames(frames, "spool not writable");
    return false;
  }
  if (!*kept) {
    dropFrames(frames, "spool full");
    return false;
  }
  {
    std::lock_guard lock(mu_);
    counters_.framesSpooled += frames;
  }
  if (hook_ != nullptr) hook_->RecordNatsSpooled(frames);
  if (first) {
    log_.Log(fmt::format("[NATS] {}: keeping messages in the spool {}", why, cfg_.SpoolDir));
  }
  return true;
}

bool Client::spoolOverflow(const telemetry::Frame& frame, const telemetry::Session& session) {
  // The server is up but slower than the frames come: rather than drop,
  // the frame waits on disk with the identifier the worker would give it,
  // and goes out with the spool's other messages, after some of those
  // queued before it.
  std::string payload;
  auto encoded = telemetry::AppendFrameJSON(frame, payload);
  if (encoded && static_cast<int64_t>(payload.size()) > cfg_.MaxPayloadBytes &&
      !frame.RawVars.empty()) {
    telemetry::Frame slim = frame;
    slim.RawVars.clear();
    payload.clear();
    encoded = telemetry::AppendFrameJSON(slim, payload);
  }
  if (!encoded) {
    dropFrames(1, "not encodable");
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  std::string id;
  AppendMessageID(id, session.id, frame, 1);
  unsettled_.fetch_add(1);
  return spoolMessage(SubjectFor(cfg_.Subject, session.id), id, payload, 1, "Queue full");
}

bool Client::spoolMessage(natsMsg* msg) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK || id == nullptr) id = "";
  return spoolMessage(
      natsMsg_GetSubject(msg), id,
      std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))),
      FramesOfMessageID(id));
}

void Client::drainSpool() {
  for (;;) {
    Result<std::vector<std::string>> batch;
    {
      MutexLock lock(spoolMu_);
      if (spool_->Empty()) {
        spooling_ = false;
        return;
      }
      batch = spool_->Peek(64);
    }
    if (!batch || batch->empty()) {
      if (!batch) log_.Log(fmt::format("[NATS] Spool: {}", batch.error().Message()));
      return;
    }
    size_t done = 0;
    int64_t frames = 0;
    for (const std::string& record : *batch) {
      std::string_view in = record, subject, id;
      natsMsg* msg = nullptr;
      if (!TakeField(in, subject) || !TakeField(in, id) ||
          natsMsg_Create(&msg, std::string(subject).c_str(), nullptr, in.data(),
                         static_cast<int>(in.size())) != NATS_OK) {
        ++done;  // not a message of ours: passed over
        continue;
      }
      const std::string ident(id);
      const int64_t n = FramesOfMessageID(ident);
      unsettled_.fetch_add(n);
      if (!connected() ||
          sendAsync(msg, ident.empty() ? nullptr : ident.c_str()) != SendResult::kSent) {
        natsMsg_Destroy(msg);
        settled(n);
        break;
      }
      ++done;
      frames += n;
    }
    {
      MutexLock lock(spoolMu_);
      if (auto s = spool_->Consume(done); !s) {
        log_.Log(fmt::format("[NATS] Spool: {}", s.error().Message()));
      }
    }
    {
      std::lock_guard lock(mu_);
      counters_.framesUnspooled += frames;
    }
    if (done < batch->size()) return;  // the server went away again
  }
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
    if (cfg_.BatchSize == 1 && batch.size() == 1 && !frameChan_.Closed()) {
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

void AppendMessageID(std::string& out, std::string_view sessionID, const telemetry::Frame& first,
                     int64_t frames) {
  // FNV-1a of driver and car number: cars of one session stay apart
  // without putting a name's characters into a header.
  uint64_t car = 0xcbf29ce484222325ULL;
  const auto mix = [&](std::string_view text) {
    for (const char c : text) {
      car ^= static_cast<unsigned char>(c);
      car *= 0x100000001b3ULL;
    }
    car ^= 0xff;
    car *= 0x100000001b3ULL;
  };
  mix(first.DriverName);
  mix(first.CarNumber);
  out.clear();
  if (sessionID.empty()) sessionID = "-";
  // The time the frame was read tells a frame from the same tick read again
  // (a replay played twice, or looping).
  fmt::format_to(std::back_inserter(out), "{}.{:016x}.{}.{}.{:x}",
                 sessionID.substr(0, kLongestIDSession), car, first.SessionNum, first.SessionTick,
                 static_cast<uint64_t>(first.Timestamp.time_since_epoch().count()));
  if (frames > 1) fmt::format_to(std::back_inserter(out), "+{}", frames);
}

int64_t FramesOfMessageID(std::string_view id) {
  const size_t plus = id.rfind('+');
  if (plus == std::string_view::npos) return 1;
  int64_t n = 0;
  const auto digits = id.substr(plus + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1) return 1;
  return n;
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
