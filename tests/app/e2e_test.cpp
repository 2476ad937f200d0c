// Runs the built torvi-client as a user would.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../clickhouse/test_server.hpp"
#include "clickhouse/client.hpp"
#include "irsdk/ibt_writer.hpp"
#include "support/process.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";
const std::string kEmulator = std::string(TORVI_BINARY_DIR) + "/tools/sim-emulator/sim-emulator";

// The telemetry table's columns in the types the 18.x server knows (it has
// neither codecs nor DateTime64): tests make the table and configure it, so
// the sink writes into it.
std::string TelemetryColumnsFor18() {
  std::string columns;
  for (auto c : {"timestamp DateTime", "session_time Float64", "session_tick UInt32"}) {
    columns += std::string(c) + ", ";
  }
  for (auto c : {"session_num", "session_unique_id"}) columns += std::string(c) + " Int32, ";
  for (auto c : {"session_state", "session_flags"}) columns += std::string(c) + " UInt32, ";
  columns += "lap Int32, ";
  for (auto c : {"lap_dist", "lap_dist_pct", "speed", "speed_mph", "rpm"}) {
    columns += std::string(c) + " Float32, ";
  }
  columns += "gear Int32, ";
  for (auto c :
       {"throttle", "brake", "clutch", "steering_angle", "fuel_level", "lat_accel", "long_accel",
        "vert_accel", "yaw_rate", "pitch_rate", "roll_rate", "track_temp", "air_temp"}) {
    columns += std::string(c) + " Float32, ";
  }
  for (auto c : {"flag_green", "flag_yellow", "flag_white", "flag_checkered", "flag_caution",
                 "flag_black"}) {
    columns += std::string(c) + " UInt8, ";
  }
  columns += "car_idx_track_surface Array(Int32), ";
  for (auto c : {"driver_name", "car_number", "car_name", "track_name", "track_city",
                 "track_country", "track_length"}) {
    columns += std::string(c) + " String, ";
  }
  for (auto c : {"lat_g", "long_g", "vert_g", "total_g"}) columns += std::string(c) + " Float32, ";
  columns += "lap_pct Float32";
  return columns;
}

// A clean environment and an empty working directory, so no TORVI_ variable
// or config.yaml of the machine leaks in.
class E2ETest : public ::testing::Test {
 protected:
  Process Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kBinary);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    return Process(std::move(args), std::move(env), cwd_.Path().string());
  }
  // The log lines without their date and time.
  static std::vector<std::string> Lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
      if (RE2::FullMatch(line, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)")) line = line.substr(20);
      out.push_back(line);
    }
    return out;
  }
  testing::TempDir cwd_;
};

