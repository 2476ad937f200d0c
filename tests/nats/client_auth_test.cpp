// Authentication against servers that require it, the start-up block, and a
// server that goes away and comes back while frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "nats/client.hpp"
#include "nats/consumer.hpp"
#include "nats/nats_test_support.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/frame_json.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MakeFrame;
using testing::ServerConfig;
using testing::Session;
using testing::StreamReader;
using testing::TestServer;

constexpr const char* kPassword = "test-only-secret";
constexpr const char* kToken = "test-only-token";

struct AuthCase {
  const char* name;
  Config auth;  // only the authentication fields are set
  bool accepted;
  std::string refusal = "Authorization Violation";  // the error's end when refused
};

// Each case connects with its settings; refusals must read as a connection
// failure that names the server and shows none of the secrets.
void CheckAuthCases(const std::string& serverConfig, const std::vector<AuthCase>& cases) {
  TestServer server(ServerConfig(serverConfig));
  ASSERT_EQ(server.StartError(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto client = testing::OpenOn(server, log, c.auth);
    if (c.accepted) {
      ASSERT_TRUE(client.has_value()) << client.error().Message();
      (*client)->Start();
      ASSERT_TRUE((*client)->Push(MakeFrame(1), Session()));
      EXPECT_TRUE((*client)->Close());
      EXPECT_EQ((*client)->Stats().msgsPublished, 1) << log.All();
      continue;
    }
    ASSERT_FALSE(client.has_value());
    const std::string& text = client.error().Message();
    EXPECT_TRUE(text.starts_with("failed to connect to NATS at " + server.URL() + ": ")) << text;
    EXPECT_TRUE(text.ends_with(": " + c.refusal)) << text;
    for (const std::string& secret : {c.auth.Password, c.auth.Token}) {
      if (!secret.empty()) {
        EXPECT_EQ((text + log.All()).find(secret), std::string::npos) << text;
      }
    }
  }
}

Config Auth(std::string user, std::string password, std::string token, std::string nkey = "") {
  Config cfg;
  cfg.User = std::move(user);
  cfg.Password = std::move(password);
  cfg.Token = std::move(token);
  cfg.Nkey = std::move(nkey);
  return cfg;
}

TEST(Authentication, UserAndPassword) {
  CheckAuthCases("userpass.conf",
                 {
                     {"right", Auth("torvi", kPassword, ""), true},
                     {"wrong password", Auth("torvi", "wrong-password", ""), false},
                     {"none", Auth("", "", ""), false},
                     // User and password come first; token and nkey are then ignored.
                     {"with token and nkey",
                      Auth("torvi", kPassword, "junk", ServerConfig("stranger.nk")), true},
                 });
}

TEST(Authentication, Token) {
  CheckAuthCases("token.conf", {
                                   {"right", Auth("", "", kToken), true},
                                   {"wrong", Auth("", "", "wrong-token"), false},
                                   // A user without a password is not an option.
                                   {"user without password", Auth("torvi", "", kToken), true},
                               });
}

TEST(Authentication, NkeySeedFile) {
  CheckAuthCases("nkey.conf",
                 {
                     {"known user", Auth("", "", "", ServerConfig("user.nk")), true},
                     {"unknown user", Auth("", "", "", ServerConfig("stranger.nk")), false},
                     {"token first", Auth("", "", "junk", ServerConfig("user.nk")), false},
                 });
}

TEST(Authentication, CredentialsFile) {
  auto creds = [](std::string path, std::string nkey = "") {
    Config cfg;
    cfg.Credentials = std::move(path);
    cfg.Nkey = std::move(nkey);
    return cfg;
  };
  CheckAuthCases(
      "operator.conf",
      {
          {"user JWT and seed", creds(ServerConfig("user.creds")), true},
          {"before the nkey", creds(ServerConfig("user.creds"), ServerConfig("user.nk")), true},
          {"missing file", creds(ServerConfig("missing.creds")), false,
           "error opening file '" + ServerConfig("missing.creds") + "': No such file or directory"},
          {"a bare seed is no credentials", creds(ServerConfig("user.nk")), false},
      });
}

// The seed itself as -nats.nkey (what its help offers): it signs in, and
// neither the log nor an error ever shows it.
TEST(Authentication, NkeySeedAsText) {
  std::ifstream in(ServerConfig("user.nk"));
  std::string seed;
  std::getline(in, seed);
  ASSERT_TRUE(seed.starts_with("SU")) << "user.nk holds a bare seed";
  EXPECT_EQ(ClassifyNkey(seed), NkeySource::kSeedText);
  EXPECT_EQ(ClassifyNkey(ServerConfig("user.nk")), NkeySource::kFile);
  EXPECT_EQ(ClassifyNkey("missing.nk"), NkeySource::kFile);
  CheckAuthCases("nkey.conf",
                 {
                     {"seed text", Auth("", "", "", seed), true},
                     {"seed text with spaces", Auth("", "", "", " " + seed + "\n"), true},
                 });
  TestServer server(ServerConfig("nkey.conf"));
  ASSERT_EQ(server.StartError(), "");
  LogCapture log;
  auto client = testing::OpenOn(server, log, Auth("", "", "", seed));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE((*client)->Close());
  EXPECT_EQ(log.All().find(seed), std::string::npos);
}

// Configured credentials that cannot be used end the output with a clear
// error, on a server that would have let it in without any; a seed never
// shows in the error.
TEST(Authentication, UnusableCredentialsFailTheOutput) {
  TestServer open;  // no authentication required
  ASSERT_EQ(open.StartError(), "");
  torvi::testing::TempDir dir;
  std::string seed;
  std::getline(std::ifstream(ServerConfig("user.nk")), seed);
  std::string damaged = seed;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    Config auth;
    std::string error;
  };
  const Case cases[] = {
      {"missing seed file", Auth("", "", "", dir.File("missing.nk")),
       "NATS nkey: cannot read nkey seed file " + dir.File("missing.nk")},
      {"damaged seed text", Auth("", "", "", damaged),
       "NATS nkey seed given as text: invalid nkey seed: check sum mismatch"},
      {"cut seed text", Auth("", "", "", seed.substr(0, 30)),
       "NATS nkey seed given as text: invalid nkey seed: not an encoded seed"},
      {"user without a password", Auth("torvi", "", ""),
       "NATS user torvi given without a password"},
      {"password without a user", Auth("", kPassword, ""), "NATS password given without a user"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto client = testing::OpenOn(open, log, c.auth);
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().Message(), c.error) << c.name;
    for (const std::string& secret : {seed, damaged, std::string(kPassword)}) {
      EXPECT_EQ((client.error().Message() + log.All()).find(secret), std::string::npos) << c.name;
    }
  }
}

