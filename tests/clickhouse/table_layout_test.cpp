#include "clickhouse/table_layout.hpp"

#include <gtest/gtest.h>

#include "clickhouse/laps_table.hpp"
#include "clickhouse/sink.hpp"

namespace torvi::clickhouse {
namespace {

TEST(TableLayoutTest, OneServerRunsTheStatementsAsTheyStand) {
  const TableLayout one;
  const std::string create = GetCreateLapsTableSQL("default", "t_laps");
  EXPECT_EQ(one.Create(create, "default", "t_laps", kLapsShardKey),
            std::vector<std::string>{create});
  EXPECT_EQ(one.StorageTable("t"), "t");
  EXPECT_EQ(one.AlterRows("default", "t"), "ALTER TABLE default.`t`");
  EXPECT_EQ(one.Truncate("default", "t"), "TRUNCATE TABLE default.`t`");
  EXPECT_EQ(one.AlterColumns("default", "t"), std::vector<std::string>{"ALTER TABLE default.`t`"});
  EXPECT_EQ(GetAddDerivedColumnsSQL("default", "t", one), GetAddDerivedColumnsSQL("default", "t"));
}

TEST(TableLayoutTest, AClusterGetsLocalTablesAndADistributedTableOverThem) {
  const TableLayout cluster("league");
  const auto create =
      cluster.Create(GetCreateTableSQL("db", "telemetry"), "db", "telemetry", kTelemetryShardKey);
  ASSERT_EQ(create.size(), 2u);
  EXPECT_TRUE(create[0].starts_with(
      "\nCREATE TABLE IF NOT EXISTS db.`telemetry_local` ON CLUSTER league (\n    timestamp "))
      << create[0];
  EXPECT_TRUE(create[0].ends_with(GetCreateTableSQL("db", "telemetry").substr(48))) << create[0];
  EXPECT_EQ(create[1],
            "CREATE TABLE IF NOT EXISTS db.`telemetry` ON CLUSTER league AS db.`telemetry_local` "
            "ENGINE = Distributed('league', 'db', 'telemetry_local', cityHash64(car_number, "
            "driver_name))");
  EXPECT_EQ(cluster.AlterRows("db", "t"), "ALTER TABLE db.`t_local` ON CLUSTER league");
  EXPECT_EQ(cluster.Truncate("db", "t"), "TRUNCATE TABLE db.`t_local` ON CLUSTER league");
  // Both carry the columns: the Distributed table has its own list.
  const auto derived = GetAddDerivedColumnsSQL("db", "t", cluster);
  ASSERT_EQ(derived.size(), 10u);
  EXPECT_EQ(derived[0],
            "ALTER TABLE db.`t_local` ON CLUSTER league ADD COLUMN IF NOT EXISTS lat_g Float32 "
            "CODEC(Gorilla, ZSTD(1))");
  EXPECT_TRUE(derived[5].starts_with("ALTER TABLE db.`t` ON CLUSTER league ADD COLUMN "))
      << derived[5];
}

TEST(TableLayoutTest, NamesCannotChangeTheStatements) {
  // Cluster, database and table names from the configuration: quoted as
  // identifiers, escaped as the engine's string arguments.
  const TableLayout cluster("it's");
  const auto create =
      cluster.Create(GetCreateLapsTableSQL("my-db", "a`b"), "my-db", "a`b", kLapsShardKey);
  ASSERT_EQ(create.size(), 2u);
  EXPECT_TRUE(create[0].starts_with(
      "CREATE TABLE IF NOT EXISTS `my-db`.`a\\`b_local` ON CLUSTER `it's` (\n"))
      << create[0];
  EXPECT_EQ(create[1],
            "CREATE TABLE IF NOT EXISTS `my-db`.`a\\`b` ON CLUSTER `it's` AS "
            "`my-db`.`a\\`b_local` ENGINE = Distributed('it\\'s', 'my-db', 'a`b_local', "
            "cityHash64(session, car_idx, driver))");
}

}  // namespace
}  // namespace torvi::clickhouse
