// The built program's live page in a real headless Chromium during a replay,
// driven over the browser's DevTools pipe: the page loads without a console
// error, its values move between two reads of the DOM, its lap table holds
// the laps the laps table gets, and screenshots (phone and desktop) are kept
// in the build folder as CI artefacts.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/recording_laps.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";

std::string FindChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// A headless Chromium spoken to over --remote-debugging-pipe: JSON messages
// ended by a NUL byte on descriptors 3 (to it) and 4 (from it).
class Browser {
 public:
  Browser(const std::string& exe, const std::string& profile) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 3);
      ::dup2(out[1], 4);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      for (int fd = 5; fd < 256; ++fd) ::close(fd);
      const std::string dir = "--user-data-dir=" + profile;
      ::execl(exe.c_str(), exe.c_str(), "--headless", "--no-sandbox", "--disable-gpu",
              "--no-first-run", "--disable-extensions", "--remote-debugging-pipe", dir.c_str(),
              "about:blank", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Browser() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  // Sends a command (to the page's session once attached) and returns its
  // result; the events that arrive meanwhile are kept.
  YAML::Node Call(const std::string& method, const std::string& params = "{}", bool toPage = true) {
    const int id = ++lastId_;
    std::string msg = fmt::format(R"({{"id":{},"method":"{}","params":{})", id, method, params);
    if (toPage && !session_.empty()) msg += fmt::format(R"(,"sessionId":"{}")", session_);
    msg += '}';
    msg += '\0';
    if (::write(to_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return {};
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      auto m = next(until);
      if (!m) break;
      if (m->IsMap() && (*m)["id"] && (*m)["id"].as<int>() == id) {
        if ((*m)["error"]) ADD_FAILURE() << method << ": " << YAML::Dump((*m)["error"]);
        return (*m)["result"];
      }
      events_.push_back(*m);
    }
    ADD_FAILURE() << method << ": no answer";
    return {};
  }
  void OpenPage() {
    const YAML::Node target = Call("Target.createTarget", R"({"url":"about:blank"})", false);
    const std::string id = target["targetId"].as<std::string>("");
    const YAML::Node attached = Call(
        "Target.attachToTarget", fmt::format(R"({{"targetId":"{}","flatten":true}})", id), false);
    session_ = attached["sessionId"].as<std::string>("");
    Call("Runtime.enable");
    Call("Log.enable");
    Call("Page.enable");
  }
  // The page's console errors, uncaught exceptions and failed loads so far.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const YAML::Node& e : events_) {
      const std::string method = e["method"].as<std::string>("");
      const YAML::Node p = e["params"];
      if (method == "Runtime.exceptionThrown" ||
          (method == "Runtime.consoleAPICalled" && p["type"].as<std::string>("") == "error") ||
          (method == "Log.entryAdded" && p["entry"]["level"].as<std::string>("") == "error")) {
        out.push_back(YAML::Dump(p));
      }
    }
    return out;
  }
  bool Started() const { return pid_ > 0 && to_ >= 0; }

 private:
  std::optional<YAML::Node> next(Clock::time_point until) {
    for (;;) {
      const size_t nul = buf_.find('\0');
      if (nul != std::string::npos) {
        std::string text = buf_.substr(0, nul);
        buf_.erase(0, nul + 1);
        try {
          return YAML::Load(text);
        } catch (const YAML::Exception&) {
          continue;  // not for us to read
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int lastId_ = 0;
  std::string session_;
  std::string buf_;
  std::vector<YAML::Node> events_;
};

struct PageRead {
  std::string speed, delta, best, state, spool, spooledFrames;
  std::vector<std::vector<std::string>> laps;  // lap, time, valid
};

PageRead ReadPage(Browser& b) {
  // The page's values as text, and its lap table's rows.
  constexpr std::string_view kRead = R"js({"returnByValue":true,"expression":
    "(()=>{const t=id=>document.getElementById(id).textContent;return JSON.stringify({speed:t('speed'),delta:t('delta'),best:t('best'),state:t('state'),spool:t('h-spool-bytes'),spooledFrames:t('h-spool'),laps:[...document.querySelectorAll('#laps tr')].map(r=>[r.dataset.lap,r.dataset.time,r.dataset.valid])})})()"})js";
  const YAML::Node r = b.Call("Runtime.evaluate", std::string(kRead));
  PageRead out;
  const YAML::Node v = YAML::Load(r["result"]["value"].as<std::string>("{}"));
  out.speed = v["speed"].as<std::string>("");
  out.delta = v["delta"].as<std::string>("");
  out.best = v["best"].as<std::string>("");
  out.state = v["state"].as<std::string>("");
  out.spool = v["spool"].as<std::string>("");
  out.spooledFrames = v["spooledFrames"].as<std::string>("");
  for (const auto& row : v["laps"]) out.laps.push_back(row.as<std::vector<std::string>>());
  return out;
}

// "data" of a screenshot, base64, to bytes.
std::string Base64Decode(const std::string& in) {
  std::string out;
  int val = 0, bits = -8;
  for (const char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      break;
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The laps the laps table gets from the sample: the same tracker's.
std::map<std::string, std::pair<std::string, std::string>> SampleLaps() {
  std::map<std::string, std::pair<std::string, std::string>> laps;
  for (const auto& lap : testing::RecordingLaps(kSample)) {
    laps[std::to_string(lap.Number)] = {fmt::format("{:.3f}", lap.Time), lap.Valid ? "1" : "0"};
  }
  return laps;
}

TEST(LivePageE2ETest, ChromiumShowsTheReplayLive) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  testing::TempDir dir;
  // Looped at 8x: a lap every few seconds, and the page stays up. The
  // ClickHouse server is nowhere, so the frames go to the spool, whose size
  // the page shows.
  testing::Process program(
      {kBinary, "-tui=false", "-replay.loop", "-replay.speed=8", "-replay.file=" + kSample,
       "-clickhouse.addr=127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
       "-spool.dir=" + dir.File("spool"), "-nats.enabled=false", "-metrics.addr=127.0.0.1:0",
       "-log.interval=1m", "-shutdown.timeout=2s"},
      {}, dir.Path().string());
  ASSERT_TRUE(program.WaitForStderr("[Exporter] Server listening at http://", 20s))
      << program.Stderr();
  std::smatch m;
  const std::string err = program.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/metrics)")));
  const std::string base = "http://127.0.0.1:" + m[1].str();

  Browser browser(chromium, dir.File("profile"));
  ASSERT_TRUE(browser.Started());
  browser.OpenPage();
  // A phone in portrait.
  browser.Call("Emulation.setDeviceMetricsOverride",
               R"({"width":412,"height":915,"deviceScaleFactor":2,"mobile":true})");
  browser.Call("Page.navigate", fmt::format(R"({{"url":"{}/live"}})", base));

  // Both reads once the delta shows: a best lap exists and this lap started
  // at the line. Bounded polls: the replay sets the pace.
  auto readWhen = [&](const std::function<bool(const PageRead&)>& ok) {
    PageRead r;
    for (auto until = Clock::now() + 90s; Clock::now() < until;) {
      r = ReadPage(browser);
      if (ok(r)) return std::optional(r);
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "page never got there: speed " << r.speed << " delta " << r.delta;
    return std::optional<PageRead>();
  };
  // An empty read is a page still loading.
  auto shown = [](const std::string& value) { return !value.empty() && value != "-.---"; };
  const auto first = readWhen([&](const PageRead& r) { return shown(r.delta); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "live");
  const auto second = readWhen([&](const PageRead& r) {
    return shown(r.delta) && r.delta != first->delta && shown(r.speed) && r.speed != first->speed;
  });
  ASSERT_TRUE(second);

  // Bytes as people read them ("12.3 KB"), once the spool holds some.
  // The frames in it are counted too (a moment after the bytes show).
  const auto spooled = readWhen([](const PageRead& r) {
    return !r.spool.empty() && r.spool != "0 B" && !r.spooledFrames.empty() &&
           r.spooledFrames != "0";
  });
  ASSERT_TRUE(spooled);
  EXPECT_TRUE(std::regex_match(spooled->spool, std::regex(R"(\d+ B|\d+\.\d (KB|MB|GB))")))
      << spooled->spool;

  const auto laps = SampleLaps();
  ASSERT_FALSE(laps.empty());
  ASSERT_FALSE(second->laps.empty());
  for (const auto& row : second->laps) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    ASSERT_TRUE(laps.contains(row[0])) << "a lap the laps table does not have";
    EXPECT_EQ(row[1], laps.at(row[0]).first);
    EXPECT_EQ(row[2], laps.at(row[0]).second);
  }

  // The artefacts: the phone's screen, then a desktop's.
  const std::filesystem::path artifacts = std::string(TORVI_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(artifacts);
  auto shoot = [&](const std::string& name) {
    const YAML::Node shot = browser.Call("Page.captureScreenshot", R"({"format":"png"})");
    const std::string png = Base64Decode(shot["data"].as<std::string>(""));
    EXPECT_TRUE(png.starts_with("\x89PNG")) << name;
    std::ofstream(artifacts / name, std::ios::binary) << png;
    std::printf("screenshot: %s\n", (artifacts / name).c_str());
  };
  shoot("live.png");
  browser.Call("Emulation.setDeviceMetricsOverride",
               R"({"width":1400,"height":1000,"deviceScaleFactor":1,"mobile":false})");
  readWhen([&](const PageRead& r) { return shown(r.speed) && r.speed != second->speed; });
  shoot("live-desktop.png");

  const auto errors = browser.Errors();
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
  program.Signal(SIGINT);
  EXPECT_EQ(program.Wait(20s), 0);
}

}  // namespace
}  // namespace torvi