// The ingest consumer connects as the publishing client does: what one
// refuses, the other refuses with the same words, and what one is let in
// with lets the other in.
TEST(Authentication, TheConsumerRefusesWhatTheClientRefuses) {
  TestServer open;  // no authentication required
  TestServer userpass(ServerConfig("userpass.conf"));
  ASSERT_EQ(open.StartError(), "");
  ASSERT_EQ(userpass.StartError(), "");
  torvi::testing::TempDir dir;
  const std::string refused = "failed to connect to NATS at " + userpass.URL() + ": ";
  struct Case {
    const char* name;
    const TestServer& server;
    Config auth;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"password without a user", open, Auth("", kPassword, ""),
       "NATS password given without a user"},
      {"user without a password", open, Auth("torvi", "", ""),
       "NATS user torvi given without a password"},
      {"missing seed file", open, Auth("", "", "", dir.File("missing.nk")),
       "NATS nkey: cannot read nkey seed file " + dir.File("missing.nk")},
      {"wrong password", userpass, Auth("torvi", "wrong-password", ""),
       refused + "Authorization Violation"},
      {"none where a login is needed", userpass, Auth("", "", ""),
       refused + "Authorization Violation"},
      {"right password", userpass, Auth("torvi", kPassword, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Config cfg = c.auth;
    cfg.URL = c.server.URL();
    auto client = Client::NewClient(cfg, log.Log());
    auto consumer = Consumer::Open({.Conn = cfg}, log.Log());
    if (c.error.empty()) {
      EXPECT_TRUE(client.has_value()) << client.error().Message();
      EXPECT_TRUE(consumer.has_value()) << consumer.error().Message();
      continue;
    }
    ASSERT_FALSE(client.has_value());
    ASSERT_FALSE(consumer.has_value());
    EXPECT_EQ(client.error().Message(), c.error);
    EXPECT_EQ(consumer.error().Message(), c.error);
    EXPECT_EQ(log.All().find(kPassword), std::string::npos) << log.All();
  }
}

// tls:// asks for TLS: a server without it is a connection error, not a
// plain-text connection that sends the password in clear.
TEST(Authentication, TlsURLRequiresTLS) {
  TestServer server(ServerConfig("userpass.conf"));
  ASSERT_EQ(server.StartError(), "");
  EXPECT_TRUE(HasTLSURL("tls://a:1"));
  EXPECT_TRUE(HasTLSURL("nats://a:1, TLS://b:2"));
  EXPECT_FALSE(HasTLSURL("nats://a:1,nats://tls.example:2"));
  LogCapture log;
  Config cfg = Auth("torvi", kPassword, "");
  cfg.URL = "tls://127.0.0.1:" + server.URL().substr(server.URL().rfind(':') + 1);
  auto client = Client::NewClient(cfg, log.Log());
  ASSERT_FALSE(client.has_value()) << log.All();
  EXPECT_TRUE(client.error().Message().starts_with("failed to connect to NATS at " + cfg.URL))
      << client.error().Message();
  EXPECT_EQ(log.All().find("Connected"), std::string::npos) << log.All();
}

TEST(StartNats, ConnectedLineOrWarningAndNoSink) {
  TestServer server(ServerConfig("token.conf"));
  ASSERT_EQ(server.StartError(), "");
  Config cfg;
  cfg.URL = server.URL();
  cfg.Token = "wrong-token";
  std::vector<std::string> lines;
  auto record = [&](std::string line) { lines.push_back(std::move(line)); };

  EXPECT_EQ(StartNats(cfg, record), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("[NATS] Warning: Could not initialize JetStream client: "
                           "failed to connect to NATS at " +
                           server.URL() + ": "))
      << lines[0];
  EXPECT_EQ(lines[0].find("wrong-token"), std::string::npos);

  lines.clear();
  cfg.Token = kToken;
  cfg.Subject = "cars";
  cfg.MaxPayloadBytes = 4096;
  auto client = StartNats(cfg, record);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[NATS] Connected to " + server.URL() +
                                            " (stream IRACING_TELEMETRY, subject cars, "
                                            "max_payload=4096)"});
  // Started: a pushed frame is published without Close.
  ASSERT_TRUE(client->Push(MakeFrame(1), Session()));
  EXPECT_TRUE(testing::Eventually([&] { return client->Stats().msgsPublished == 1; }));
  EXPECT_TRUE(client->Close());
}

