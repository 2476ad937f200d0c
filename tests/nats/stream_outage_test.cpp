// The stream is the sink's to keep: one deleted while frames flow is created
// again with the configured settings and every frame arrives once; one that
// cannot be created again, or that is full (a byte limit with discard-new),
// costs frames that are kept in the spool or counted, with one line when it
// starts and one when it ends. Against a real nats-server with JetStream.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nats/client.hpp"
#include "nats/nats_test_support.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;
using testing::CountingHook;
using testing::Eventually;
using testing::LogCapture;
using testing::MakeFrame;
using testing::Session;
using testing::StreamReader;
using testing::TestServer;

constexpr const char* kStream = "IRACING_TELEMETRY";
const std::string kSubject = "telemetry.iracing.session.7_0000beef";

// The ticks of the frames a stream holds, and whether any came twice.
struct Held {
  std::set<int64_t> ticks;
  size_t frames = 0;
  std::set<std::string> ids;
};
Held HeldBy(StreamReader& reader) {
  Held h;
  constexpr std::string_view kKey = "\"session_tick\":";
  for (const auto& m : reader.Messages(kStream)) {
    h.ids.insert(m.id);
    for (size_t at = m.data.find(kKey); at != std::string::npos; at = m.data.find(kKey, at + 1)) {
      h.ticks.insert(std::atoll(m.data.c_str() + at + kKey.size()));
      ++h.frames;
    }
  }
  return h;
}
std::set<int64_t> Range(int64_t from, int64_t to) {
  std::set<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.insert(i);
  return out;
}

class StreamOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.StartError(), "");
    ASSERT_TRUE(reader_.Ok());
  }
  std::unique_ptr<Client> Open(Config cfg = {}) {
    cfg.URL = server_.URL();
    auto client = Client::NewClient(std::move(cfg), log_.Log());
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message());
    if (!client) return nullptr;
    (*client)->SetMetricsHook(&hook_);
    (*client)->Start();
    return std::move(*client);
  }
  // Pushes frames [from, to), waiting for queue room, `gap` apart.
  static void Push(Client& c, int from, int to, Duration gap = Duration::zero()) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(c.PushWait(MakeFrame(i), session_, Context::Background()));
      if (gap > Duration::zero()) std::this_thread::sleep_for(gap);
    }
  }
  static bool Settled(const Client& c) {
    return Eventually([&] { return c.Pending() == 0; }, 30s);
  }

  TestServer server_;
  StreamReader reader_{server_.URL()};
  LogCapture log_;
  CountingHook hook_;
  static inline const telemetry::SessionPtr session_ = Session("7_0000beef");
};

// Before, the stream was never created again: after one "no responders"
// line the frames went round without end (a replay never ended), no
// failure was counted, and 1,917 of 2,683 frames were lost with no line.
TEST_F(StreamOutageTest, ADeletedStreamIsCreatedAgainAndEveryFrameArrivesOnce) {
  auto client = Open();
  ASSERT_TRUE(client);
  Push(*client, 0, 200, 1ms);
  ASSERT_TRUE(Eventually([&] { return client->Stats().framesPublished == 200; }));
  ASSERT_TRUE(reader_.DeleteStream(kStream));
  Push(*client, 200, 600, 1ms);
  ASSERT_TRUE(Settled(*client)) << client->Pending() << "\n" << log_.All();
  const Counters stats = client->Stats();
  ASSERT_TRUE(client->Close());

  // Created again as at start-up; it holds every frame pushed after the
  // deletion, once.
  const auto info = reader_.Info(kStream);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subjects, (std::vector<std::string>{"telemetry.iracing", "telemetry.iracing.>",
                                                      "IRACING_TELEMETRY.>"}));
  EXPECT_EQ(info->storage, js_FileStorage);
  EXPECT_EQ(info->maxMsgSize, 1048576 + 256);
  const Held held = HeldBy(reader_);
  EXPECT_EQ(held.frames, 400u);
  EXPECT_EQ(held.ticks, Range(200, 600));
  EXPECT_EQ(held.ids.size(), 400u);
  EXPECT_EQ(stats.framesPublished, 600);
  EXPECT_EQ(stats.streamsCreated, 1);
  EXPECT_EQ(stats.framesFailed, 0);
  EXPECT_EQ(stats.framesDropped, 0);
  EXPECT_EQ(client->FramesLost(), 0);
  EXPECT_EQ(hook_.published.load(), 600);
  EXPECT_EQ(hook_.failed.load() + hook_.dropped.load(), 0);

  const auto lines = log_.Said("[NATS]");
  ASSERT_EQ(lines.size(), 3u) << log_.All();
  EXPECT_EQ(lines[0], "[NATS] Publish error on " + kSubject +
                          ": No responders available for request (sending it again)");
  // The first acknowledgement from the new stream may come before the line
  // of its creation is written.
  std::vector<std::string> after(lines.begin() + 1, lines.end());
  std::sort(after.begin(), after.end());
  EXPECT_TRUE(after[0].starts_with("[NATS] Publishing again after ")) << after[0];
  EXPECT_EQ(after[1], "[NATS] Stream IRACING_TELEMETRY was gone: created it again (sending on)");
}

