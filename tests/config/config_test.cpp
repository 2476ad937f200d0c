#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "base/build_info.hpp"
#include "temp_dir.hpp"

namespace torvi::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

std::expected<Config, ExitRequest> Resolve(const std::vector<std::string>& args, const Env& env,
                                           const std::filesystem::path& workDir) {
  auto lookup = [&env](std::string_view name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  return ParseArgsWith(args, lookup, workDir);
}

Config RunOk(const std::vector<std::string>& args, const Env& env,
             const std::filesystem::path& workDir) {
  auto got = Resolve(args, env, workDir);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text);
  return got.value_or(Config());
}

TEST(ParseArgsTest, NothingGivenGivesTheDefaults) {
  TempDir dir;
  const Config got = RunOk({}, {}, dir.Path());
  EXPECT_EQ(got, Config());
  EXPECT_EQ(got.ConfigFile, "");
  EXPECT_EQ(got.ClickHouseAddr, "127.0.0.1:9000");
  EXPECT_EQ(got.ClickHouseFlushInterval, 500ms);
  EXPECT_EQ(got.NATSURL, "nats://127.0.0.1:4222");
  EXPECT_EQ(got.NATSMaxPayloadBytes, 1048576);
  EXPECT_EQ(got.MetricsAddr, ":2112");
  EXPECT_EQ(got.LogInterval, 5s);
}

TEST(ParseArgsTest, SearchesForTheConfigFileInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to <root>/top; the work dir is <root>/top/work
    std::string want;                // relative to <root>/top, "" for none
  } cases[] = {
      {"none", {"work/other.yaml", "config.json"}, ""},
      {"here over parent", {"work/config.yaml", "config.yaml"}, "work/config.yaml"},
      {"yaml over yml", {"work/config.yml", "work/config.yaml"}, "work/config.yaml"},
      {"yml here over parent", {"work/config.yml", "config.yaml"}, "work/config.yml"},
      {"parent yaml", {"config.yaml", "config.yml"}, "config.yaml"},
      {"parent yml", {"config.yml", "work/torvi-client/config.yaml"}, "config.yml"},
      {"subdirectory", {"work/torvi-client/config.yaml"}, "work/torvi-client/config.yaml"},
      {"a directory counts", {"work/config.yaml/x", "work/config.yml"}, "work/config.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const std::string& f : c.files) root.Write("top/" + f, "");
    std::filesystem::create_directories(root.Path() / "top/work");
    const auto workDir = root.Path() / "top/work";
    const std::string want = c.want.empty() ? "" : (root.Path() / "top" / c.want).string();
    EXPECT_EQ(findConfigFile("", workDir), want);
  }
}

TEST(ParseArgsTest, FindConfigFileTakesAnExplicitPathAsItIs) {
  TempDir dir;
  dir.Write("config.yaml", "");
  EXPECT_EQ(findConfigFile("nowhere/x.yaml", dir.Path()), "nowhere/x.yaml");
  EXPECT_EQ(findConfigFile("", dir.Path()), (dir.Path() / "config.yaml").string());
}

TEST(ParseArgsTest, LoadsTheFileFoundBySearchWithItsAbsolutePath) {
  TempDir dir;
  dir.Write("config.yaml", "nats: {stream: PARENT}");
  dir.Write("work/config.yaml", "nats: {stream: HERE}");
  const Config got = RunOk({}, {}, dir.Path() / "work");
  EXPECT_EQ(got.NATSStream, "HERE");
  EXPECT_EQ(got.ConfigFile, (dir.Path() / "work/config.yaml").string());

  std::filesystem::create_directories(dir.Path() / "other");
  const Config fromParent = RunOk({}, {}, dir.Path() / "other");
  EXPECT_EQ(fromParent.ConfigFile, (dir.Path() / "config.yaml").string());
}

