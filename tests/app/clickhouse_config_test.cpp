// The ClickHouse settings the program hands its sink: the embedded store
// inserts on a cadence of its own unless the user set one, in any of the
// places options come from; a server keeps the configured one.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/app.hpp"
#include "clickhouse/embedded.hpp"
#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace torvi::app {
namespace {

using namespace std::chrono_literals;

TEST(ClickHouseConfigTest, TheEmbeddedStoreHasItsOwnCadenceUnlessOneIsGiven) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string yaml;  // config.yaml in the working directory, when not empty
    int64_t batch;
    Duration flush;
  };
  const std::string local = "-clickhouse.addr=local:store";
  const Case cases[] = {
      {"server, defaults", {}, {}, "", 60, 500ms},
      {"server, given", {"-clickhouse.batch-size=7"}, {}, "", 7, 500ms},
      {"local, defaults",
       {local},
       {},
       "",
       clickhouse::kLocalBatchSize,
       clickhouse::kLocalFlushInterval},
      {"local from the environment",
       {},
       {{"TORVI_CLICKHOUSE_ADDR", "local:store"}},
       "",
       clickhouse::kLocalBatchSize,
       clickhouse::kLocalFlushInterval},
      // The server's own default, given explicitly, is kept.
      {"local, batch on the command line",
       {local, "-clickhouse.batch-size", "60"},
       {},
       "",
       60,
       clickhouse::kLocalFlushInterval},
      {"local, flush on the command line",
       {local, "--clickhouse.flush-interval=500ms"},
       {},
       "",
       clickhouse::kLocalBatchSize,
       500ms},
      {"local, both in the environment",
       {local},
       {{"TORVI_CLICKHOUSE_BATCH_SIZE", "60"}, {"TORVI_CLICKHOUSE_FLUSH_INTERVAL", "500ms"}},
       "",
       60,
       500ms},
      {"local, an environment value that does not parse",
       {local},
       {{"TORVI_CLICKHOUSE_BATCH_SIZE", "many"}},
       "",
       clickhouse::kLocalBatchSize,
       clickhouse::kLocalFlushInterval},
      {"local, batch in the file",
       {local},
       {},
       "clickhouse: {batch_size: 60}\n",
       60,
       clickhouse::kLocalFlushInterval},
      {"local, flush in the file",
       {},
       {},
       "clickhouse: {url: \"local:store\", flush_interval: 1s}\n",
       clickhouse::kLocalBatchSize,
       1s},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (!c.yaml.empty()) std::ofstream(dir.File("config.yaml")) << c.yaml;
    auto cfg = config::ParseArgsWith(
        c.args,
        [&](std::string_view name) {
          auto it = c.env.find(std::string(name));
          return it == c.env.end() ? std::string() : it->second;
        },
        dir.Path());
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().text;
    const clickhouse::Config got = ClickHouseConfig(*cfg);
    EXPECT_EQ(got.BatchSize, c.batch) << c.name;
    EXPECT_EQ(got.FlushInterval, c.flush) << c.name;
  }
}

}  // namespace
}  // namespace torvi::app
