/*
 * Tests the dashboard model's update step. Each test builds a Model through NewModel, mostly via
 * Empty, feeds it messages with Update and checks the returned pair of next model and Cmd. Update
 * called on a named model leaves that model as it was. The tests also use it on moved-from values.
 * Timing runs only through the global fakeNow that FakeClock returns, so the frame-rate test sets
 * fakeNow before each step it checks.
 */
#include "tui/model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace torvi::tui {
namespace {

using namespace std::chrono_literals;

// The fake clock the rate window reads.
Clock::time_point fakeNow;
// Empty hands this function to the model as its clock, so moving fakeNow between updates is the
// only thing that moves the model's time.
Clock::time_point FakeClock() { return fakeNow; }

std::vector<std::string> Lines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

// The fixed "ch", "nats" and ":2112" let Status check that empty StatusMsg fields keep these
// texts.
Model Empty(std::vector<std::string> logs = {}) {
  return Model::NewModel("replay.ibt", "ch", "nats", ":2112", {}, std::move(logs), &FakeClock);
}

TEST(TuiModel, PlaceholdersAndInitialState) {
  irsdk::SessionMetadata meta;
  meta.TrackCity = "Spa";
  // Placeholders fill only the empty name fields: the given TrackCity is kept and TrackLength
  // stays empty.
  Model m = Model::NewModel("src", "Disabled", "Disabled", "Disabled", meta, {});
  EXPECT_EQ(m.metadata().TrackDisplayName, "Connecting to Session...");
  EXPECT_EQ(m.metadata().CarScreenName, "iRacing Sim Car");
  EXPECT_EQ(m.metadata().CarNumber, "#0");
  EXPECT_EQ(m.metadata().DriverUserName, "Driver");
  EXPECT_EQ(m.metadata().TrackCity, "Spa");
  EXPECT_EQ(m.metadata().TrackLength, "");
  EXPECT_TRUE(m.connected());
  EXPECT_EQ(m.width(), 130);
  EXPECT_EQ(m.height(), 36);
  EXPECT_EQ(m.frame(), nullptr);
  EXPECT_EQ(m.fps(), 0);
  EXPECT_EQ(m.Init(), Cmd::kNone);
}

TEST(TuiUpdate, LogCap) {
  // A long start-up log stays whole until the first line arrives.
  Model m = Empty(Lines(1, 40));
  EXPECT_EQ(m.logs().size(), 40u);
  m = m.Update(LogMsg{"line 41"}).first;
  EXPECT_EQ(m.logs(), Lines(12, 41));

  Model n = Empty();
  // One at a time, the first line is dropped when the 31st arrives, leaving 2 to 31.
  for (int i = 1; i <= 31; ++i) n = std::move(n).Update(LogMsg{"line " + std::to_string(i)}).first;
  EXPECT_EQ(n.logs(), Lines(2, 31));
}

TEST(TuiUpdate, UpdateLeavesTheOriginalAlone) {
  Model m = Empty();
  auto [next, cmd] = m.Update(LogMsg{"x"});
  EXPECT_TRUE(m.logs().empty());
  EXPECT_EQ(next.logs().size(), 1u);
  EXPECT_EQ(cmd, Cmd::kNone);
}

TEST(TuiUpdate, Status) {
  Model m = Empty();
  // An empty text field keeps the stored text, while the connected flag is always taken from the
  // message.
  m = m.Update(StatusMsg{"", "", "", false, ""}).first;
  EXPECT_FALSE(m.connected());
  EXPECT_EQ(m.clickhouseInfo(), "ch");
  EXPECT_EQ(m.natsInfo(), "nats");
  EXPECT_EQ(m.metricsAddr(), ":2112");

  m = m.Update(StatusMsg{"host (db.t)", "", ":9000", true, ""}).first;
  EXPECT_TRUE(m.connected());
  EXPECT_EQ(m.clickhouseInfo(), "host (db.t)");
  EXPECT_EQ(m.natsInfo(), "nats");
  EXPECT_EQ(m.metricsAddr(), ":9000");
}

TEST(TuiUpdate, MetadataIsStoredAsIs) {
  irsdk::SessionMetadata meta;
  meta.TrackLength = "7.00 km";
  meta.CarNumber = "42";
  meta.DriverIRating = 2500;
  meta.SessionStartDate = 1700000000123;
  auto msg = MetadataMsg::From(meta);
  EXPECT_EQ(msg.ToMetadata(), meta);

  // Metadata from a message is stored as is, with no placeholders filled in, unlike at
  // construction.
  Model m = Empty().Update(msg).first;
  EXPECT_EQ(m.metadata().TrackDisplayName, "");
  EXPECT_EQ(m.metadata().DriverUserName, "");
  EXPECT_EQ(m.metadata(), meta);
}

TEST(TuiUpdate, WindowSize) {
  Model m = Empty().Update(WindowSizeMsg{80, 24}).first;
  EXPECT_EQ(m.width(), 80);
  EXPECT_EQ(m.height(), 24);
}

TEST(TuiUpdate, FrameRateWindow) {
  fakeNow = Clock::time_point{} + 100s;
  Model m = Empty();
  auto frame = std::make_shared<telemetry::Frame>();
  // 60 frames in the first second: no refresh before the window is a second old.
  for (int i = 1; i <= 60; ++i) {
    // About 1/60 s per frame, so 59 frames stay under the one-second window.
    fakeNow += 16666667ns;
    // The 60th frame lands exactly one second after the window opened at 100 s, so the rate
    // becomes 60 frames / 1 s = 60 and the counter restarts at 0.
    if (i == 60) fakeNow = Clock::time_point{} + 101s;
    m = std::move(m).Update(TelemetryMsg{frame}).first;
    if (i < 60) {
      EXPECT_EQ(m.fps(), 0) << i;
      EXPECT_EQ(m.fpsCounter(), i);
    }
  }
  EXPECT_DOUBLE_EQ(m.fps(), 60.0);
  EXPECT_EQ(m.fpsCounter(), 0);
  EXPECT_EQ(m.frame(), frame);

  // Frames stop for a while: the rate keeps its last value until one arrives,
  // and the wait counts in that window.
  fakeNow += 2s;
  EXPECT_DOUBLE_EQ(m.fps(), 60.0);
  m = std::move(m).Update(TelemetryMsg{frame}).first;
  // The window opened at 101 s and the next frame comes at 103 s: 1 frame / 2 s = 0.5.
  EXPECT_DOUBLE_EQ(m.fps(), 0.5);
}

TEST(TuiUpdate, Keys) {
  struct Case {
    const char* key;
    Cmd want;
  };
  // Only the exact names "q", "esc" and "ctrl+c" quit. A capital, an extra modifier or another key
  // gives kNone.
  for (const Case& c : {Case{"q", Cmd::kQuit}, Case{"esc", Cmd::kQuit}, Case{"ctrl+c", Cmd::kQuit},
                        Case{"Q", Cmd::kNone}, Case{"alt+q", Cmd::kNone}, Case{"x", Cmd::kNone},
                        Case{"ctrl+q", Cmd::kNone}, Case{"enter", Cmd::kNone}}) {
    Model m = Empty();
    auto [next, cmd] = m.Update(KeyMsg{c.key});
    EXPECT_EQ(cmd, c.want) << c.key;
    EXPECT_EQ(next.logs(), m.logs());
  }
}

TEST(TuiUpdate, QuitMessageIsNotTheModelsBusiness) {
  // A QuitMsg yields no command, so ending the run is left to the program loop.
  EXPECT_EQ(Empty().Update(QuitMsg{}).second, Cmd::kNone);
}

}  // namespace
}  // namespace torvi::tui