TEST(ParseArgsTest, ABrokenFileFoundBySearchEndsTheProgram) {
  struct Case {
    const char* yaml;
    const char* cause;
  } cases[] = {
      {"logging: {interval: 5}\nnats: {stream: X}",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!int `5` into duration"},
      {"nats: [", "yaml: "},
      {"user: a\nuser: b", "yaml: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("config.yaml", c.yaml);
    auto got = Resolve({"-nats.subject=s"}, {{"TORVI_NATS_USER", "u"}}, dir.Path());
    ASSERT_FALSE(got.has_value()) << c.yaml;
    EXPECT_EQ(got.error().status, 1);
    EXPECT_TRUE(got.error().text.starts_with("Error loading config file " + path +
                                             ": failed to parse yaml " + path + ": " + c.cause))
        << got.error().text;
  }
}

TEST(ParseArgsTest, VersionGoesToStandardOutput) {
  for (const char* arg : {"-version", "--version"}) {
    auto got = Resolve({arg}, {}, TempDir().Path());
    ASSERT_FALSE(got.has_value()) << arg;
    EXPECT_EQ(got.error().status, 0);
    EXPECT_TRUE(got.error().toStdout);
    const std::string build =
        kHaveTls ? fmt::format(" (TLS: {})", kTlsLibrary) : std::string(kNoTlsVersion);
    EXPECT_EQ(got.error().text, std::string("torvi-client ") + TORVI_VERSION + build + "\n");
  }
}

TEST(ParseArgsTest, ReplaySpeedMustBeAFiniteNumberNotBelowZero) {
  for (const char* bad : {"-1", "NaN", "+Inf", "-Inf"}) {
    auto got = Resolve({std::string("-replay.speed=") + bad}, {}, TempDir().Path());
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().status, 2);
    EXPECT_TRUE(got.error().text.starts_with("invalid value ")) << got.error().text;
    EXPECT_NE(got.error().text.find("for flag -replay.speed: must be a finite number, 0 or more\n"
                                    "Usage of torvi-client:"),
              std::string::npos)
        << got.error().text;
  }
  auto fromEnv = Resolve({}, {{"TORVI_REPLAY_SPEED", "-2"}}, TempDir().Path());
  ASSERT_FALSE(fromEnv.has_value());
  EXPECT_EQ(fromEnv.error().status, 2);
  EXPECT_EQ(RunOk({"-replay.speed=0"}, {}, TempDir().Path()).ReplaySpeed, 0);
}

TEST(ParseArgsTest, AFileNamedExplicitlyMustLoad) {
  TempDir dir;
  const std::string missing = (dir.Path() / "missing.yaml").string();
  const std::string broken = dir.Write("broken.yaml", "logging: {interval: 5}");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string path;
    std::string cause;
  } cases[] = {
      {{"-config", missing}, {}, missing, "open " + missing + ": no such file or directory"},
      {{"--config=" + missing, "-h"},
       {},
       missing,
       "open " + missing + ": no such file or directory"},
      {{"-nope"},
       {{"TORVI_CONFIG", missing}},
       missing,
       "open " + missing + ": no such file or directory"},
      {{"x", "-config", broken},
       {},
       broken,
       "failed to parse yaml " + broken +
           ": yaml: unmarshal errors: line 1: cannot unmarshal !!int `5` into duration"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.args, c.env, dir.Path());
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().status, 1);
    EXPECT_TRUE(got.error().viaLogger);
    EXPECT_EQ(got.error().text, "Error loading config file " + c.path + ": " + c.cause);
  }
}

TEST(ParseArgsTest, ChoosesTheConfigPath) {
  TempDir dir;
  const std::string a = dir.Write("a.yaml", "nats: {stream: A}");
  const std::string b = dir.Write("b.yaml", "nats: {stream: B}");
  const std::string eq = dir.Write("x=y.yaml", "nats: {stream: EQ}");
  dir.Write("config.yaml", "nats: {stream: SEARCH}");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string stream;
    std::string file;
  } cases[] = {
      {{}, {{"TORVI_CONFIG", a}}, "A", a},
      {{"-config", b}, {{"TORVI_CONFIG", a}}, "B", b},
      {{"--config=" + a, "-config", b}, {}, "B", b},
      {{"-config=" + eq}, {}, "EQ", eq},
      {{"-config="}, {{"TORVI_CONFIG", a}}, "SEARCH", (dir.Path() / "config.yaml").string()},
      // The scan sees arguments after the point where option parsing stops.
      {{"stop", "-config", b}, {}, "B", b},
      {{"-config=" + a, "--", "--config", b}, {}, "B", b},
  };
  for (const auto& c : cases) {
    const Config got = RunOk(c.args, c.env, dir.Path());
    EXPECT_EQ(got.NATSStream, c.stream) << c.file;
    EXPECT_EQ(got.ConfigFile, c.file);
  }
}

