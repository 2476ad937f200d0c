// A league on loopback, for the whole-chain test and its benchmark: a
// three-server JetStream cluster with routes between them, a proxy that can
// cut a client off from every server, cars publishing through the
// program's NATS sink, and the built program's ingest command.
#pragma once

#include <fmt/format.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../clickhouse/rows.hpp"
#include "base/context.hpp"
#include "nats/client.hpp"
#include "nats/nats_test_support.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/frame.hpp"

namespace torvi::league {

using namespace std::chrono_literals;

inline const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
inline constexpr const char* kStream = "IRACING_TELEMETRY";
inline constexpr const char* kConsumer = "torvi-ingest";
inline constexpr const char* kSession = "league";

// Waits until the predicate holds or the time-out passes, asking every
// `every`: for predicates that ask a server, which a tight loop would load.
template <class Pred>
bool Poll(Pred pred, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Three JetStream servers routed to each other on loopback ports. They do
// not tell clients of each other: a client knows the servers it was given,
// so a proxy in front of them can cut it off from all.
class Cluster {
 public:
  explicit Cluster(const std::string& dir) {
    std::array<int, 3> routes{testing::FreeLoopbackPort(), testing::FreeLoopbackPort(),
                              testing::FreeLoopbackPort()};
    std::string routeList;
    for (int p : routes) {
      routeList += fmt::format("{}nats-route://127.0.0.1:{}", routeList.empty() ? "" : ", ", p);
    }
    for (int i = 0; i < 3; ++i) {
      const std::string conf = fmt::format("{}/node{}.conf", dir, i);
      std::ofstream(conf) << fmt::format(
          "server_name: node{}\ncluster {{\n  name: league\n  listen: 127.0.0.1:{}\n"
          "  routes: [{}]\n  no_advertise: true\n}}\n",
          i, routes[i], routeList);
      nodes_.push_back(std::make_unique<nats::testing::TestServer>(conf));
    }
  }

  // The servers' start-up errors, empty when all three run.
  std::string StartError() const {
    std::string out;
    for (const auto& n : nodes_) out += n->StartError();
    return out;
  }
  nats::testing::TestServer& Node(int i) { return *nodes_[i]; }
  std::string URLs() const {
    return fmt::format("{},{},{}", nodes_[0]->URL(), nodes_[1]->URL(), nodes_[2]->URL());
  }
  std::vector<int> Ports() const {
    return {nodes_[0]->Port(), nodes_[1]->Port(), nodes_[2]->Port()};
  }

  // Makes the stream kept on all three servers, as a client with
  // -nats.replicas=3 does, once the cluster has a leader.
  bool MakeStream(std::chrono::seconds timeout) {
    nats::Config cfg;
    cfg.URL = URLs();
    cfg.Replicas = 3;
    return nats::testing::Eventually(
        [&] {
          auto made = nats::Client::NewClient(cfg, quiet_.Log());
          if (!made) return false;
          (void)(*made)->Close();
          return nats::testing::StreamReader(nodes_[1]->URL()).Info(kStream).has_value();
        },
        timeout);
  }

 private:
  std::vector<std::unique_ptr<nats::testing::TestServer>> nodes_;
  nats::testing::LogCapture quiet_;
};

// The durable consumer as the server sees it; -1 each when it cannot be
// asked.
struct ConsumerState {
  int64_t ackPending = -1;
  int64_t pending = -1;  // not yet handed out
  int64_t waiting = -1;  // pull requests waiting
};
inline ConsumerState Consumer(const std::string& url, const char* name = kConsumer) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ConsumerState out;
  // Any of the servers (a comma-separated list) answers.
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js, kStream, name, nullptr, nullptr) == NATS_OK) {
      out = {ci->NumAckPending, static_cast<int64_t>(ci->NumPending), ci->NumWaiting};
      jsConsumerInfo_Destroy(ci);
    }
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return out;
}

// A TCP proxy on loopback, one listening port per upstream port: a client
// given its ports reaches the servers through it until Cut, which drops
// every connection and refuses new ones until Restore.
class CutProxy {
 public:
  explicit CutProxy(const std::vector<int>& upstream) {
    for (int port : upstream) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 64) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      ports_.push_back(ntohs(addr.sin_port));
      threads_.emplace_back([this, fd, port] { acceptLoop(fd, port); });
    }
  }
  ~CutProxy() {
    stop_ = true;
    dropAll();
    for (auto& t : threads_) t.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  bool Ok(size_t upstreams) const { return ports_.size() == upstreams; }
  std::string URLs() const {
    std::string out;
    for (int p : ports_) out += fmt::format("{}nats://127.0.0.1:{}", out.empty() ? "" : ",", p);
    return out;
  }
  void Cut() {
    cut_ = true;
    dropAll();
  }
  void Restore() { cut_ = false; }

 private:
  void acceptLoop(int listener, int upstreamPort) {
    while (!stop_) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      const int server = cut_ ? -1 : Connect(upstreamPort);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(client);
      open_.push_back(server);
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
    ::close(listener);
  }
  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Copies bytes both ways until either side ends or the proxy drops the
  // pair (shutdown makes both sockets readable at end of file).
  void relay(int a, int b) {
    char buf[64 * 1024];
    for (bool open = true; open && !stop_;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const int from = i == 0 ? a : b, to = i == 0 ? b : a;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        open = n > 0 && SendAll(to, buf, static_cast<size_t>(n));
      }
    }
    {
      // Forgotten before closing, so a drop never reaches a reused number.
      std::lock_guard lock(mu_);
      std::erase_if(open_, [&](int fd) { return fd == a || fd == b; });
    }
    ::close(a);
    ::close(b);
  }
  static bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void dropAll() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  std::vector<int> ports_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  std::vector<int> open_;            // guarded by mu_: sockets of live pairs
  std::vector<std::thread> relays_;  // guarded by mu_
};

