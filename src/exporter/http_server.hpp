// The exporter's HTTP server on cpp-httplib: every method and path goes to one
// handler; the listener runs on a thread of its own.
#pragma once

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
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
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

// Start and Stop belong to the owner's thread; the handler runs on the
// server's worker threads, several at once.
class HttpServer {
 public:
  HttpServer(std::string listenAddr, HttpHandler handler, OutputWriter errorOut);
  ~HttpServer();  // stops the server, waiting as long as it takes
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the listener thread and returns at once. A listen failure is
  // written as "[Exporter] HTTP server listen error: ..." and ends the
  // listener; nothing else is told. Call once.
  void Start();

  // Stops accepting, ends idle keep-alive connections and waits for the
  // requests in progress until the context is done; then returns the
  // context's error. Without a running listener it returns at once.
  Status Stop(const Context& ctx);

  // The port the listener is bound to; 0 before it is bound or after a
  // listen failure.
  int BoundPort() const;
  // True once the listener thread has ended (listen failure or Stop).
  bool ListenerEnded() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvi::exporter
