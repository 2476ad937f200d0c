// The exporter's HTTP server: every method and path goes to one handler; one
// thread of its own serves every connection without blocking on any.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvi::exporter {

struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::string accept;
  std::string query{};  // as sent, without "?"
};

// Gives the next event of a stream, whole ("data: ...\n\n"), from the
// newest state; empty for nothing new. Runs on the server's thread and must
// not block.
using EventSource = std::function<std::string()>;

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string headers{};  // extra header lines, each ending in "\r\n"
  // Set: a stream of Server-Sent Events in place of the body, one event
  // each interval while the client keeps up. A client that has not taken
  // an event by the time the next one is due misses it (only the newest is
  // ever sent); one that takes nothing for a while is dropped.
  EventSource events{};
  std::chrono::milliseconds eventInterval{100};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Receives the listener's error line (standard output by default).
using OutputWriter = std::function<void(std::string_view)>;

struct ListenAddress {
  std::string host;  // empty: every interface
  int port = 0;      // 0: any free port
};

// "host:port", ":port", "[v6]:port"; an empty port means any free port.
// Errors read like `address abc: missing port in address`.
Result<ListenAddress> ParseListenAddress(std::string_view addr);

// Event streams open at once; past this many a request for one gets 503.
inline constexpr size_t kMaxEventStreams = 16;

// Start and Stop belong to the owner's thread; the handler runs on the
// server's thread, one request at a time, and must not block.
class HttpServer {
 public:
  HttpServer(std::string listenAddr, HttpHandler handler, OutputWriter errorOut);
  ~HttpServer();  // stops the server, waiting as long as it takes
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address, then starts the server's thread and returns. A
  // listen failure is written as "[Exporter] HTTP server listen error: ..."
  // and leaves the server ended; nothing else is told. Call once.
  void Start();

  // Stops accepting, ends idle connections and those still sending a
  // request, and waits for answers being written until the context is done;
  // then cuts them off and returns the context's error. Without a running
  // server it returns at once.
  Status Stop(const Context& ctx);

  // The port the listener is bound to; 0 before it is bound or after a
  // listen failure.
  int BoundPort() const;
  // The host part of the listen address as bound (empty: every interface).
  const std::string& BoundHost() const;
  // True once the listener thread has ended (listen failure or Stop).
  bool ListenerEnded() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvi::exporter
