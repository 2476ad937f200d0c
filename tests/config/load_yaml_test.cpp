#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "config/config.hpp"
#include "temp_dir.hpp"

namespace torvi::config {
namespace {

using namespace std::chrono_literals;

// Loads text as a config file onto a default record.
struct Loaded {
  Config cfg;
  Status status;
  std::string path;
};

Loaded Load(const std::string& text) {
  TempDir dir;
  Loaded out;
  out.path = dir.Write("c.yaml", text);
  out.status = out.cfg.LoadYAML(out.path);
  return out;
}

TEST(LoadYAMLTest, AppliesEveryKey) {
  Loaded got = Load(R"(
clickhouse:
  user: ch-user
  password: ch-pass
  url: https://db.example:8443
  database: telemetry
  table: laps
  cluster: league
  enabled: false
  secure: true
  batch_size: 120
  flush_interval: 1s
nats:
  enabled: true
  url: nats://bus:4222
  stream: S
  subject: telemetry.session.{{session_id}}
  user: nu
  password: np
  token: tok
  credentials: /c.creds
  nkey: /k.nk
  max_payload_bytes: 2048
  batch_size: 10
  flush_interval: 250ms
metrics:
  enabled: false
  port: 9100
  path: /m
replay:
  file: lap.ibt
  loop: false
  speed: 2.5
tui:
  enabled: false
logging:
  interval: 1m30s
unknown_key: [ignored]
)");
  ASSERT_TRUE(got.status.has_value()) << got.status.error().Message();
  Config want;
  want.ConfigFile = got.path;
  want.ClickHouseUser = "ch-user";
  want.ClickHousePassword = "ch-pass";
  want.ClickHouseURL = "https://db.example:8443";
  want.ClickHouseAddr = "https://db.example:8443";
  want.ClickHouseDB = "telemetry";
  want.ClickHouseTable = "laps";
  want.ClickHouseCluster = "league";
  want.ClickHouseEnabled = false;
  want.ClickHouseSecure = true;
  want.ClickHouseBatchSize = 120;
  want.ClickHouseFlushInterval = 1s;
  want.ClickHouseBatchSizeGiven = true;
  want.ClickHouseFlushIntervalGiven = true;
  want.NATSEnabled = true;
  want.NATSURL = "nats://bus:4222";
  want.NATSStream = "S";
  want.NATSSubject = "telemetry.session.{{session_id}}";
  want.NATSUser = "nu";
  want.NATSPassword = "np";
  want.NATSToken = "tok";
  want.NATSCredentials = "/c.creds";
  want.NATSNkey = "/k.nk";
  want.NATSMaxPayloadBytes = 2048;
  want.NATSBatchSize = 10;
  want.NATSFlushInterval = 250ms;
  want.MetricsEnabled = false;
  want.MetricsPort = 9100;
  want.MetricsAddr = ":9100";
  want.MetricsPath = "/m";
  want.ReplayFile = "lap.ibt";
  want.ReplayLoop = false;
  want.ReplaySpeed = 2.5;
  want.TUIEnabled = false;
  want.LogInterval = 90s;
  // The key it does not know is ignored, with a warning.
  ASSERT_EQ(got.cfg.ConfigWarnings.size(), 1u);
  EXPECT_NE(got.cfg.ConfigWarnings[0].find(R"(unknown key "unknown_key" ignored)"),
            std::string::npos);
  want.ConfigWarnings = got.cfg.ConfigWarnings;
  EXPECT_EQ(got.cfg, want);
}

// Each case starts from the defaults; check reads the fields it is about.
struct Case {
  const char* name;
  const char* yaml;
  std::function<void(const Config&)> check;
};

void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded got = Load(c.yaml);
    ASSERT_TRUE(got.status.has_value()) << got.status.error().Message();
    c.check(got.cfg);
  }
}