// Another stream holding one of its subjects: the stream cannot be created
// again. Its frames are counted as failed (or kept in the spool) with one
// line; once the other stream is gone it is created again, and one line
// says what was refused meanwhile.
TEST_F(StreamOutageTest, AStreamThatCannotBeCreatedAgainCostsFramesThatAreCountedAndSaid) {
  for (const bool spool : {false, true}) {
    SCOPED_TRACE(spool ? "spool" : "no spool");
    LogCapture log;
    CountingHook hook;
    torvi::testing::TempDir dir;
    Config cfg;
    cfg.URL = server_.URL();
    if (spool) cfg.SpoolDir = dir.File("spool");
    auto opened = Client::NewClient(cfg, log.Log());
    ASSERT_TRUE(opened.has_value());
    Client& client = **opened;
    client.SetMetricsHook(&hook);
    client.Start();
    ASSERT_TRUE(reader_.DeleteStream(kStream));
    ASSERT_TRUE(reader_.AddMemoryStream("BLOCKER", {"IRACING_TELEMETRY.blocker"}));
    Push(client, 0, 100);
    ASSERT_TRUE(Settled(client)) << client.Pending() << "\n" << log.All();
    const Counters during = client.Stats();
    EXPECT_EQ(during.framesPublished, 0);
    if (spool) {
      EXPECT_EQ(during.framesFailed, 0);
      EXPECT_EQ(during.framesSpooled, 100);
      EXPECT_EQ(hook.spooled.load(), 100);
      EXPECT_EQ(hook.failed.load(), 0);
      EXPECT_EQ(client.FramesLost(), 0);
    } else {
      EXPECT_EQ(during.framesFailed, 100);
      EXPECT_EQ(during.msgsFailed, 100);
      EXPECT_EQ(hook.failed.load(), 100);
      EXPECT_EQ(client.FramesLost(), 100);
    }
    const std::string gone =
        "[NATS] Stream IRACING_TELEMETRY is gone and could not be created again (subjects overlap "
        "with an existing stream): " +
        (spool ? "keeping its messages in the spool " + cfg.SpoolDir
               : std::string("dropping its frames (counted as failed)")) +
        " until it can be";
    auto lines = log.Said("[NATS] Stream");
    ASSERT_EQ(lines.size(), 1u) << log.All();
    EXPECT_EQ(lines[0], gone);

    // The subject is free again: the stream is created at the next look
    // (at most once a second), when a frame comes back, and the frames
    // after go out with what the spool kept.
    ASSERT_TRUE(reader_.DeleteStream("BLOCKER"));
    int next = 100;
    ASSERT_TRUE(Eventually(
        [&] {
          Push(client, next, next + 1);
          ++next;
          return !log.Matching("takes messages again").empty();
        },
        30s))
        << log.All();
    const int recoveredAt = next;
    const int end = std::max(200, recoveredAt + 20);
    Push(client, next, end);
    ASSERT_TRUE(Settled(client)) << log.All();
    ASSERT_TRUE(client.Close());
    lines = log.Said("[NATS] Stream");
    ASSERT_EQ(lines.size(), 3u) << log.All();
    EXPECT_EQ(lines[1], "[NATS] Stream IRACING_TELEMETRY was gone: created it again (sending on)");
    // Frames that came back before the look that made the stream (within
    // a second of the last) are refused with the first 100.
    const int64_t refusedAfter = (spool ? hook.spooled.load() : client.Stats().framesFailed) - 100;
    EXPECT_EQ(lines[2], fmt::format("[NATS] Stream IRACING_TELEMETRY takes messages again (created "
                                    "again): {} frames were refused meanwhile ({})",
                                    100 + refusedAfter, spool ? "kept in the spool" : "lost"));
    const Held held = HeldBy(reader_);
    // With the spool every frame arrives, once; without, those after the
    // refused ones.
    EXPECT_GE(refusedAfter, 0);
    EXPECT_LT(refusedAfter, recoveredAt - 100);
    EXPECT_EQ(held.ticks.size(), static_cast<size_t>(spool ? end : end - 100 - refusedAfter));
    const std::set<int64_t> after = Range(recoveredAt, end);
    EXPECT_TRUE(std::includes(held.ticks.begin(), held.ticks.end(), after.begin(), after.end()));
    if (spool) {
      EXPECT_EQ(held.ticks, Range(0, end)) << client.Stats().framesUnspooled << " unspooled\n"
                                           << log.All();
    }
    EXPECT_EQ(held.frames, held.ticks.size());
    if (spool) {
      EXPECT_EQ(client.Stats().framesFailed, 0);
    }
    EXPECT_TRUE(reader_.DeleteStream(kStream));
    ASSERT_TRUE(reader_.AddMemoryStream(kStream, {"telemetry.iracing", "telemetry.iracing.>"}));
  }
}