// A car's frame at a tick: its own driver and car number, so its messages'
// identifiers and its table are its own; a timestamp that advances at the
// simulator's 60 Hz from a fixed start, so a frame sent twice is the same row.
inline telemetry::FramePtr CarFrame(int car, int tick) {
  auto f = std::make_shared<telemetry::Frame>();
  f->Timestamp = telemetry::TimePoint(std::chrono::seconds(1'800'000'000)) +
                 std::chrono::microseconds(int64_t{tick} * 1'000'000 / 60);
  f->SessionTick = tick;
  f->SessionTime = tick / 60.0;
  f->SessionUniqueID = 4242;
  f->Lap = 1 + tick / 5400;
  f->Speed = 40.0f + static_cast<float>(tick % 100) / 10.0f;
  f->RPM = 6500.0f;
  f->Gear = 4;
  f->Throttle = 0.9f;
  f->DriverName = fmt::format("League Car{:02}", car);
  f->CarNumber = std::to_string(car);
  return f;
}

// One car: its own sink, publishing at `hz` (as fast as the sink takes
// them at 0) from tick 0 until stopped or `frames` were queued. Every frame
// waits for room rather than being dropped.
class Car {
 public:
  Car(int number, nats::Config cfg, Logger& log) : number_(number) {
    auto made = nats::Client::NewClient(std::move(cfg), log);
    if (!made) {
      error_ = made.error().Message();
      return;
    }
    client_ = std::move(*made);
    client_->Start();
  }
  ~Car() { Stop(); }
  Car(const Car&) = delete;
  Car& operator=(const Car&) = delete;

  const std::string& Error() const { return error_; }
  void Run(double hz, int frames = std::numeric_limits<int>::max()) {
    thread_ = std::thread([this, hz, frames] {
      const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(hz > 0 ? 1.0 / hz : 0.0));
      auto next = std::chrono::steady_clock::now();
      for (int tick = 0; !stop_ && tick < frames; ++tick) {
        if (!client_->PushWait(CarFrame(number_, tick), session_, pushing_.first)) {
          ++refused_;
          break;
        }
        pushed_ = tick + 1;
        if (hz <= 0) continue;
        // Pacing, not waiting on anything.
        next += period;
        std::this_thread::sleep_until(next);
      }
      done_ = true;
    });
  }
  // Stops publishing; what is queued is still sent by Close. A car whose
  // sink has taken nothing for a minute (its queue full) is stopped anyway,
  // its frame counted as refused.
  void Stop() {
    stop_ = true;
    if (!thread_.joinable()) return;
    if (!nats::testing::Eventually([&] { return done_.load(); }, 60s)) pushing_.second();
    thread_.join();
  }
  Status Close(std::chrono::seconds timeout) {
    Stop();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    Status s = client_->Close(ctx);
    cancel();
    return s;
  }
  int Number() const { return number_; }
  int Pushed() const { return pushed_; }
  int Refused() const { return refused_; }
  nats::Counters Stats() const { return client_->Stats(); }

 private:
  int number_;
  std::string error_;
  std::unique_ptr<nats::Client> client_;
  const telemetry::SessionPtr session_ =
      std::make_shared<const telemetry::Session>(telemetry::Session{.id = kSession, .table = {}});
  std::thread thread_;
  std::pair<Context, Context::CancelFunc> pushing_ = Context::WithCancel(Context::Background());
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> pushed_{0};
  std::atomic<int> refused_{0};
};

// The built program's ingest command on the cluster into a database.
inline std::unique_ptr<testing::Process> StartIngest(const std::string& urls,
                                                     const std::string& clickhouse,
                                                     const std::string& database,
                                                     const std::string& cwd,
                                                     std::vector<std::string> extra = {},
                                                     std::vector<std::string> env = {}) {
  std::vector<std::string> args = {kBinary,
                                   "ingest",
                                   "-nats.url=" + urls,
                                   "-clickhouse.addr=" + clickhouse,
                                   "-clickhouse.db=" + database,
                                   "-log.interval=1s",
                                   "-shutdown.timeout=10s"};
  args.insert(args.end(), extra.begin(), extra.end());
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("TZ=UTC");
  return std::make_unique<testing::Process>(std::move(args), std::move(env), cwd);
}

// The figure after "<label>: " in the last status line of a log.
inline int64_t LastFigure(const std::string& log, const std::string& label) {
  const size_t at = log.rfind(label + ": ");
  if (at == std::string::npos) return -1;
  return std::stoll(log.substr(at + label.size() + 2));
}

using clickhouse::testing::ExecOn;
using clickhouse::testing::QueryRows;

// The telemetry tables of a database, in name order.
inline std::vector<std::string> Tables(const std::string& addr, const std::string& database) {
  std::vector<std::string> out;
  for (auto& row :
       QueryRows(addr, fmt::format("SELECT name FROM system.tables WHERE database = '{}' "
                                   "AND name LIKE 'session_%' ORDER BY name",
                                   database))) {
    out.push_back(std::move(row[0]));
  }
  return out;
}

// Rows of every telemetry table of a database, copies folded; nullopt when
// the server did not answer.
inline std::optional<uint64_t> StoredFrames(const std::string& addr, const std::string& database) {
  uint64_t total = 0;
  for (const std::string& t : Tables(addr, database)) {
    auto r = QueryRows(addr, fmt::format("SELECT count() FROM {}.`{}` FINAL", database, t));
    if (r.size() != 1) return std::nullopt;
    total += std::stoull(r[0][0]);
  }
  return total;
}

}  // namespace torvi::league
