#include "exporter/http_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/net.hpp"
#include "base/thread_safety.hpp"
#include "exporter/http_request.hpp"

namespace torvi::exporter {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One thread serves every connection without blocking on any of them, so a
// scrape is answered however many clients are slow, idle or hostile. What a
// connection may hold is bounded (the parser's limits, one response, one
// read's worth of pipelined bytes), and so is the number of connections:
// past the cap the longest-idle one makes room.
constexpr size_t kMaxConnections = 512;
constexpr size_t kReadChunk = 4096;
// A request must arrive whole within this time of its first byte.
constexpr auto kRequestTimeout = 10s;
// A kept-alive connection with no request in progress.
constexpr auto kIdleTimeout = 5s;
// A response the client does not read.
constexpr auto kWriteTimeout = 10s;
// After a refused request the rest of what the client sends is read and
// dropped for a moment, so that it sees the answer rather than a reset.
constexpr auto kLingerTime = 1s;
constexpr size_t kLingerBytes = 256 * 1024;
// An event stream whose client took nothing of an event for this long.
constexpr auto kStreamStall = 3s;
// An event stream's socket buffer: small, so that a client that stops
// reading is noticed in seconds rather than after megabytes.
constexpr int kStreamSendBuffer = 16 * 1024;
// Bytes a client may send on its event stream before it is dropped.
constexpr size_t kStreamInputBytes = 4096;
// With no descriptors left, accepting pauses this long.
constexpr auto kAcceptPause = 100ms;

// strerror's text starting in lower case, as the causes in error texts do.
std::string errnoText(int err) {
  std::string text = net::SocketErrorText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

void closeFd(net::Handle& fd) {
  net::Close(fd);
  fd = net::kInvalid;
}

struct Bound {
  net::Handle fd = net::kInvalid;
  int port = 0;
};

// Binds and listens on the address; an empty host means every interface:
// the dual-stack IPv6 wildcard, or IPv4's where IPv6 is missing. Only
// SO_REUSEADDR: SO_REUSEPORT would let a second process bind the same port
// and silently share its scrapes.
Result<Bound> listenOn(const std::string& addrText, const ListenAddress& addr) {
  if (auto st = net::Startup(); !st) return Fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const std::string port = std::to_string(addr.port);
  const char* hosts[2] = {addr.host.c_str(), nullptr};
  if (addr.host.empty()) {
    hosts[0] = "::";
    hosts[1] = "0.0.0.0";
  }
  int err = 0;
  for (const char* host : hosts) {
    if (host == nullptr) break;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host, port.c_str(), &hints, &list); rc != 0) {
      if (addr.host.empty()) continue;
      return Fail(fmt::format("listen tcp: lookup {}: {}", addr.host, net::ResolveErrorText(rc)));
    }
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
      net::Handle fd = net::Open(p->ai_family, p->ai_socktype, p->ai_protocol);
      if (fd == net::kInvalid) {
        err = net::LastError();
        continue;
      }
      net::SetListenOptions(fd);
      if (p->ai_family == AF_INET6 && addr.host.empty()) net::SetDualStack(fd);
      if (net::Bind(fd, p->ai_addr, p->ai_addrlen) != 0 || net::Listen(fd) != 0 ||
          !net::SetNonBlocking(fd)) {
        err = net::LastError();
        closeFd(fd);
        continue;
      }
      const int bound = net::LocalPort(fd);
      ::freeaddrinfo(list);
      return Bound{fd, bound};
    }
    ::freeaddrinfo(list);
  }
  if (err == 0) return Fail(fmt::format("listen tcp {}: bind failed", addrText));
  return Fail(fmt::format("listen tcp {}: bind: {}", addrText, errnoText(err)));
}

struct Conn {
  net::Handle fd = net::kInvalid;
  RequestParser parser;
  std::string out;  // response bytes not yet sent
  size_t outPos = 0;
  std::string pending;  // bytes read past a complete request
  bool closeAfterWrite = false;
  bool continueSent = false;
  bool lingering = false;  // write side shut, reading what is left
  size_t lingerBytes = 0;
  Clock::time_point since;  // start of the current phase (request, idle, write, linger)
  EventSource events;       // set while the connection is an event stream
  std::chrono::milliseconds eventInterval{};
  Clock::time_point nextEvent{};
  size_t streamInput = 0;

  bool writing() const { return outPos < out.size(); }
  bool streaming() const { return static_cast<bool>(events); }
  bool idle() const { return !writing() && !lingering && !parser.Started() && !streaming(); }
  Clock::time_point deadline() const {
    if (lingering) return since + kLingerTime;
    if (streaming()) return writing() ? since + kStreamStall : nextEvent;
    if (writing()) return since + kWriteTimeout;
    if (parser.Started()) return since + kRequestTimeout;
    return since + kIdleTimeout;
  }
};