TEST(LoadYAMLTest, DerivesTheClickHouseAddress) {
  RunCases({
      {"host alone", "host: db",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHouseAddr, "db:9000");
         EXPECT_EQ(c.ClickHouseHost, "db");
         EXPECT_EQ(c.ClickHouseURL, "");
       }},
      {"host with port", "clickhouse: {host: db, port: 9440}",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseAddr, "db:9440"); }},
      {"host with colon", "clickhouse: {host: 'db:1234', port: 9440}",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseAddr, "db:1234"); }},
      {"managed cloud", "HOST: abc.eu-west-1.aws.ClickHouse.cloud",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHouseAddr, "abc.eu-west-1.aws.ClickHouse.cloud:8443");
       }},
      {"managed cloud with port", "host: abc.clickhouse.cloud\nclickhouse: {port: 9440}",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseAddr, "abc.clickhouse.cloud:9440"); }},
      {"look-alike domain", "host: clickhouse.cloud.example.com",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseAddr, "clickhouse.cloud.example.com:9000"); }},
      {"section host first", "host: top\nHOST: upper\nclickhouse: {host: inner}",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseAddr, "inner:9000"); }},
      {"host before HOST", "host: top\nHOST: upper",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseHost, "top"); }},
      {"url over host", "url: http://u:8123\nhost: h",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHouseAddr, "http://u:8123");
         EXPECT_EQ(c.ClickHouseHost, "h");
       }},
      {"url order", "URL: upper\nurl: lower\nclickhouse: {url: inner}",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseURL, "inner"); }},
      {"url before URL", "URL: upper\nurl: lower",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseAddr, "lower"); }},
      {"url that is the default address", "url: 127.0.0.1:9000\nhost: h",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseAddr, "h:9000"); }},
      {"port alone changes only metrics", "port: 7000\nclickhouse: {port: 9440}",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHouseAddr, "127.0.0.1:9000");
         EXPECT_EQ(c.MetricsPort, 7000);
       }},
  });
}

TEST(LoadYAMLTest, GivenRules) {
  RunCases({
      {"empty file", "",
       [](const Config& c) {
         Config want;
         want.ConfigFile = c.ConfigFile;
         EXPECT_EQ(c, want);
         EXPECT_FALSE(c.ConfigFile.empty());
       }},
      {"comments only", "# nothing\n",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseUser, "default"); }},
      {"zero and negative numbers", R"(
replay: {speed: 0}
clickhouse: {batch_size: 0, flush_interval: -1s}
nats: {max_payload_bytes: -5, batch_size: 0, flush_interval: "0"}
logging: {interval: 0s}
)",
       [](const Config& c) {
         EXPECT_EQ(c.ReplaySpeed, 1);
         EXPECT_EQ(c.ClickHouseBatchSize, 60);
         EXPECT_EQ(c.ClickHouseFlushInterval, 500ms);
         EXPECT_EQ(c.NATSMaxPayloadBytes, 1048576);
         EXPECT_EQ(c.NATSBatchSize, 1);
         EXPECT_EQ(c.NATSFlushInterval, 50ms);
         EXPECT_EQ(c.LogInterval, 5s);
       }},
      {"negative speed", "replay: {speed: -2}",
       [](const Config& c) { EXPECT_EQ(c.ReplaySpeed, 1); }},
      {"empty strings", "clickhouse: {user: '', database: ''}\nuser: ''",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHouseUser, "default");
         EXPECT_EQ(c.ClickHouseDB, "default");
       }},
      {"top-level user and password", "user: u\npassword: p",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHouseUser, "u");
         EXPECT_EQ(c.ClickHousePassword, "p");
       }},
      {"section user first", "user: u\nclickhouse: {user: inner}",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseUser, "inner"); }},
      {"section enabled false wins", "clickhouse: {enabled: false}\nclickhouse_enabled: true",
       [](const Config& c) { EXPECT_FALSE(c.ClickHouseEnabled); }},
      {"top-level enabled", "clickhouse_enabled: false\nnats_enabled: true",
       [](const Config& c) {
         EXPECT_FALSE(c.ClickHouseEnabled);
         EXPECT_TRUE(c.NATSEnabled);
       }},
      {"section nats enabled false wins", "nats: {enabled: false}\nnats_enabled: true",
       [](const Config& c) { EXPECT_FALSE(c.NATSEnabled); }},
      {"null bool is absent", "clickhouse: {enabled: ~}\nclickhouse_enabled: false",
       [](const Config& c) { EXPECT_FALSE(c.ClickHouseEnabled); }},
      {"yes and off", "tui: {enabled: off}\nreplay: {loop: 'no'}\nmetrics: {enabled: Yes}",
       [](const Config& c) {
         EXPECT_FALSE(c.TUIEnabled);
         EXPECT_FALSE(c.ReplayLoop);
         EXPECT_TRUE(c.MetricsEnabled);
       }},
      {"keys are case-sensitive", "Clickhouse: {user: x}\nUser: y\nNATS_ENABLED: true",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHouseUser, "default");
         EXPECT_FALSE(c.NATSEnabled);
       }},
      {"null sections", "clickhouse:\nnats: ~\nmetrics:\n",
       [](const Config& c) { EXPECT_EQ(c.ClickHouseAddr, "127.0.0.1:9000"); }},
      {"scalars as text", "clickhouse: {password: 12345, database: true, table: 1.50}",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHousePassword, "12345");
         EXPECT_EQ(c.ClickHouseDB, "true");
         EXPECT_EQ(c.ClickHouseTable, "1.50");
       }},
      {"number forms",
       "clickhouse: {batch_size: 0x20}\nnats: {batch_size: 1_000, max_payload_bytes: 1e3}\nreplay: "
       "{speed: 3}",
       [](const Config& c) {
         EXPECT_EQ(c.ClickHouseBatchSize, 32);
         EXPECT_EQ(c.NATSBatchSize, 1000);
         EXPECT_EQ(c.NATSMaxPayloadBytes, 1000);
         EXPECT_EQ(c.ReplaySpeed, 3);
       }},
      {"quoted duration", "logging: {interval: \"2s\"}",
       [](const Config& c) { EXPECT_EQ(c.LogInterval, 2s); }},
      {"anchors", "a: &d 3s\nlogging: {interval: *d}",
       [](const Config& c) { EXPECT_EQ(c.LogInterval, 3s); }},
  });
}

