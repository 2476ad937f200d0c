#include "exporter/http_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace torvi::exporter {

namespace {

// Any character, newlines (from a decoded %0A) included.
constexpr const char* kAnyPath = "[\\s\\S]*";
// Bodies are never used; this bounds what a client can make the server read.
constexpr size_t kMaxRequestBody = 64 * 1024;
// Idle keep-alive connections end this soon after Stop (the library has no
// way to close them at once), so Stop stays well inside its deadline.
constexpr time_t kKeepAliveSeconds = 1;

// Exposes whether the listening socket is still open, so that Stop never
// asks the library to close it twice. Thread-safe as the library's server is:
// the listener thread serves, the owner's thread stops it.
class Server : public httplib::Server {
 public:
  bool ListeningSocketOpen() const { return svr_sock_ != INVALID_SOCKET; }
};

// Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which would let
// a second process bind the same port and silently share its scrapes.
void socketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// strerror's text starting in lower case, as the causes in error texts do.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The library reports a failed bind as a bare false; bind once more with the
// same options to learn why.
std::string bindFailure(const std::string& addrText, const ListenAddress& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(addr.port);
  const int rc =
      ::getaddrinfo(addr.host.empty() ? nullptr : addr.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return fmt::format("listen tcp: lookup {}: {}", addr.host, ::gai_strerror(rc));
  int err = 0;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    const int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    socketOptions(fd);
    const bool bound = ::bind(fd, p->ai_addr, p->ai_addrlen) == 0;
    err = bound ? 0 : errno;
    ::close(fd);
    if (bound) break;
  }
  ::freeaddrinfo(list);
  if (err == 0) return fmt::format("listen tcp {}: bind failed", addrText);
  return fmt::format("listen tcp {}: bind: {}", addrText, errnoText(err));
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("address {}: missing port in address", addr));
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Fail(fmt::format("address {}: missing ']' in address", addr));
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return Fail(fmt::format("address {}: unexpected '[' or ']' in address", addr));
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(fmt::format("address {}: too many colons in address", addr));
  }
  ListenAddress out{std::string(host), 0};
  if (port.size() > 5) return Fail(fmt::format("address {}: invalid port", addr));
  for (const char c : port) {
    if (c < '0' || c > '9') return Fail(fmt::format("address {}: invalid port", addr));
    out.port = out.port * 10 + (c - '0');
  }
  if (out.port > 65535) return Fail(fmt::format("address {}: invalid port", addr));
  return out;
}

// Owned by HttpServer; serve() runs on the library's worker threads and reads
// only what the constructor set; run() is the listener thread.
struct HttpServer::Impl {
  std::string listenAddr;
  HttpHandler handler;
  OutputWriter errorOut;
  Server server;
  std::thread listener;
  std::atomic<bool> stopping{false};
  std::atomic<int> boundPort{0};
  std::mutex mu;
  std::condition_variable endedCv;
  bool ended = false;  // guarded by mu

  void serve(const httplib::Request& req, httplib::Response& res) const {
    HttpResponse out;
    try {
      out = handler(HttpRequest{req.method, req.path, req.get_header_value("Accept")});
    } catch (...) {
      out = HttpResponse{500, "text/plain; charset=utf-8", "internal server error\n"};
    }
    res.status = out.status;
    res.set_content(out.body, out.contentType);
  }

  void run() {
    auto addr = ParseListenAddress(listenAddr);
    if (!addr) {
      report(Error::Wrap("listen tcp", addr.error()).Message());
    } else if (!stopping.load()) {
      const int port = bindListener(*addr);
      if (port <= 0) {
        report(bindFailure(listenAddr, *addr));
      } else {
        boundPort.store(port);
        // Returns once Stop closed the socket, or when accepting fails.
        if (!server.listen_after_bind() && !stopping.load()) {
          report(fmt::format("accept tcp {}: the listening socket failed", listenAddr));
        }
        boundPort.store(0);
      }
    }
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    endedCv.notify_all();
  }

  // Binds the address and returns the port, or -1. An empty host means every
  // interface: the dual-stack IPv6 wildcard, or IPv4's where IPv6 is missing.
  int bindListener(const ListenAddress& addr) {
    auto bindHost = [&](const std::string& host) {
      if (addr.port == 0) return server.bind_to_any_port(host, AI_PASSIVE);
      return server.bind_to_port(host, addr.port, AI_PASSIVE) ? addr.port : -1;
    };
    if (!addr.host.empty()) return bindHost(addr.host);
    const int port = bindHost("::");
    return port > 0 ? port : bindHost("0.0.0.0");
  }

  void report(const std::string& cause) const {
    errorOut(fmt::format("[Exporter] HTTP server listen error: {}\n", cause));
  }
};

HttpServer::HttpServer(std::string listenAddr, HttpHandler handler, OutputWriter errorOut)
    : impl_(std::make_unique<Impl>()) {
  impl_->listenAddr = std::move(listenAddr);
  impl_->handler = std::move(handler);
  impl_->errorOut = errorOut ? std::move(errorOut) : [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  Server& s = impl_->server;
  s.set_socket_options(socketOptions);
  s.set_keep_alive_timeout(kKeepAliveSeconds);
  s.set_payload_max_length(kMaxRequestBody);
  const Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  s.Get(kAnyPath, serve);  // HEAD too
  s.Post(kAnyPath, serve);
  s.Put(kAnyPath, serve);
  s.Patch(kAnyPath, serve);
  s.Delete(kAnyPath, serve);
  s.Options(kAnyPath, serve);
  // The library routes only the methods above; the rest it parses (TRACE,
  // CONNECT) are answered here, before routing.
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    static constexpr std::string_view kRouted[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                   "PATCH", "DELETE", "OPTIONS"};
    for (const std::string_view m : kRouted) {
      if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
    }
    impl->serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal server error\n", "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() {
  if (impl_->listener.joinable()) (void)Stop(Context::Background());
}

void HttpServer::Start() {
  if (impl_->listener.joinable()) return;
  impl_->listener = std::thread([impl = impl_.get()] { impl->run(); });
}

Status HttpServer::Stop(const Context& ctx) {
  Impl& impl = *impl_;
  if (!impl.listener.joinable()) return {};
  impl.stopping.store(true);
  for (;;) {
    // The listener may be between bind and accept loop, where the library
    // ignores stop(); ask again until it has ended. Reading boundPort first
    // orders this close after the listener's socket creation.
    if (impl.boundPort.load() != 0 && impl.server.is_running() &&
        impl.server.ListeningSocketOpen()) {
      impl.server.stop();
    }
    {
      std::unique_lock lock(impl.mu);
      if (impl.endedCv.wait_for(lock, std::chrono::milliseconds(5), [&] { return impl.ended; })) {
        break;
      }
    }
    if (auto err = ctx.Err()) return Fail(*err);
  }
  impl.listener.join();
  return {};
}

int HttpServer::BoundPort() const { return impl_->boundPort.load(); }

bool HttpServer::ListenerEnded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

}  // namespace torvi::exporter
