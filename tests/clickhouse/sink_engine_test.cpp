// The sink's statements and rows against the modern engine, which knows
// the codecs and DateTime64 that the 18.x server does not.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "chdb_engine.hpp"
#include "clickhouse/laps_table.hpp"
#include "clickhouse/sink.hpp"
#include "clickhouse/table_layout.hpp"

namespace torvi::clickhouse {
namespace {

using testing::Engine;

class SinkEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the embedded engine cannot run under sanitizers";
#endif
    ASSERT_TRUE(Engine::Get().ok()) << Engine::Get().why();
  }
  static std::string Q(const std::string& sql) { return Engine::Get().Query(sql); }
};

TEST_F(SinkEngineTest, CreateStatementRunsAsIs) {
  const std::string table = "session_1714568400_0a1b2c3d_quill_iracing_telemetry";
  ASSERT_EQ(Q(GetCreateTableSQL("default", table)), "");
  EXPECT_EQ(Q(fmt::format("SELECT count() FROM system.columns WHERE database = 'default' AND "
                          "table = '{}'",
                          table)),
            "46\n");
  EXPECT_EQ(Q(fmt::format("SELECT type FROM system.columns WHERE table = '{}' AND name IN "
                          "('timestamp', 'driver_name') ORDER BY name",
                          table)),
            "LowCardinality(String)\nDateTime64(3, \\'UTC\\')\n");
  // Running it again is harmless.
  EXPECT_EQ(Q(GetCreateTableSQL("default", table)), "");
}

TEST_F(SinkEngineTest, AltersUpgradeATableWithoutTheDerivedColumns) {
  std::string sql = GetCreateTableSQL("default", "old_laps");
  // The same table as it was before the five derived columns.
  const size_t cut = sql.find(",\n    lat_g Float32");
  ASSERT_NE(cut, std::string::npos);
  sql = sql.substr(0, cut) + "\n" + sql.substr(sql.find(") ENGINE"));
  ASSERT_EQ(Q(sql), "");
  EXPECT_EQ(Q("SELECT count() FROM system.columns WHERE table = 'old_laps'"), "41\n");
  for (const auto& alter : GetAddDerivedColumnsSQL("default", "old_laps")) EXPECT_EQ(Q(alter), "");
  EXPECT_EQ(Q("SELECT count() FROM system.columns WHERE table = 'old_laps'"), "46\n");
  for (const auto& alter : GetAddDerivedColumnsSQL("default", "old_laps")) EXPECT_EQ(Q(alter), "");
}

// The engine has no cluster to run them on; its parser still checks every
// statement of the cluster layout in the modern types.
TEST_F(SinkEngineTest, ClusterStatementsParse) {
  const TableLayout cluster("league");
  std::vector<std::string> all =
      cluster.Create(GetCreateTableSQL("default", "t"), "default", "t", kTelemetryShardKey);
  for (auto& s : cluster.Create(GetCreateLapsTableSQL("default", "t_laps"), "default", "t_laps",
                                kLapsShardKey)) {
    all.push_back(s);
  }
  for (auto& s : GetAddDerivedColumnsSQL("default", "t", cluster)) all.push_back(s);
  all.push_back(cluster.Truncate("default", "t"));
  all.push_back(cluster.AlterRows("default", "t") + " DELETE WHERE session_tick = 1");
  for (const std::string& sql : all) {
    std::string stmt = sql;
    while (!stmt.empty() && (stmt.back() == ';' || stmt.back() == '\n')) stmt.pop_back();
    const std::string ast = Q("EXPLAIN AST " + stmt);
    EXPECT_FALSE(ast.starts_with("ERROR")) << stmt << "\n" << ast;
  }
  // What the parser refuses shows as an error.
  EXPECT_TRUE(
      Q("EXPLAIN AST CREATE TABLE t ON CLUSTER (x Int8) ENGINE = Log").starts_with("ERROR"));
}