std::string responseText(int status, const std::string& contentType, std::string_view body,
                         bool withBody, bool close, std::string_view headers = {}) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  if (!contentType.empty()) out += fmt::format("Content-Type: {}\r\n", contentType);
  out += headers;
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (withBody) out += body;
  return out;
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

// Owned by HttpServer. The loop thread owns the sockets and connections;
// the owner's thread only sets the flags and wakes the loop.
struct HttpServer::Impl {
  std::string listenAddr;
  HttpHandler handler;
  OutputWriter errorOut;
  std::thread loop;
  net::Handle listenFd = net::kInvalid;
  std::unique_ptr<net::Wakeup> wakeup;
  std::atomic<bool> stopping{false};
  std::atomic<bool> force{false};
  std::atomic<int> boundPort{0};
  std::string boundHost;  // set before the loop starts
  Mutex mu;
  std::condition_variable endedCv;
  bool ended TORVI_GUARDED_BY(mu) = false;

  std::list<Conn> conns;  // loop thread only
  Clock::time_point acceptPausedUntil{};

  ~Impl() { closeFd(listenFd); }

  void wake() const {
    if (wakeup) wakeup->Wake();
  }

  void finish() {
    {
      MutexLock lock(mu);
      ended = true;
    }
    endedCv.notify_all();
  }

  HttpResponse serve(const ParsedRequest& req) const {
    try {
      return handler(HttpRequest{req.method, req.path, req.accept, req.query});
    } catch (...) {
      return HttpResponse{500, "text/plain; charset=utf-8", "internal server error\n"};
    }
  }

  void closeConn(Conn& c) { closeFd(c.fd); }