// The sample is replayed headless at 4x speed, logging every 200 ms. The test waits for the first
// tick line and then sends SIGINT, so it covers startup, the running loop and a signal-driven
// shutdown that must still end with status 0.
TEST_F(E2ETest, HeadlessReplayStartsRunsAndShutsDownOnInterrupt) {
  auto p = Run({"-tui=false", "-replay.file=" + kSample, "-metrics.enabled=false",
                "-clickhouse.enabled=false", "-log.interval=200ms", "-replay.speed=4"});
  // Asserting on the first tick before signalling makes sure the stream loop is running. A signal
  // sent earlier would test an interrupted startup instead.
  ASSERT_TRUE(p.WaitForStderr("[Telemetry] Tick:", 10s)) << p.Stderr();
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();

  // Standard output holds the banner and then the replay file info block. The ends_with check pins
  // that block as the last thing the program prints to standard output.
  const std::string out = p.Stdout();
  EXPECT_TRUE(out.starts_with("\n")) << out;
  EXPECT_NE(out.find("Client\n"), std::string::npos);
  EXPECT_NE(
      out.find("v1.0.0\niRacing Shared Memory -> ClickHouse, NATS JetStream & Prometheus\n\n"),
      std::string::npos);
  // These figures belong to the demo sample: 12624 records of 32 variables, with each frame taking
  // 145 bytes.
  EXPECT_TRUE(out.ends_with("\n--- Replay File Info ---\nFile: " + kSample +
                            "\nTick Rate: 60 Hz\nTotal Records: 12624\nVariables: 32\n"
                            "Frame Buffer Size: 145 bytes\n------------------------\n\n"))
      << out;

  // Lines strips the timestamps, so the exact-text comparisons below do not depend on when the
  // test runs.
  auto lines = Lines(p.Stderr());
  // The first eleven lines come in a fixed order: three config lines, one disabled notice per
  // output, the reader and session lines, then the two Torvi lines. Reordering startup breaks this
  // comparison.
  std::vector<std::string> start(lines.begin(), lines.begin() + 11);
  EXPECT_EQ(start, (std::vector<std::string>{
                       "[Config] Prometheus Exporter: enabled=false addr=:2112/metrics",
                       "[Config] ClickHouse: enabled=false addr=127.0.0.1:9000 "
                       "table=default.(dynamic: session_<id>_<driver>_iracing_telemetry)",
                       "[Config] NATS JetStream: enabled=false url=nats://127.0.0.1:4222 "
                       "stream=IRACING_TELEMETRY subject=telemetry.iracing (max_payload=1048576)",
                       "[Exporter] Metrics exporter disabled (metrics.enabled=false)",
                       "[ClickHouse] Ingestion disabled (clickhouse.enabled=false)",
                       "[NATS] JetStream streaming disabled (nats.enabled=false)",
                       "[Reader] Replay file: " + kSample + " (loop=true, speed=4.0x)",
                       "[Reader] Loaded 32 telemetry variables at 60Hz",
                       "[Session] Track: Lime Rock Park | Car: #42 Global Mazda MX-5 Cup",
                       "[Torvi] Stream pipeline initialized. Ready.",
                       "[Torvi] Entering telemetry stream loop. Polling simulator...",
                   }));
  // The first flag change is reported on the first frame, at the sample's starting session time of
  // 840.0 s.
  EXPECT_EQ(lines[11], "[Flags Change] Lap 0 | Time: 840.0s | Flags: Green | Servicible");
  // Tick, lap percentage, speed, RPM, gear and throttle depend on how far the replay has got, so
  // they are matched by pattern. Only the flag text is fixed.
  EXPECT_TRUE(RE2::FullMatch(
      lines[12], R"(\[Telemetry\] Tick: \d+ \| Lap: 0 \(\d+\.\d%\) \| Speed: \d+\.\d MPH \| )"
                 R"(RPM: \d+ \| Gear: \d \| Throttle: \d+% \| Flags: Green \| Servicible \| )"
                 R"(\(\d+\.\d FPS\))"))
      << lines[12];
  // The three lines at the end are an empty line, the signal notice and the clean exit. Nothing
  // may be logged after shutdown starts.
  std::vector<std::string> end(lines.end() - 3, lines.end());
  EXPECT_EQ(
      end, (std::vector<std::string>{"", "[Signal] Received interrupt, gracefully shutting down...",
                                     "[Shutdown] Clean exit complete."}));
}

// A value from the environment or the command line cannot forge a log line
// (a line feed is shown as \n) nor flood the log (cut at 200 characters).
TEST_F(E2ETest, StartUpLinesShowSettingsOnOneLineAndCut) {
  // The subject is 100,000 characters long. The expected NATS line shows it cut to its first 200
  // characters followed by an ellipsis.
  const std::string longSubject(100'000, 's');
  auto p = Run({"-tui=false", "-replay.file=" + kSample, "-replay.loop=false", "-replay.unpaced",
                "-metrics.enabled=false", "-clickhouse.enabled=false",
                "-nats.subject=" + longSubject, "-log.interval=1h"},
               {"TORVI_CLICKHOUSE_TABLE=a\nX-Evil: 1", "TORVI_NATS_STREAM=S\r\x1b[2Jx"});
  // With looping off and pacing off, the program reaches the last record and exits by itself, so
  // no signal is sent here.
  ASSERT_EQ(p.Wait(60s), 0) << p.Stderr();
  const std::string err = p.Stderr();
  auto lines = Lines(err);
  // By the startup order pinned above, index 1 is the ClickHouse config line and index 2 is the
  // NATS line.
  ASSERT_GE(lines.size(), 3u) << err;
  EXPECT_EQ(lines[1],
            "[Config] ClickHouse: enabled=false addr=127.0.0.1:9000 "
            "table=default.a\\nX-Evil: 1");
  EXPECT_EQ(lines[2],
            "[Config] NATS JetStream: enabled=false url=nats://127.0.0.1:4222 "
            "stream=S\\r\xEF\xBF\xBDx subject=" +
                std::string(200, 's') + "… (max_payload=1048576)");
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("X-Evil")) << line;
  // The whole of standard error stays under 20,000 bytes, while the subject alone is 100,000. No
  // line may carry the value uncut.
  EXPECT_LT(err.size(), 20'000u) << "the long value is not echoed whole";
}

// A misspelt key in config.yaml is said once, with its place and the key
// meant, and the program runs on.
TEST_F(E2ETest, AMisspeltConfigKeyIsSaidAndTheProgramRunsOn) {
  // The YAML has "clickhose" on its first line and the nested "adress" on its fifth. The expected
  // warnings give those line numbers and name the nested key by its dotted path.
  std::ofstream(cwd_.Path() / "config.yaml") << "clickhose:\n  enabled: false\nmetrics:\n"
                                                "  enabled: false\n  adress: 0.0.0.0:2112\n";
  auto p = Run({"-tui=false", "-replay.file=" + kSample, "-replay.loop=false", "-replay.unpaced",
                "-clickhouse.enabled=false", "-nats.enabled=false"});
  ASSERT_EQ(p.Wait(60s), 0) << p.Stderr();
  const auto lines = Lines(p.Stderr());
  const std::string file = (cwd_.Path() / "config.yaml").string();
  const std::vector<std::string> want = {
      "[Config] " + file + ", line 1: unknown key \"clickhose\" ignored (did you mean clickhouse?)",
      "[Config] " + file +
          ", line 5: unknown key \"metrics.adress\" ignored (did you mean metrics.addr?)"};
  std::vector<std::string> got;
  // Only warning lines are kept. Matching exactly the two expected lines means each misspelling is
  // reported once and in file order.
  for (const auto& line : lines) {
    if (line.find("unknown key") != std::string::npos) got.push_back(line);
  }
  EXPECT_EQ(got, want) << p.Stderr();
  // The first warning must come directly after the "Loaded configuration" line. The file is
  // reported and then its problems, before anything else is logged.
  const auto loaded = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[Config] Loaded configuration from ");
  });
  ASSERT_NE(loaded, lines.end());
  EXPECT_EQ(*(loaded + 1), want[0]) << "right after the file's line";
}

