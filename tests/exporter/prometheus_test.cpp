// The exporter against the real Prometheus tools: promtool checks the text
// format, and a Prometheus server scrapes the endpoint (negotiating
// OpenMetrics) and answers queries with the values the frames set.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "exporter/exporter.hpp"

namespace torvi::exporter {
namespace {

using namespace std::chrono_literals;

// Status stays -1 both when the pipe cannot be opened and when the command does not exit normally,
// for example when a signal kills it, so neither case looks like a clean exit code.
struct ShellRun {
  int status = -1;
  std::string output;
};

// Runs a shell command, returning its exit status and standard output.
ShellRun Shell(const std::string& command) {
  ShellRun run;
  // popen hands back only the command's standard output, so callers that want error text as well
  // add 2>&1 to the command.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) run.output.append(buf, n);
  const int raw = ::pclose(pipe);
  // pclose returns a wait status rather than an exit code, and WEXITSTATUS is meaningful only when
  // WIFEXITED is true.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// A fresh directory under the system temp path that is removed with its whole contents on
// destruction; Path() is empty if creation failed, which is why tests assert on it first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six X's in place, so it gets the mutable buffer from data() rather than
    // a copy.
    std::string templ = (std::filesystem::temp_directory_path() / "torvi-exporter-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Copies are deleted so two objects never remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The script is located from a compile-time source path, so the tests do not depend on the working
// directory.
std::string Script() { return std::string(TORVI_SOURCE_DIR) + "/scripts/prometheus-server.sh"; }

TEST(Promtool, AcceptsTheTextFormat) {
  Exporter e("", "");
  const std::string before = e.Scrape(ExpositionFormat::kText);
  auto f = std::make_shared<telemetry::Frame>();
  // Every flag bit, NaN, both infinities and a tiny double make promtool read special floats, and
  // the batch and error calls leave a nonzero counter and histogram in the second scrape.
  f->SessionFlags = 0xFFFFFFFFu;
  f->SpeedMPHVal = std::numeric_limits<float>::quiet_NaN();
  f->RPM = std::numeric_limits<float>::infinity();
  f->LatAccel = -std::numeric_limits<float>::infinity();
  f->SessionTime = 1e-300;
  e.UpdateFromFrame(f);
  e.RecordBatchInserted(500, 120ms);
  e.RecordInsertError();
  const std::string after = e.Scrape(ExpositionFormat::kText);

  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  // Lint remarks promtool makes about names that are fixed by contract;
  // anything else (a parse error above all) fails the test.
  const std::set<std::string> fixedNameRemarks = {
      "iracing_speed_meters_per_sec metric names should not contain abbreviated units"};
  for (const std::string& scrape : {before, after}) {
    const std::string file = dir.Path() + "/scrape.txt";
    std::ofstream(file, std::ios::binary) << scrape;
    const ShellRun run = Shell(fmt::format("promtool check metrics < '{}' 2>&1", file));
    // Status 0 or 3 is let through here, but any printed line outside the known remarks still
    // fails the loop below; stderr is merged, so parse errors reach that check.
    EXPECT_TRUE(run.status == 0 || run.status == 3) << run.status << "\n" << run.output;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(fixedNameRemarks.contains(line)) << line;
    }
  }
}

// Owns a temp directory for the server's files; TearDown runs the stop command whenever Start was
// called, even if the test failed partway.
class PrometheusServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (started_) Shell(fmt::format("'{}' stop '{}' >/dev/null 2>&1", Script(), ServerDir()));
  }

  // Starts the server scraping the target; returns its API port or 0.
  int Start(const std::string& target, const std::string& path) {
    const ShellRun run =
        Shell(fmt::format("'{}' start '{}' '{}' '{}'", Script(), ServerDir(), target, path));
    // started_ is set before the result is checked so that a half-started server is still stopped.
    started_ = true;
    const size_t at = run.output.find("PORT=");
    if (run.status != 0 || at == std::string::npos) return 0;
    // atoi reads the digits after the five-character "PORT=" prefix and stops at the first
    // non-digit.
    return std::atoi(run.output.c_str() + at + 5);
  }