  // Frees a place for a new connection: the one idle longest, else the
  // oldest in any state.
  bool dropOldest() {
    auto victim = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->fd == net::kInvalid) continue;
      if (victim == conns.end() || (it->idle() && !victim->idle()) ||
          (it->idle() == victim->idle() && it->since < victim->since)) {
        victim = it;
      }
    }
    if (victim == conns.end()) return false;
    closeConn(*victim);
    return true;
  }

  size_t openConns() const {
    return static_cast<size_t>(std::count_if(conns.begin(), conns.end(),
                                             [](const Conn& c) { return c.fd != net::kInvalid; }));
  }

  void acceptAll(Clock::time_point now) {
    for (int i = 0; i < 64; ++i) {
      const net::Handle fd = net::Accept(listenFd);
      if (fd == net::kInvalid) {
        const int err = net::LastError();
        if (net::Interrupted(err) || net::AcceptAborted(err)) continue;
        if (net::OutOfResources(err)) {
          if (!dropOldest()) acceptPausedUntil = now + kAcceptPause;
        }
        return;
      }
      if (openConns() >= kMaxConnections) dropOldest();
      Conn& c = conns.emplace_back();
      c.fd = fd;
      c.since = now;
    }
  }

  void queue(Conn& c, std::string text, Clock::time_point now) {
    if (!c.writing()) {
      c.out.clear();
      c.outPos = 0;
      c.since = now;
    }
    c.out += text;
  }

  // Sends what it can; on a finished response, closes or starts lingering
  // as the response asked.
  void flush(Conn& c, Clock::time_point now) {
    while (c.writing()) {
      const std::ptrdiff_t n = net::Send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos);
      if (n < 0) {
        const int err = net::LastError();
        if (net::Interrupted(err)) continue;
        if (!net::WouldBlock(err)) closeConn(c);
        return;
      }
      c.outPos += static_cast<size_t>(n);
      c.since = now;
    }
    c.out.clear();
    c.outPos = 0;
    if (c.streaming()) return;  // the next event reuses the buffer
    c.out.shrink_to_fit();
    if (c.closeAfterWrite && stopping.load()) {
      closeConn(c);
    } else if (c.closeAfterWrite) {
      net::ShutdownWrite(c.fd);
      c.lingering = true;
      c.since = now;
    }
  }

  // Feeds bytes to the parser and answers each request they complete.
  void process(Conn& c, std::string_view data, Clock::time_point now) {
    for (;;) {
      if (c.closeAfterWrite) return;  // nothing after a last answer counts
      if (c.writing()) {
        // One answer at a time: the rest waits (at most one read's worth).
        c.pending.assign(data);
        return;
      }
      const bool wasStarted = c.parser.Started();
      const size_t n = c.parser.Consume(data);
      data.remove_prefix(n);
      if (!wasStarted && c.parser.Started()) c.since = now;
      switch (c.parser.state()) {
        case RequestParser::State::kComplete: {
          const ParsedRequest& req = c.parser.Request();
          HttpResponse res = serve(req);
          if (res.events && req.method == "GET" && !stopping.load()) {
            startStream(c, std::move(res), now);
            return;
          }
          if (res.events && req.method != "HEAD") {
            res = HttpResponse{503, "text/plain; charset=utf-8", "shutting down\n"};
          }
          c.closeAfterWrite = !req.keepAlive || stopping.load() || static_cast<bool>(res.events);
          queue(c,
                responseText(res.status, res.contentType, res.body, req.method != "HEAD",
                             c.closeAfterWrite, res.headers),
                now);
          c.parser.Reset();
          c.continueSent = false;
          flush(c, now);
          if (c.fd == net::kInvalid) return;
          if (!c.writing() && !c.closeAfterWrite) c.since = now;
          break;
        }
        case RequestParser::State::kError: {
          const int status = c.parser.ErrorStatus();
          c.closeAfterWrite = true;
          const std::string body = fmt::format("{}\n", ReasonPhrase(status));
          queue(c, responseText(status, "text/plain; charset=utf-8", body, true, true), now);
          flush(c, now);
          return;
        }
        case RequestParser::State::kBody:
          if (c.parser.Request().expectContinue && !c.continueSent) {
            c.continueSent = true;
            queue(c, "HTTP/1.1 100 Continue\r\n\r\n", now);
            flush(c, now);
            if (c.fd == net::kInvalid) return;
          }
          if (data.empty()) return;
          break;
        case RequestParser::State::kHead:
          if (data.empty()) return;
          break;
      }
      if (data.empty() && c.parser.state() != RequestParser::State::kComplete) return;
    }
  }

  size_t openStreams() const {
    return static_cast<size_t>(std::count_if(conns.begin(), conns.end(), [](const Conn& c) {
      return c.fd != net::kInvalid && c.streaming();
    }));
  }

  // Answers with the stream's head and makes the connection an event
  // stream; past the cap of streams, a 503 and the end of the connection.
  void startStream(Conn& c, HttpResponse res, Clock::time_point now) {
    c.closeAfterWrite = true;
    if (openStreams() >= kMaxEventStreams) {
      queue(c,
            responseText(503, "text/plain; charset=utf-8", "too many live streams\n", true, true),
            now);
      flush(c, now);
      return;
    }
    net::SetSendBuffer(c.fd, kStreamSendBuffer);
    c.events = std::move(res.events);
    c.eventInterval = std::max(res.eventInterval, std::chrono::milliseconds(1));
    c.nextEvent = now;
    queue(c,
          fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n{}"
                      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                      res.headers),
          now);
    flush(c, now);
  }

  // The stream's next event when it is due and the last one is out; an
  // event the client is not ready for is skipped, never queued.
  void pump(Conn& c, Clock::time_point now) {
    if (now < c.nextEvent || c.writing()) return;
    c.nextEvent += c.eventInterval;
    if (c.nextEvent <= now) c.nextEvent = now + c.eventInterval;
    std::string event;
    try {
      event = c.events();
    } catch (...) {
      closeConn(c);
      return;
    }
    if (event.empty()) return;
    queue(c, std::move(event), now);
    flush(c, now);
  }

  void readFrom(Conn& c, Clock::time_point now) {
    char buf[kReadChunk];
    const std::ptrdiff_t n = net::Recv(c.fd, buf, sizeof(buf));
    if (n < 0) {
      const int err = net::LastError();
      if (!net::WouldBlock(err) && !net::Interrupted(err)) closeConn(c);
      return;
    }
    if (n == 0) {  // the client is done sending
      closeConn(c);
      return;
    }
    if (c.lingering) {
      c.lingerBytes += static_cast<size_t>(n);
      if (c.lingerBytes > kLingerBytes) closeConn(c);
      return;
    }
    if (c.streaming()) {
      // A stream takes no requests: what the client sends is dropped.
      c.streamInput += static_cast<size_t>(n);
      if (c.streamInput > kStreamInputBytes) closeConn(c);
      return;
    }
    process(c, std::string_view(buf, static_cast<size_t>(n)), now);
  }

  void run() {
    std::vector<net::PollEntry> fds;
    std::vector<Conn*> polled;
    bool shutdownStarted = false;
    while (!force.load()) {
      Clock::time_point now = Clock::now();
      if (stopping.load() && !shutdownStarted) {
        shutdownStarted = true;
        closeFd(listenFd);
        // Idle connections, those still sending a request and event
        // streams end now; answers being written get until their write
        // time-out.
        for (Conn& c : conns) {
          if (!c.writing() || c.streaming()) closeConn(c);
          c.closeAfterWrite = true;
        }
      }
      conns.remove_if([](const Conn& c) { return c.fd == net::kInvalid; });
      if (shutdownStarted && conns.empty()) break;

      fds.clear();
      polled.clear();
      fds.push_back({.s = wakeup->PollHandle()});
      const bool accepting = listenFd != net::kInvalid && now >= acceptPausedUntil;
      if (accepting) fds.push_back({.s = listenFd});
      Clock::time_point next = now + 1s;
      if (listenFd != net::kInvalid && !accepting) next = std::min(next, acceptPausedUntil);
      for (Conn& c : conns) {
        fds.push_back({.s = c.fd, .forWrite = c.writing()});
        polled.push_back(&c);
        next = std::min(next, c.deadline());
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      const int rc = net::PollMany(fds, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      if (rc < 0 && !net::Interrupted(net::LastError())) break;
      now = Clock::now();
      if (fds[0].ready) wakeup->Drain();
      const size_t first = accepting ? 2 : 1;
      for (size_t i = first; i < fds.size(); ++i) {
        Conn& c = *polled[i - first];
        if (c.fd == net::kInvalid || !fds[i].ready) continue;
        if (c.writing()) {
          if (fds[i].failed) {
            closeConn(c);
            continue;
          }
          flush(c, now);
          // Requests that arrived meanwhile, now that the answer is out.
          if (c.fd != net::kInvalid && !c.writing() && !c.pending.empty()) {
            std::string rest = std::move(c.pending);
            c.pending.clear();
            process(c, rest, now);
          }
        } else {
          readFrom(c, now);
        }
      }
      for (Conn& c : conns) {
        if (c.fd != net::kInvalid && c.streaming() && !stopping.load()) pump(c, now);
      }
      for (Conn& c : conns) {
        // A stream between events has nothing to time out.
        if (c.fd != net::kInvalid && !(c.streaming() && !c.writing()) && now >= c.deadline()) {
          closeConn(c);
        }
      }
      if (accepting && fds[1].ready) acceptAll(now);
    }
    for (Conn& c : conns) closeConn(c);
    conns.clear();
    closeFd(listenFd);
    boundPort.store(0);
    finish();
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
}

HttpServer::~HttpServer() { (void)Stop(Context::Background()); }

void HttpServer::Start() {
  Impl& impl = *impl_;
  if (impl.loop.joinable() || ListenerEnded()) return;
  auto fail = [&](const std::string& cause) {
    impl.errorOut(fmt::format("[Exporter] HTTP server listen error: {}\n", cause));
    impl.finish();
  };
  auto addr = ParseListenAddress(impl.listenAddr);
  if (!addr) return fail(Error::Wrap("listen tcp", addr.error()).Message());
  auto bound = listenOn(impl.listenAddr, *addr);
  if (!bound) return fail(bound.error().Message());
  auto wakeup = net::Wakeup::Create();
  if (!wakeup) {
    net::Handle fd = bound->fd;
    closeFd(fd);
    return fail(fmt::format("listen tcp {}: {}", impl.listenAddr, wakeup.error().Message()));
  }
  impl.wakeup = std::move(*wakeup);
  impl.listenFd = bound->fd;
  impl.boundHost = addr->host;
  impl.boundPort.store(bound->port);
  impl.loop = std::thread([&impl] { impl.run(); });
}

Status HttpServer::Stop(const Context& ctx) {
  Impl& impl = *impl_;
  if (!impl.loop.joinable()) return {};
  impl.stopping.store(true);
  impl.wake();
  std::optional<Error> late;
  for (;;) {
    {
      MutexLock lock(impl.mu);
      if (!impl.ended) impl.endedCv.wait_for(lock.native(), 5ms);
      if (impl.ended) break;
    }
    if (auto err = ctx.Err()) {
      // Past the deadline, answers still being written are cut off.
      late = std::move(err);
      impl.force.store(true);
      impl.wake();
      break;
    }
  }
  impl.loop.join();
  if (late) return Fail(std::move(*late));
  return {};
}

int HttpServer::BoundPort() const { return impl_->boundPort.load(); }

const std::string& HttpServer::BoundHost() const { return impl_->boundHost; }

bool HttpServer::ListenerEnded() const {
  MutexLock lock(impl_->mu);
  return impl_->ended;
}

}  // namespace torvi::exporter
