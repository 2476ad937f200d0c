#include "nats/connection.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <vector>

#include "base/build_info.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "base/thread_safety.hpp"
#include "base/wipe.hpp"
#include "nats/detail/nats_error.hpp"
#include "nats/nkey.hpp"
#include "nats/tls_trust.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;
using detail::LibraryError;

constexpr auto kReconnectWait = 2s;
// The wait for the library's last callback when the connection ends
// without a deadline of the owner's.
constexpr auto kEndWait = 5s;

struct OptionsDeleter {
  void operator()(natsOptions* opts) const { natsOptions_Destroy(opts); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

std::string ConnectedURL(natsConnection* nc) {
  char url[512] = {};
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) url[0] = '\0';
  return RedactURL(url);
}

}  // namespace

// What the library's callbacks reach through their closure. It outlives the
// connection: End waits for the closed callback, the last one the library
// makes for a connection, before it is destroyed, and leaves it alive when
// that does not come.
struct Connection::State {
  ConnectionEvents events;
  std::string nkeySeed;              // a seed given as text; signs the server's nonce
  std::atomic<bool> closing{false};  // set before the owner drains or closes
  Mutex mu;
  std::condition_variable cv;
  bool closed TORVI_GUARDED_BY(mu) = false;

  ~State() { WipeSeed(); }
  void WipeSeed() {
    if (!nkeySeed.empty()) SecureWipe(nkeySeed.data(), nkeySeed.size());
  }

  bool WaitClosed(std::chrono::nanoseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu);
    while (!closed) {
      if (cv.wait_until(lock.native(), until) == std::cv_status::timeout) return closed;
    }
    return true;
  }

  // Signs the server's nonce with a seed held in memory (the library can
  // only read seeds from files itself).
  static natsStatus SignNonce(char** /*customErrTxt*/, unsigned char** signature, int* length,
                              const char* nonce, void* closure) {
    return nats_Sign(static_cast<const std::string*>(closure)->c_str(), nonce, signature, length);
  }

  static void OnDisconnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<State*>(closure);
    // A disconnection the owner asked for is quiet.
    if (self->closing.load() || !self->events.disconnected) return;
    const char* text = nullptr;
    const natsStatus status = natsConnection_GetLastError(nc, &text);
    std::string cause;
    if (status == NATS_OK) {
      // The library keeps no error when the server ends the connection.
      cause = "connection closed by the server";
    } else {
      cause = (text != nullptr && *text != '\0') ? text : natsStatus_GetText(status);
    }
    self->events.disconnected(cause);
  }

  static void OnConnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<State*>(closure);
    if (self->events.connected) self->events.connected(ConnectedURL(nc));
  }

  static void OnReconnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<State*>(closure);
    if (self->events.reconnected) self->events.reconnected(ConnectedURL(nc));
  }

  static void OnClosed(natsConnection*, void* closure) {
    auto* self = static_cast<State*>(closure);
    // Notified under the lock: the waiter may destroy this state as soon as
    // it sees `closed`, which it cannot before the lock is released.
    MutexLock lock(self->mu);
    self->closed = true;
    self->cv.notify_all();
  }
};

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

Result<std::unique_ptr<Connection>> Connection::Open(const Config& cfg, ConnectionEvents events) {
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
  auto state = std::make_unique<State>();
  state->events = std::move(events);
  const ConnectionEvents& ev = state->events;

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
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), ev.name.c_str());
  // A message goes out from the sending thread at once, rather than
  // through the library's flusher thread waking for each one.
  if (s == NATS_OK && ev.sendAsap) s = natsOptions_SetSendAsap(opts.get(), true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), detail::Millis(kReconnectWait));
  if (s == NATS_OK) {
    s = natsOptions_SetDisconnectedCB(opts.get(), &State::OnDisconnected, state.get());
  }
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectedCB(opts.get(), &State::OnReconnected, state.get());
  }
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), &State::OnClosed, state.get());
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
  // credentials that cannot be used end the connection's owner; it never
  // connects without them.
  if (!cfg.User.empty() && !cfg.Password.empty()) {
    s = natsOptions_SetUserInfo(opts.get(), cfg.User.c_str(), cfg.Password.c_str());
  } else if (!cfg.Token.empty()) {
    s = natsOptions_SetToken(opts.get(), cfg.Token.c_str());
  } else if (!cfg.Credentials.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts.get(), cfg.Credentials.c_str(), nullptr);
  } else if (!cfg.Nkey.empty()) {
    if (ClassifyNkey(cfg.Nkey) == NkeySource::kSeedText) {
      auto pub = UserPublicKey(TrimSpace(cfg.Nkey));
      if (!pub) return Fail("NATS nkey seed given as text", pub.error());
      state->nkeySeed = std::string(TrimSpace(cfg.Nkey));
      s = natsOptions_SetNKey(opts.get(), pub->c_str(), &State::SignNonce, &state->nkeySeed);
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

  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, opts.get());
  bool background = false;
  if (s == NATS_NO_SERVER) {
    // No server answers yet (a common start order: the program before the
    // server): the library keeps trying in the background. Refused
    // credentials and the like still fail here.
    s = natsOptions_SetRetryOnFailedConnect(opts.get(), true,
                                            ev.connected ? &State::OnConnected : nullptr,
                                            ev.connected ? state.get() : nullptr);
    if (s == NATS_OK) s = natsConnection_Connect(&nc, opts.get());
    if (s == NATS_NOT_YET_CONNECTED) {
      background = true;
      s = NATS_OK;
      if (ev.waiting) ev.waiting(shownURL);
    }
  }
  if (s != NATS_OK) {
    natsConnection_Destroy(nc);
    return failConnect(s);
  }
  return std::unique_ptr<Connection>(new Connection(std::move(state), nc, background));
}

Connection::Connection(std::unique_ptr<State> state, natsConnection* nc, bool background)
    : state_(std::move(state)), nc_(nc), background_(background) {}

Connection::~Connection() {
  if (!ended_) (void)End(std::chrono::steady_clock::now() + kEndWait, /*drain=*/false);
}

bool Connection::Up() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

Connection::Ended Connection::End(std::chrono::steady_clock::time_point deadline, bool drain) {
  if (ended_) return {{}, true};
  ended_ = true;
  Ended result{{}, false};
  state_->closing = true;
  const auto left = [&] {
    return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
  };
  // A connection that is not up (never was, or is reconnecting) has
  // nothing to drain: it is closed.
  natsStatus s = drain && Up() ? natsConnection_DrainTimeout(nc_, left()) : NATS_CONNECTION_CLOSED;
  if (s == NATS_CONNECTION_CLOSED) {
    natsConnection_Close(nc_);
  } else if (s != NATS_OK) {
    // A connection that cannot drain (closed, reconnecting) is closed.
    result.drained = Fail("failed to drain NATS connection", LibraryError(s));
    natsConnection_Close(nc_);
  }
  result.closed = state_->WaitClosed(std::chrono::milliseconds(left()));
  if (!result.closed) {
    // The drain did not finish in time: close at once.
    natsConnection_Close(nc_);
    result.closed = state_->WaitClosed(std::chrono::milliseconds(200));
  }
  natsConnection_Destroy(std::exchange(nc_, nullptr));
  // Without the closed callback the library may still call back later, so
  // the callbacks' state is left alive; the seed is no longer needed.
  if (!result.closed) {
    state_->WipeSeed();
    (void)state_.release();
  }
  return result;
}

}  // namespace torvi::nats
