// The built torvi-client replays the demo stint with NATS on, as a new user
// would: the stream ends up holding every frame of the file, once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nats/nats_test_support.hpp"
#include "support/process.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";
constexpr uint64_t kSampleRecords = 12624;

TEST(NatsEndToEnd, ReplayPutsEveryFrameIntoTheStream) {
  testing::TestServer server;
  ASSERT_EQ(server.StartError(), "");
  torvi::testing::TempDir cwd;
  torvi::testing::Process p(
      {kBinary, "-tui=false", "-replay.file=" + kSample, "-replay.loop=false", "-replay.speed=1000",
       "-metrics.enabled=false", "-clickhouse.enabled=false", "-nats.enabled=true",
       "-nats.url=" + server.URL()},
      {"PATH=/usr/bin:/bin", "TZ=UTC"}, cwd.Path().string());
  ASSERT_TRUE(p.WaitForStderr("[Torvi] Stream pipeline initialized. Ready.", 10s)) << p.Stderr();
  ASSERT_NE(p.Stderr().find("[NATS] Connected to " + server.URL() +
                            " (stream IRACING_TELEMETRY, subject telemetry.iracing, "
                            "max_payload=1048576)"),
            std::string::npos)
      << p.Stderr();

  testing::StreamReader reader(server.URL());
  ASSERT_TRUE(reader.Ok());
  auto stored = [&] {
    auto info = reader.Info("IRACING_TELEMETRY");
    return info ? info->msgs : 0;
  };
  // Far faster than one acknowledged publish per frame: the replay waits
  // for the sink's queue, then for the sink to publish what it holds, and
  // ends by itself with every record in the stream.
  ASSERT_EQ(p.Wait(240s), 0) << stored() << " messages\n" << p.Stderr();
  EXPECT_NE(p.Stderr().find("[NATS] Draining JetStream message buffer and disconnecting..."),
            std::string::npos);
  EXPECT_EQ(stored(), kSampleRecords);

  // Every message is one frame, on the replay's session subject: an
  // object, or, for what was still queued at the end, a one-frame array.
  for (uint64_t seq : {uint64_t{1}, kSampleRecords}) {
    const auto msg = reader.MessageAt("IRACING_TELEMETRY", seq);
    ASSERT_TRUE(msg) << seq;
    EXPECT_TRUE(msg->subject.starts_with("telemetry.iracing.session.")) << msg->subject;
    if (seq == 1) {
      EXPECT_EQ(msg->data.front(), '{');
    }
    if (msg->data.front() == '[') {
      EXPECT_EQ(msg->data.find("},{"), std::string::npos) << seq;
    }
  }
}

// The ticks of the frames a stream holds: how many, how many told apart,
// the first and the last.
struct Ticks {
  int64_t count = 0;
  int64_t distinct = 0;
  int64_t first = -1;
  int64_t last = -1;
};
Ticks StreamTicks(testing::StreamReader& reader) {
  std::set<int64_t> ticks;
  Ticks t;
  constexpr std::string_view kKey = "\"session_tick\":";
  for (const auto& m : reader.Messages("IRACING_TELEMETRY")) {
    for (size_t at = m.data.find(kKey); at != std::string::npos; at = m.data.find(kKey, at + 1)) {
      ticks.insert(std::atoll(m.data.c_str() + at + kKey.size()));
      ++t.count;
    }
  }
  t.distinct = static_cast<int64_t>(ticks.size());
  if (!ticks.empty()) {
    t.first = *ticks.begin();
    t.last = *ticks.rbegin();
  }
  return t;
}