TEST(ParseArgsTest, ReadsTheEnvironment) {
  TempDir dir;
  const Config got = RunOk({},
                           {
                               {"TORVI_REPLAY_FILE", "lap.ibt"},
                               {"TORVI_REPLAY_LOOP", "F"},
                               {"TORVI_REPLAY_SPEED", "2.5e0"},
                               {"TORVI_RATE_LIMIT_HZ", "-30"},
                               {"TORVI_CLICKHOUSE_ENABLED", "0"},
                               {"TORVI_CLICKHOUSE_ADDR", "ch:9440"},
                               {"TORVI_CLICKHOUSE_DB", "db"},
                               {"TORVI_CLICKHOUSE_TABLE", "t"},
                               {"TORVI_CLICKHOUSE_CLUSTER", "league"},
                               {"TORVI_CLICKHOUSE_USER", "cu"},
                               {"TORVI_CLICKHOUSE_PASSWORD", "cp"},
                               {"TORVI_CLICKHOUSE_SECURE", "TRUE"},
                               {"TORVI_CLICKHOUSE_BATCH_SIZE", "+120"},
                               {"TORVI_CLICKHOUSE_FLUSH_INTERVAL", "1m30s"},
                               {"TORVI_NATS_ENABLED", "t"},
                               {"TORVI_NATS_URL", "nats://n:1"},
                               {"TORVI_NATS_STREAM", "S"},
                               {"TORVI_NATS_SUBJECT", "sub"},
                               {"TORVI_NATS_USER", "nu"},
                               {"TORVI_NATS_PASSWORD", "np"},
                               {"TORVI_NATS_TOKEN", "tok"},
                               {"TORVI_NATS_CREDENTIALS", "c.creds"},
                               {"TORVI_NATS_NKEY", "k.nk"},
                               {"TORVI_NATS_MAX_PAYLOAD", "0"},
                               {"TORVI_NATS_BATCH_SIZE", "10"},
                               {"TORVI_NATS_FLUSH_INTERVAL", "-250ms"},
                               {"TORVI_METRICS_ENABLED", "false"},
                               {"TORVI_METRICS_PATH", "/m"},
                               {"TORVI_TUI_ENABLED", "False"},
                               {"TORVI_LOG_INTERVAL", "1.5s"},
                               {"TORVI_DUMP_SCHEMA", "true"},
                           },
                           dir.Path());
  Config want;
  want.ReplayFile = "lap.ibt";
  want.ReplayLoop = false;
  want.ReplaySpeed = 2.5;
  want.PollRateHz = -30;
  want.ClickHouseEnabled = false;
  want.ClickHouseAddr = "ch:9440";
  want.ClickHouseDB = "db";
  want.ClickHouseTable = "t";
  want.ClickHouseCluster = "league";
  want.ClickHouseUser = "cu";
  want.ClickHousePassword = "cp";
  want.ClickHouseSecure = true;
  want.ClickHouseBatchSize = 120;
  want.ClickHouseFlushInterval = 90s;
  want.ClickHouseBatchSizeGiven = true;
  want.ClickHouseFlushIntervalGiven = true;
  want.NATSEnabled = true;
  want.NATSURL = "nats://n:1";
  want.NATSStream = "S";
  want.NATSSubject = "sub";
  want.NATSUser = "nu";
  want.NATSPassword = "np";
  want.NATSToken = "tok";
  want.NATSCredentials = "c.creds";
  want.NATSNkey = "k.nk";
  want.NATSMaxPayloadBytes = 0;  // no range check here
  want.NATSBatchSize = 10;
  want.NATSFlushInterval = -250ms;
  want.MetricsEnabled = false;
  want.MetricsPath = "/m";
  want.TUIEnabled = false;
  want.LogInterval = 1500ms;
  EXPECT_EQ(got, want);
}