// Run as a service would (no terminal: standard input is /dev/null and the
// output goes to files), the default dashboard gives way to the headless
// face with one line saying so; a speed of 0 (real time) is shown as
// configured.
TEST_F(E2ETest, WithoutATerminalTheProgramRunsHeadless) {
  // No -tui option is given, so the dashboard default applies. The child has no terminal, and it
  // must fall back to headless. A speed of 0 is passed to check how it is echoed.
  auto p = Run({"-replay.file=" + kSample, "-metrics.enabled=false", "-clickhouse.enabled=false",
                "-log.interval=200ms", "-replay.speed=0"});
  ASSERT_TRUE(p.WaitForStderr("[Telemetry] Tick:", 10s)) << p.Stderr();
  // SIGTERM, like SIGINT in the other tests, must lead to a clean exit with status 0.
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("--- Replay File Info ---"), std::string::npos) << p.Stdout();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[Torvi] No terminal on standard input and output: running headless "
                     "(-tui=false)"),
            std::string::npos)
      << err;
  // Speed 0 must appear as 0.0x, as configured, rather than being replaced by another value.
  EXPECT_NE(err.find("(loop=true, speed=0.0x)"), std::string::npos) << err;
  // The fallback happens before any dashboard start, so no TUI error is logged.
  EXPECT_EQ(err.find("TUI exited with error"), std::string::npos) << err;
}

TEST_F(E2ETest, RealRecordingShowsFlagsAndSummariesAndStopsOnTerminate) {
  // This test needs the recordings set. It uses a real recording with 276 variables, played at 10x
  // without looping.
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto p = Run({"-tui=false", "-replay.file=" + testing::Recording("disk_short.ibt"),
                "-metrics.enabled=false", "-clickhouse.enabled=false", "-log.interval=100ms",
                "-replay.speed=10", "-replay.loop=false"});
  ASSERT_TRUE(p.WaitForStderr("[Telemetry] Tick:", 10s)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(10s), 0);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[Reader] Loaded 276 telemetry variables at 60Hz"), std::string::npos);
  // Only the lap and session time are fixed here. The flag names that follow depend on the
  // recording.
  EXPECT_NE(err.find("[Flags Change] Lap 9 | Time: 932.0s | Flags: "), std::string::npos) << err;
  // SIGTERM is reported as "terminated", where SIGINT gives "interrupt".
  EXPECT_NE(err.find("[Signal] Received terminated, gracefully shutting down..."),
            std::string::npos);
}

// Each case gives arguments, an expected exit status and a piece of standard error. In the cases
// below, flag parse errors end with 2, config and replay failures with 1, and -h with 0.
TEST_F(E2ETest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a line standard error must contain
  };
  std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of torvi-client:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-replay.speed=fast"}, 2, "invalid value \"fast\" for flag -replay.speed"},
      {{"-config", "missing.yaml"}, 1, "Error loading config file missing.yaml: "},
      {{"-tui=false", "-replay.file=nope.ibt", "-metrics.enabled=false"},
       1,
       "[Reader] Failed to load replay file: failed to open .ibt file nope.ibt: open nope.ibt: no "
       "such file or directory"},
      {{"-dump-schema"}, 1, "Error: -dump-schema requires -replay.file=\"path/to/telemetry.ibt\""},
  };
  // The invalid fragment case is added only when recordings are present. Its header declares 0
  // variables.
  if (testing::HaveRecordings()) {
    cases.push_back({{"-dump-schema", "-replay.file=" + testing::Recording("invalid_fragment.ibt")},
                     1,
                     "Failed to open .ibt file: invalid .ibt header: 0 variables"});
  }
  // Run prepends the binary, so c.args[0] is the first option. The failure messages print it to
  // name the case.
  for (const auto& c : cases) {
    auto p = Run(c.args);
    EXPECT_EQ(p.Wait(10s), c.status) << c.args[0];
    EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << c.args[0] << ": " << p.Stderr();
    // Only a replay that fails after the banner leaves that on standard output.
    const bool banner = c.args[0] == "-tui=false";
    // Only the missing replay file case starts with "-tui=false", and it fails after printing the
    // banner. Every other case, -h included, must leave standard output empty, so the usage text
    // goes to standard error.
    EXPECT_EQ(p.Stdout().empty(), !banner) << c.args[0];
    // No case gets as far as loading a file, so the replay info block never appears.
    EXPECT_EQ(p.Stdout().find("Replay File Info"), std::string::npos);
  }
}