  // The value of an instant query's only series, once it has one (20 s at most).
  static std::string QueryValue(int apiPort, const std::string& query) {
    httplib::Client c("127.0.0.1", apiPort);
    // Polls every 200 ms for up to 20 s, because a query has no series until the server has
    // scraped at least once.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = c.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
      if (res && res->status == 200) {
        // {"value":[<time>,"<value>"]}
        const size_t at = res->body.find("\"value\":[");
        // Example: for "value":[12.5,"50"], open finds the ," before 50, close finds the following
        // quote, and substr(open + 2, close - open - 2) gives 50.
        const size_t open = at == std::string::npos ? at : res->body.find(",\"", at);
        const size_t close = open == std::string::npos ? open : res->body.find('"', open + 2);
        if (close != std::string::npos) return res->body.substr(open + 2, close - open - 2);
      }
      // Any body, even one with a non-200 status, is kept so the failure text shows the server's
      // last answer.
      if (res) last = res->body;
      std::this_thread::sleep_for(200ms);
    }
    return "no value; last answer: " + last;
  }

  std::string ServerDir() const { return dir_.Path() + "/prom"; }

  TempDir dir_;
  bool started_ = false;
};

TEST_F(PrometheusServer, ScrapesTheValuesTheFramesSet) {
  ASSERT_FALSE(dir_.Path().empty());
  Exporter e("127.0.0.1:0", "/prom");
  ASSERT_TRUE(e.Start());
  // Port 0 lets the system choose; BoundPort stays 0 until the listener is bound, so this waits up
  // to about 2 s (100 × 20 ms).
  for (int i = 0; i < 100 && e.BoundPort() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(e.BoundPort(), 0);
  // Three frames give a frames-read count of 3, and the lap gauge holds the last Lap set, 3.
  for (int i = 1; i <= 3; ++i) {
    auto f = std::make_shared<telemetry::Frame>();
    f->Speed = 10;
    f->SpeedMPHVal = 50;
    f->Lap = i;
    e.UpdateFromFrame(f);
  }
  e.RecordBatchInserted(500, 120ms);

  const int api = Start(fmt::format("127.0.0.1:{}", e.BoundPort()), "/prom");
  ASSERT_NE(api, 0);
  EXPECT_EQ(QueryValue(api, "up{job=\"torvi\"}"), "1");
  EXPECT_EQ(QueryValue(api, "iracing_speed_mph"), "50");
  // km/h comes from Speed (10 × 3.6 = 36), not from the 50 stored as mph.
  EXPECT_EQ(QueryValue(api, "iracing_speed_kmh"), "36");
  EXPECT_EQ(QueryValue(api, "iracing_lap_current"), "3");
  EXPECT_EQ(QueryValue(api, "torvi_telemetry_frames_read_total"), "3");
  EXPECT_EQ(QueryValue(api, "torvi_clickhouse_records_inserted_total"), "500");
  // A single 120 ms batch is above the 0.1 bound and within 0.25, so the cumulative buckets read 0
  // and then 1.
  EXPECT_EQ(QueryValue(api, "torvi_clickhouse_batch_duration_seconds_bucket{le=\"0.1\"}"), "0");
  EXPECT_EQ(QueryValue(api, "torvi_clickhouse_batch_duration_seconds_bucket{le=\"0.25\"}"), "1");
  // Canonical OpenMetrics bounds ("1.0") show that the server took that format.
  EXPECT_EQ(QueryValue(api, "torvi_clickhouse_batch_duration_seconds_bucket{le=\"1.0\"}"), "1");
  // 35 gauges, 17 counters, 12 buckets, sum and count.
  EXPECT_EQ(QueryValue(api, "scrape_samples_scraped{job=\"torvi\"}"), "66");
  EXPECT_TRUE(e.Stop(Context::Background()));
}

}  // namespace
}  // namespace torvi::exporter
