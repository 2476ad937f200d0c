// The sink against a three-server JetStream cluster on loopback: the URLs of
// all three, a stream kept on all of them, and the server the sink is
// connected to killed while frames flow and started again: the sink moves to
// another server, sends again what lost its acknowledgement, and the stream
// holds every frame exactly once.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "nats/client.hpp"
#include "nats/nats_test_support.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MakeFrame;
using testing::Session;
using testing::StreamReader;
using testing::TestServer;

int FreePort() { return torvi::testing::FreeLoopbackPort(); }

// True once the cluster's JetStream answers account requests (it has a
// meta leader).
bool JetStreamReady(const std::string& url) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool ready = false;
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsAccountInfo* info = nullptr;
    ready = js_GetAccountInfo(&info, js, nullptr, nullptr) == NATS_OK;
    jsAccountInfo_Destroy(info);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ready;
}

TEST(Cluster, ANodeLostAndBackLosesAndDoublesNothing) {
  torvi::testing::TempDir dir;
  std::array<int, 3> routes{FreePort(), FreePort(), FreePort()};
  std::string routeList;
  for (int p : routes) {
    routeList += fmt::format("{}nats-route://127.0.0.1:{}", routeList.empty() ? "" : ", ", p);
  }
  std::vector<std::unique_ptr<TestServer>> servers;
  for (int i = 0; i < 3; ++i) {
    const std::string conf = dir.File(fmt::format("node{}.conf", i));
    std::ofstream(conf) << fmt::format(
        "server_name: node{}\ncluster {{\n  name: torvi\n  listen: 127.0.0.1:{}\n"
        "  routes: [{}]\n}}\n",
        i, routes[i], routeList);
    servers.push_back(std::make_unique<TestServer>(conf));
    ASSERT_EQ(servers.back()->StartError(), "");
  }
  const std::string urls =
      fmt::format("{}, {},{}", servers[0]->URL(), servers[1]->URL(), servers[2]->URL());
  ASSERT_TRUE(testing::Eventually([&] { return JetStreamReady(servers[1]->URL()); }, 60s));

  LogCapture log;
  Config cfg;
  cfg.URL = urls;
  cfg.Replicas = 3;
  // The stream needs its own leader first; the sink sets it up when created.
  std::unique_ptr<Client> client;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto created = Client::NewClient(cfg, log.Log());
        if (!created) return false;
        StreamReader reader(servers[1]->URL());
        auto info = reader.Info("IRACING_TELEMETRY");
        if (!info) {
          (void)(*created)->Close();
          return false;
        }
        client = std::move(*created);
        return true;
      },
      60s))
      << log.All();
  client->Start();

  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  std::thread loop([&] {
    for (int tick = 0; !stop; ++tick) {
      if (client->Push(MakeFrame(tick), Session())) ++pushed;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto publishedAtLeast = [&](int64_t n) {
    return testing::Eventually([&] { return client->Stats().msgsPublished >= n; }, 60s);
  };
  EXPECT_TRUE(publishedAtLeast(20)) << log.All();
  // The first URL is the one connected to: servers are tried in order.
  servers[0]->Halt();
  EXPECT_TRUE(log.WaitFor("[NATS] Reconnected to ", 30s)) << log.All();
  const int64_t during = client->Stats().msgsPublished;
  EXPECT_TRUE(publishedAtLeast(during + 50)) << log.All();
  ASSERT_TRUE(servers[0]->Restart()) << servers[0]->StartError();
  EXPECT_TRUE(publishedAtLeast(client->Stats().msgsPublished + 50)) << log.All();
  stop = true;
  loop.join();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 90s);
  EXPECT_TRUE(client->Close(ctx));
  cancel();

  const Counters stats = client->Stats();
  EXPECT_EQ(stats.framesDropped + stats.framesUnconfirmed + stats.msgsFailed, 0) << log.All();
  EXPECT_EQ(stats.framesPublished, pushed) << log.All();
  StreamReader reader(servers[2]->URL());
  auto info = reader.Info("IRACING_TELEMETRY");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->msgs, static_cast<uint64_t>(pushed));
}

}  // namespace
}  // namespace torvi::nats
