/*
 * These tests cover pure functions and need no server: table names built from a template, session
 * id and driver; SQL identifier quoting and string-literal escaping; and the CREATE TABLE text a
 * ReplayReader derives from a file's variable headers. The fixture file is written to a temp
 * directory and read back, first unconnected and then connected, to show that variables appear
 * only after Connect.
 */
#include <gtest/gtest.h>

#include "app/schema_dump.hpp"
#include "base/sql_quote.hpp"
#include "clickhouse/session_table_name.hpp"
#include "irsdk/ibt_writer.hpp"
#include "irsdk/replay_reader.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

TEST(SessionTableNameTest, Table) {
  struct Case {
    const char* tmpl;
    const char* id;
    const char* driver;
    const char* want;
  } cases[] = {
      {"", "123_abcd1234", "quill", "session_123_abcd1234_quill_iracing_telemetry"},
      {"", "123_abcd1234", "", "session_123_abcd1234_iracing_telemetry"},
      {"  ", "1_a", " O'Dare ", "session_1_a_odare_iracing_telemetry"},
      {"telemetry", "1_a", "x", "telemetry"},
      {"laps_{driver}", "1_a", "Ada", "laps_ada"},
      {"t_{sessionid}", "1_a", "ada", "t_session_1_a_ada"},
      {"T_{SessionID}_{DRIVER}", "1_a", "ada", "T_{SessionID}_{DRIVER}"},
      {"t_sessionid_x", "1_a", "", "t_session_1_a_x"},
      {"{driver}_{sessionid}", "1_a", "Br\xC3\xBCnn", "brnn_session_1_a_brnn"},
      {" t_{sessionid} ", "1_a", "", "t_session_1_a"},
  };
  // By these cases, a blank template gives session_<id>_<driver>_iracing_telemetry. The driver is
  // trimmed and lowercased, and characters outside letters and digits are dropped: " O'Dare "
  // becomes odare, and Brünn's two UTF-8 bytes vanish to leave brnn. Only lowercase placeholders,
  // or bare "sessionid", are replaced; {sessionid} expands to session_<id>_<driver>, with the
  // driver part left out when empty.
  for (const auto& c : cases) {
    EXPECT_EQ(clickhouse::FormatSessionTableName(c.tmpl, c.id, c.driver), c.want) << c.tmpl;
  }
}