TEST(LoadYAMLTest, MetricsPortAndAddress) {
  RunCases({
      {"metrics_port", "metrics_port: 9200",
       [](const Config& c) {
         EXPECT_EQ(c.MetricsPort, 9200);
         EXPECT_EQ(c.MetricsAddr, ":9200");
       }},
      {"metrics_port and addr", "metrics_port: 9200\nmetrics: {addr: '127.0.0.1:9300'}",
       [](const Config& c) {
         EXPECT_EQ(c.MetricsPort, 9200);
         EXPECT_EQ(c.MetricsAddr, "127.0.0.1:9300");
       }},
      {"first non-zero", "metrics: {port: 0}\nmetrics_port: 0\nport: 9400",
       [](const Config& c) { EXPECT_EQ(c.MetricsAddr, ":9400"); }},
      {"section port first", "metrics: {port: 9500}\nmetrics_port: 9200\nport: 9400",
       [](const Config& c) { EXPECT_EQ(c.MetricsPort, 9500); }},
      {"negative counts", "metrics: {port: -1}\nport: 9400",
       [](const Config& c) {
         EXPECT_EQ(c.MetricsPort, -1);
         EXPECT_EQ(c.MetricsAddr, ":-1");
       }},
      {"addr alone", "metrics: {addr: ':1'}",
       [](const Config& c) {
         EXPECT_EQ(c.MetricsPort, 2112);
         EXPECT_EQ(c.MetricsAddr, ":1");
       }},
  });
}

