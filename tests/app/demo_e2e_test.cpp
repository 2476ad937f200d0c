// scripts/demo.sh as a newcomer runs it: the sample replayed into the
// embedded store and a JetStream server of its own, and a report of what
// landed. It uses the test build as it stands (relinking it would pull the
// program from under other tests) and a store of its own; the replay itself
// takes about half a minute.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The README's "Using it" commands and the demo's query commands, on the
// built tree: every program they name exists; those that end by themselves
// without a server run as written (FILE.ibt the bundled sample, the store a
// new folder) and end with status 0. The others (a headless replay into
// the default servers, ingest, the emulator's endless loop, a live session)
// wait on what is not there and are only looked for.
TEST(DemoScriptTest, TheReadmesCommandsExistAndRun) {
  std::ifstream in(std::string(TORVI_SOURCE_DIR) + "/README.md");
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto block = [&](const std::string& after) {
    const size_t at = readme.find(after);
    EXPECT_NE(at, std::string::npos) << after;
    const size_t open = readme.find("```\n", at);
    const size_t close = readme.find("```", open + 4);
    return readme.substr(open + 4, close - open - 4);
  };
  std::vector<std::string> commands;
  for (const std::string& text : {block("\n## Using it\n"), block("Afterwards, query the store")}) {
    std::istringstream lines(text);
    std::string line, joined;
    while (std::getline(lines, line)) {
      line = line.substr(0, line.find(" #"));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (line.ends_with('\\')) {
        joined += line.substr(0, line.size() - 1);
        continue;
      }
      if (!(joined + line).empty()) commands.push_back(joined + line);
      joined.clear();
    }
  }
  ASSERT_GE(commands.size(), 9u);
  testing::TempDir tmp;
  const std::string sample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";
  const std::set<std::string> run = {
      "build/torvi-client -h",
      "build/torvi-client -dump-schema -replay.file=FILE.ibt",
      "build/tools/ibt-dump/ibt-dump FILE.ibt",
      "build/torvi-client -clickhouse.addr=local:torvi-data -query \"SHOW TABLES FROM default\"",
  };
  size_t ran = 0;
  for (const std::string& command : commands) {
    ASSERT_TRUE(command.starts_with("build/")) << command;
    const std::string program =
        std::string(TORVI_BINARY_DIR) + command.substr(5, command.find(' ') - 5);
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << "no program for: " << command;
    if (!run.contains(command)) continue;
    ++ran;  // in the README, whether or not it can run here
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (command.find("local:") != std::string::npos) continue;  // the embedded engine
#endif
    std::string shell = command;
    shell.replace(0, 5, std::string(TORVI_BINARY_DIR) + "/");
    if (const size_t at = shell.find("FILE.ibt"); at != std::string::npos) {
      shell.replace(at, 8, sample);
    }
    testing::Process p({"/bin/sh", "-c", shell + " >/dev/null"},
                       {"PATH=/usr/bin:/bin", "TZ=UTC", "HOME=" + tmp.Path().string()},
                       tmp.Path().string());
    EXPECT_EQ(p.Wait(120s), 0) << command << "\n" << p.Stderr();
  }
  EXPECT_EQ(ran, run.size()) << "a command the test runs is no longer in the README";
}

}  // namespace
}  // namespace torvi