TEST_F(E2ETest, SchemaDumpPrintsOnlyTheStatement) {
  // A one-record .ibt fixture is built with one float and one int variable plus minimal session
  // info. Every part of the schema statement is then known in advance.
  irsdk::IbtWriter w;
  w.AddVar("Speed", irsdk::kTypeFloat, 1, "GPS vehicle speed", "m/s");
  w.AddVar("Lap", irsdk::kTypeInt, 1, "Laps started count", "");
  w.SetSessionInfo(
      "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   UserName: Ada Quill\n");
  // The start value appears verbatim in the dynamic table name checked below.
  w.SetSessionStartDate(1714568400);
  w.AddRecord();
  const std::string path = cwd_.File("fixture.ibt");
  // WriteFileBytes returns an expected-style result. has_value() is true only when the whole file
  // was written.
  ASSERT_TRUE(irsdk::WriteFileBytes(path, w.Build().Serialize()).has_value());

  // When -clickhouse.table and -clickhouse.db are given, the statement uses exactly racing.laps
  // instead of a derived name.
  auto fixed = Run(
      {"-dump-schema", "-replay.file=" + path, "-clickhouse.table=laps", "-clickhouse.db=racing"});
  ASSERT_EQ(fixed.Wait(10s), 0) << fixed.Stderr();
  // The expected types are Float32 with Gorilla for the float and Int32 with DoubleDelta for the
  // int. The description goes into COMMENT, followed by the unit in brackets. The empty unit of
  // Lap gives no brackets.
  EXPECT_EQ(fixed.Stdout(),
            "CREATE TABLE IF NOT EXISTS racing.laps (\n"
            "    timestamp DateTime64(3, 'UTC') CODEC(DoubleDelta, ZSTD(1)),\n"
            "    Speed Float32 COMMENT 'GPS vehicle speed [m/s]' CODEC(Gorilla, ZSTD(1)),\n"
            "    Lap Int32 COMMENT 'Laps started count' CODEC(DoubleDelta, ZSTD(1)),\n"
            ") ENGINE = MergeTree()\n"
            "ORDER BY timestamp\n"  // the fixture has no SessionTick

            "SETTINGS index_granularity = 8192;\n");
  // Standard error stays empty and standard output holds only the statement, so the output can be
  // piped straight into a client.
  EXPECT_EQ(fixed.Stderr(), "");

  // Without table options the name is derived: session_, the start value, eight hex digits, a
  // lowercase name part, then _iracing_telemetry, all in the default database.
  auto dynamic = Run({"-dump-schema", "-replay.file=" + path});
  ASSERT_EQ(dynamic.Wait(10s), 0);
  EXPECT_TRUE(RE2::PartialMatch(
      dynamic.Stdout(),
      R"(^CREATE TABLE IF NOT EXISTS default\.session_1714568400_[0-9a-f]{8}_quill_iracing_telemetry \(\n)"))
      << dynamic.Stdout();
}

TEST_F(E2ETest, LiveModeWithoutSimulatorWaitsQuietly) {
  // No replay file is given, so the client runs in live mode with no simulator present. The log
  // interval comes from TORVI_LOG_INTERVAL instead of a flag.
  auto p = Run({"-tui=false", "-metrics.enabled=false", "-clickhouse.enabled=false"},
               {"TORVI_LOG_INTERVAL=100ms"});
  ASSERT_TRUE(p.WaitForStderr("Entering telemetry stream loop", 10s)) << p.Stderr();
  // 1.2 s is twelve 100 ms log intervals. Any periodic line printed while waiting would show up
  // between the loop line and the shutdown.
  std::this_thread::sleep_for(1200ms);
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(10s), 0);
  auto lines = Lines(p.Stderr());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(p.Stderr().find(
                "[Reader] Attaching to Windows shared memory (Local\\IRSDKMemMapFileName)..."),
            std::string::npos);
  // Nothing between the loop's first line and the shutdown.
  auto entering = std::find(lines.begin(), lines.end(),
                            "[Torvi] Entering telemetry stream loop. Polling simulator...");
  ASSERT_NE(entering, lines.end());
  // The line right after the loop's first line must be the empty line that comes before the signal
  // notice. Waiting prints nothing at all.
  EXPECT_EQ(*(entering + 1), "");
  EXPECT_EQ(*(entering + 2), "[Signal] Received interrupt, gracefully shutting down...");
}