TEST(ParseArgsTest, IgnoresEnvironmentValuesThatDoNotParse) {
  TempDir dir;
  dir.Write("config.yaml", "replay: {speed: 3}\nnats: {batch_size: 7}");
  const Config got = RunOk({},
                           {
                               {"TORVI_REPLAY_SPEED", "fast"},
                               {"TORVI_REPLAY_LOOP", "yes"},
                               {"TORVI_NATS_BATCH_SIZE", "0x10"},
                               {"TORVI_RATE_LIMIT_HZ", "1_000"},
                               {"TORVI_CLICKHOUSE_BATCH_SIZE", "99999999999999999999"},
                               {"TORVI_LOG_INTERVAL", "5"},
                               {"TORVI_METRICS_PORT", "http"},
                               {"TORVI_NATS_URL", ""},
                           },
                           dir.Path());
  Config want;
  want.ConfigFile = (dir.Path() / "config.yaml").string();
  want.ReplaySpeed = 3;
  want.NATSBatchSize = 7;
  EXPECT_EQ(got, want);
}

TEST(ParseArgsTest, LaterLayersWin) {
  TempDir dir;
  dir.Write("config.yaml",
            "url: http://from-yaml:8123\nhost: h\nnats: {stream: Y, subject: Y, user: Y}\n");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string addr, stream, subject, user;
  } cases[] = {
      {{}, {}, "http://from-yaml:8123", "Y", "Y", "Y"},
      {{},
       {{"TORVI_CLICKHOUSE_ADDR", "env:9000"}, {"TORVI_NATS_STREAM", "E"}},
       "env:9000",
       "E",
       "Y",
       "Y"},
      {{"-clickhouse.addr", "cli:1", "--nats.stream=C", "-nats.subject", "C"},
       {{"TORVI_CLICKHOUSE_ADDR", "env:9000"}, {"TORVI_NATS_STREAM", "E"}},
       "cli:1",
       "C",
       "C",
       "Y"},
  };
  for (const auto& c : cases) {
    const Config got = RunOk(c.args, c.env, dir.Path());
    EXPECT_EQ(got.ClickHouseAddr, c.addr);
    EXPECT_EQ(got.ClickHouseURL, "http://from-yaml:8123");
    EXPECT_EQ(got.NATSStream, c.stream);
    EXPECT_EQ(got.NATSSubject, c.subject);
    EXPECT_EQ(got.NATSUser, c.user);
  }
}

