/*
 * Checks the fixed little-endian byte layout of the telemetry headers. Each struct's Decode reads
 * fields at set offsets and Encode writes them back, and a decode followed by an encode must
 * reproduce the input exactly. Descriptor text fields have a fixed width and read back up to the
 * first zero byte or the end of the field.
 */
#include "irsdk/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace torvi::irsdk {
namespace {

TEST(LayoutTest, HeaderFieldsSitAtTheirOffsets) {
  std::vector<uint8_t> bytes(kHeaderSize);
  // Words 1 to 12 fill bytes 0 to 47, so Ver is 1 at byte 0 and BufLen is 10 at byte 36. Words 11
  // and 12 are never checked by field, but they must survive the round trip.
  for (size_t i = 0; i < 12; ++i)
    StoreLE<int32_t>(bytes.data() + 4 * i, static_cast<int32_t>(i + 1));
  // Four 16-byte buffer entries start at byte 48. Entry b gets TickCount 100+b and BufOffset
  // 1000×(b+1), so entry 2 holds 102 at byte 80 and entry 3 holds 4000 at byte 100.
  for (size_t b = 0; b < 4; ++b) {
    StoreLE<int32_t>(bytes.data() + 48 + 16 * b, static_cast<int32_t>(100 + b));
    StoreLE<int32_t>(bytes.data() + 52 + 16 * b, static_cast<int32_t>(1000 * (b + 1)));
  }
  Header h = Header::Decode(bytes.data());
  EXPECT_EQ(h.Ver, 1);
  EXPECT_EQ(h.Status, 2);
  EXPECT_EQ(h.TickRate, 3);
  EXPECT_EQ(h.SessionInfoUpdate, 4);
  EXPECT_EQ(h.SessionInfoLen, 5);
  EXPECT_EQ(h.SessionInfoOffset, 6);
  EXPECT_EQ(h.NumVars, 7);
  EXPECT_EQ(h.VarHeaderOffset, 8);
  EXPECT_EQ(h.NumBuf, 9);
  EXPECT_EQ(h.BufLen, 10);
  EXPECT_EQ(h.VarBuf[2].TickCount, 102);
  EXPECT_EQ(h.VarBuf[3].BufOffset, 4000);

  std::vector<uint8_t> again(kHeaderSize);
  h.Encode(again.data());
  EXPECT_EQ(again, bytes);
}

TEST(LayoutTest, SubHeaderAndDescriptorRoundTrip) {
  DiskSubHeader s;
  s.SessionStartDate = 1714568400;
  s.SessionStartTime = 12.5;
  s.SessionEndTime = 99.25;
  s.SessionLapCount = 3;
  s.SessionRecordCount = -7;
  uint8_t sb[kDiskSubHeaderSize];
  s.Encode(sb);
  // The record count is the signed 32-bit word at byte 28 of the sub-header, and a negative value
  // passes through unchanged.
  EXPECT_EQ(LoadLE<int32_t>(sb + 28), -7);
  DiskSubHeader back = DiskSubHeader::Decode(sb);
  EXPECT_EQ(back.SessionStartDate, 1714568400);
  EXPECT_EQ(back.SessionEndTime, 99.25);
  EXPECT_EQ(back.SessionRecordCount, -7);

  VarHeader v;
  v.Type = kTypeFloat;
  v.Offset = 12;
  v.Count = 1;
  v.CountAsTime = true;
  v.SetName("Speed");
  v.SetDesc("GPS vehicle speed");
  v.SetUnits("m/s");
  uint8_t vb[kVarHeaderSize];
  v.Encode(vb);
  // CountAsTime encodes as the single byte 1 at byte 12, and the name, description and units start
  // at bytes 16, 48 and 112.
  EXPECT_EQ(vb[12], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vb + 16)), "Speed");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vb + 48)), "GPS vehicle speed");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vb + 112)), "m/s");
  VarHeader w = VarHeader::Decode(vb);
  EXPECT_EQ(w.CleanName(), "Speed");
  EXPECT_EQ(w.CleanDesc(), "GPS vehicle speed");
  EXPECT_EQ(w.CleanUnits(), "m/s");
  EXPECT_EQ(w.Offset, 12);
  EXPECT_TRUE(w.CountAsTime);
}

TEST(LayoutTest, CleanTextStopsAtFirstZeroOrFieldEnd) {
  VarHeader v;
  std::string full(32, 'N');
  // A 40-character name keeps only the field's first 32 bytes, with no zero left inside the field.
  v.SetName(full + "overflow");
  EXPECT_EQ(v.CleanName(), full);
  v.Name.fill('\0');
  EXPECT_EQ(v.CleanName(), "");
  v.Name[0] = 'A';
  v.Name[1] = '\0';
  v.Name[2] = 'B';
  EXPECT_EQ(v.CleanName(), "A");
  v.SetUnits(" m ");
  EXPECT_EQ(v.CleanUnits(), " m ");  // no trimming beyond the zero byte
}

TEST(LayoutTest, TypeWidths) {
  EXPECT_EQ(TypeWidth(kTypeChar), 1);
  EXPECT_EQ(TypeWidth(kTypeBool), 1);
  EXPECT_EQ(TypeWidth(kTypeInt), 4);
  EXPECT_EQ(TypeWidth(kTypeBitField), 4);
  EXPECT_EQ(TypeWidth(kTypeFloat), 4);
  EXPECT_EQ(TypeWidth(kTypeDouble), 8);
  EXPECT_EQ(TypeWidth(9), 0);
}

}  // namespace
}  // namespace torvi::irsdk