TEST_F(SinkEngineTest, RowsReadBackWithTheFramesValues) {
  ASSERT_EQ(Q(GetCreateTableSQL("default", "rows")), "");
  auto block = InsertBlock::Create(TelemetryColumnSpecs());
  ASSERT_TRUE(block.has_value()) << block.error().Message();
  telemetry::Frame f;
  f.Timestamp = telemetry::TimePoint(std::chrono::milliseconds(1714568400123LL) +
                                     std::chrono::microseconds(456));
  f.SessionTime = 932.0166673019306;
  f.SessionTick = -1;  // stored as its unsigned 32 bits
  f.SessionFlags = 0x10000 | 0x4 | 0x1 | 0xC000;
  f.Speed = 10;
  f.LatAccel = 9.80665f;
  f.LapDistPct = 0.25f;
  f.RPM = 6123.456f;
  f.CarIdxTrackSurface = {3, -1, 0};
  f.DriverName = "Ada Quill";
  f.CarNumber = "#42";
  ASSERT_TRUE(AppendFrameRow(*block, f).has_value());
  telemetry::Frame g;
  g.SessionTick = 7;
  g.SessionFlags = 0x108;
  ASSERT_TRUE(AppendFrameRow(*block, g).has_value());

  const std::string path = fmt::format("/tmp/torvi-sink-{}.native", getpid());
  std::string bytes;
  block->Encode(bytes, false);
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(Q(fmt::format("INSERT INTO default.rows SELECT * FROM file('{}', Native)", path)), "");
  std::remove(path.c_str());
  EXPECT_EQ(
      Q("SELECT timestamp, session_time, session_tick, hex(reinterpretAsUInt32(speed_mph)), "
        "hex(reinterpretAsUInt32(rpm)), lat_g, lap_pct, total_g, flag_green, flag_yellow, "
        "flag_checkered, flag_caution, flag_black, car_idx_track_surface, driver_name, car_number "
        "FROM default.rows ORDER BY session_tick"),
      fmt::format(
          "1970-01-01 00:00:00.000\t0\t7\t00\t00\t0\t0\t0\t0\t1\t0\t0\t0\t[]\t\t\n"
          "2024-05-01 "
          "13:00:00.123\t932.0166673019306\t4294967295\t{:08X}\t{:08X}\t1\t25\t1\t1\t0\t1\t1\t1\t"
          "[3,-1,0]\tAda Quill\t#42\n",
          std::bit_cast<uint32_t>(10.0f * 2.2369363f), std::bit_cast<uint32_t>(6123.456f)));
}

TEST_F(SinkEngineTest, LapRowsReadBackWithTheLapsValues) {
  ASSERT_EQ(Q(GetCreateLapsTableSQL("default", "t_laps")), "");
  ASSERT_EQ(Q(GetCreateLapsTableSQL("default", "t_laps")), "");  // again: harmless
  auto block = InsertBlock::Create(LapColumnSpecs());
  ASSERT_TRUE(block.has_value()) << block.error().Message();
  telemetry::Lap lap;
  lap.Number = 4;
  lap.CarIdx = 2;
  lap.Driver = "Ada Quill";
  lap.Time = 61.25;
  lap.Valid = false;
  lap.TimeFromSim = true;
  lap.Faults = telemetry::kLapPitRoad | telemetry::kLapOffTrack;
  lap.SectorTimes = {20.5, 20.25, 20.5};
  lap.TopSpeed = 55.5f;
  lap.MinSpeed = 20.25f;
  lap.FuelUsed = 1.5f;
  lap.AvgThrottle = 0.5f;
  lap.AvgBrake = 0.125f;
  lap.StartTime = 900;
  lap.EndTime = 961.25;
  lap.StartTick = 100;
  lap.EndTick = 3774;
  lap.Finished = telemetry::TimePoint(std::chrono::seconds(1714568400));
  lap.PathPct = {0.5f, 0.75f};
  lap.PathLat = {47.25, 47.5};
  lap.PathLon = {14.75, 14.5};
  lap.PathSpeed = {40.5f, 50};
  ASSERT_TRUE(AppendLapRow(*block, "1714568400_0a1b2c3d", lap).has_value());

  const std::string path = fmt::format("/tmp/torvi-laps-{}.native", getpid());
  std::string bytes;
  block->Encode(bytes, false);
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(Q(fmt::format("INSERT INTO default.t_laps SELECT * FROM file('{}', Native)", path)),
            "");
  std::remove(path.c_str());
  EXPECT_EQ(Q("SELECT * FROM default.t_laps"),
            "1714568400_0a1b2c3d\t2\tAda Quill\t4\t61.25\t0\t1\tpit_road,off_track\t"
            "[20.5,20.25,20.5]\t55.5\t20.25\t1.5\t0.5\t0.125\t900\t961.25\t100\t3774\t"
            "2024-05-01 13:00:00\t[0.5,0.75]\t[47.25,47.5]\t[14.75,14.5]\t[40.5,50]\n");
}

}  // namespace
}  // namespace torvi::clickhouse