TEST_F(E2ETest, LiveFramesFromTheEmulatorSurviveItsRestart) {
  // The suffix carries this process's id, so concurrent test runs use separate shared-memory
  // names.
  const std::string shm = "TORVI_SHM_SUFFIX=-e2e-" + std::to_string(::getpid());
  // Each call starts a new emulator looping the sample at 2x under the same suffix. Each Process
  // lives only inside its braces.
  auto emulator = [&] {
    return Process({kEmulator, "-speed", "2", "-loop", kSample}, {shm}, cwd_.Path().string());
  };
  auto client = Run(
      {"-tui=false", "-metrics.enabled=false", "-clickhouse.enabled=false", "-log.interval=300ms"},
      {shm});
  ASSERT_TRUE(client.WaitForStderr("Entering telemetry stream loop", 10s)) << client.Stderr();
  std::string before;
  {
    auto sim = emulator();
    ASSERT_TRUE(client.WaitForStderr("[Telemetry] Tick:", 10s)) << client.Stderr();
    // The log is captured before the emulator stops, so the first flag line can be checked apart
    // from what follows.
    before = client.Stderr();
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(10s), 0);
  }
  // The replay starts at session time 840.0 s, so the first flag line begins with a time in the
  // 840s.
  EXPECT_NE(before.find("[Flags Change] Lap 0 | Time: 84"), std::string::npos) << before;
  // While the simulator is away nothing is printed; when it is back, frames
  // flow again from its first tick.
  std::this_thread::sleep_for(800ms);
  const size_t quietFrom = client.Stderr().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(client.Stderr().size(), quietFrom);
  {
    auto sim = emulator();
    // The loop polls every 50 ms, for up to 10 s, for a tick that appears after quietFrom.
    // Searching from that offset skips the ticks from the first emulator run.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           client.Stderr().find("[Telemetry] Tick:", quietFrom) == std::string::npos) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(client.Stderr().find("[Telemetry] Tick:", quietFrom), std::string::npos)
        << client.Stderr();
    client.Signal(SIGINT);
    EXPECT_EQ(client.Wait(10s), 0);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10s), 0);
  }
  // The flags did not change across the gap, so no second flag line.
  EXPECT_EQ(client.Stderr().find("[Flags Change]", quietFrom), std::string::npos);
}

// A simulator killed outright leaves its status set and its region behind:
// no new tick for 3 s and nobody else mapping the region is a simulator
// lost, said once; started again, it is read again, said once.
TEST_F(E2ETest, AKilledSimulatorIsLostAndFoundAgain) {
  // This suffix differs from the restart test's, so the two tests never share a region.
  const std::string shm = "TORVI_SHM_SUFFIX=-e2e-kill-" + std::to_string(::getpid());
  auto emulator = [&] {
    return Process({kEmulator, "-speed", "2", "-loop", kSample}, {shm}, cwd_.Path().string());
  };
  auto client = Run(
      {"-tui=false", "-metrics.enabled=false", "-clickhouse.enabled=false", "-log.interval=300ms"},
      {shm});
  ASSERT_TRUE(client.WaitForStderr("Entering telemetry stream loop", 10s)) << client.Stderr();
  const std::string lost =
      "[Reader] Simulator lost: no new data for 3 s, and the program that made its shared memory "
      "is gone; waiting for it to come back";
  const std::string back = "[Reader] Simulator back: reading its telemetry again";
  {
    auto sim = emulator();
    ASSERT_TRUE(client.WaitForStderr("[Telemetry] Tick:", 10s)) << client.Stderr();
    // SIGKILL gives the emulator no chance to clear its status or remove its region. Wait reports
    // a death by signal as the negated signal number.
    sim.Signal(SIGKILL);
    EXPECT_EQ(sim.Wait(10s), -SIGKILL);
  }
  // 20 s leaves ample margin over the 3 s without new ticks that the lost message names.
  ASSERT_TRUE(client.WaitForStderr(lost, 20s)) << client.Stderr();
  {
    auto sim = emulator();
    ASSERT_TRUE(client.WaitForStderr(back, 20s)) << client.Stderr();
    client.Signal(SIGINT);
    EXPECT_EQ(client.Wait(10s), 0);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10s), 0);
  }
  const std::string err = client.Stderr();
  // Each message appears exactly once, and "lost" comes before "back". Polling while lost must not
  // repeat either message.
  EXPECT_EQ(testing::CountOf(err, lost), 1u) << err;
  EXPECT_EQ(testing::CountOf(err, back), 1u) << err;
  EXPECT_LT(err.find(lost), err.find(back));
}

