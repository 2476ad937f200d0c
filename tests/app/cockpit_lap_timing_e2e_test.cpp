// The built program's cockpit in a real terminal (tmux) during a replay of
// the bundled sample, at the full layout's size and at 80x24: the last and
// best lap it shows are the laps table's, and on the slow lap the delta says
// the car is behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_laps.hpp"
#include "support/shell.hpp"
#include "telemetry/lap_timing.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";

using testing::Shell;

// "1:01.250" or "45.125" back to seconds.
double Seconds(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::stod(text);
  return std::stod(text.substr(0, colon)) * 60 + std::stod(text.substr(colon + 1));
}

class CockpitLapTimingE2ETest : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  void SetUp() override {
    if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    socket_ = fmt::format("torvi-laps-{}-{}", ::getpid(), GetParam().first);
  }
  void TearDown() override { Shell(Tmux() + " kill-server"); }
  std::string Tmux() const { return "tmux -L " + socket_; }
  std::string socket_;
};

TEST_P(CockpitLapTimingE2ETest, ShowsTheLapsTablesTimesAndTheDeltasSign) {
  const auto [width, height] = GetParam();
  const auto laps = testing::RecordingLaps(kSample);
  ASSERT_GE(laps.size(), 3u);
  // The slow lap: the longest one after a valid lap.
  size_t slow = 1;
  for (size_t i = 1; i < laps.size(); ++i) {
    if (laps[i].Time > laps[slow].Time) slow = i;
  }
  double bestBefore = 1e9;
  for (size_t i = 0; i < slow; ++i) {
    if (laps[i].Valid) bestBefore = std::min(bestBefore, laps[i].Time);
  }
  ASSERT_LT(bestBefore, laps[slow].Time);
  std::set<std::string> lastTimes;
  double bestAll = 1e9;
  for (const auto& lap : laps) {
    lastTimes.insert(telemetry::FormatLapTime(lap.Time));
    if (lap.Valid) bestAll = std::min(bestAll, lap.Time);
  }

  Shell(
      fmt::format("{} -f /dev/null new-session -d -s t -x {} -y {} 'cd /tmp && {} -replay.file={} "
                  "-replay.speed=16 -replay.loop=false -metrics.enabled=false "
                  "-clickhouse.enabled=false -nats.enabled=false; "
                  "sleep 60'",
                  Tmux(), width, height, kBinary, kSample));
  const std::regex timing(R"(TIME (\S+)\s+LAST (\S+)( inv)?\s+BEST (\S+)\s+DELTA (\S+))");
  const std::regex lapNumber(R"(LAP (\d+)\s)");
  std::string lastShown, bestShown, screen;
  int behindOnSlowLap = 0, aheadOnSlowLap = 0;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    screen = Shell(Tmux() + " capture-pane -t t -p");
    std::smatch m, n;
    if (std::regex_search(screen, m, timing) && std::regex_search(screen, n, lapNumber)) {
      const std::string last = m[2].str(), best = m[4].str(), delta = m[5].str();
      if (last != "--:--.---") {
        EXPECT_TRUE(lastTimes.contains(last)) << "a last lap the laps table lacks: " << last;
        lastShown = last;
      }
      if (best != "--:--.---") bestShown = best;
      // Past the best lap's whole time on the slow lap: behind, whatever
      // the lap distance.
      if (std::stoi(n[1].str()) == laps[slow].Number && m[1].str() != "--:--.---" &&
          Seconds(m[1].str()) > bestBefore + 0.5 && delta != "-.---") {
        (delta.starts_with('+') ? behindOnSlowLap : aheadOnSlowLap)++;
      }
    }
    if (screen.find("REPLAY FINISHED") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(screen.find("REPLAY FINISHED"), std::string::npos) << screen;
  // The full layout's panel, sectors and all, where it fits.
  EXPECT_EQ(screen.find("SECTORS  S1 ") != std::string::npos, width >= 104) << screen;
  EXPECT_EQ(lastShown, telemetry::FormatLapTime(laps.back().Time)) << screen;
  EXPECT_EQ(bestShown, telemetry::FormatLapTime(bestAll)) << screen;
  EXPECT_GT(behindOnSlowLap, 0) << "the slow lap was never seen behind";
  EXPECT_EQ(aheadOnSlowLap, 0) << "ahead on the slow lap past the best lap's time";
  Shell(Tmux() + " send-keys -t t q");
}

INSTANTIATE_TEST_SUITE_P(Sizes, CockpitLapTimingE2ETest,
                         ::testing::Values(std::pair{130, 40}, std::pair{80, 24}),
                         [](const auto& info) {
                           return fmt::format("{}x{}", info.param.first, info.param.second);
                         });

}  // namespace
}  // namespace torvi