// The lines of a run's standard error that contain `text`, without the
// date and time before them.
std::vector<std::string> Said(const std::string& err, const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < err.size()) {
    size_t end = err.find('\n', from);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(from, end - from);
    from = end + 1;
    if (line.find(text) == std::string::npos) continue;
    if (line.size() > 20 && line[4] == '/' && line[19] == ' ') line.erase(0, 20);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> Args(const testing::TestServer& server, std::vector<std::string> more) {
  std::vector<std::string> args{kBinary,
                                "-tui=false",
                                "-replay.file=" + kSample,
                                "-replay.loop=false",
                                "-metrics.enabled=false",
                                "-clickhouse.enabled=false",
                                "-nats.enabled=true",
                                "-nats.url=" + server.URL(),
                                "-log.interval=1h"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The stream deleted while the replay streams into it: the program makes it
// again and sends on; the replay ends by itself with every frame after the
// deletion in the new stream, once. Before, the replay never ended and
// most of the frames were lost with no line.
TEST(NatsEndToEnd, AStreamDeletedDuringAReplayIsMadeAgainAndTheReplayEnds) {
  testing::TestServer server;
  ASSERT_EQ(server.StartError(), "");
  torvi::testing::TempDir cwd;
  // About ten seconds of frames.
  torvi::testing::Process p(Args(server, {"-replay.speed=20"}), {"PATH=/usr/bin:/bin", "TZ=UTC"},
                            cwd.Path().string());
  testing::StreamReader reader(server.URL());
  ASSERT_TRUE(reader.Ok());
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto info = reader.Info("IRACING_TELEMETRY");
        return info && info->msgs >= 2000;
      },
      60s))
      << p.Stderr();
  ASSERT_TRUE(reader.DeleteStream("IRACING_TELEMETRY"));
  ASSERT_EQ(p.Wait(120s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_EQ(Said(err, "[NATS] Stream"),
            std::vector<std::string>{
                "[NATS] Stream IRACING_TELEMETRY was gone: created it again (sending on)"})
      << err;
  EXPECT_EQ(Said(err, "[Shutdown] "), std::vector<std::string>{"[Shutdown] Clean exit complete."})
      << err;
  // The new stream holds the frames from the deletion on: each once, none
  // missing up to the last record.
  const Ticks t = StreamTicks(reader);
  EXPECT_GT(t.count, 0);
  EXPECT_LT(t.count, static_cast<int64_t>(kSampleRecords) - 2000);
  EXPECT_EQ(t.distinct, t.count);
  EXPECT_EQ(t.last - t.first + 1, t.count);
}

// A stream that can never be made (another stream holds one of its
// subjects) and a replay that does not loop: the program does not wait for
// frames no stream takes; each is counted, one line says so when it starts
// and one at shutdown, the last line says how many were lost, and the
// status is 1. Before, the frames went round without end, unsaid.
TEST(NatsEndToEnd, AReplayWhoseStreamCannotBeMadeEndsAndSaysWhatWasLost) {
  testing::TestServer server;
  ASSERT_EQ(server.StartError(), "");
  testing::StreamReader reader(server.URL());
  ASSERT_TRUE(reader.Ok());
  ASSERT_TRUE(reader.AddMemoryStream("BLOCKER", {"IRACING_TELEMETRY.blocker"}));
  torvi::testing::TempDir cwd;
  torvi::testing::Process p(Args(server, {"-replay.unpaced", "-shutdown.timeout=2s"}),
                            {"PATH=/usr/bin:/bin", "TZ=UTC"}, cwd.Path().string());
  ASSERT_EQ(p.Wait(120s), 1) << p.Stderr();
  const std::string err = p.Stderr();
  const std::string n = std::to_string(kSampleRecords);
  EXPECT_EQ(
      Said(err, "[NATS] Stream"),
      (std::vector<std::string>{
          "[NATS] Stream check notice: subjects overlap with an existing stream (will publish to "
          "subjects)",
          "[NATS] Stream IRACING_TELEMETRY is gone and could not be created again (subjects "
          "overlap with an existing stream): dropping its frames (counted as failed) until it can "
          "be",
          "[NATS] Stream IRACING_TELEMETRY still gone at shutdown: " + n +
              " frames were refused (lost)"}))
      << err;
  EXPECT_EQ(Said(err, "[Shutdown] "),
            std::vector<std::string>{"[Shutdown] Exit complete: " + n + " frames were lost (NATS " +
                                     n + ")"})
      << err;
  EXPECT_EQ(err.find("Clean exit complete"), std::string::npos) << err;
}

// A stream made with a byte limit and discard-new fills during the replay:
// each frame it refuses is counted, one line says so when it starts and one
// at shutdown with how many, and the last line and the status say they were
// lost. Before, about 2,250 refused frames got one line between them.
TEST(NatsEndToEnd, AFullStreamsRefusalsAreCountedAndSaid) {
  testing::TestServer server;
  ASSERT_EQ(server.StartError(), "");
  testing::StreamReader reader(server.URL());
  ASSERT_TRUE(reader.Ok());
  ASSERT_TRUE(reader.AddFullingStream("IRACING_TELEMETRY",
                                      {"telemetry.iracing", "telemetry.iracing.>"}, 256 * 1024));
  torvi::testing::TempDir cwd;
  torvi::testing::Process p(Args(server, {"-replay.unpaced", "-shutdown.timeout=2s"}),
                            {"PATH=/usr/bin:/bin", "TZ=UTC"}, cwd.Path().string());
  ASSERT_EQ(p.Wait(120s), 1) << p.Stderr();
  const std::string err = p.Stderr();
  const uint64_t stored = reader.Info("IRACING_TELEMETRY")->msgs;
  ASSERT_GT(stored, 0u);
  const std::string refused = std::to_string(kSampleRecords - stored);
  EXPECT_EQ(Said(err, "[NATS] Stream"),
            (std::vector<std::string>{
                "[NATS] Stream IRACING_TELEMETRY is full (maximum bytes exceeded): dropping its "
                "frames (counted as failed) until it takes messages again",
                "[NATS] Stream IRACING_TELEMETRY still full at shutdown: " + refused +
                    " frames were refused (lost)"}))
      << err;
  EXPECT_EQ(Said(err, "[Shutdown] "),
            std::vector<std::string>{"[Shutdown] Exit complete: " + refused +
                                     " frames were lost (NATS " + refused + ")"})
      << err;
}

}  // namespace
}  // namespace torvi::nats