TEST_F(E2ETest, ReplayWritesEveryFrameAsOneClickHouseRow) {
  // The test starts its own ClickHouse server. server.log() explains a failed start.
  clickhouse::testing::TestServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  clickhouse::Options o;
  o.address = server.Address(server.native());
  // The admin client talks to the native port. It creates the table beforehand and counts the rows
  // afterwards.
  auto admin = std::move(*clickhouse::Client::Open(o));
  auto ctx = Context::WithTimeout(Context::Background(), 30s).first;
  const std::string columns = TelemetryColumnsFor18();
  // The test creates the table itself with types the old server accepts. The program only writes
  // into the existing default.laps.
  ASSERT_TRUE(admin
                  ->Exec(ctx, "CREATE TABLE default.laps (" + columns +
                                  ") ENGINE = MergeTree() ORDER BY (timestamp, session_tick)")
                  .has_value());

  // Far faster than the sink writes: a replay waits for the sink's queue
  // instead of losing frames.
  auto p = Run({"-tui=false", "-replay.file=" + kSample, "-replay.loop=false", "-replay.speed=1000",
                "-metrics.enabled=false", "-clickhouse.table=laps",
                "-clickhouse.addr=" + server.Address(server.native()), "-log.interval=1h"});
  // Not looping: the program ends by itself after the last record, once
  // every output has written what it holds.
  ASSERT_EQ(p.Wait(240s), 0) << p.Stderr();
  // The end message confirms that all 12624 sample frames were read before the exit.
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[Reader] End of replay file reached (12624 frames)"), std::string::npos)
      << err;
  // No batch or flush option is passed, so this line shows the values the sink uses by default.
  EXPECT_NE(err.find("[ClickHouse] Ingestion worker active (batch=60, flush=500ms)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ClickHouse] Flushing remaining buffered frames and disconnecting..."),
            std::string::npos);
  EXPECT_EQ(err.find("Batch Send error"), std::string::npos) << err;
  // Getting 12624 rows with 12624 distinct ticks and a maximum of 12623 means ticks 0 to 12623
  // each arrived exactly once: no frame was lost or duplicated.
  auto rows = admin->Query(ctx,
                           "SELECT count(), uniqExact(session_tick), max(session_tick), "
                           "any(track_name) FROM default.laps");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(rows->columns[0].values[0], "12624");
  EXPECT_EQ(rows->columns[1].values[0], "12624");
  EXPECT_EQ(rows->columns[2].values[0], "12623");
  EXPECT_EQ(rows->columns[3].values[0], "Lime Rock Park");
}

// A file name is outside text: one that carries an escape sequence (here
// one that retitles the terminal) reaches no output as such, whichever
// program prints it.
TEST_F(E2ETest, AHostileFileNameNeverReachesTheTerminal) {
  // File returns a path inside the temporary directory. The copy makes a valid replay whose name
  // holds an OSC retitle and a clear-screen sequence.
  const std::string hostile = cwd_.File("lap\x1b]0;owned\x07\x1b[2J.ibt");
  std::filesystem::copy_file(kSample, hostile);
  const std::string missing = cwd_.File("gone\x1b]0;owned\x07.ibt");
  const std::string kDump = std::string(TORVI_BINARY_DIR) + "/tools/ibt-dump/ibt-dump";
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // Process is called directly, so argv[0] is given explicitly. The hostile file replays and ends
  // with 0. The missing file ends with 1 in the client, ibt-dump and the emulator.
  const Case cases[] = {
      {{kBinary, "-tui=false", "-replay.file=" + hostile, "-replay.loop=false", "-replay.unpaced",
        "-metrics.enabled=false", "-clickhouse.enabled=false"},
       0},
      {{kBinary, "-tui=false", "-replay.file=" + missing, "-metrics.enabled=false"}, 1},
      {{kDump, missing}, 1},
      {{kEmulator, missing}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    // The environment matches what Run sets, but the binary is whichever tool the case names.
    Process p(c.argv, {"PATH=/usr/bin:/bin", "TZ=UTC"}, cwd_.Path().string());
    ASSERT_EQ(p.Wait(120s), c.status) << p.Stderr();
    // Neither the ESC byte nor the BEL byte may appear on either stream.
    for (const std::string& out : {p.Stdout(), p.Stderr()}) {
      EXPECT_EQ(out.find_first_of("\x1b\x07"), std::string::npos) << out;
    }
    // The name is still shown, each sequence replaced by U+FFFD.
    EXPECT_NE((p.Stdout() + p.Stderr()).find("\xEF\xBF\xBD.ibt"), std::string::npos) << p.Stderr();
  }
}

TEST_F(E2ETest, ExporterServesWhileReplaying) {
  // Port 0 lets the system pick a free port, so the test waits only for the listening line's fixed
  // prefix.
  auto p = Run({"-tui=false", "-replay.file=" + kSample, "-clickhouse.enabled=false",
                "-metrics.addr=127.0.0.1:0"});
  ASSERT_TRUE(p.WaitForStderr("[Exporter] Server listening at http://127.0.0.1:", 10s))
      << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0);
}

