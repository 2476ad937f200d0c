/*
 * Carries the clickhouse client's bytes over TCP, with optional TLS, without ever blocking past a
 * context. Dial resolves the host, tries each address with a non-blocking connect, and can then
 * run the TLS handshake using the shared context that TlsConfig::Create builds. WriteAll, ReadSome
 * and the handshake all retry on would-block or the TLS library's want-read/want-write through
 * Wait, which polls in slices so that cancellation and deadlines are noticed. SocketReader sits on
 * a Socket and buffers reads, and Stale tells a pooled connection whether it is still usable
 * between requests.
 */
#include "clickhouse/socket.hpp"

#include <fmt/format.h>

#include "base/build_info.hpp"
#include "base/certificate_check.hpp"
#include "base/system.hpp"
#if TORVI_HAVE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <cstring>

namespace torvi::clickhouse {
namespace {

using Clock = std::chrono::steady_clock;
// Cancellation is noticed within this slice of a wait.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

#if TORVI_HAVE_TLS
// Drains the TLS library's per-thread error queue, joining the entries with "; ". This also leaves
// the queue empty for the next call, and an empty queue gives a generic text instead of an empty
// message.
std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}
#endif

// Turns a socket error number into text through the platform layer.
std::string Errno(int err) { return net::SocketErrorText(err); }

#if TORVI_HAVE_TLS
// Named in the advice of a failed certificate check.
constexpr std::string_view kCAFileOption = "-clickhouse.ca-file";
#endif

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

}  // namespace

#if TORVI_HAVE_TLS
// Maps the library's verification code to a check kind and its text, adding advice that names the
// CA-file option.
std::string CertificateProblem(long verifyResult, std::string_view host) {
  return CertificateProblemText(CertificateCheckOf(verifyResult),
                                X509_verify_cert_error_string(verifyResult), host, kCAFileOption);
}

void SslCtxFree::operator()(ssl_ctx_st* p) const { SSL_CTX_free(p); }
void SslFree::operator()(ssl_st* p) const { SSL_free(p); }
#else
void SslCtxFree::operator()(ssl_ctx_st*) const {}
void SslFree::operator()(ssl_st*) const {}
#endif

bool IsIPAddress(const std::string& name) {
  in6_addr addr6;
  in_addr addr4;
  return inet_pton(AF_INET, name.c_str(), &addr4) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &addr6) == 1;
}

// An address is matched against the certificate's IP entries and a name against its DNS names, so
// an address never goes through host-name matching. Without TLS this always fails.
bool ExpectPeer(void* verifyParam, const std::string& name) {
#if TORVI_HAVE_TLS
  auto* param = static_cast<X509_VERIFY_PARAM*>(verifyParam);
  return (IsIPAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0)) == 1;
#else
  (void)verifyParam;
  (void)name;
  return false;
#endif
}

// Requires at least TLS 1.2. A CA file replaces the system roots instead of adding to them, and
// any load failure returns the library's queued reasons.
Result<std::shared_ptr<const TlsConfig>> TlsConfig::Create(std::string caFile, bool verify) {
#if !TORVI_HAVE_TLS
  (void)caFile;
  (void)verify;
  return Fail(fmt::format("TLS setup: {}", kNoTlsCause));
#else
  auto cfg = std::make_shared<TlsConfig>();
  cfg->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!cfg->ctx_) return Fail("TLS setup: " + SslErrors());
  SSL_CTX_set_min_proto_version(cfg->ctx_.get(), TLS1_2_VERSION);
  if (!caFile.empty()) {
    if (SSL_CTX_load_verify_locations(cfg->ctx_.get(), caFile.c_str(), nullptr) != 1) {
      return Fail(fmt::format("TLS trust store: CA file {}: {}", caFile, SslErrors()));
    }
  } else {
    if (SSL_CTX_set_default_verify_paths(cfg->ctx_.get()) != 1) {
      return Fail("TLS trust store: " + SslErrors());
    }
    // Windows' trusted roots, which the TLS library never reads by itself.
    X509_STORE* store = SSL_CTX_get_cert_store(cfg->ctx_.get());
    for (const std::string& der : SystemTrustedCertificates()) {
      // d2i_X509 advances the pointer it is given, so a separate pointer walks der. The store
      // keeps its own reference, so the parsed certificate is freed here.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
    // A certificate the library cannot use is skipped, not an error.
    ERR_clear_error();
  }
  // With verify false any certificate is accepted, and Handshake also skips setting the expected
  // peer.
  SSL_CTX_set_verify(cfg->ctx_.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  cfg->verify_ = verify;
  return std::shared_ptr<const TlsConfig>(std::move(cfg));
#endif
}

// SSL_shutdown sends the close alert on the non-blocking socket without waiting for the peer. The
// TLS object is freed before the descriptor it uses is closed.
Socket::~Socket() {
#if TORVI_HAVE_TLS
  if (ssl_) SSL_shutdown(ssl_.get());
#endif
  ssl_.reset();
  net::Close(fd_);
}

// Each slice is at most 50 ms and shrinks near the deadline. The added millisecond makes up for
// truncation: with 30.4 ms left, the slice is 31 ms. A past deadline gives a zero-length poll, and
// then ctx.Err ends the loop. A poll timeout or an interrupted poll just goes round again.
Status Socket::Wait(const Context& ctx, bool forWrite) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto slice = kPollSlice;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), slice);
    }
    const net::Readiness r = net::Wait(fd_, forWrite, static_cast<int>(slice.count()));
    if (r.ready > 0) return {};
    if (r.ready < 0) {
      const int err = net::LastError();
      if (!net::Interrupted(err)) return Fail("poll: " + Errno(err));
    }
  }
}

