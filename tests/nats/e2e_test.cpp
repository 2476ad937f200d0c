// The built torvi-client replays the demo stint with NATS on, as a new user
// would: the stream ends up holding every frame of the file, once.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace torvi::nats
