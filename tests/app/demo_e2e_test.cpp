// scripts/demo.sh as a newcomer runs it: the sample replayed into the
// embedded store and a JetStream server of its own, and a report of what
// landed. It uses the test build as it stands (relinking it would pull the
// program from under other tests) and a store of its own; the replay itself
// takes about half a minute.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

TEST(DemoScriptTest, ReplaysIntoTheStoreAndJetStreamAndReportsWhatLanded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the embedded engine cannot run under sanitizers";
#endif
  testing::TempDir tmp;
  const std::string store = tmp.File("store");
  testing::Process demo({"/bin/bash", std::string(TORVI_SOURCE_DIR) + "/scripts/demo.sh",
                         "-metrics.addr=127.0.0.1:0"},
                        {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                         "TZ=UTC", "HOME=" + tmp.Path().string(), "TMPDIR=" + tmp.Path().string(),
                         std::string("TORVI_BUILD_DIR=") + TORVI_BINARY_DIR,
                         "TORVI_DEMO_DATA=" + store, "TORVI_DEMO_PREBUILT=1"},
                        TORVI_SOURCE_DIR);
  ASSERT_EQ(demo.Wait(150s), 0) << demo.Stdout() << demo.Stderr();
  const std::string out = demo.Stdout();

  size_t at = 0;
  for (const std::string& step : std::vector<std::string>{
           "[demo] 1/5 Checking dependencies", "[demo] 2/5 Using the build in " TORVI_BINARY_DIR,
           "[demo] 3/5 torvi-client is built",
           "[demo] 4/5 nats-server with JetStream listening on 127.0.0.1:",
           "[demo] 5/5 Replaying samples/demo.ibt at 8x into local:" + store +
               ", NATS and the metrics exporter"}) {
    at = out.find(step, at);
    EXPECT_NE(at, std::string::npos) << step << "\n" << out;
  }
  EXPECT_NE(demo.Stderr().find("[Reader] End of replay file reached (12624 frames)"),
            std::string::npos)
      << demo.Stderr();
  EXPECT_NE(demo.Stderr().find("[Shutdown] Clean exit complete."), std::string::npos);

  const std::string report = out.substr(out.find("[demo] What landed:"));
  EXPECT_NE(report.find("  rows stored in default.session_1714568400_"), std::string::npos)
      << report;
  EXPECT_NE(report.find("_quill_iracing_telemetry: 12624\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  messages in the NATS stream: 12624\n"), std::string::npos) << report;
  // The laps table: lap, lap time, valid, sectors, top speed in km/h,
  // average throttle in percent; the out-lap and the lap after the flag are
  // partial and not in it.
  EXPECT_NE(report.find("1\t1:00.317\tvalid\t21.03 | 20.51 | 18.78\t186.8\t48.4\n"
                        "2\t1:10.033\tvalid\t22.94 | 28.32 | 18.77\t186.8\t30.7\n"
                        "3\t0:59.633\tvalid\t20.22 | 20.51 | 18.91\t186.8\t42.6\n"),
            std::string::npos)
      << report;

  // The NATS server and its store are gone.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.Path())) {
    EXPECT_EQ(entry.path().filename().string().find("torvi-demo-nats."), std::string::npos)
        << entry.path();
  }
}

}  // namespace
}  // namespace torvi