// A stream with a byte limit and discard-new refuses what does not fit:
// one line when it starts, the frames counted as failed (or kept in the
// spool), one line when it takes messages again with how many it refused.
// Before, about 2,250 refused frames got one line between them.
TEST_F(StreamOutageTest, AFullStreamsRefusalsAreCountedAndSaidOncePerOutage) {
  // More than the window of unacknowledged messages is refused, so that a
  // spool sent again is still going out when the refusals come back.
  constexpr int kFull = 1000;
  for (const bool spool : {false, true}) {
    SCOPED_TRACE(spool ? "spool" : "no spool");
    LogCapture log;
    CountingHook hook;
    torvi::testing::TempDir dir;
    reader_.DeleteStream(kStream);
    ASSERT_TRUE(
        reader_.AddFullingStream(kStream, {"telemetry.iracing", "telemetry.iracing.>"}, 16 * 1024));
    Config cfg;
    cfg.URL = server_.URL();
    if (spool) cfg.SpoolDir = dir.File("spool");
    auto opened = Client::NewClient(cfg, log.Log());
    ASSERT_TRUE(opened.has_value());
    Client& client = **opened;
    client.SetMetricsHook(&hook);
    client.Start();
    Push(client, 0, kFull);
    ASSERT_TRUE(Settled(client)) << client.Pending() << "\n" << log.All();
    const int64_t stored = static_cast<int64_t>(reader_.Info(kStream)->msgs);
    ASSERT_GT(stored, 0);
    ASSERT_LT(stored, kFull);
    const int64_t refused = kFull - stored;
    Counters stats = client.Stats();
    EXPECT_EQ(stats.framesPublished, stored);
    EXPECT_EQ(stats.framesFailed, spool ? 0 : refused);
    EXPECT_EQ(hook.failed.load(), spool ? 0 : refused);
    EXPECT_EQ(hook.spooled.load(), spool ? refused : 0);
    EXPECT_EQ(client.FramesLost(), spool ? 0 : refused);
    const std::string full = "[NATS] Stream IRACING_TELEMETRY is full (maximum bytes exceeded): " +
                             (spool ? "keeping its messages in the spool " + cfg.SpoolDir
                                    : std::string("dropping its frames (counted as failed)")) +
                             " until it takes messages again";
    EXPECT_EQ(log.Said("[NATS]"), std::vector<std::string>{full}) << log.All();

    if (spool) {
      // Still full at the end: the spool keeps them for the next run.
      ASSERT_TRUE(client.Close());
      EXPECT_EQ(log.Said("[NATS]"),
                (std::vector<std::string>{
                    full,
                    fmt::format("[NATS] Stream IRACING_TELEMETRY still full at shutdown: {} frames "
                                "were refused (kept in the spool)",
                                refused),
                    fmt::format("[NATS] Spool {} keeps {} messages for the next run", cfg.SpoolDir,
                                refused)}))
          << log.All();
      // A next run with room for as many again: the spool goes first until
      // the stream is full once more, then the rest waits there with the
      // new frames (before, each record went round between the stream and
      // the spool and the new frames were dropped at the deadline).
      ASSERT_TRUE(reader_.PurgeStream(kStream));
      LogCapture nextLog;
      auto next = Client::NewClient(cfg, nextLog.Log());
      ASSERT_TRUE(next.has_value());
      (*next)->Start();
      Push(**next, 2000, 2300);
      ASSERT_TRUE(Settled(**next)) << nextLog.All();
      ASSERT_TRUE((*next)->Close());
      const int64_t storedNext = static_cast<int64_t>(reader_.Info(kStream)->msgs);
      EXPECT_GT(storedNext, 0);
      EXPECT_EQ((*next)->FramesLost(), 0) << nextLog.All();
      EXPECT_EQ(nextLog.Said("[NATS] Spool").back(),
                fmt::format("[NATS] Spool {} keeps {} messages for the next run", cfg.SpoolDir,
                            refused + 300 - storedNext))
          << nextLog.All();
      continue;
    }
    // Room again: the next frames are stored, and one line ends the outage.
    ASSERT_TRUE(reader_.PurgeStream(kStream));
    Push(client, kFull, kFull + 10);
    ASSERT_TRUE(Settled(client));
    ASSERT_TRUE(client.Close());
    EXPECT_EQ(reader_.Info(kStream)->msgs, 10u);
    EXPECT_EQ(client.Stats().framesFailed, refused);
    EXPECT_EQ(log.Said("[NATS]"),
              (std::vector<std::string>{
                  full, fmt::format("[NATS] Stream IRACING_TELEMETRY takes messages again: {} "
                                    "frames were refused meanwhile (lost)",
                                    refused)}))
        << log.All();
  }
}

}  // namespace
}  // namespace torvi::nats