// The timeout context covers the connect waits and the handshake. cancel is called on every return
// path to release it.
Result<std::unique_ptr<Socket>> Socket::Dial(const Context& parent, const std::string& host,
                                             uint16_t port, std::chrono::nanoseconds dialTimeout,
                                             const TlsConfig* tls, const std::string& serverName) {
  if (auto st = net::Startup(); !st) return Fail(st.error());
  auto [ctx, cancel] = Context::WithTimeout(parent, dialTimeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw); rc != 0) {
    cancel();
    return Fail(fmt::format("resolve {}: {}", host, net::ResolveErrorText(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  // Holds the most recent failure, so a resolution with no usable address still reports something.
  Error last("no addresses");
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const net::Handle fd = net::OpenNonBlocking(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd == net::kInvalid) {
      last = Error("socket: " + Errno(net::LastError()));
      continue;
    }
    // From here the Socket owns fd, so a continue closes it through the destructor.
    std::unique_ptr<Socket> s(new Socket(fd));
    net::SetStreamOptions(fd);
    // An immediate success skips waiting. A pending connect waits for writability, then reads the
    // socket's pending error to learn whether it succeeded.
    if (net::Connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (const int err = net::LastError(); !net::ConnectPending(err)) {
        last = Error(fmt::format("connect {}:{}: {}", host, port, Errno(err)));
        continue;
      }
      if (auto st = s->Wait(ctx, true); !st) {
        last = Error::Wrap(fmt::format("connect {}:{}", host, port), st.error());
        // Once the context has ended, the remaining addresses would fail at once, so the loop
        // stops. Any other failure moves on to the next address.
        if (ctx.Done()) break;
        continue;
      }
      if (const int err = net::PendingError(fd); err != 0) {
        last = Error(fmt::format("connect {}:{}: {}", host, port, Errno(err)));
        continue;
      }
    }
    // A handshake failure ends the dial without trying other addresses. serverName, when given,
    // replaces host for SNI and verification.
    if (tls != nullptr) {
      if (auto st = s->Handshake(ctx, *tls, serverName.empty() ? host : serverName); !st) {
        cancel();
        return Fail(st.error());
      }
    }
    cancel();
    return s;
  }
  cancel();
  return Fail(last);
}

// SSL_connect is retried after each wait until it completes. A failure whose verification result
// is not OK becomes a kCertificate error with the explanation; any other failure carries the
// library's queue.
Status Socket::Handshake(const Context& ctx, const TlsConfig& tls, const std::string& name) {
#if !TORVI_HAVE_TLS
  (void)ctx;
  (void)tls;
  (void)name;
  return Fail(fmt::format("TLS: {}", kNoTlsCause));
#else
  ssl_.reset(SSL_new(tls.Get()));
  if (!ssl_) return Fail("TLS: " + SslErrors());
  SSL_set_fd(ssl_.get(), static_cast<int>(fd_));
  // Server name indication carries host names only.
  if (!IsIPAddress(name)) SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
  if (tls.Verify() && !ExpectPeer(SSL_get0_param(ssl_.get()), name)) {
    return Fail("TLS: cannot set the expected host name");
  }
  for (;;) {
    // Clearing first makes SSL_get_error and SslErrors reflect only this call.
    ERR_clear_error();
    int rc = SSL_connect(ssl_.get());
    if (rc == 1) return {};
    int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = Wait(ctx, err == SSL_ERROR_WANT_WRITE); !st) {
        return Fail("TLS handshake", st.error());
      }
      continue;
    }
    long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      return Fail(
          Error("TLS handshake: " + CertificateProblem(verify, name), ErrorKind::kCertificate));
    }
    return Fail("TLS handshake: " + SslErrors());
  }
