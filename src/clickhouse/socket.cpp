#include "clickhouse/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace torvi::clickhouse {
namespace {

using Clock = std::chrono::steady_clock;
// Cancellation is noticed within this slice of a wait.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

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

std::string Errno(int err) { return std::strerror(err); }

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

void SetOptions(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  int idle = 60;
  int interval = 10;
  int count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::Create(std::string caFile, bool verify) {
  auto cfg = std::make_shared<TlsConfig>();
  cfg->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!cfg->ctx_) return Fail("TLS setup: " + SslErrors());
  SSL_CTX_set_min_proto_version(cfg->ctx_.get(), TLS1_2_VERSION);
  const int ok = caFile.empty()
                     ? SSL_CTX_set_default_verify_paths(cfg->ctx_.get())
                     : SSL_CTX_load_verify_locations(cfg->ctx_.get(), caFile.c_str(), nullptr);
  if (ok != 1) return Fail("TLS trust store: " + SslErrors());
  SSL_CTX_set_verify(cfg->ctx_.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  cfg->verify_ = verify;
  return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

Socket::~Socket() {
  if (ssl_) SSL_shutdown(ssl_.get());
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Status Socket::Wait(const Context& ctx, bool forWrite) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto slice = kPollSlice;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), slice);
    }
    pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail("poll: " + Errno(errno));
  }
}

Result<std::unique_ptr<Socket>> Socket::Dial(const Context& parent, const std::string& host,
                                             uint16_t port, std::chrono::nanoseconds dialTimeout,
                                             const TlsConfig* tls, const std::string& serverName) {
  auto [ctx, cancel] = Context::WithTimeout(parent, dialTimeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw); rc != 0) {
    cancel();
    return Fail(fmt::format("resolve {}: {}", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  Error last("no addresses");
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error("socket: " + Errno(errno));
      continue;
    }
    std::unique_ptr<Socket> s(new Socket(fd));
    SetOptions(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Error(fmt::format("connect {}:{}: {}", host, port, Errno(errno)));
        continue;
      }
      if (auto st = s->Wait(ctx, true); !st) {
        last = Error::Wrap(fmt::format("connect {}:{}", host, port), st.error());
        if (ctx.Done()) break;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Error(fmt::format("connect {}:{}: {}", host, port, Errno(err)));
        continue;
      }
    }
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

Status Socket::Handshake(const Context& ctx, const TlsConfig& tls, const std::string& name) {
  ssl_.reset(SSL_new(tls.Get()));
  if (!ssl_) return Fail("TLS: " + SslErrors());
  SSL_set_fd(ssl_.get(), fd_);
  in6_addr addr6;
  in_addr addr4;
  const bool isIp = inet_pton(AF_INET, name.c_str(), &addr4) == 1 ||
                    inet_pton(AF_INET6, name.c_str(), &addr6) == 1;
  if (!isIp) SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
  if (tls.Verify()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    const int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (ok != 1) return Fail("TLS: cannot set the expected host name");
  }
  for (;;) {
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
      return Fail(fmt::format("TLS handshake: certificate verify failed: {}",
                              X509_verify_cert_error_string(verify)));
    }
    return Fail("TLS handshake: " + SslErrors());
  }
}

Status Socket::WriteAll(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    ssize_t n;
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
    } else {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (auto st = Wait(ctx, true); !st) return st;
          continue;
        }
        if (errno == EINTR) continue;
        return Fail("write: " + Errno(errno));
      }
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> Socket::ReadSome(const Context& ctx, char* dst, size_t n) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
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
    ssize_t got = ::recv(fd_, dst, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(Error("connection closed by peer", ErrorKind::kEndOfStream));
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = Wait(ctx, false); !st) return std::unexpected(st.error());
      continue;
    }
    if (errno == EINTR) continue;
    return Fail("read: " + Errno(errno));
  }
}

bool Socket::Stale() const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return false;
  // Between requests nothing may arrive: readable means EOF, an error or
  // stray bytes, and none of them leaves the connection usable. Over TLS the
  // bytes may also be a record without data (a TLS 1.3 session ticket),
  // which a peek consumes.
  if (!ssl_ || (p.revents & (POLLERR | POLLHUP)) != 0) return true;
  char c;
  ERR_clear_error();
  const int rc = SSL_peek(ssl_.get(), &c, 1);
  if (rc > 0) return true;
  const int err = SSL_get_error(ssl_.get(), rc);
  ERR_clear_error();
  return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
}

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
