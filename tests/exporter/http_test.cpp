// The exporter's HTTP server over loopback sockets.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "exporter/exporter.hpp"
#include "scrape.hpp"

namespace torvi::exporter {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using telemetry::Frame;

// Waits up to 10 s for the condition.
bool Eventually(const std::function<bool()>& condition) {
  // 1000 tries 10 ms apart is the 10 s; one last check follows the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A client socket for requests no library would send.
class RawConn {
 public:
  // receiveBuffer: a small one makes a client that never reads stall soon.
  explicit RawConn(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect so the smaller buffer applies to the connection from its start.
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect records a test failure but keeps the object, so later sends and reads
    // simply fail.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    timeval tv{10, 0};  // a server that never answers fails the test, not hangs it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Sends what the server takes; a server that closed early takes less.
  void Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a peer that has closed return an error instead of raising
      // SIGPIPE in the test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the server closes; what was read before is included.
  std::string ReadAll() {
    // Stops on an orderly close, an error, or the 10 s receive timeout.
    while (readSome()) {
    }
    return got_;
  }
  // Appends to the same got_ that ReadAll returns, so text already seen here is part of ReadAll's
  // result. Returns false if the connection ends before the text appears.
  bool ReadUntil(std::string_view text) {
    while (got_.find(text) == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }

 private:
  bool readSome() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string got_;
};

// Collects the listener's error lines.
struct Lines {
  // The listener writes from its own thread while the test reads, so both sides lock mu.
  std::mutex mu;
  std::string text;
  // The callback captures this, so a Lines must outlive any exporter given its writer.
  OutputWriter Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      text += line;
    };
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// An exporter serving on a free loopback port.
class Served : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a port. BoundPort turns non-zero only once the listener has bound,
  // so the fixture waits for it.
  void SetUp() override { ASSERT_TRUE(Serve(exp_)); }
  void TearDown() override { EXPECT_TRUE(exp_->Stop(Context::Background())); }

  static bool Serve(std::unique_ptr<Exporter>& e, std::string path = "/metrics") {
    e = std::make_unique<Exporter>("127.0.0.1:0", std::move(path));
    return e->Start() && Eventually([&] { return e->BoundPort() != 0; });
  }
  // A 10 s read timeout makes a hung server fail the test instead of hanging it.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", exp_->BoundPort());
    c.set_read_timeout(10, 0);
    return c;
  }

  std::unique_ptr<Exporter> exp_;
};

// /healthz and /metrics answer any method, query strings included. Every other path, the
// trailing-slash /healthz/ and a percent-encoded path among them, gets the HTML status page. HEAD
// gets an empty body.
TEST_F(Served, AnswersEveryMethodOnTheRoutes) {
  struct Case {
    const char* method;
    const char* path;
    const char* bodyStart;  // empty for HEAD
  };
  const Case cases[] = {
      {"GET", "/healthz", "OK\n"},        {"GET", "/healthz/", "<!DOCTYPE html>"},
      {"POST", "/metrics", "# HELP "},    {"PUT", "/", "<!DOCTYPE html>"},
      {"DELETE", "/healthz", "OK\n"},     {"PATCH", "/x/y?z=1", "<!DOCTYPE html>"},
      {"OPTIONS", "/metrics", "# HELP "}, {"TRACE", "/healthz", "OK\n"},
      {"HEAD", "/metrics", ""},           {"GET", "/a%0Ab", "<!DOCTYPE html>"},
  };
  httplib::Client c = Client();
  for (const Case& tc : cases) {
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    auto res = c.send(req);
    ASSERT_TRUE(res) << tc.method << " " << tc.path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << tc.method << " " << tc.path;
    EXPECT_TRUE(res->body.starts_with(tc.bodyStart)) << tc.method << " " << tc.path;
  }
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK\n");
}

// Without Accept the text format is served. An OpenMetrics Accept switches the content type and
// ends the body with the # EOF line.
TEST_F(Served, NegotiatesTheFormat) {
  httplib::Client c = Client();
  auto text = c.Get("/metrics");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto om = c.Get("/metrics", {{"Accept", "application/openmetrics-text; version=1.0.0"}});
  ASSERT_TRUE(om);
  EXPECT_EQ(om->get_header_value("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om->body.ends_with("# EOF\n"));
}

TEST_F(Served, PageAndMetricsFollowTheFrames) {
  httplib::Client c = Client();
  auto before = c.Get("/");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(before->body.find("Waiting for active simulator session..."), std::string::npos);

  auto f = std::make_shared<Frame>();
  f->Speed = 20;
  f->Lap = 3;
  exp_->UpdateFromFrame(f);
  auto after = c.Get("/index.html");
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("<td>44.7 MPH (72.0 km/h)</td>"), std::string::npos);
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  const auto samples = testing::ParseScrape(metrics->body).samples;
  EXPECT_EQ(samples.at("iracing_lap_current"), 3);
  EXPECT_EQ(samples.at("torvi_telemetry_frames_read_total"), 1);
}

// Scrapes and page loads from many clients while the run loop updates: every
// response is whole, and one page shows one frame.
TEST_F(Served, ConcurrentScrapesWhileFramesArrive) {
  std::atomic<bool> done{false};
  // A frame before any client asks, so every page shows a table however
  // the threads are scheduled.
  exp_->UpdateFromFrame(std::make_shared<Frame>());
  // Lap and Gear get the same i in every frame, so a page whose Gear and Current Lap cells differ
  // was rendered from parts of two frames. Every 100th frame also disconnects and records a batch
  // and an error, so those paths run under contention too.
  std::thread loop([&] {
    for (int i = 1; !done.load(); ++i) {
      auto f = std::make_shared<Frame>();
      f->Lap = i;
      f->Gear = i;
      f->SessionFlags = static_cast<uint32_t>(i);
      exp_->UpdateFromFrame(f);
      if (i % 100 == 0) {
        exp_->SetConnected(false);
        exp_->RecordBatchInserted(60, 3ms);
        exp_->RecordInsertError();
      }
    }
  });
  std::atomic<int> failures{0};
  std::atomic<int> tables{0};
  std::vector<std::thread> clients;
  // Six clients make 40 requests each. Even ones scrape metrics, alternating an empty and an
  // OpenMetrics Accept, and require all 53 families. Odd ones load the page.
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client c = Client();
      for (int i = 0; i < 40; ++i) {
        if (t % 2 == 0) {
          auto res = c.Get("/metrics", {{"Accept", i % 2 ? "application/openmetrics-text" : ""}});
          if (!res || testing::ParseScrape(res->body).types.size() != 53) ++failures;
        } else {
          auto res = c.Get("/");
          if (!res) {
            ++failures;
            continue;
          }
          const auto cells = testing::PageCells(res->body);
          // Only pages showing a table are compared, and tables counts them so the test also shows
          // tables appeared.
          if (cells.contains("Gear")) {
            ++tables;
            if (cells.at("Gear") != cells.at("Current Lap")) ++failures;
          }
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  // done is set only after every client has joined, so frames keep arriving through all requests.
  done = true;
  loop.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(tables.load(), 0);
}

// Stop ends idle keep-alive connections instead of waiting on them.
TEST_F(Served, StopClosesIdleConnectionsAndTheListener) {
  httplib::Client c = Client();
  c.set_keep_alive(true);
  ASSERT_TRUE(c.Get("/healthz"));
  const int port = exp_->BoundPort();
  // Stop finishing within 3 s shows the idle keep-alive connection was closed rather than waited
  // on.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE(exp_->Stop(ctx));
  cancel();
  EXPECT_TRUE(exp_->ListenerEnded());
  // A fresh client to the old port, with a 1 s connect timeout, must fail, so the listener is
  // closed.
  httplib::Client after("127.0.0.1", port);
  after.set_connection_timeout(1, 0);
  EXPECT_FALSE(after.Get("/healthz"));
}

// A client that sent half a request has nothing in progress: Stop does not
// wait for it.
TEST_F(Served, StopDoesNotWaitForAHalfSentRequest) {
  RawConn conn(exp_->BoundPort());
  conn.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE(exp_->Stop(ctx));
  cancel();
  EXPECT_EQ(conn.ReadAll(), "");  // closed without an answer
}

// What a hostile or broken client sends, and what it gets: a status and a
// closed connection for everything refused, the route's answer otherwise.
TEST_F(Served, HostileRequests) {
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    bool closed;
  };
  // Eight 0x1000-byte chunks total 32768 bytes, which the case expects refused with 413 though no
  // single chunk is. 0x6400000 is 104857600, the same size as the "length over the limit" case.
  const std::string chunk(4096, 'x');
  std::string manyChunks;
  for (int i = 0; i < 8; ++i) manyChunks += "1000\r\n" + chunk + "\r\n";
  const Case cases[] = {
      {"POST without a body", "POST /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"unknown method", "BREW /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       true},
      {"small chunked body",
       "PUT /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5;ext=1\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"gzip body is never inflated",
       "POST /healthz HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n"
       "Connection: close\r\n\r\n\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"s,
       "HTTP/1.1 200 OK", true},
      {"length over the limit", "POST / HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", true},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", true},
      {"one chunk over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6400000\r\n" + chunk,
       "HTTP/1.1 413 Content Too Large", true},
      {"chunks adding up over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + manyChunks,
       "HTTP/1.1 413 Content Too Large", true},
      {"length and chunked at once",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"encoding that cannot be framed", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"request line of garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s,
       "HTTP/1.1 400 Bad Request", true},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       true},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.0 closes by default", "GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
  };
  // Every case uses its own connection and reads until the server closes, so a reply that never
  // ends the connection shows up as a missing Connection: close header.
  for (const Case& c : cases) {
    RawConn conn(exp_->BoundPort());
    conn.Send(c.request);
    const std::string reply = conn.ReadAll();
    EXPECT_TRUE(reply.starts_with(std::string(c.statusLine) + "\r\n")) << c.name << ": " << reply;
    if (c.closed) {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    }
  }
}

// HEAD has the length but no body; pipelined requests are answered in order
// on one connection; a client waiting for 100 Continue gets it.
TEST_F(Served, HeadPipeliningAndContinue) {
  // Sends a HEAD, a GET, and a POST that expects 100 Continue, with its 3-byte body withheld.
  RawConn conn(exp_->BoundPort());
  conn.Send(
      "HEAD /healthz HTTP/1.1\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n"
      "POST /healthz HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The test waits for 100 Continue before sending the body, so the server must send it while the
  // body is still outstanding.
  EXPECT_TRUE(conn.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  // The POST body and a fourth request ending the connection go out in one write.
  conn.Send("abcGET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string all = conn.ReadAll();
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 3\r\n";
  // Compared byte for byte, so header order and content are fixed. HEAD carries Content-Length 3
  // but no body, the answers come in request order, and only the last carries Connection: close.
  EXPECT_EQ(all, ok + "\r\n" + ok + "\r\nOK\n" + "HTTP/1.1 100 Continue\r\n\r\n" + ok + "\r\nOK\n" +
                     ok + "Connection: close\r\n\r\nOK\n");
}

// Hundreds of idle and half-sent connections, more than the server keeps:
// a scrape still gets its answer, and the oldest idle ones were let go.
TEST_F(Served, ScrapesWhileHundredsOfConnectionsAreHeld) {
  // 600 connections: even ones send half a request head and stop, odd ones send nothing.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 600; ++i) {
    held.push_back(std::make_unique<RawConn>(exp_->BoundPort()));
    if (i % 2 == 0) held.back()->Send("GET /metrics HTTP/1.1\r\nHost: slow\r\nX-A: ");
  }
  httplib::Client c = Client();
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_TRUE(res->body.starts_with("# HELP iracing_connected")) << res->body.substr(0, 80);
  // The first idle connection made room for the later ones.
  EXPECT_EQ(held[1]->ReadAll(), "");
}

// The live page and its stream answer GET and HEAD only, carry their
// policy, and the status page links to the page.
TEST_F(Served, LivePageAndStreamAnswerOnlyReads) {
  httplib::Client c = Client();
  auto page = c.Get("/live");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page opens its stream at /live/events with an hz parameter.
  EXPECT_NE(page->body.find("new EventSource(\"/live/events?hz=\""), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  // No "http" anywhere in the body, so the page loads nothing from an absolute URL.
  EXPECT_EQ(page->body.find("http"), std::string::npos) << "nothing fetched from elsewhere";
  // Every non-read method on both paths gets 405 with an Allow header of "GET, HEAD".
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    for (const char* path : {"/live", "/live/events"}) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      auto res = c.send(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 405) << method << " " << path;
      EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
    }
  }
  // HEAD on the stream returns only its headers instead of staying open.
  auto head = c.Head("/live/events");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/event-stream");
  auto status = c.Get("/");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("<a href=\"/live\">/live</a>"), std::string::npos);
}

// A stream carries the newest frame at the rate asked for; frames in
// between are never queued for it.
TEST_F(Served, StreamFollowsTheNewestFrame) {
  auto frame = [](float speed) {
    auto f = std::make_shared<Frame>();
    f->Speed = speed;
    f->Gear = 3;
    return f;
  };
  // Speed 20 m/s shows as 72.0 km/h in the first event.
  exp_->UpdateFromFrame(frame(20));
  RawConn conn(exp_->BoundPort());
  conn.Send("GET /live/events?hz=30 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conn.ReadUntil("\"kmh\":72.0,\"gear\":3"));
  // Fifty intermediate frames, then Speed 30, which is 108.0 km/h. Reaching that value shows the
  // newest frame gets through.
  for (int i = 0; i < 50; ++i) exp_->UpdateFromFrame(frame(static_cast<float>(i)));
  exp_->UpdateFromFrame(frame(30));
  ASSERT_TRUE(conn.ReadUntil("\"kmh\":108.0,"));
  const std::string got = conn.ReadAll().substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) << got;
}

// At most kMaxEventStreams at once; a client that stops reading is dropped
// (its place frees up) while scrapes go on being answered.
TEST_F(Served, StreamsAreCappedAndStalledOnesDropped) {
  // The feeder sends a new frame every 5 ms so every stream keeps having events to write.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    // New frames keep every stream's events coming.
    for (int i = 0; feeding.load(); ++i) {
      auto f = std::make_shared<Frame>();
      f->SessionTick = i;
      exp_->UpdateFromFrame(f);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::unique_ptr<RawConn>> stalled;
  // Each stalled client has a 2048-byte receive buffer and never reads, so its buffer fills
  // quickly.
  for (size_t i = 0; i < kMaxEventStreams; ++i) {
    stalled.push_back(std::make_unique<RawConn>(exp_->BoundPort(), 2048));
    stalled.back()->Send("GET /live/events?hz=30 HTTP/1.1\r\n\r\n");
  }
  // Once all have their places the next one is turned away.
  bool refused = false;
  // Streams are admitted as the server gets to them, so up to 200 probes are tried until one is
  // refused with 503.
  for (int i = 0; i < 200 && !refused; ++i) {
    RawConn probe(exp_->BoundPort());
    probe.Send("GET /live/events HTTP/1.1\r\n\r\n");
    refused = probe.ReadAll().starts_with("HTTP/1.1 503 ");
  }
  EXPECT_TRUE(refused) << "a seventeenth stream was let in";
  // A scrape is still answered while every stream place is taken.
  httplib::Client c = Client();
  auto scrape = c.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  // None of the sixteen reads: they stall and are dropped, and a stream is
  // let in again.
  bool admitted = false;
  // Up to 300 tries 100 ms apart give the server time to drop the stalled streams and let a new
  // one in.
  for (int i = 0; i < 300 && !admitted; ++i) {
    RawConn probe(exp_->BoundPort());
    probe.Send("GET /live/events HTTP/1.1\r\n\r\n");
    admitted = probe.ReadUntil("HTTP/1.1 200 OK\r\n");
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted) << "stalled streams kept their places";
  feeding.store(false);
  feeder.join();
}

// A second exporter on a port already in use still returns true from Start. The bind failure goes
// to its writer and ListenerEnded is true.
TEST(ExporterListen, PortInUseIsReportedAndTheExporterCarriesOn) {
  Exporter first("127.0.0.1:0", "");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(Eventually([&] { return first.BoundPort() != 0; }));
  const std::string addr = fmt::format("127.0.0.1:{}", first.BoundPort());

  Lines lines;
  Exporter second(addr, "", lines.Writer());
  ASSERT_TRUE(second.Start());
  EXPECT_TRUE(second.ListenerEnded());
  EXPECT_EQ(lines.Get(), fmt::format("[Exporter] HTTP server listen error: listen tcp {}: bind: "
                                     "address already in use\n",
                                     addr));
  // Metrics still update; Stop has nothing to wait for.
  second.UpdateFromFrame(std::make_shared<Frame>());
  // The surrounding newlines make the match a whole line.
  EXPECT_NE(second.Scrape(ExpositionFormat::kText).find("\ntorvi_telemetry_frames_read_total 1\n"),
            std::string::npos);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  EXPECT_TRUE(second.Stop(ctx));
  cancel();
  // The first server was not disturbed.
  httplib::Client c("127.0.0.1", first.BoundPort());
  auto res = c.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "OK\n");
  EXPECT_TRUE(first.Stop(Context::Background()));
}

// Each address fails at listen time: Start still returns true, the error is written once, and Stop
// returns true.
TEST(ExporterListen, MalformedAddressesAreListenErrors) {
  struct Case {
    const char* addr;
    const char* error;
  };
  const Case cases[] = {
      {"2112", "listen tcp: address 2112: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
      {"::1:2112", "listen tcp: address ::1:2112: too many colons in address"},
  };
  for (const Case& c : cases) {
    Lines lines;
    Exporter e(c.addr, "", lines.Writer());
    ASSERT_TRUE(e.Start());
    EXPECT_TRUE(e.ListenerEnded()) << c.addr;
    EXPECT_EQ(lines.Get(), fmt::format("[Exporter] HTTP server listen error: {}\n", c.error));
    EXPECT_TRUE(e.Stop(Context::Background()));
  }
}

// An empty host stays "" and an empty port becomes 0, brackets around an IPv6 host are removed,
// and an unclosed bracket is refused.
TEST(ExporterListen, ParsesListenAddresses) {
  struct Case {
    const char* addr;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {":2112", "", 2112},   {"127.0.0.1:80", "127.0.0.1", 80},
      {"[::1]:9", "::1", 9}, {"localhost:", "localhost", 0},
      {":0", "", 0},
  };
  for (const Case& c : cases) {
    auto parsed = ParseListenAddress(c.addr);
    ASSERT_TRUE(parsed) << c.addr;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
  EXPECT_FALSE(ParseListenAddress("[::1:80"));
}

// Stop is called right after Start, before binding may have finished, twenty times over; every
// time it must return true with the listener ended.
TEST(ExporterListen, StopBeforeTheListenerBindsStillEnds) {
  for (int i = 0; i < 20; ++i) {
    Exporter e("127.0.0.1:0", "");
    ASSERT_TRUE(e.Start());
    EXPECT_TRUE(e.Stop(Context::Background()));
    EXPECT_TRUE(e.ListenerEnded());
  }
}

// With metrics disabled, nothing is returned and exactly one line is logged.
TEST(StartExporter, DisabledLogsAndYieldsNothing) {
  config::Config cfg;
  cfg.MetricsEnabled = false;
  std::vector<std::string> log;
  EXPECT_EQ(StartExporter(cfg, [&](std::string line) { log.push_back(std::move(line)); }), nullptr);
  EXPECT_EQ(log, std::vector<std::string>{
                     "[Exporter] Metrics exporter disabled (metrics.enabled=false)"});
}

// The logged URL carries the port the system chose, not the 0 that was asked for.
TEST(StartExporter, EnabledStartsAndLogsTheAddress) {
  config::Config cfg;
  cfg.MetricsAddr = "127.0.0.1:0";
  cfg.MetricsPath = "/prom";
  std::vector<std::string> log;
  auto e = StartExporter(cfg, [&](std::string line) { log.push_back(std::move(line)); });
  ASSERT_NE(e, nullptr);
  // The address as bound, the port the system chose included.
  ASSERT_NE(e->BoundPort(), 0);
  EXPECT_EQ(log, std::vector<std::string>{fmt::format(
                     "[Exporter] Server listening at http://127.0.0.1:{}/prom", e->BoundPort())});
  httplib::Client c("127.0.0.1", e->BoundPort());
  auto res = c.Get("/prom");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("# HELP iracing_connected"));
  EXPECT_TRUE(e->Stop(Context::Background()));
}

// ":0" is logged as localhost and marked "(every interface)".
TEST(StartExporter, EveryInterfaceIsSaid) {
  config::Config cfg;
  cfg.MetricsAddr = ":0";
  std::vector<std::string> log;
  auto e = StartExporter(cfg, [&](std::string line) { log.push_back(std::move(line)); });
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->BoundPort(), 0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(
      log[0],
      fmt::format("[Exporter] Server listening at http://localhost:{}/metrics (every interface)",
                  e->BoundPort()));
  // Where the machine has a route out, the address a phone types: the live
  // page at the interface's own address (none on a machine without one).
  const std::string live = e->NetworkLiveURL();
  if (live.empty()) {
    EXPECT_EQ(log.size(), 1u);
  } else {
    EXPECT_TRUE(std::regex_match(
        live, std::regex(fmt::format(R"(http://\d+\.\d+\.\d+\.\d+:{}/live)", e->BoundPort()))))
        << live;
    EXPECT_EQ(log, (std::vector<std::string>{
                       log[0], "[Exporter] Live page on the local network: " + live}));
    httplib::Client c(live.substr(7, live.rfind(':') - 7), e->BoundPort());
    auto res = c.Get("/live");
    ASSERT_TRUE(res) << "the page is reachable at that address";
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_TRUE(e->Stop(Context::Background()));
}

TEST(StartExporter, OnLoopbackThereIsNoNetworkAddress) {
  config::Config cfg;
  cfg.MetricsAddr = "127.0.0.1:0";
  auto e = StartExporter(cfg, [](std::string) {});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->NetworkLiveURL(), "");
  EXPECT_TRUE(e->Stop(Context::Background()));
}

// Nothing bound (the listen error is written on its own): the line says
// what was asked for and that nothing listens there.
TEST(StartExporter, NothingBoundTheLineSaysWhatWasAskedAndThatItFailed) {
  // "http" is not a valid port, so nothing binds. An empty host is still shown as localhost, and
  // URL() stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:http", "http://127.0.0.1:http/metrics"},
      {":http", "http://localhost:http/metrics"},
  };
  for (const auto& [addr, asked] : cases) {
    config::Config cfg;
    cfg.MetricsAddr = addr;
    std::vector<std::string> log;
    auto e = StartExporter(cfg, [&](std::string line) { log.push_back(std::move(line)); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"[Exporter] Server listening at " + asked +
                                            " was asked for: not listening (see the HTTP server "
                                            "listen error)"});
    EXPECT_EQ(e->URL(), "");
  }
}

TEST(StartExporterDeathTest, BadPathEndsTheProcess) {
  // The threadsafe style runs the death test in a newly started process rather than a fork of this
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::Config cfg;
  cfg.MetricsAddr = "127.0.0.1:0";
  // "/healthz" is already a route of its own, so StartExporter exits with code 1 and this message
  // on stderr.
  cfg.MetricsPath = "/healthz";
  EXPECT_EXIT(
      StartExporter(cfg, [](std::string) {}), ::testing::ExitedWithCode(1),
      "\\[Exporter\\] Failed to start HTTP server: metrics path \"/healthz\" cannot be served");
}

}  // namespace
}  // namespace torvi::exporter
