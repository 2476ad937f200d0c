// Byte-level tests of the wire codec, the column encoders and the protocol
// packets, against bytes verified on real servers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "clickhouse/block.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/column_type.hpp"
#include "clickhouse/connection.hpp"
#include "clickhouse/protocol.hpp"
#include "clickhouse/wire.hpp"
#include "hex.hpp"

namespace torvi::clickhouse {
namespace {

using testing::Hex;
using testing::Unhex;
using Sys = std::chrono::system_clock;

// Values sit on both sides of each seven-bit group boundary: 127 fits one byte and 128 needs two.
// The maximum takes ten bytes, the last holding a single bit. Each value is encoded, compared byte
// for byte, decoded, and must consume every byte.
TEST(ClickHouseWireTest, VarUIntEdges) {
  const struct {
    uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "80 01"},
      {16383, "ff 7f"},
      {16384, "80 80 01"},
      {54405, "85 a9 03"},
      {uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {std::numeric_limits<uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    std::string out;
    PutVarUInt(out, c.value);
    EXPECT_EQ(Hex(out), Hex(Unhex(c.hex))) << c.value;
    SpanSource in(out);
    auto back = ReadVarUInt(in);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(in.Remaining(), 0u);
  }
}

// An eleventh byte, or a tenth byte above 1, would overflow 64 bits. Inputs that simply end are
// the truncated ones.
TEST(ClickHouseWireTest, VarUIntRejectsOverlongOverflowingAndTruncatedInput) {
  const struct {
    const char* hex;
    bool truncated;
  } cases[] = {
      {"80 80 80 80 80 80 80 80 80 80 01", false},  // 11 bytes
      {"ff ff ff ff ff ff ff ff ff 02", false},     // bit 65
      {"80 80", true},
      {"", true},
  };
  for (const auto& c : cases) {
    const std::string bytes = Unhex(c.hex);
    SpanSource in(bytes);
    auto v = ReadVarUInt(in);
    ASSERT_FALSE(v) << c.hex;
    // Only the truncated inputs may report kEndOfStream; the overflows must fail with some other
    // kind of error.
    EXPECT_EQ(v.error().Is(ErrorKind::kEndOfStream), c.truncated) << c.hex;
  }
}

TEST(ClickHouseWireTest, StringsKeepEveryByteAndHonourTheLimit) {
  // An empty string, an embedded NUL, multi-byte UTF-8, and 300 bytes whose length prefix needs
  // two varint bytes.
  for (const std::string& s :
       {std::string(), std::string("a\0b", 3), std::string("Grüße ✓"), std::string(300, 'x')}) {
    std::string out;
    PutString(out, s);
    SpanSource in(out);
    auto back = ReadString(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  std::string out;
  PutString(out, std::string(100, 'x'));
  SpanSource in(out);
  // The second argument is a length limit, so a 100-byte string must be refused under 99.
  EXPECT_FALSE(ReadString(in, 99));
  const std::string claimsHuge = Unhex("ff ff ff ff 0f");  // 4 GiB, nothing follows
  SpanSource huge(claimsHuge);
  // The length prefix is well formed, yet the read must fail because the claimed bytes never
  // arrive.
  EXPECT_FALSE(ReadString(huge));
}

TEST(ClickHouseColumnTypeTest, ComparesParsedTypes) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"DateTime64(3,'UTC')", "DateTime64(3, 'UTC')", true},
      {"DateTime64(3, 'UTC')", "DateTime64(6, 'UTC')", false},
      {"DateTime64(3)", "DateTime64(3, 'UTC')", false},
      {"LowCardinality( String )", "LowCardinality(String)", true},
      {"Array(Nullable(Int32))", "Array(Nullable(Int32))", true},
      {"Array(Int32)", "Array(Int64)", false},
      {"DateTime('UTC')", "DateTime", false},
  };
  for (const auto& c : cases) {
    auto a = ParseColumnType(c.a);
    auto b = ParseColumnType(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(*a == *b, c.equal) << c.a << " / " << c.b;
  }
  // ToString normalises spacing to one space after each comma.
  EXPECT_EQ(ParseColumnType("DateTime64(3,'UTC')")->ToString(), "DateTime64(3, 'UTC')");
  EXPECT_EQ(ParseColumnType("Array(LowCardinality(Nullable(String)))")->ToString(),
            "Array(LowCardinality(Nullable(String)))");
}

TEST(ClickHouseColumnTypeTest, RejectsMalformedTypes) {
  // Includes an unclosed bracket and quote, a DateTime64 precision of 10, a zero-width
  // FixedString, Nullable around Array, ten levels of Array nesting and a Map; each must be
  // refused.
  for (const char* bad :
       {"", "Int", "Int32)", "Array(Int32", "DateTime64(10)", "FixedString(0)",
        "Nullable(Array(Int8))",
        "Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Int8))))))))))",
        "DateTime('UTC", "Map(String, String)"}) {
    EXPECT_FALSE(ParseColumnType(bad)) << bad;
  }
}

// Encodes one column of the given type from rows appended through fill.
template <class Fill>
std::string EncodeColumn(const char* type, Fill fill) {
  auto block = InsertBlock::Create({{"c", type}});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(block) << type;
  fill(*block);
  EXPECT_TRUE(block->Check());
  std::string out;
  // False leaves out the block info header, so the output starts at the column and row counts.
  block->Encode(out, false);
  // Drop the count of columns and rows, the name and the type.
  SpanSource in(out);
  (void)ReadVarUInt(in);
  (void)ReadVarUInt(in);
  (void)ReadString(in);
  (void)ReadString(in);
  // Position is where the column's value bytes begin, so only those are returned.
  return out.substr(in.Position());
}

// Expected bytes are little endian; spaces only separate values. An array column writes cumulative
// end offsets before all elements: 2, 2, 3 for rows of two, zero and one element. A time 1 ns
// before 1970 becomes −1 at millisecond precision, rounding down rather than toward zero.
TEST(ClickHouseInsertBlockTest, ColumnsMatchVerifiedBytes) {
  // 1700000000.123456789 seconds; DateTime keeps whole seconds and each DateTime64 keeps its own
  // precision.
  const Sys::time_point t = Sys::time_point(std::chrono::nanoseconds(1700000000123456789LL));
  const struct {
    const char* name;
    std::string actual;
    const char* expected;
  } cases[] = {
      {"Int32",
       EncodeColumn("Int32",
                    [](auto& b) {
                      (void)b.Append(-1);
                      (void)b.Append(0);
                      (void)b.Append(2147483647);
                    }),
       "ffffffff 00000000 ffffff7f"},
      {"UInt8 flags",
       EncodeColumn("UInt8",
                    [](auto& b) {
                      (void)b.Append(true);
                      (void)b.Append(false);
                    }),
       "01 00"},
      {"Float32 bits",
       EncodeColumn("Float32",
                    [](auto& b) {
                      (void)b.Append(0.5f);
                      (void)b.Append(-0.0f);
                    }),
       "0000003f 00000080"},
      {"Float64 from Float32", EncodeColumn("Float64", [](auto& b) { (void)b.Append(0.25f); }),
       "000000000000d03f"},
      {"String",
       EncodeColumn("String",
                    [](auto& b) {
                      (void)b.Append("rb");
                      (void)b.Append(std::string("\0", 1));
                      (void)b.Append("");
                    }),
       "02 7262 01 00 00"},
      {"Array(Int32) with an empty row",
       EncodeColumn("Array(Int32)",
                    [](auto& b) {
                      (void)b.Append(std::vector<int32_t>{1, 2});
                      (void)b.Append(std::vector<int32_t>{});
                      (void)b.Append(std::vector<int32_t>{3});
                    }),
       "0200000000000000 0200000000000000 0300000000000000 01000000 02000000 03000000"},
      {"Array(Int64) widened from Int32",
       EncodeColumn("Array(Int64)", [](auto& b) { (void)b.Append(std::vector<int32_t>{-1}); }),
       "0100000000000000 ffffffffffffffff"},
      {"LowCardinality(String)",
       EncodeColumn("LowCardinality(String)",
                    [](auto& b) {
                      (void)b.Append("red");
                      (void)b.Append("green");
                      (void)b.Append("red");
                    }),
       "0100000000000000 0006000000000000 0200000000000000 03726564 05677265656e "
       "0300000000000000 00 01 00"},
      {"Nullable(Int32)",
       EncodeColumn("Nullable(Int32)",
                    [](auto& b) {
                      (void)b.Append(std::nullopt);
                      (void)b.Append(std::optional<int>(5));
                    }),
       "01 00 00000000 05000000"},
      {"LowCardinality(Nullable(String))",
       EncodeColumn("LowCardinality(Nullable(String))",
                    [](auto& b) {
                      (void)b.Append("a");
                      (void)b.Append(std::nullopt);
                    }),
       "0100000000000000 0006000000000000 0200000000000000 00 0161 0200000000000000 01 00"},
      {"DateTime('UTC')", EncodeColumn("DateTime('UTC')", [&](auto& b) { (void)b.Append(t); }),
       "00f15365"},  // 1700000000
      {"DateTime64(0)", EncodeColumn("DateTime64(0)", [&](auto& b) { (void)b.Append(t); }),
       "00f1536500000000"},
      {"DateTime64(3, 'UTC')",
       EncodeColumn("DateTime64(3, 'UTC')", [&](auto& b) { (void)b.Append(t); }),
       "7b68e5cf8b010000"},  // 1700000000123
      {"DateTime64(6)", EncodeColumn("DateTime64(6)", [&](auto& b) { (void)b.Append(t); }),
       "40222018240a0600"},
      {"DateTime64(9)", EncodeColumn("DateTime64(9)", [&](auto& b) { (void)b.Append(t); }),
       "15cd853dfe9c9717"},
      {"DateTime64(3) before 1970 rounds down",
       EncodeColumn("DateTime64(3)",
                    [](auto& b) { (void)b.Append(Sys::time_point(std::chrono::nanoseconds(-1))); }),
       "ffffffffffffffff"},
      {"FixedString(3) padded",
       EncodeColumn("FixedString(3)", [](auto& b) { (void)b.Append("a"); }), "610000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.actual), Hex(Unhex(c.expected))) << c.name;
  }
}

TEST(ClickHouseInsertBlockTest, ArrayOfLowCardinalityWritesItsPrefixBeforeTheOffsets) {
  // Layout observed on a server: version, offsets, then the dictionary.
  const std::string actual = EncodeColumn("Array(LowCardinality(String))", [](auto& b) {
    (void)b.Append(std::vector<std::string>{"a", "b"});
    (void)b.Append(std::vector<std::string_view>{"a"});
  });
  // The second row reuses key a, so three row indexes point into a dictionary of only two keys.
  EXPECT_EQ(Hex(actual), Hex(Unhex("0100000000000000 0200000000000000 0300000000000000 "
                                   "0006000000000000 0200000000000000 0161 0162 "
                                   "0300000000000000 00 01 00")));
}

// The index width grows from one to two to four bytes once the key count passes 256 and then
// 65536. The width code is ORed into the second header word.
TEST(ClickHouseInsertBlockTest, LowCardinalityIndexWidthFollowsTheKeyCount) {
  const struct {
    size_t keys;
    uint8_t widthCode;
    size_t indexBytes;
  } cases[] = {{256, 0, 1}, {257, 1, 2}, {65536, 1, 2}, {65537, 2, 4}};
  for (const auto& c : cases) {
    std::string actual = EncodeColumn("LowCardinality(String)", [&](auto& b) {
      // Keys are the decimal strings 0 up to keys − 1, all distinct.
      for (size_t i = 0; i < c.keys; ++i) (void)b.Append(std::to_string(i));
      (void)b.Append("0");  // a repeat adds a row, not a key
    });
    SpanSource in(actual);
    EXPECT_EQ(*ReadFixed<uint64_t>(in), 1u);
    EXPECT_EQ(*ReadFixed<uint64_t>(in), 0x600u | c.widthCode) << c.keys;
    EXPECT_EQ(*ReadFixed<uint64_t>(in), c.keys);
    for (size_t i = 0; i < c.keys; ++i) ASSERT_TRUE(SkipString(in));
    // The row count is keys + 1 because of the repeated "0".
    EXPECT_EQ(*ReadFixed<uint64_t>(in), c.keys + 1);
    // After the row count only the indexes remain; for 257 keys that is 258 rows × 2 bytes = 516
    // bytes.
    EXPECT_EQ(in.Remaining(), (c.keys + 1) * c.indexBytes) << c.keys;
    // The last row points back at key 0.
    EXPECT_EQ(actual.substr(actual.size() - c.indexBytes), std::string(c.indexBytes, '\0'));
  }
}

// Each refusal names the column, its type and the offending value or kind. A refused value also
// leaves the block failed until Clear.
TEST(ClickHouseInsertBlockTest, ConversionsAreLosslessOrRefusedNamingTheColumn) {
  const struct {
    const char* type;
    std::function<Status(InsertBlock&)> append;
    const char* error;  // empty: accepted
  } cases[] = {
      {"Int64", [](auto& b) { return b.Append(int32_t{-5}); }, ""},
      {"UInt16", [](auto& b) { return b.Append(65535); }, ""},
      {"UInt16", [](auto& b) { return b.Append(65536); },
       "column \"c\" (UInt16) cannot take the value 65536: out of range"},
      {"UInt32", [](auto& b) { return b.Append(-1); },
       "column \"c\" (UInt32) cannot take the value -1: out of range"},
      {"Int8", [](auto& b) { return b.Append(uint64_t{18446744073709551615ULL}); },
       "column \"c\" (Int8) cannot take the value 18446744073709551615: out of range"},
      {"Float64", [](auto& b) { return b.Append(1.5f); }, ""},
      {"Float32", [](auto& b) { return b.Append(1.5); },
       "column \"c\" (Float32) cannot take a Float64 value"},
      {"Int32", [](auto& b) { return b.Append(1.0f); },
       "column \"c\" (Int32) cannot take a Float32 value"},
      {"Int32", [](auto& b) { return b.Append("7"); },
       "column \"c\" (Int32) cannot take a string of 1 bytes"},
      {"String", [](auto& b) { return b.Append(std::nullopt); },
       "column \"c\" (String) cannot take NULL"},
      {"DateTime", [](auto& b) { return b.Append(1700000000); },
       "column \"c\" (DateTime) cannot take the value 1700000000"},
      {"DateTime", [](auto& b) { return b.Append(Sys::time_point(std::chrono::seconds(-1))); },
       "column \"c\" (DateTime) cannot take a time: out of range"},
      {"FixedString(2)", [](auto& b) { return b.Append("abc"); },
       "column \"c\" (FixedString(2)) cannot take a string of 3 bytes: out of range"},
      {"Array(UInt8)",
       [](auto& b) {
         // 256 does not fit UInt8, so the whole array is refused.
         return b.Append(std::vector<int>{1, 256});
       },
       "column \"c\" (Array(UInt8)) cannot take an array: out of range"},
      {"Nullable(Float64)", [](auto& b) { return b.Append(std::optional<float>(2.0f)); }, ""},
  };
  for (const auto& c : cases) {
    auto block = InsertBlock::Create({{"c", c.type}});
    ASSERT_TRUE(block) << c.type;
    auto st = c.append(*block);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.type << ": " << st.error().Message();
      // An accepted value adds exactly one row.
      EXPECT_EQ(block->Rows(), 1u);
    } else {
      ASSERT_FALSE(st) << c.type;
      EXPECT_EQ(st.error().Message(), c.error);
      // Even a valid int is refused after a failure, and Check keeps reporting the block as bad
      // until Clear resets it.
      EXPECT_FALSE(block->Append(1)) << "a failed block refuses further rows";
      EXPECT_FALSE(block->Check());
      block->Clear();
      EXPECT_TRUE(block->Check());
    }
  }
}

TEST(ClickHouseInsertBlockTest, RejectsRowsOfTheWrongWidthAndUnwritableTypes) {
  auto block = InsertBlock::Create({{"a", "Int32"}, {"b", "String"}});
  ASSERT_TRUE(block);
  auto st = block->Append(1);
  ASSERT_FALSE(st);
  // The row width is checked against the column count before any value is converted.
  EXPECT_EQ(st.error().Message(), "row has 1 values for 2 columns");
  auto bad = InsertBlock::Create({{"u", "UUID"}});
  ASSERT_FALSE(bad);
  // Create refuses a type it cannot write and names the column.
  EXPECT_EQ(bad.error().Message(), "column \"u\": cannot write columns of type UUID");
}

// The same block is encoded with and without the info header, then decoded by ReadBlock, which
// must consume every byte. Values come back as text: arrays in brackets, NULL for an absent
// Nullable, and DateTime64(3) in milliseconds, so 1.5 s reads as 1500.
TEST(ClickHouseInsertBlockTest, EncodedBlocksReadBackThroughTheDecoder) {
  auto block = InsertBlock::Create({{"n", "UInt64"},
                                    {"s", "LowCardinality(String)"},
                                    {"a", "Array(Int32)"},
                                    {"o", "Nullable(Float64)"},
                                    {"t", "DateTime64(3, 'UTC')"}});
  ASSERT_TRUE(block);
  const auto t = Sys::time_point(std::chrono::milliseconds(1500));
  ASSERT_TRUE(block->Append(1u, "x", std::vector<int32_t>{1, 2}, std::optional<double>(), t));
  ASSERT_TRUE(block->Append(2u, "y", std::vector<int32_t>{}, std::optional<double>(0.5), t));
  for (bool withInfo : {true, false}) {
    std::string out;
    block->Encode(out, withInfo);
    if (withInfo) {
      // Only the first ten bytes are pinned: the info header followed by the column and row
      // counts.
      EXPECT_EQ(Hex(out.substr(0, 10)), Hex(Unhex("0100 02ffffffff 00 05 02")));
    }
    SpanSource in(out);
    auto back = ReadBlock(in, withInfo);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(in.Remaining(), 0u);
    ASSERT_EQ(back->rows, 2u);
    EXPECT_EQ(back->columns[1].values, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(back->columns[2].values, (std::vector<std::string>{"[1,2]", "[]"}));
    EXPECT_EQ(back->columns[3].values, (std::vector<std::string>{"NULL", "0.5"}));
    EXPECT_EQ(back->columns[4].values, (std::vector<std::string>{"1500", "1500"}));
  }
}

TEST(ClickHouseReadBlockTest, BoundsCountsBeforeAllocating) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"huge row count", Unhex("01 ffffffffffffffff7f")},
      {"huge column count", Unhex("ffffffff0f 01")},
      {"array offsets going back",
       Unhex("01 02 0161 0c") + "Array(Int32)" + Unhex("0200000000000000 0100000000000000")},
      {"truncated values", Unhex("01 02 0161 05") + "Int32" + Unhex("01000000")},
      {"unknown type", Unhex("01 01 0161 07") + "Decimal" + Unhex("00")},
  };
  for (const auto& c : cases) {
    SpanSource in(c.bytes);
    // Each malformed or over-claiming input must be refused as a whole rather than partly decoded.
    EXPECT_FALSE(ReadBlock(in, false)) << c.name;
  }
}

TEST(ClickHouseProtocolTest, ClientHelloMatchesTheVerifiedBytes) {
  std::string out;
  EncodeHello(out, ClientIdentity{"probe", 1, 0, 0}, "", "default", "");
  // The whole Hello packet is compared with captured bytes, so any change to field order or
  // encoding breaks this test.
  EXPECT_EQ(Hex(out),
            Hex(Unhex("00 05") + "probe" + Unhex("01 00 85a903 00 07") + "default" + Unhex("00")));
}

// A server Hello carrying the fields a server sends to a client that
// announced `announced`.
std::string ServerHello(uint64_t serverRevision, uint64_t announced) {
  // Fields follow the order ReadHello reads them. Each optional field is written only when
  // `announced` reaches its revision, as a server does.
  std::string out;
  PutVarUInt(out, 0);
  PutString(out, "ClickHouse");
  PutVarUInt(out, 26);
  PutVarUInt(out, 3);
  PutVarUInt(out, serverRevision);
  if (announced >= 54471) PutVarUInt(out, 0);
  if (announced >= 54058) PutString(out, "Etc/UTC");
  if (announced >= 54372) PutString(out, "vm");
  if (announced >= 54401) PutVarUInt(out, 1);
  out += "\x04";  // the next packet (Pong) must stay unread
  return out;
}

// ReadHello must take the lower of the announced and the server revision as effective, and read
// exactly the fields that revision brings. Reading one field too many would consume the trailing
// Pong byte; reading one too few would leave a field behind.
TEST(ClickHouseProtocolTest, HelloFieldsAreGatedOnTheLowerRevision) {
  // Verified bytes of 18.16 answering a client at 54405.
  {
    const std::string bytes =
        Unhex("000a436c69636b486f757365 12 10 8ca903 07 4574632f555443 02 766d 01");
    SpanSource in(bytes);
    auto info = ReadHello(in);
    ASSERT_TRUE(info) << info.error().Message();
    // The server reports its own revision, but the effective one is the client's lower 54405.
    EXPECT_EQ(info->revision, 54412u);
    EXPECT_EQ(info->effectiveRevision, 54405u);
    EXPECT_EQ(info->timezone, "Etc/UTC");
    EXPECT_EQ(info->displayName, "vm");
    EXPECT_EQ(in.Remaining(), 0u);
  }
  const struct {
    uint64_t announced;
    uint64_t server;
  } pairs[] = {{54405, 54412}, {54405, 54495}, {54405, 54057}, {54405, 54371}, {54460, 54412}};
  for (const auto& p : pairs) {
    // What the server writes depends on both revisions: the lower one.
    const std::string bytes = ServerHello(p.server, std::min(p.announced, p.server));
    SpanSource in(bytes);
    // Without this argument, as in the first block, the effective revision comes out as 54405.
    auto info = ReadHello(in, p.announced);
    ASSERT_TRUE(info) << p.announced << "/" << p.server;
    // Exactly the Pong byte must remain unread.
    EXPECT_EQ(in.Remaining(), 1u) << p.announced << "/" << p.server;
    EXPECT_EQ(info->timezone, std::min(p.announced, p.server) >= 54058 ? "Etc/UTC" : "");
  }
}

TEST(ClickHouseProtocolTest, ExceptionInsteadOfHelloBecomesTheError) {
  // An exception packet in place of the hello: code, name, message, stack trace, then a zero
  // nested flag.
  std::string bytes = Unhex("02 c1000000 0d") + "DB::Exception";
  const std::string message = "DB::Exception: Wrong password for user default";
  PutString(bytes, message);
  PutString(bytes, "0. stack trace\n1. more");
  bytes += '\0';
  SpanSource in(bytes);
  auto info = ReadHello(in);
  ASSERT_FALSE(info);
  // Only the code and message reach the error; the name and stack trace are read and dropped.
  EXPECT_EQ(info.error().Message(), "code 193: DB::Exception: Wrong password for user default");
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST(ClickHouseProtocolTest, NestedExceptionsAreJoined) {
  std::string bytes;
  for (int i = 0; i < 2; ++i) {
    PutFixed<int32_t>(bytes, 60 + i);
    PutString(bytes, "DB::Exception");
    PutString(bytes, "DB::Exception: level " + std::to_string(i));
    PutString(bytes, "");
    // A flag of 1 after the first exception makes ReadException read a nested one; the messages
    // are then joined outermost first.
    bytes += static_cast<char>(i == 0 ? 1 : 0);
  }
  SpanSource in(bytes);
  EXPECT_EQ(ReadException(in).Message(),
            "code 60: DB::Exception: level 0; caused by: code 61: DB::Exception: level 1");
}

TEST(ClickHouseProtocolTest, QueryCarriesSettingsInTheirBinaryForm) {
  auto s = MakeSetting("max_execution_time", "30");
  ASSERT_TRUE(s);
  std::string out;
  EncodeQuery(out, kClientRevision, ClientIdentity{}, {*s},
              {.queryId = "", .sql = "SELECT 1", .compress = true, .osUser = "u", .hostname = "h"});
  // Only the tail of the query packet is pinned: the setting in binary form, what follows the
  // settings, and the SQL text.
  const std::string settings = Unhex("12") + "max_execution_time" + Unhex("1e 00");
  const std::string tail = settings + Unhex("02 01 08") + "SELECT 1";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(Hex(out.substr(out.size() - tail.size())), Hex(tail));
  // A setting the encoder does not support, and a value that does not parse for its setting, are
  // both refused.
  EXPECT_FALSE(MakeSetting("async_insert", "1"));
  EXPECT_FALSE(MakeSetting("max_execution_time", "soon"));
}

TEST(ClickHouseProtocolTest, HttpErrorsCarryStatusCodeAndMessage) {
  // With an exception-code header, the code is taken from the header; without one, from the
  // leading "Code: N" in the body. A body with neither keeps only the status and the text. A
  // trailing newline is dropped.
  const struct {
    int status;
    const char* header;
    std::string body;
    const char* expected;
  } cases[] = {
      {404, "",
       "Code: 60, e.displayText() = DB::Exception: Table default.nope doesn't exist., e.what() = "
       "DB::Exception\n",
       "HTTP 404: code 60: Code: 60, e.displayText() = DB::Exception: Table default.nope doesn't "
       "exist., e.what() = DB::Exception"},
      {404, "60",
       "Code: 60. DB::Exception: Table db.t does not exist. (UNKNOWN_TABLE) (version 24.8.1.1)\n",
       "HTTP 404: code 60: Code: 60. DB::Exception: Table db.t does not exist. (UNKNOWN_TABLE) "
       "(version 24.8.1.1)"},
      {403, "516", "Code: 516. DB::Exception: torvi: Authentication failed",
       "HTTP 403: code 516: Code: 516. DB::Exception: torvi: Authentication failed"},
      {502, "", "Bad Gateway", "HTTP 502: Bad Gateway"},
      {500, "", std::string(5000, 'x'), nullptr},
  };
  for (const auto& c : cases) {
    const Error e = HttpResponseError(c.status, c.header, c.body);
    if (c.expected != nullptr) {
      EXPECT_EQ(e.Message(), c.expected);
    } else {
      // A 5000-byte body must be cut to keep the message under 2100 bytes.
      EXPECT_LT(e.Message().size(), 2100u);  // bodies are cut
    }
  }
}

Options With(std::function<void(Options&)> edit) {
  // Starts from a valid native address, so each case changes only the field it tests.
  Options o;
  o.address = "127.0.0.1:9000";
  edit(o);
  return o;
}

TEST(ClickHouseClientOptionsTest, RejectsUnsafeCredentialsWithoutEchoingThem) {
  const Options cases[] = {
      With([](Options& o) { o.user = "a\nb"; }),
      With([](Options& o) { o.password = "pw\r\nX-Evil: 1"; }),
      With([](Options& o) { o.database = std::string("d\0b", 3); }),
  };
  // Control characters in user, password or database could forge a header or line. Open refuses
  // them, and the message must not quote the value.
  for (const auto& c : cases) {
    auto client = Client::Open(c);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().Message().find("control characters"), std::string::npos);
    EXPECT_EQ(client.error().Message().find("X-Evil"), std::string::npos);
  }
  // Port 0 and an unknown native setting are refused; an IPv6 address in brackets is accepted.
  EXPECT_FALSE(Client::Open(With([](Options& o) { o.address = "127.0.0.1:0"; })));
  EXPECT_FALSE(Client::Open(With([](Options& o) { o.settings = {{"no_such_setting", "1"}}; })));
  EXPECT_TRUE(Client::Open(With([](Options& o) { o.address = "[::1]:9000"; })));
  EXPECT_TRUE(Client::Open(With([](Options& o) {
    o.protocol = Protocol::kHttp;
    o.settings = {{"async_insert", "1"}};  // HTTP passes any setting through
  })));
}

TEST(ClickHouseClientOptionsTest, UnreachableServerFailsWithTheNetworkCause) {
  // Open does not connect; the refused connection surfaces at first use, with the address in both
  // the outer and the inner message.
  auto client = Client::Open(With([](Options& o) { o.address = "127.0.0.1:1"; }));
  ASSERT_TRUE(client);
  auto st = (*client)->Ping(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "connect to 127.0.0.1:1: connect 127.0.0.1:1: Connection refused");
}

}  // namespace
}  // namespace torvi::clickhouse