TEST(LoadYAMLTest, AWrongTypeAnywhereAppliesNothing) {
  struct Bad {
    const char* yaml;
    const char* cause;
  } cases[] = {
      {"user: x\nlogging: {interval: 5}",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!int `5` into duration"},
      {"user: x\nlogging: {interval: soon}",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `soon` into duration"},
      {"clickhouse:\n  batch_size: \"60\"",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `60` into int"},
      {"clickhouse:\n  batch_size: many",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `many` into int"},
      {"clickhouse:\n  batch_size: 1.5e300",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!float `1.5e300` into int"},
      {"port: 18446744073709551615",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!int `1844674...` into int"},
      {"user: [a, b]", "yaml: unmarshal errors: line 1: cannot unmarshal !!seq into string"},
      {"nats:\n  token: {a: 1}",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!map into string"},
      {"replay: {speed: fast}",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!str `fast` into float"},
      {"tui: {enabled: \"true\"}",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!str `true` into bool"},
      {"clickhouse_enabled: 1",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!int `1` into bool"},
      {"metrics: 5", "yaml: unmarshal errors: line 1: cannot unmarshal !!int `5` into mapping"},
      {"just text",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!str `just text` into mapping"},
      {"- a\n- b", "yaml: unmarshal errors: line 1: cannot unmarshal !!seq into mapping"},
      {"user: a\nuser: b", "yaml: unmarshal errors: line 2: key \"user\" is given twice"},
      {"metrics: {port: x}\nreplay: {loop: 2}",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!str `x` into int; line 2: cannot "
       "unmarshal !!int `2` into bool"},
      {"user: [a", "yaml: line 1: end of sequence flow not found"},
      {"a: b: c", "yaml: line 1: illegal map value"},
  };
  for (const auto& c : cases) {
    Loaded got = Load(c.yaml);
    ASSERT_FALSE(got.status.has_value()) << c.yaml;
    EXPECT_EQ(got.status.error().Message(), "failed to parse yaml " + got.path + ": " + c.cause);
    EXPECT_EQ(got.cfg, Config()) << c.yaml;
  }
}

// A key the program does not know is a typo more often than not: one
// warning each, with the file, the line and the nearest known key; the rest
// of the file applies and the key's setting stays at its default.
TEST(LoadYAMLTest, UnknownKeysAreNamedWithTheirPlaceAndTheNearestKey) {
  struct Case {
    const char* text;
    std::string want;  // after "<path>, "
  };
  const Case cases[] = {
      {"clickhose:\n  host: db.example\n",
       R"(line 1: unknown key "clickhose" ignored (did you mean clickhouse?))"},
      {"metrics:\n  adress: 0.0.0.0:2112\n",
       R"(line 2: unknown key "metrics.adress" ignored (did you mean metrics.addr?))"},
      {"nats:\n  enabled: true\n  ulr: nats://bus:4222\n",
       R"(line 3: unknown key "nats.ulr" ignored (did you mean nats.url?))"},
      {"replay:\n  Speed: 2\n",
       R"(line 2: unknown key "replay.Speed" ignored (did you mean replay.speed?))"},
      {"spool:\n  maxbytes: 10\n",
       R"(line 2: unknown key "spool.maxbytes" ignored (did you mean spool.max_bytes?))"},
      {"colour: blue\n", R"(line 1: unknown key "colour" ignored)"},  // nothing near it
  };
  for (const Case& c : cases) {
    Loaded got = Load(c.text);
    ASSERT_TRUE(got.status) << c.text << got.status.error().Message();
    ASSERT_EQ(got.cfg.ConfigWarnings.size(), 1u) << c.text;
    EXPECT_EQ(got.cfg.ConfigWarnings[0], "[Config] " + got.path + ", " + c.want);
  }
  // The known keys beside a misspelt one still apply; the misspelt one's
  // setting keeps its default.
  Loaded got = Load("clickhouse:\n  database: telemetry\n  tabel: laps\nmetrics:\n  adress: x:1\n");
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.cfg.ClickHouseDB, "telemetry");
  EXPECT_EQ(got.cfg.ClickHouseTable, Config().ClickHouseTable);
  EXPECT_EQ(got.cfg.MetricsAddr, Config().MetricsAddr);
  EXPECT_EQ(got.cfg.ConfigWarnings.size(), 2u);
  EXPECT_TRUE(Load("clickhouse:\n  database: telemetry\n").cfg.ConfigWarnings.empty());
}

TEST(LoadYAMLTest, ReadErrorsComeBackUnchanged) {
  TempDir dir;
  Config cfg;
  const std::string missing = (dir.Path() / "missing.yaml").string();
  Status st = cfg.LoadYAML(missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + missing + ": no such file or directory");

  st = cfg.LoadYAML(dir.Path().string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "read " + dir.Path().string() + ": is a directory");
  EXPECT_EQ(cfg, Config());
}

}  // namespace
}  // namespace torvi::config
