// The telemetry table's value readers against blocks whose columns are not
// the ones the table is made with (a table from an older or hand-made
// schema): a value the column cannot hold names its column and itself.
#include "clickhouse/telemetry_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace torvi::clickhouse {
namespace {

TEST(TelemetryTable, EveryColumnReadsItsValueIntoABlock) {
  auto block = InsertBlock::Create(TelemetryColumnSpecs());
  ASSERT_TRUE(block.has_value()) << block.error().Message();
  telemetry::Frame f;
  f.DriverName = "Ada Quill";
  f.CarIdxTrackSurface = {3, -1};
  ASSERT_TRUE(AppendFrameRow(*block, f).has_value());
  ASSERT_TRUE(AppendFrameRow(*block, f).has_value());
  EXPECT_EQ(block->Rows(), 2u);
  EXPECT_TRUE(block->Check().has_value());

  std::set<std::string_view> names;
  for (const ColumnDef& c : TelemetryColumnDefs()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " twice";
  }
}

TEST(TelemetryTable, AValueTheColumnCannotHoldNamesTheColumnAndTheValue) {
  struct Case {
    std::string column;
    std::string type;  // what the table has instead of ours
    void (*set)(telemetry::Frame&);
    std::string error;
  };
  const Case cases[] = {
      {"gear", "UInt8", [](telemetry::Frame& f) { f.Gear = -1; },
       "column \"gear\" (UInt8) cannot take the value -1"},
      {"driver_name", "Int32", [](telemetry::Frame& f) { f.DriverName = "Ada"; },
       "column \"driver_name\" (Int32) cannot take a string of 3 bytes"},
      {"lap", "UInt16", [](telemetry::Frame& f) { f.Lap = 70000; },
       "column \"lap\" (UInt16) cannot take the value 70000"},
  };
  for (const Case& c : cases) {
    auto specs = TelemetryColumnSpecs();
    for (ColumnSpec& s : specs) {
      if (s.name == c.column) s.type = c.type;
    }
    auto block = InsertBlock::Create(specs);
    ASSERT_TRUE(block.has_value()) << block.error().Message();
    telemetry::Frame f;
    c.set(f);
    auto appended = AppendFrameRow(*block, f);
    ASSERT_FALSE(appended.has_value()) << c.column;
    EXPECT_NE(appended.error().Message().find(c.error), std::string::npos)
        << appended.error().Message();
    // The columns before it took the row: the block takes nothing more.
    EXPECT_FALSE(AppendFrameRow(*block, telemetry::Frame{}).has_value());
  }
}

TEST(TelemetryTable, ABlockOfOtherColumnsIsRefused) {
  auto block = InsertBlock::Create({{"a", "Int32"}, {"b", "String"}});
  ASSERT_TRUE(block.has_value());
  auto appended = AppendFrameRow(*block, telemetry::Frame{});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().Message(), "row has 46 values for 2 columns");
}

}  // namespace
}  // namespace torvi::clickhouse