TEST(ParseArgsTest, TheMetricsAddressFollowsThePortOfEachLayer) {
  struct Case {
    const char* name;
    const char* yaml;
    Env env;
    std::vector<std::string> args;
    int64_t port;
    std::string addr;
  } cases[] = {
      {"yaml port", "metrics_port: 9001", {}, {}, 9001, ":9001"},
      {"yaml addr over its port", "metrics: {port: 9001, addr: 'h:1'}", {}, {}, 9001, "h:1"},
      {"env port over yaml addr",
       "metrics: {addr: 'h:1'}",
       {{"TORVI_METRICS_PORT", "9002"}},
       {},
       9002,
       ":9002"},
      {"env addr over env port",
       "",
       {{"TORVI_METRICS_PORT", "9002"}, {"TORVI_METRICS_ADDR", "e:2"}},
       {},
       9002,
       "e:2"},
      {"option port over env addr",
       "",
       {{"TORVI_METRICS_ADDR", "e:2"}},
       {"-metrics.port", "9003"},
       9003,
       ":9003"},
      {"option port in hex", "", {}, {"--metrics.port=0x2328"}, 9000, ":9000"},
      {"option addr stands",
       "",
       {{"TORVI_METRICS_ADDR", "e:2"}},
       {"-metrics.addr=c:3", "-metrics.port=9003"},
       9003,
       "c:3"},
      {"option addr alone", "metrics_port: 9001", {}, {"-metrics.addr", "c:3"}, 9001, "c:3"},
      // Any argument that looks like the port option counts, even one the
      // parser never reached.
      {"port after the end of options",
       "",
       {{"TORVI_METRICS_PORT", "9002"}, {"TORVI_METRICS_ADDR", "e:2"}},
       {"--", "-metrics.port=1"},
       9002,
       ":9002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("config.yaml", c.yaml);
    const Config got = RunOk(c.args, c.env, dir.Path());
    EXPECT_EQ(got.MetricsPort, c.port);
    EXPECT_EQ(got.MetricsAddr, c.addr);
  }
}

TEST(ParseArgsTest, BooleanOptionsNeverTakeASeparateValue) {
  TempDir dir;
  Config got = RunOk({"-tui=false"}, {}, dir.Path());
  EXPECT_FALSE(got.TUIEnabled);

  got = RunOk({"-tui", "false", "-nats.enabled", "-clickhouse.db=x"}, {}, dir.Path());
  EXPECT_TRUE(got.TUIEnabled);
  EXPECT_FALSE(got.NATSEnabled);
  EXPECT_EQ(got.ClickHouseDB, "default");

  got = RunOk({"-dump-schema", "-replay.file", "a.ibt", "-replay.speed=0.5", "-rate-limit-hz=0x1e",
               "-log.interval", "250ms"},
              {{"TORVI_TUI_ENABLED", "0"}, {"TORVI_CONFIG", ""}}, dir.Path());
  EXPECT_TRUE(got.DumpSchema);
  EXPECT_EQ(got.ReplayFile, "a.ibt");
  EXPECT_EQ(got.ReplaySpeed, 0.5);
  EXPECT_EQ(got.PollRateHz, 30);
  EXPECT_EQ(got.LogInterval, 250ms);
  EXPECT_FALSE(got.TUIEnabled);
}

// "import" first selects the command; its options come before the paths,
// which are all the arguments after them; only the first word counts.
TEST(ParseArgsTest, TheImportCommandTakesOptionsThenPaths) {
  TempDir dir;
  Config got = RunOk({"import", "-import.jobs=3", "-clickhouse.table", "t", "a.ibt", "dir", "-x"},
                     {{"TORVI_IMPORT_BLOCK_ROWS", "1000"}}, dir.Path());
  EXPECT_TRUE(got.Import);
  EXPECT_EQ(got.ImportJobs, 3);
  EXPECT_EQ(got.ImportBlockRows, 1000);
  EXPECT_EQ(got.ClickHouseTable, "t");
  EXPECT_EQ(got.ImportPaths, (std::vector<std::string>{"a.ibt", "dir", "-x"}));

  got = RunOk({"-tui=false", "import", "a.ibt"}, {}, dir.Path());
  EXPECT_FALSE(got.Import);
  EXPECT_TRUE(got.ImportPaths.empty());

  auto none = Resolve({"import", "-import.jobs=1"}, {}, dir.Path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().status, 2);
  EXPECT_TRUE(none.error().text.starts_with("import: no recording or folder given\nUsage of "))
      << none.error().text;
  EXPECT_NE(none.error().text.find("torvi-client import [options] PATH..."), std::string::npos);
}

TEST(ParseArgsTest, MalformedCommandLinesExitTwo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-clickhouse.addr"}, "flag needs an argument: -clickhouse.addr"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-replay.speed", "fast"}, "invalid value \"fast\" for flag -replay.speed: parse error"},
      {{"-tui=no"}, "invalid value \"no\" for flag -tui: parse error"},
      {{"-log.interval=5"}, "invalid value \"5\" for flag -log.interval: parse error"},
      {{"---tui"}, "bad flag syntax: ---tui"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.args, {}, dir.Path());
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().status, 2);
    EXPECT_FALSE(got.error().viaLogger);
    EXPECT_TRUE(got.error().text.starts_with(c.message + "\nUsage of torvi-client:\n"))
        << got.error().text;
  }
}

