#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tui/dashboard_fixture.hpp"
#include "tui/model.hpp"
#include "tui/style.hpp"

namespace torvi::tui {
namespace {

// Set TORVI_UPDATE_GOLDEN=1 to rewrite the golden screens after a reviewed
// layout change.
std::string GoldenPath(int width) {
  return std::string(TORVI_SOURCE_DIR) + "/tests/tui/golden/view_" + std::to_string(width) + ".txt";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testing::FullModel;

class TuiView : public ::testing::Test {
 protected:
  void SetUp() override { SetColorProfile(ColorProfile::kTrueColor); }
};

TEST_F(TuiView, GoldenScreensAtEveryBreakpoint) {
  const bool update = std::getenv("TORVI_UPDATE_GOLDEN") != nullptr;
  for (int width : {103, 104, 107, 108, 123, 124, 148, 149, 200}) {
    SCOPED_TRACE(width);
    const std::string screen = StripAnsi(FullModel(width).View()) + "\n";
    // Every line spans the full-width boxes: W - 4 columns.
    for (const std::string& line : SplitLines(screen)) {
      EXPECT_EQ(Width(line), width - 4) << line;
    }
    if (update) {
      std::ofstream(GoldenPath(width)) << screen;
      continue;
    }
    std::ifstream in(GoldenPath(width));
    ASSERT_TRUE(in) << GoldenPath(width);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(screen, want.str());
  }
}

// Terminals the cockpit does not fit (most terminals' 80x24, Windows
// Terminal's 120x30): a compact screen with the status lines and the exit
// hint always on it, nothing wider or taller than the terminal.
TEST_F(TuiView, CompactScreensFitSmallTerminals) {
  const bool update = std::getenv("TORVI_UPDATE_GOLDEN") != nullptr;
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{80, 24}, Size{120, 30}, Size{80, 40}, Size{60, 14}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    Model m = std::move(FullModel(size.width)).Update(WindowSizeMsg{size.width, size.height}).first;
    const std::string screen = StripAnsi(m.View()) + "\n";
    const auto lines = SplitLines(screen);
    EXPECT_LE(static_cast<int>(lines.size()), size.height);
    for (const std::string& line : lines) EXPECT_LE(Width(line), size.width) << line;
    EXPECT_NE(screen.find("Prometheus: "), std::string::npos);
    EXPECT_NE(screen.find("[q] to Exit"), std::string::npos);
    EXPECT_NE(screen.find("TRACK: Circuit de Spa-Francorchamps"), std::string::npos);
    const std::string path = std::string(TORVI_SOURCE_DIR) + "/tests/tui/golden/compact_" +
                             std::to_string(size.width) + "x" + std::to_string(size.height) +
                             ".txt";
    if (update) {
      std::ofstream(path) << screen;
      continue;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(screen, want.str());
  }
  // Too small even for that: one line says so.
  Model tiny = std::move(FullModel(30)).Update(WindowSizeMsg{30, 8}).first;
  EXPECT_EQ(StripAnsi(tiny.View()), "Window too small: 40x12 needed");
}

TEST_F(TuiView, NoFrame) {
  Model m = Model::NewModel("live", "Disabled", "Disabled", "Disabled", {}, {"one", "two"});
  const std::string styled = m.View();
  const std::string screen = StripAnsi(styled);
  for (const char* want :
       {"[ 60 Hz ] [ LIVE STREAMING ]", "TRACK: Connecting to Session...", "CAR: iRacing Sim Car",
        "DRIVER: Driver", "Source: live", "]   0.0%", "  0.0", "  N  ", "LAP 0", "[ NO DATA ]",
        "G-FORCE: Lat 0.00G | Long 0.00G ",
        "Track: --°C (--°F) | Air: --°C (--°F) | Fuel: -- L (-- gal)", "  • one", "  • two",
        "ClickHouse: Disabled | 0.0 FPS", "NATS JetStream: Disabled", "Prometheus: Disabled",
        "Press [q] or [Ctrl+C] to Exit"}) {
    EXPECT_NE(screen.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(SplitLines(screen).size(), SplitLines(StripAnsi(FullModel(130).View())).size());
  // Two entries, then four empty lines in dark grey.
  size_t dots = 0;
  for (size_t at = 0; (at = styled.find("\x1b[38;2;71;85;105m  • ...", at)) != std::string::npos;
       ++at) {
    ++dots;
  }
  EXPECT_EQ(dots, 4u);
  // Empty progress in cyan, neutral gear in red, idle revs in white.
  EXPECT_NE(styled.find("\x1b[1;38;2;239;68;68m  N  "), std::string::npos);
  EXPECT_NE(styled.find("\x1b[1;38;2;255;255;255m0\x1b[0m"), std::string::npos);

  m = std::move(m).Update(StatusMsg{"", "", "", false, ""}).first;
  const std::string down = m.View();
  EXPECT_NE(down.find("\x1b[1;38;2;239;68;68m[ SIM DISCONNECTED ]"), std::string::npos);

  // A badge (a replay, its end) takes the indicator's place, in amber.
  m = std::move(m).Update(StatusMsg{"", "", "", true, "REPLAY"}).first;
  const std::string replay = m.View();
  EXPECT_NE(replay.find("\x1b[1;38;2;234;179;8m[ REPLAY ]"), std::string::npos);
  EXPECT_EQ(replay.find("LIVE STREAMING"), std::string::npos);
}

TEST_F(TuiView, GearAndRevColours) {
  struct Case {
    int gear;
    float rpm;
    std::string gearText;
    std::string rpmText;
  };
  const std::string red = "\x1b[1;38;2;239;68;68m", amber = "\x1b[1;38;2;234;179;8m",
                    white = "\x1b[1;38;2;255;255;255m", cyan = "\x1b[1;38;2;0;242;254m";
  for (const Case& c : std::vector<Case>{
           {-1, 6000.0f, amber + "  R  ", white + "6000"},
           {6, 6000.5f, cyan + "  6  ", amber + "6000"},
           {0, 6800.0f, red + "  N  ", amber + "6800"},
           {1, 6801.0f, cyan + "  1  ", red + "6801"},
           {2, 7999.9f, cyan + "  2  ", red + "7999"},
       }) {
    auto f = std::make_shared<telemetry::Frame>();
    f->Gear = c.gear;
    f->RPM = c.rpm;
    Model m = Model::NewModel("s", "a", "b", "c", {}, {}).Update(TelemetryMsg{f}).first;
    const std::string styled = m.View();
    EXPECT_NE(styled.find(c.gearText), std::string::npos) << c.gear;
    EXPECT_NE(styled.find(c.rpmText + "\x1b[0m"), std::string::npos) << c.rpm;
  }
}

TEST_F(TuiView, LogShowsTheNewestSix) {
  std::vector<std::string> logs;
  for (int i = 1; i <= 30; ++i) logs.push_back("entry " + std::to_string(i));
  const std::string screen = StripAnsi(Model::NewModel("s", "a", "b", "c", {}, logs).View());
  EXPECT_EQ(screen.find("entry 24 "), std::string::npos);
  size_t last = 0;
  for (int i = 25; i <= 30; ++i) {
    const size_t at = screen.find("  • entry " + std::to_string(i) + " ");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last);
    last = at;
  }
}

TEST_F(TuiView, MetricsAddress) {
  struct Case {
    const char* addr;
    const char* want;
  };
  // The run loop hands over the address as bound; it is shown as it is.
  for (const Case& c :
       {Case{"http://localhost:2112/metrics (every interface)",
             "Prometheus: http://localhost:2112/metrics (every interface) "},
        Case{"Disabled", "Prometheus: Disabled "},
        Case{"http://127.0.0.1:21130/metrics", "Prometheus: http://127.0.0.1:21130/metrics "}}) {
    const std::string screen = StripAnsi(Model::NewModel("s", "a", "b", c.addr, {}, {}).View());
    EXPECT_NE(screen.find(c.want), std::string::npos) << c.addr;
  }
}

}  // namespace
}  // namespace torvi::tui

namespace torvi::tui {
namespace {

// Crafted session texts, a crafted file name and a hostile log line: the
// screen carries none of their control sequences (only the view's own
// colours), keeps their printable UTF-8, and every line fits the width.
TEST(TuiViewHostile, SessionTextsAreShownSafely) {
  SetColorProfile(ColorProfile::kTrueColor);
  irsdk::SessionMetadata meta;
  meta.TrackDisplayName = "Spa\x1b]0;pwned\a\x1b[2J Ñ";
  meta.CarScreenName = "Car\x1b]52;c;ZXZpbA==\x1b\\";
  meta.CarNumber = "#7\r";
  meta.DriverUserName = std::string(200'000, 'W');
  const std::string log = "[ClickHouse] server said \x1b[31mno\x1b[0m";
  Model m = Model::NewModel("replay: \x1b[1Aevil.ibt", "a", "b", "c", meta, {log});
  m = std::move(m).Update(MetadataMsg::From(meta)).first;
  m = std::move(m).Update(LogMsg{log}).first;
  m = std::move(m).Update(WindowSizeMsg{120, 40}).first;
  // The view's own styles are SGR sequences only.
  const std::string screen =
      std::regex_replace(m.View(), std::regex("\x1b\\[[0-9;]*m"), std::string());
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  EXPECT_EQ(screen.find('\r'), std::string::npos);
  EXPECT_EQ(screen.find("pwned"), std::string::npos);
  EXPECT_NE(screen.find("Spa\xEF\xBF\xBD\xEF\xBF\xBD Ñ"), std::string::npos);
  EXPECT_NE(screen.find("WWWW…"), std::string::npos);
  for (const std::string& line : SplitLines(screen)) EXPECT_LE(Width(line), 120) << line;
}

}  // namespace
}  // namespace torvi::tui