// Credentials in a ClickHouse URL, from the options, the environment and
// the YAML file, override the separate user and password: the rows arrive
// as that user, and no line the program prints shows the password, right or
// wrong.
TEST_F(E2ETest, ClickHouseURLCredentialsAreUsedAndNeverShown) {
  clickhouse::testing::TestServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  clickhouse::Options o;
  o.address = server.Address(server.native());
  auto admin = std::move(*clickhouse::Client::Open(o));
  auto ctx = Context::WithTimeout(Context::Background(), 60s).first;
  ASSERT_TRUE(admin
                  ->Exec(ctx, "CREATE TABLE default.creds (" + TelemetryColumnsFor18() +
                                  ") ENGINE = MergeTree() ORDER BY (timestamp, session_tick)")
                  .has_value());
  // The fixture has thirty records with SessionTime 0, 1/60, up to 29/60. That is half a second at
  // 60 Hz, so each successful case adds exactly 30 rows.
  irsdk::IbtWriter w;
  w.AddVar("SessionTime", irsdk::kTypeDouble);
  w.AddVar("Speed", irsdk::kTypeFloat);
  w.SetSessionInfo("WeekendInfo:\n TrackDisplayName: Test Ring\n");
  for (int i = 0; i < 30; ++i) w.SetDouble(w.AddRecord(), "SessionTime", i / 60.0);
  const std::string file = cwd_.File("thirty.ibt");
  ASSERT_TRUE(irsdk::WriteFileBytes(file, w.Build().Serialize()).has_value());
  // One YAML path is shared. Cases with YAML text overwrite it before their run.
  const std::string yaml = cwd_.File("creds.yaml");

  const std::string http = fmt::format("127.0.0.1:{}", server.http());
  const std::string native = fmt::format("127.0.0.1:{}", server.native());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string yamlText;  // written to creds.yaml and named with -config
    bool written;
  };
  // The password holds a percent-encoded space. The second case also passes a different user and
  // password, which the URL's credentials must override. The last case's wrong password must add
  // no rows.
  const Case cases[] = {
      {"option, HTTP", {"-clickhouse.addr=http://torvi:s3cret%20pass@" + http}, {}, "", true},
      {"option over user and password",
       {"-clickhouse.addr=http://torvi:s3cret%20pass@" + http, "-clickhouse.user=default",
        "-clickhouse.password=s3cret-other"},
       {},
       "",
       true},
      {"environment, native",
       {},
       {"TORVI_CLICKHOUSE_ADDR=clickhouse://torvi:s3cret%20pass@" + native},
       "",
       true},
      {"YAML, HTTP",
       {},
       {},
       "clickhouse:\n  url: \"http://torvi:s3cret%20pass@" + http + "\"\n",
       true},
      {"wrong password", {"-clickhouse.addr=http://torvi:s3cret%20wrong@" + http}, {}, "", false},
  };
  // The table is shared across cases, so rows keeps a running total and each case checks only how
  // many rows it added.
  int64_t rows = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {
        "-tui=false",        "-replay.file=" + file,   "-replay.loop=false",
        "-replay.speed=100", "-metrics.enabled=false", "-clickhouse.table=creds"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.yamlText.empty()) {
      ASSERT_TRUE(irsdk::WriteFileBytes(yaml, c.yamlText).has_value());
      args.push_back("-config=" + yaml);
    }
    auto p = Run(args, c.env);
    // With the login refused, the frames stay buffered. The program waits for all 30 of them, and
    // only SIGINT ends it, still with status 0.
    if (!c.written) {
      // A refused login keeps the frames: the replay waits for them until
      // an interrupt.
      ASSERT_TRUE(p.WaitForStderr("[ClickHouse] The server refused the login of user torvi", 60s))
          << c.name << ": " << p.Stderr();
      ASSERT_TRUE(
          p.WaitForStderr("[Torvi] Waiting for the outputs to write 30 buffered frames", 60s))
          << c.name << ": " << p.Stderr();
      p.Signal(SIGINT);
    }
    EXPECT_EQ(p.Wait(60s), 0) << c.name << ": " << p.Stderr();
    const std::string shown = p.Stdout() + p.Stderr();
    // No password, right or wrong, may appear anywhere. The user must still be shown, with the
    // password masked as xxxxx.
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.name << ": " << shown;
    EXPECT_NE(shown.find("torvi:xxxxx@"), std::string::npos) << c.name << ": " << shown;
    auto count = admin->Query(ctx, "SELECT count() FROM default.creds");
    ASSERT_TRUE(count.has_value()) << count.error().Message();
    const int64_t now = std::stoll(count->columns[0].values[0]);
    EXPECT_EQ(now - rows, c.written ? 30 : 0) << c.name << ": " << p.Stderr();
    rows = now;
  }
}