// Nothing is lost across a server restart: what was published while the
// server was away has its acknowledgement time out, is sent again, and the
// stream stores every frame exactly once.
TEST(Resilience, ServerRestartWhileFramesFlowLosesNothing) {
  TestServer server;
  ASSERT_EQ(server.StartError(), "");
  LogCapture log;
  auto created = testing::OpenOn(server, log);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  Client& client = **created;
  client.Start();

  // The run loop: one frame every 5 ms, whatever the connection does.
  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  std::chrono::steady_clock::duration longestPush{};
  std::thread loop([&] {
    for (int tick = 0; !stop; ++tick) {
      const auto frame = MakeFrame(tick);
      const auto start = std::chrono::steady_clock::now();
      if (client.Push(frame, Session())) ++pushed;
      longestPush = std::max(longestPush, std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto publishedAtLeast = [&](int64_t n) {
    return testing::Eventually([&] { return client.Stats().msgsPublished >= n; }, 30s);
  };

  EXPECT_TRUE(publishedAtLeast(5));
  server.Halt();
  EXPECT_TRUE(log.WaitFor("[NATS] Disconnected: ", 10s)) << log.All();
  // The library keeps what is published during the outage for the
  // reconnect; the acknowledgements time out. One line for the outage.
  EXPECT_TRUE(log.WaitFor("[NATS] Publish ", 15s)) << log.All();
  const int pushedBeforeRestart = pushed;
  ASSERT_TRUE(server.Restart()) << server.StartError();
  EXPECT_TRUE(log.WaitFor("[NATS] Reconnected to " + server.URL(), 15s)) << log.All();
  const int64_t before = client.Stats().msgsPublished;
  EXPECT_TRUE(publishedAtLeast(before + 5)) << log.All();
  EXPECT_TRUE(log.WaitFor("[NATS] Publishing again after ", 15s)) << log.All();
  EXPECT_EQ(log.Matching("[NATS] Publish unconfirmed on").size() +
                log.Matching("[NATS] Publish error on").size(),
            1u)
      << log.All();
  stop = true;
  loop.join();
  // The loop went on queueing during the outage: Push never waited for
  // the network. The outage lasted over 5 s (until an acknowledgement timed
  // out); a Push that waited for it would have taken as long, while a busy
  // machine may still hold one back for a moment.
  EXPECT_GT(pushed, pushedBeforeRestart);
  EXPECT_LT(longestPush, 4s);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(client.Close(ctx));

  const Counters stats = client.Stats();
  EXPECT_GT(stats.msgsRetried, 0);
  EXPECT_EQ(stats.framesDropped + stats.framesUnconfirmed + stats.msgsFailed, 0) << log.All();
  EXPECT_EQ(stats.framesPublished, pushed);
  StreamReader reader(server.URL());
  auto info = reader.Info("IRACING_TELEMETRY");
  ASSERT_TRUE(info);
  // Each frame once: a copy sent again after its first went in is
  // acknowledged as a duplicate, and counted once.
  EXPECT_EQ(info->msgs, static_cast<uint64_t>(pushed));
  cancel();
}

// With a spool, an outage longer than the run loses nothing: what the
// server could not take waits on disk, Close keeps what is left there, and
// the next run (another client on the same folder) sends it once the
// server is back, each frame once.
TEST(Resilience, TheSpoolKeepsWhatAnOutageHeldAcrossARestart) {
  TestServer server;
  ASSERT_EQ(server.StartError(), "");
  torvi::testing::TempDir dir;
  LogCapture log;
  Config cfg;
  cfg.SpoolDir = dir.File("spool");
  int pushed = 0;
  int64_t spooled = 0;
  {
    auto created = testing::OpenOn(server, log, cfg);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    Client& client = **created;
    client.Start();
    for (; pushed < 20; ++pushed) ASSERT_TRUE(client.Push(MakeFrame(pushed), Session()));
    EXPECT_TRUE(testing::Eventually([&] { return client.Stats().msgsPublished == 20; }));
    server.Halt();
    ASSERT_TRUE(log.WaitFor("[NATS] Disconnected: ", 10s)) << log.All();
    for (; pushed < 320; ++pushed) ASSERT_TRUE(client.Push(MakeFrame(pushed), Session()));
    EXPECT_TRUE(
        log.WaitFor("[NATS] Server away: keeping messages in the spool " + cfg.SpoolDir, 10s))
        << log.All();
    EXPECT_TRUE(client.Close());
    const Counters stats = client.Stats();
    EXPECT_EQ(stats.framesDropped + stats.framesUnconfirmed + stats.msgsFailed, 0) << log.All();
    EXPECT_EQ(stats.framesPublished + stats.framesSpooled, pushed) << log.All();
    spooled = stats.framesSpooled;
    EXPECT_GT(spooled, 0);
    EXPECT_EQ(log.Matching("[NATS] Spool " + cfg.SpoolDir + " keeps ").size(), 1u) << log.All();
  }
  ASSERT_TRUE(server.Restart()) << server.StartError();
  LogCapture next;
  auto created = testing::OpenOn(server, next, cfg);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  Client& client = **created;
  EXPECT_EQ(next.Matching("[NATS] Spool " + cfg.SpoolDir + " holds ").size(), 1u) << next.All();
  client.Start();
  // The first frame of this run sends what waited before it.
  ASSERT_TRUE(client.Push(MakeFrame(pushed++), Session()));
  EXPECT_TRUE(client.Close());
  StreamReader reader(server.URL());
  auto info = reader.Info("IRACING_TELEMETRY");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->msgs, static_cast<uint64_t>(pushed)) << next.All();
  EXPECT_EQ(client.Stats().framesUnspooled, spooled);
  EXPECT_EQ(client.Stats().framesPublished, spooled + 1);
  // Sent and acknowledged: nothing is left on disk.
  for (const auto& entry : std::filesystem::directory_iterator(cfg.SpoolDir)) {
    EXPECT_NE(entry.path().extension(), ".seg") << entry.path();
  }
}

// A server slower than the frames come (here: no worker yet, a queue of
// three): with a spool, what the queue has no room for waits on disk
// instead of being dropped, and goes out once the worker sends; each frame
// once, with the identifier the worker gives it.
TEST(Resilience, AFullQueueSpillsIntoTheSpoolInsteadOfDropping) {
  TestServer server;
  ASSERT_EQ(server.StartError(), "");
  torvi::testing::TempDir dir;
  LogCapture log;
  Config cfg;
  cfg.SpoolDir = dir.File("spool");
  cfg.BufferSize = 3;
  auto created = testing::OpenOn(server, log, cfg);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  Client& client = **created;
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(client.Push(MakeFrame(i), Session())) << i;
  EXPECT_EQ(client.Stats().framesSpooled, kFrames - 3);
  EXPECT_EQ(client.Stats().framesDropped, 0);
  EXPECT_EQ(log.Matching("[NATS] Queue full: keeping messages in the spool " + cfg.SpoolDir).size(),
            1u)
      << log.All();
  client.Start();
  EXPECT_TRUE(client.Close());
  const Counters stats = client.Stats();
  EXPECT_EQ(stats.framesDropped + stats.framesUnconfirmed + stats.msgsFailed, 0) << log.All();
  EXPECT_EQ(stats.framesUnspooled, kFrames - 3);

  StreamReader reader(server.URL());
  std::multiset<std::string> got;
  // What was still queued at Close goes out as one-element arrays.
  for (const auto& m : reader.Messages("IRACING_TELEMETRY")) {
    const bool array = m.data.starts_with('[') && m.data.ends_with(']');
    got.insert(array ? m.data.substr(1, m.data.size() - 2) : m.data);
  }
  std::multiset<std::string> want;
  for (int i = 0; i < kFrames; ++i) {
    std::string json;
    ASSERT_TRUE(telemetry::AppendFrameJSON(*MakeFrame(i), json));
    want.insert(json);
  }
  EXPECT_EQ(got, want);
  for (const auto& entry : std::filesystem::directory_iterator(cfg.SpoolDir)) {
    EXPECT_NE(entry.path().extension(), ".seg") << entry.path();
  }
}

// The program started before the server: the sink is there from the start,
// connects once the server is up, sets up the stream, and sends what queued.
TEST(Resilience, AServerThatComesUpLaterIsConnectedInTheBackground) {
  TestServer server;
  ASSERT_EQ(server.StartError(), "");
  server.Halt();  // the port is kept for the restart
  LogCapture log;
  auto created = testing::OpenOn(server, log);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  Client& client = **created;
  EXPECT_EQ(log.Matching("[NATS] No server reachable at " + server.URL() +
                         " yet: connecting in the background")
                .size(),
            1u)
      << log.All();
  client.Start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Push(MakeFrame(i), Session()));
  ASSERT_TRUE(server.Restart()) << server.StartError();
  EXPECT_TRUE(log.WaitFor("[NATS] Connected to " + server.URL(), 30s)) << log.All();
  EXPECT_TRUE(testing::Eventually([&] { return client.Stats().msgsPublished == 5; }, 30s))
      << log.All();
  EXPECT_TRUE(client.Close());
  StreamReader reader(server.URL());
  auto info = reader.Info("IRACING_TELEMETRY");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->msgs, 5u);
}

TEST(Resilience, CloseWithTheServerAwayDropsTheQueueInsteadOfWaitingOnEach) {
  TestServer server;
  ASSERT_EQ(server.StartError(), "");
  LogCapture log;
  auto client = testing::OpenOn(server, log);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  server.Halt();
  ASSERT_TRUE(log.WaitFor("[NATS] Disconnected: ", 10s)) << log.All();
  // Each of these would otherwise wait out its acknowledgement time-out.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*client)->Push(MakeFrame(i), Session()));
  (*client)->Start();
  (void)(*client)->Close();
  EXPECT_EQ(log.Matching("[NATS] Connection down at shutdown: dropped ").size(), 1u) << log.All();
  EXPECT_EQ((*client)->Stats().msgsPublished, 0);
}

}  // namespace
}  // namespace torvi::nats