#endif
}

// Loops until every byte is accepted, dropping what each partial write took. SSL_write is capped
// at 2^30 bytes to fit its int length. A TLS write can want a read, so the wait direction follows
// the error.
Status Socket::WriteAll(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::ptrdiff_t n;
#if TORVI_HAVE_TLS
    if (ssl_) {
      ERR_clear_error();
      int rc = SSL_write(ssl_.get(), data.data(),
                         static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (rc <= 0) {
        int err = SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (auto st = Wait(ctx, err == SSL_ERROR_WANT_WRITE); !st) return st;
          continue;
        }
        return Fail("TLS write: " + SslErrors());
      }
      n = rc;
    } else
#endif
    {
      n = net::Send(fd_, data.data(), data.size());
      if (n < 0) {
        const int err = net::LastError();
        if (net::WouldBlock(err)) {
          if (auto st = Wait(ctx, true); !st) return st;
          continue;
        }
        if (net::Interrupted(err)) continue;
        return Fail("write: " + Errno(err));
      }
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Returns as soon as any bytes arrive. A clean TLS close, a syscall error with an empty error
// queue (the TCP stream ended without a close alert) and a plain recv of 0 all give kEndOfStream.
Result<size_t> Socket::ReadSome(const Context& ctx, char* dst, size_t n) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
#if TORVI_HAVE_TLS
    if (ssl_) {
      ERR_clear_error();
      int rc = SSL_read(ssl_.get(), dst, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = Wait(ctx, err == SSL_ERROR_WANT_WRITE); !st)
          return std::unexpected(st.error());
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN)
        return Fail(Error("connection closed by peer", ErrorKind::kEndOfStream));
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail(Error("connection closed by peer", ErrorKind::kEndOfStream));
      }
      return Fail("TLS read: " + SslErrors());
    }
#endif
    const std::ptrdiff_t got = net::Recv(fd_, dst, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(Error("connection closed by peer", ErrorKind::kEndOfStream));
    const int err = net::LastError();
    if (net::WouldBlock(err)) {
      if (auto st = Wait(ctx, false); !st) return std::unexpected(st.error());
      continue;
    }
    if (net::Interrupted(err)) continue;
    return Fail("read: " + Errno(err));
  }
}

// A zero-timeout poll: nothing readable means the connection is still usable.
bool Socket::Stale() const {
  const net::Readiness r = net::Wait(fd_, false, 0);
  if (r.ready == 0) return false;
  // Between requests nothing may arrive: readable means EOF, an error or
  // stray bytes, and none of them leaves the connection usable. Over TLS the
  // bytes may also be a record without data (a TLS 1.3 session ticket),
  // which a peek consumes.
  if (!ssl_ || r.hangup) return true;
#if TORVI_HAVE_TLS
  char c;
  ERR_clear_error();
  // The peek processes pending records. Data means stale, and want-read means only a non-data
  // record was consumed, so the connection stays usable. Any other result, such as a close, is
  // stale.
  const int rc = SSL_peek(ssl_.get(), &c, 1);
  if (rc > 0) return true;
  const int err = SSL_get_error(ssl_.get(), rc);
  ERR_clear_error();
  return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
#else
  return true;
#endif
}

// Needs SetContext first, since ctx_ is dereferenced. With the buffer empty, a request of at least
// its size (64 KiB) goes straight into dst; a smaller one refills the buffer. For example, n=100
// with 30 bytes buffered copies 30, refills, then copies 70.
Status SocketReader::ReadExact(char* dst, size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      if (n >= sizeof(buf_)) {
        auto got = socket_.ReadSome(*ctx_, dst, n);
        if (!got) return std::unexpected(got.error());
        dst += *got;
        n -= *got;
        continue;
      }
      auto got = socket_.ReadSome(*ctx_, buf_, sizeof(buf_));
      if (!got) return std::unexpected(got.error());
      pos_ = 0;
      end_ = *got;
    }
    const size_t take = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_ + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

}  // namespace torvi::clickhouse