// A statement that cannot be written (a full disk here) is a failure with a
// message, not a silent status 0.
TEST_F(E2ETest, SchemaDumpWriteErrorEndsWithStatusOne) {
  // The shell redirects standard output to /dev/full, where every write fails with "No space left
  // on device".
  Process p({"/bin/sh", "-c", kBinary + " -dump-schema -replay.file=" + kSample + " >/dev/full"},
            {"PATH=/usr/bin:/bin"}, cwd_.Path().string());
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_NE(
      p.Stderr().find("Failed to write the schema to standard output: No space left on device"),
      std::string::npos)
      << p.Stderr();
}

// A bad replay file, whatever is wrong with it, ends every tool at once with
// status 1 and a message that says what: the replay, the schema dump and
// ibt-dump alike, a named pipe included (it must not block the open).
TEST_F(E2ETest, BadReplayFilesEndWithStatusOneAndSayWhy) {
  // The whole sample is read into memory so that cut and altered copies can be made from it.
  const std::string sample = [] {
    std::ifstream in(kSample, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string fifo = cwd_.File("pipe.ibt");
  // Opening a named pipe for reading blocks until a writer appears. The tools must reject it by
  // its file type rather than open it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string negative = sample;
  // The little-endian value -5 is stored at byte 28. The expected cause shows the reader takes
  // this field as the offset of the variable descriptors.
  irsdk::StoreLE<int32_t>(reinterpret_cast<uint8_t*>(negative.data()) + 28, -5);
  struct Case {
    std::string name;
    std::string bytes;  // empty: the path exists already
    std::string path;
    std::string cause;
  };
  // The full sample is 1838704 bytes long. A copy cut at 4900 bytes or at 144 bytes holds none of
  // the 12624 records, and the message gives both the cut point and the expected size.
  const Case cases[] = {
      {"cut before the first record", sample.substr(0, 4900), cwd_.File("cut.ibt"),
       "failed to read .ibt file: truncated at byte 4900 of 1838704 expected (0 of 12624 records)"},
      {"cut at byte 144", sample.substr(0, 144), cwd_.File("144.ibt"),
       "failed to read .ibt file: truncated at byte 144 of 1838704 expected (0 of 12624 records)"},
      {"negative offset", negative, cwd_.File("neg.ibt"),
       "invalid .ibt header: variable descriptors at offset -5 lie outside the file of 1838704 "
       "bytes"},
      {"named pipe", "", fifo, "open " + fifo + ": not a regular file (a named pipe)"},
  };
  const std::string dump = std::string(TORVI_BINARY_DIR) + "/tools/ibt-dump/ibt-dump";
  for (const Case& c : cases) {
    // The named pipe already exists from mkfifo and is used as made, so its bytes are left empty.
    if (!c.bytes.empty()) {
      ASSERT_TRUE(irsdk::WriteFileBytes(c.path, c.bytes)) << c.name;
    }
    // Each bad file goes through three paths: the replay, the schema dump and ibt-dump. All three
    // must end with 1 and carry the same cause text.
    auto replay = Run({"-tui=false", "-replay.file=" + c.path, "-metrics.enabled=false",
                       "-clickhouse.enabled=false"});
    EXPECT_EQ(replay.Wait(10s), 1) << c.name;
    EXPECT_NE(replay.Stderr().find("[Reader] Failed to load replay file: "), std::string::npos)
        << c.name << ": " << replay.Stderr();
    EXPECT_NE(replay.Stderr().find(c.cause), std::string::npos)
        << c.name << ": " << replay.Stderr();
    auto schema = Run({"-dump-schema", "-replay.file=" + c.path});
    EXPECT_EQ(schema.Wait(10s), 1) << c.name;
    EXPECT_NE(schema.Stderr().find(c.cause), std::string::npos)
        << c.name << ": " << schema.Stderr();
    Process tool({dump, c.path}, {"PATH=/usr/bin:/bin"}, cwd_.Path().string());
    EXPECT_EQ(tool.Wait(10s), 1) << c.name;
    // ibt-dump must print nothing on standard output for a file it rejects.
    EXPECT_EQ(tool.Stdout(), "") << c.name;
    EXPECT_NE(tool.Stderr().find(c.cause), std::string::npos) << c.name << ": " << tool.Stderr();
  }
}

}  // namespace
}  // namespace torvi