// "ingest" first selects the ingest command, with the options after it;
// anything that is no option after them is a mistake.
TEST(ParseArgsTest, IngestSelectsTheIngestCommand) {
  TempDir dir;
  const Config got = RunOk({"ingest", "-ingest.consumer=fleet", "-ingest.batch-size=50",
                            "-ingest.ack-wait=2s", "-nats.url=nats://h:1"},
                           {{"TORVI_INGEST_BATCH_SIZE", "7"}}, dir.Path());
  EXPECT_TRUE(got.Ingest);
  EXPECT_EQ(got.IngestConsumer, "fleet");
  EXPECT_EQ(got.IngestBatchSize, 50);
  EXPECT_EQ(got.IngestAckWait, 2s);
  EXPECT_EQ(got.NATSURL, "nats://h:1");
  EXPECT_FALSE(RunOk({"-tui=false"}, {}, dir.Path()).Ingest);

  auto extra = Resolve({"ingest", "-tui=false", "stream"}, {}, dir.Path());
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().status, 2);
  EXPECT_TRUE(extra.error().text.starts_with("ingest: unexpected argument \"stream\"\n"))
      << extra.error().text;
  auto help = Resolve({"ingest", "-h"}, {}, dir.Path());
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_NE(help.error().text.find("torvi-client ingest [options]"), std::string::npos);
}