// A crafted 200 KB driver name gives a name a file system takes, and names
// that differ only past the cap stay apart.
TEST(SessionTableNameTest, LongNamePartsAreCappedAndStayUnique) {
  const std::string a(200'000, 'a');
  const std::string b = a + "b";
  const std::string nameA = clickhouse::FormatSessionTableName("", "12_abcdef01", a);
  const std::string nameB = clickhouse::FormatSessionTableName("", "12_abcdef01", b);
  // The driver part is cut to 32 characters: 23 of the driver's own, an underscore, then 8 more.
  // Here that gives 38 + 32 = 70 characters in all.
  EXPECT_TRUE(nameA.starts_with("session_12_abcdef01_aaaaaaaaaaaaaaaaaaaaaaa_")) << nameA;
  EXPECT_EQ(nameA.size(), std::string("session_12_abcdef01__iracing_telemetry").size() + 32);
  // The two drivers differ only in a character past the cap, so the shortened part must still
  // reflect the whole name.
  EXPECT_NE(nameA, nameB);
  // The same input gives the same name again, so a session maps to one stable table.
  EXPECT_EQ(nameA, clickhouse::FormatSessionTableName("", "12_abcdef01", a));
  // At the cap nothing changes.
  EXPECT_EQ(clickhouse::FormatSessionTableName("", "1_a", std::string(32, 'z')),
            "session_1_a_" + std::string(32, 'z') + "_iracing_telemetry");
}

TEST(SqlQuoteTest, IdentifiersAndLiterals) {
  // Names of letters, digits and underscores that do not start with a digit stay bare. Others are
  // backquoted, with backquote and backslash escaped by a backslash.
  EXPECT_EQ(Identifier("Speed"), "Speed");
  EXPECT_EQ(Identifier("_x9"), "_x9");
  EXPECT_EQ(Identifier("9x"), "`9x`");
  EXPECT_EQ(Identifier("a-b"), "`a-b`");
  EXPECT_EQ(Identifier("a`b\\c"), "`a\\`b\\\\c`");
  // Quote, backslash and newline get backslash escapes, and a NUL byte becomes \x00; the explicit
  // length keeps the NUL inside the string.
  EXPECT_EQ(EscapeStringLiteral("driver's \\ note\n"), "driver\\'s \\\\ note\\n");
  EXPECT_EQ(EscapeStringLiteral(std::string("a\0b", 3)), "a\\x00b");
}

TEST(SchemaDumpTest, StatementForAFixture) {
  testing::TempDir dir;
  irsdk::IbtWriter w;
  w.AddVar("Speed", irsdk::kTypeFloat, 1, "GPS vehicle speed", "m/s");
  w.AddVar("SessionTime", irsdk::kTypeDouble, 1, "Seconds since session start", "s");
  w.AddVar("Gear", irsdk::kTypeInt, 1, "", "");
  w.AddVar("OnPitRoad", irsdk::kTypeBool, 1, "Is on pit road", "");
  w.AddVar("SessionFlags", irsdk::kTypeBitField, 1, "", "irsdk_Flags");
  w.AddVar("Initial", irsdk::kTypeChar, 1);
  w.AddVar("DriverInitials", irsdk::kTypeChar, 32, "Driver's initials", "");
  w.AddVar("CarIdxLap", irsdk::kTypeInt, 64, "Laps by car", "");
  w.AddVar("CarIdxOn", irsdk::kTypeBool, 64);
  w.AddVar("CarIdxFlags", irsdk::kTypeBitField, 64);
  w.AddVar("CarIdxRPM", irsdk::kTypeFloat, 64);
  w.AddVar("CarIdxTimes", irsdk::kTypeDouble, 2);
  // Type 9 is not a known type and ends up as a String column. The unnamed variable on the next
  // line gets no column at all.
  w.AddVar("Odd", 9, 1);
  w.AddVar("", irsdk::kTypeInt, 1, "unnamed");
  w.AddVar("Evil", irsdk::kTypeFloat, 1, "x\\', 1); DROP TABLE t; --", "m'");
  w.AddRecord();
  std::string path = dir.File("f.ibt");
  ASSERT_TRUE(irsdk::WriteFileBytes(path, w.Build().Serialize()).has_value());
  irsdk::ReplayReader reader(path, false, 1);
  // Before Connect no variables are known, so only the timestamp column is emitted, still with its
  // trailing comma.
  EXPECT_EQ(reader.GenerateClickHouseDDL("default", "t"),
            "CREATE TABLE IF NOT EXISTS default.t (\n"
            "    timestamp DateTime64(3, 'UTC') CODEC(DoubleDelta, ZSTD(1)),\n"
            ") ENGINE = MergeTree()\n"
            "ORDER BY timestamp\n"  // no SessionTick in this file

            "SETTINGS index_granularity = 8192;\n");
  ASSERT_TRUE(reader.Connect(Context::Background()).has_value());
  // By this expectation, scalar floats and doubles get Gorilla, Int32 gets DoubleDelta, and bools,
  // bitfields and single chars get T64. A char array becomes one String, and other arrays become
  // Array(T) with ZSTD only. A comment is "description [unit]" and is omitted when both are empty.
  EXPECT_EQ(
      reader.GenerateClickHouseDDL("default", "session_1_abc_iracing_telemetry"),
      "CREATE TABLE IF NOT EXISTS default.session_1_abc_iracing_telemetry (\n"
      "    timestamp DateTime64(3, 'UTC') CODEC(DoubleDelta, ZSTD(1)),\n"
      "    Speed Float32 COMMENT 'GPS vehicle speed [m/s]' CODEC(Gorilla, ZSTD(1)),\n"
      "    SessionTime Float64 COMMENT 'Seconds since session start [s]' CODEC(Gorilla, ZSTD(1)),\n"
      "    Gear Int32 CODEC(DoubleDelta, ZSTD(1)),\n"
      "    OnPitRoad UInt8 COMMENT 'Is on pit road' CODEC(T64, ZSTD(1)),\n"
      "    SessionFlags UInt32 COMMENT ' [irsdk_Flags]' CODEC(T64, ZSTD(1)),\n"
      "    Initial Int8 CODEC(T64, ZSTD(1)),\n"
      "    DriverInitials String COMMENT 'Driver\\'s initials' CODEC(ZSTD(1)),\n"
      "    CarIdxLap Array(Int32) COMMENT 'Laps by car' CODEC(ZSTD(1)),\n"
      "    CarIdxOn Array(UInt8) CODEC(ZSTD(1)),\n"
      "    CarIdxFlags Array(UInt32) CODEC(ZSTD(1)),\n"
      "    CarIdxRPM Array(Float32) CODEC(ZSTD(1)),\n"
      "    CarIdxTimes Array(Float64) CODEC(ZSTD(1)),\n"
      "    Odd String CODEC(ZSTD(1)),\n"
      "    Evil Float32 COMMENT 'x\\\\\\', 1); DROP TABLE t; -- [m\\']' CODEC(Gorilla, ZSTD(1)),\n"
      ") ENGINE = MergeTree()\n"
      "ORDER BY timestamp\n"  // no SessionTick in this file

      "SETTINGS index_granularity = 8192;\n");
  // The hyphen and the braces make both the database and the table name backquoted.
  EXPECT_TRUE(reader.GenerateClickHouseDDL("my-db", "{sessionid}")
                  .starts_with("CREATE TABLE IF NOT EXISTS `my-db`.`{sessionid}` (\n"));
}

}  // namespace
}  // namespace torvi
