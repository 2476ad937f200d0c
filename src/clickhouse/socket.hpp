// A TCP connection, optionally with TLS, whose every wait obeys a context's
// deadline and cancellation.
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "clickhouse/wire.hpp"

// OpenSSL's handle types, declared here so that users of this header need
// not see OpenSSL (a build may have none: TORVI_HAVE_TLS).
struct ssl_ctx_st;
struct ssl_st;

namespace torvi::clickhouse {

struct SslCtxFree {
  void operator()(ssl_ctx_st* p) const;
};
struct SslFree {
  void operator()(ssl_st* p) const;
};

// What a failed certificate check means and what to do about it, for one
// line: verifyResult is the TLS library's verification result, host the name
// or address the connection expected. TLS builds only.
std::string CertificateProblem(long verifyResult, std::string_view host);

// True when name is an IPv4 or IPv6 address rather than a host name.
bool IsIPAddress(const std::string& name);

// Makes a TLS library's verification parameters (X509_VERIFY_PARAM) expect
// name: a host name against the certificate's DNS names, an address against
// its IP addresses. False when the library refuses it. TLS builds only.
bool ExpectPeer(void* verifyParam, const std::string& name);

// Client TLS settings shared by the connections of one client. The trust
// store is the system's (OpenSSL's default paths, which SSL_CERT_FILE and
// SSL_CERT_DIR override, and on Windows the system's certificate stores)
// unless caFile is given; then only caFile's certificates. Thread-safe after
// Create. In a build without TLS, Create fails.
class TlsConfig {
 public:
  static Result<std::shared_ptr<const TlsConfig>> Create(std::string caFile, bool verify);
  ssl_ctx_st* Get() const { return ctx_.get(); }
  bool Verify() const { return verify_; }

 private:
  std::unique_ptr<ssl_ctx_st, SslCtxFree> ctx_;
  bool verify_ = true;
};

// Owns one socket (and its TLS session). Not thread-safe; owned by the
// connection using it.
class Socket {
 public:
  // Resolves host, connects within dialTimeout (and the context), and with
  // tls set performs the handshake with SNI and certificate and host name
  // verification against serverName (host when empty).
  static Result<std::unique_ptr<Socket>> Dial(const Context& ctx, const std::string& host,
                                              uint16_t port, std::chrono::nanoseconds dialTimeout,
                                              const TlsConfig* tls, const std::string& serverName);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Status WriteAll(const Context& ctx, std::string_view data);
  // Reads at least one byte; EOF is an error of kind kEndOfStream.
  Result<size_t> ReadSome(const Context& ctx, char* dst, size_t n);
  // True when the peer has closed the connection or sent bytes nobody
  // asked for; checked without waiting.
  bool Stale() const;

 private:
  explicit Socket(net::Handle fd) : fd_(fd) {}
  Status Wait(const Context& ctx, bool forWrite);
  Status Handshake(const Context& ctx, const TlsConfig& tls, const std::string& serverName);

  net::Handle fd_ = net::kInvalid;
  std::unique_ptr<ssl_st, SslFree> ssl_;
};

// Buffered reads from a socket under one context at a time. Not
// thread-safe; owned by the connection.
class SocketReader final : public ByteSource {
 public:
  explicit SocketReader(Socket& socket) : socket_(socket) {}
  void SetContext(const Context* ctx) { ctx_ = ctx; }
  Status ReadExact(char* dst, size_t n) override;
  bool Buffered() const { return pos_ != end_; }

 private:
  Socket& socket_;
  const Context* ctx_ = nullptr;
  char buf_[1 << 16];
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace torvi::clickhouse