TEST(ParseArgsTest, HelpListsEveryOptionWithItsCurrentDefault) {
  TempDir dir;
  const std::string file =
      dir.Write("config.yaml", "nats: {token: yaml-token}\nreplay: {speed: 2}");
  auto got = Resolve({"-nats.stream=ignored", "--help"},
                     {{"TORVI_CLICKHOUSE_PASSWORD", "env-pass"},
                      {"TORVI_NATS_PASSWORD", "env-npass"},
                      {"TORVI_NATS_NKEY", "SUAEXAMPLESEED"},
                      {"TORVI_NATS_URL", "nats://bob:bus-pass@bus:4222"},
                      {"TORVI_LOG_INTERVAL", "1m30s"}},
                     dir.Path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, 0);
  EXPECT_EQ(got.error().text, R"(Usage of torvi-client:
  -clickhouse.addr string
    	ClickHouse connection address (host:port or URL; user:password@ in a URL overrides clickhouse.user and clickhouse.password; several servers separated by commas are used in turn) (default "127.0.0.1:9000")
  -clickhouse.batch-size int
    	Batch size for bulk insertion (default 60)
  -clickhouse.ca-file string
    	PEM file of the CA certificates to trust for ClickHouse over TLS (a private CA); if blank, the system's trusted roots
  -clickhouse.cluster string
    	ClickHouse cluster (from the servers' remote_servers) to make tables on: ON CLUSTER, each table a Distributed table over <table>_local on every node; if blank, one server
  -clickhouse.db string
    	ClickHouse database name (default "default")
  -clickhouse.duckdb-library string
    	Path of DuckDB's library (libduckdb.so, duckdb.dll) for the DuckDB store (clickhouse.addr=duckdb:FILE); if blank, looked for next to the program, then where scripts/install-deps.sh installs it
  -clickhouse.enabled
    	Enable pushing telemetry to ClickHouse (default true)
  -clickhouse.flush-interval duration
    	Max interval between batch flushes (default 500ms)
  -clickhouse.lap-sectors string
    	Sector boundaries of the laps table as comma-separated fractions of the lap distance (e.g. 0.25,0.5,0.75); if blank, thirds
  -clickhouse.local-library string
    	Path of libchdb.so for the embedded store (clickhouse.addr=local:DIR); if blank, looked for next to the program, then where scripts/install-deps.sh installs it
  -clickhouse.password string
    	ClickHouse password
  -clickhouse.secure
    	Use TLS encryption for ClickHouse
  -clickhouse.table string
    	ClickHouse telemetry table name (if blank, auto-creates session_<id>_iracing_telemetry on connect)
  -clickhouse.user string
    	ClickHouse user (default "default")
  -config string
    	Path to config.yaml configuration file (default ")" +
                                  file + R"(")
  -dump-schema
    	Print generated ClickHouse CREATE TABLE DDL from .ibt file and exit
  -import.block-rows int
    	Rows per block (one insert each) the import command sends (default 65536)
  -import.jobs int
    	Recordings the import command decodes and writes at once (one thread each) (default 2)
  -ingest.ack-wait duration
    	How long an ingested message may stay unacknowledged before it is delivered again (default 30s)
  -ingest.batch-size int
    	Messages the ingest command fetches and writes to ClickHouse per batch (default 5000)
  -ingest.consumer string
    	Durable JetStream consumer the ingest command reads with (shared by every ingest process) (default "torvi-ingest")
  -log.interval duration
    	Interval between console telemetry summary logs (default 1m30s)
  -metrics.addr string
    	Prometheus metrics HTTP listen address (e.g. :2112) (default ":2112")
  -metrics.enabled
    	Enable Prometheus metrics exporter (default true)
  -metrics.path string
    	Prometheus metrics HTTP path (default "/metrics")
  -metrics.port int
    	Prometheus metrics HTTP port (default 2112)
  -nats.batch-size int
    	Batch size for NATS JetStream publishing (1 = real-time per-tick) (default 1)
  -nats.ca-file string
    	PEM file of the CA certificates to trust for NATS over tls:// (a private CA); if blank, the system's trusted roots
  -nats.credentials string
    	Path to NATS user .creds file
  -nats.enabled
    	Enable streaming telemetry to NATS JetStream
  -nats.flush-interval duration
    	Max interval between batch flushes for NATS (default 50ms)
  -nats.max-payload int
    	Maximum message payload size in bytes (1048576 = 1MB default) (default 1048576)
  -nats.nkey string
    	Path to NATS .nk seed file or seed string
  -nats.password string
    	NATS password
  -nats.replicas int
    	Replicas of the JetStream stream when the program creates it (a cluster keeps that many copies) (default 1)
  -nats.stream string
    	NATS JetStream stream name (default "IRACING_TELEMETRY")
  -nats.subject string
    	NATS JetStream subject (e.g. telemetry.iracing or telemetry.session.{{session_id}}) (default "telemetry.iracing")
  -nats.token string
    	NATS authentication token
  -nats.url string
    	NATS server connection URL (e.g. nats://127.0.0.1:4222); several servers of a cluster separated by commas (default "nats://bob:xxxxx@bus:4222")
  -nats.user string
    	NATS username
  -query string
    	Run one SQL query on the local store (clickhouse.addr=local:DIR or duckdb:FILE), print the result and exit
  -rate-limit-hz int
    	Polling / ingestion rate in Hz (default 60)
  -replay.file string
    	Path to .ibt telemetry replay file (if blank, connects to live simulator shared memory)
  -replay.loop
    	Loop replay file continuously on EOF (default true)
  -replay.speed float
    	Replay speed multiplier (1.0 = real-time 60Hz) (default 2)
  -replay.unpaced
    	Replay as fast as the outputs take frames (overrides replay.speed)
  -shutdown.timeout duration
    	Longest time from an interrupt to exit; outputs drop what they cannot write by then (default 5s)
  -spool.dir string
    	Folder where frames for ClickHouse and NATS wait on disk while their server is away or their queue is full (written when it is back, also by a later run); if blank, they wait in memory only
  -spool.max-bytes int
    	Most bytes each output's spool keeps; past it frames are dropped and counted (default 268435456)
  -tui
    	Enable interactive terminal cockpit dashboard (TUI) optimized for ultrawide / Xeneon displays (default true)
  -version
    	Print the version and exit

Commands:
  torvi-client import [options] PATH...
    	Import .ibt recordings (files, or folders searched recursively) into the configured
    	ClickHouse, unpaced, each file once (torvi_imports records them), and exit
  torvi-client ingest [options]
    	Consume the JetStream stream (nats.*) with the durable consumer ingest.consumer and
    	write its frames to ClickHouse (clickhouse.*) until interrupted; run several to scale
)");
  for (const char* secret : {"env-pass", "env-npass", "SUAEXAMPLESEED", "bus-pass", "yaml-token"}) {
    EXPECT_EQ(got.error().text.find(secret), std::string::npos) << secret;
  }
}

// ParseArgs itself: the real environment and working directory, and the
// process ends where the record cannot be built.
TEST(ParseArgsDeathTest, EndsTheProcessWithTheStatusAndText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto parseIn = [&dir](std::vector<std::string> args) {
    std::filesystem::current_path(dir.Path());
    ParseArgs(args);
    std::exit(42);
  };
  EXPECT_EXIT(parseIn({"-h"}), testing::ExitedWithCode(0),
              "^Usage of torvi-client:\n  -clickhouse.addr string\n");
  EXPECT_EXIT(parseIn({"-tui", "-nope"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of torvi-client:\n");
  EXPECT_EXIT(parseIn({"-config", "missing.yaml", "-h"}), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error loading config file "
              "missing.yaml: open missing.yaml: no such file or directory\n$");
  EXPECT_EXIT(parseIn({"-tui=false"}), testing::ExitedWithCode(42), "^$");
}

// The README's option table is the generated one (build/tools/options-doc).
TEST(OptionsMarkdownTest, TheReadmeShowsTheTableOfTheOptions) {
  std::ifstream in(std::string(TORVI_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  const std::string table = OptionsMarkdown();
  EXPECT_NE(readme.str().find(table), std::string::npos)
      << "README.md must hold the output of build/tools/options-doc/options-doc:\n"
      << table;
  EXPECT_NE(table.find("| `-clickhouse.batch-size` | `TORVI_CLICKHOUSE_BATCH_SIZE` | "
                       "`clickhouse.batch_size` | `60` |"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("| `-nats.password` | `TORVI_NATS_PASSWORD` | `nats.password` | — |"),
            std::string::npos)
      << table;
}

// The README's example configuration loads as it stands.
TEST(OptionsMarkdownTest, TheReadmeExampleConfigLoads) {
  std::ifstream in(std::string(TORVI_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  const std::string text = readme.str();
  const size_t marker = text.find("<!-- example config -->");
  ASSERT_NE(marker, std::string::npos);
  const size_t start = text.find("```yaml\n", marker);
  ASSERT_NE(start, std::string::npos);
  const size_t end = text.find("```\n", start + 8);
  ASSERT_NE(end, std::string::npos);
  TempDir dir;
  const std::string path = dir.Write("config.yaml", text.substr(start + 8, end - start - 8));
  Config cfg;
  auto loaded = cfg.LoadYAML(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(cfg.MetricsAddr, "127.0.0.1:2112");
  EXPECT_EQ(cfg.ShutdownTimeout, std::chrono::seconds(5));
  EXPECT_EQ(cfg.NATSMaxPayloadBytes, 1048576);
}

// The Windows release's config.yaml loads as it stands and keeps the
// program's defaults but for the status page, which stays on this PC.
TEST(OptionsMarkdownTest, TheWindowsReleaseConfigLoads) {
  Config cfg;
  auto loaded = cfg.LoadYAML(std::string(TORVI_SOURCE_DIR) + "/packaging/windows/config.yaml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  Config defaults;
  EXPECT_EQ(cfg.ClickHouseEnabled, defaults.ClickHouseEnabled);
  // The release keeps every lap on the racer's own machine out of the box:
  // the DuckDB file in Documents, where the program's own default is a server.
  EXPECT_EQ(cfg.ClickHouseAddr, "duckdb:");
  EXPECT_NE(defaults.ClickHouseAddr, "duckdb:");
  EXPECT_EQ(cfg.ClickHouseCAFile, "");
  EXPECT_EQ(cfg.NATSEnabled, defaults.NATSEnabled);
  EXPECT_EQ(cfg.NATSURL, defaults.NATSURL);
  EXPECT_EQ(cfg.TUIEnabled, defaults.TUIEnabled);
  EXPECT_EQ(cfg.MetricsAddr, "127.0.0.1:2112");
}

TEST(ParseArgsTest, ConfigFileBesideTheExecutableWhenTheSearchFindsNone) {
  TempDir root;
  root.Write("exe/config.yaml", "url: http://beside-exe:8123\n");
  std::filesystem::create_directories(root.Path() / "work");
  auto lookup = [](std::string_view) { return std::string(); };

  auto got = ParseArgsWith({}, lookup, root.Path() / "work", root.Path() / "exe");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->ConfigFile, (root.Path() / "exe/config.yaml").string());
  EXPECT_EQ(got->ClickHouseAddr, "http://beside-exe:8123");

  // The working directory's file wins.
  root.Write("work/config.yaml", "url: http://in-work:8123\n");
  got = ParseArgsWith({}, lookup, root.Path() / "work", root.Path() / "exe");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->ClickHouseAddr, "http://in-work:8123");
}

}  // namespace
}  // namespace torvi::config
