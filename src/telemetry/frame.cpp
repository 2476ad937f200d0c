/*
 * Fills a Frame's derived values (mph, lap percentage, G forces), converts on demand to km/h and
 * degrees, names its session flags, and takes a lower-case last name from a driver's display name.
 * Each fall-back accessor recomputes from the raw fields when its stored value is 0, with the same
 * float arithmetic as ComputeDerived, so a frame that never went through ComputeDerived reads the
 * same. The text helpers follow Go's UTF-8 whitespace rules and serve ExtractLastName's trim,
 * split and suffix steps.
 */
#include "telemetry/frame.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace torvi::telemetry {
namespace {

constexpr float kMPHPerMS = 2.2369363f;
constexpr float kKMHPerMS = 3.6f;
// Gravity in both precisions: the per-axis G divisions stay in float, the total's division is done
// in double.
constexpr float kGravity32 = 9.80665f;
constexpr double kGravity64 = 9.80665;
constexpr double kDegPerRad = 57.29577951308232;

struct FlagName {
  uint32_t mask;
  std::string_view name;
};

// The table's order is the order of the names FlagNamesOf and FlagsSummaryOf produce; the array
// size must match the entry count.
constexpr std::array<FlagName, 25> kFlagNames = {{
    {kFlagCheckered, "Checkered"},
    {kFlagWhite, "White"},
    {kFlagGreen, "Green"},
    {kFlagYellow, "Yellow"},
    {kFlagRed, "Red"},
    {kFlagBlue, "Blue"},
    {kFlagDebris, "Debris"},
    {kFlagCrossed, "Crossed"},
    {kFlagYellowWaving, "YellowWaving"},
    {kFlagOneLapToGreen, "OneLapToGreen"},
    {kFlagGreenHeld, "GreenHeld"},
    {kFlagTenToGo, "TenToGo"},
    {kFlagFiveToGo, "FiveToGo"},
    {kFlagRandomWaving, "RandomWaving"},
    {kFlagCaution, "Caution"},
    {kFlagCautionWaving, "CautionWaving"},
    {kFlagBlack, "Black"},
    {kFlagDisqualify, "Disqualify"},
    {kFlagServicible, "Servicible"},
    {kFlagFurled, "Furled"},
    {kFlagRepair, "Repair"},
    {kFlagStartHidden, "StartHidden"},
    {kFlagStartReady, "StartReady"},
    {kFlagStartSet, "StartSet"},
    {kFlagStartGo, "StartGo"},
}};

// Example: lat 3, lon 4, vert 0 gives sum 25, root 5, and 5 / 9.80665 ≈ 0.5099.
float TotalGOf(float lat, float lon, float vert) {
  // The squares are summed in single precision, left to right; only the root
  // and the division are taken in double.
  float sum = lat * lat;
  sum += lon * lon;
  sum += vert * vert;
  return static_cast<float>(std::sqrt(static_cast<double>(sum)) / kGravity64);
}

// Whitespace as Go's unicode.IsSpace sees it, for UTF-8 text.
size_t SpaceLength(std::string_view s, size_t i) {
  // Returns the byte length of the whitespace rune starting at i, or 0; i must be below s.size().
  // Bytes past the end read as 0, so a cut-off sequence never counts as space.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085 and U+00A0.
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool EndsWithSpace(std::string_view s, size_t& len) {
  // Check the last 1, 2 or 3 bytes for a whitespace rune.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // A rune counts only when it ends exactly at the end of s; a lone continuation byte such as
    // 0x85 does not match.
    if (SpaceLength(s, s.size() - n) == n) {
      len = n;
      return true;
    }
  }
  return false;
}

std::string_view TrimSpace(std::string_view s) {
  size_t n = 0;
  while (!s.empty() && (n = SpaceLength(s, 0)) > 0) s.remove_prefix(n);
  while (!s.empty() && EndsWithSpace(s, n)) s.remove_suffix(n);
  return s;
}

// chars is a set of single bytes, stripped from both ends.
std::string_view Trim(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace; empty fields are never produced, so all-space text gives none.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceLength(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && SpaceLength(s, i) == 0) ++i;
    fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsNameSuffix(std::string_view field) {
  static constexpr std::string_view kSuffixes[] = {"jr", "sr", "ii",  "iii", "iv",
                                                   "v",  "md", "phd", "esq"};
  // Example: "Jr." and "III," trim to "Jr" and "III", which match "jr" and "iii" ignoring ASCII
  // case.
  std::string_view stripped = Trim(field, ".,");
  for (auto suffix : kSuffixes) {
    if (EqualFoldAscii(stripped, suffix)) return true;
  }
  return false;
}

}  // namespace

void Frame::ComputeDerived() {
  SpeedMPHVal = kMPHPerMS * Speed;
  LapPct = 100.0f * LapDistPct;
  LatG = LatAccel / kGravity32;
  LongG = LongAccel / kGravity32;
  VertG = VertAccel / kGravity32;
  TotalG = TotalGOf(LatAccel, LongAccel, VertAccel);
}

// A real speed of 0 falls back to recomputing, which gives 0 again.
float Frame::SpeedMPH() const { return SpeedMPHVal != 0 ? SpeedMPHVal : Speed * kMPHPerMS; }
float Frame::SpeedKMH() const { return Speed * kKMHPerMS; }
// Computed in double on every call; no stored field backs it.
float Frame::SteeringWheelAngleDeg() const {
  return static_cast<float>(static_cast<double>(SteeringWheelAngle) * kDegPerRad);
}
float Frame::LatGVal() const { return LatG != 0 ? LatG : LatAccel / kGravity32; }
float Frame::LongGVal() const { return LongG != 0 ? LongG : LongAccel / kGravity32; }
float Frame::VertGVal() const { return VertG != 0 ? VertG : VertAccel / kGravity32; }
float Frame::TotalGVal() const {
  return TotalG != 0 ? TotalG : TotalGOf(LatAccel, LongAccel, VertAccel);
}
float Frame::LapPctVal() const { return LapPct != 0 ? LapPct : LapDistPct * 100.0f; }

// Example: 0x4 | 0x8 gives ["Green", "Yellow"]; 0x200000, a bit without a name, gives
// ["0x00200000"]. Unnamed bits set beside named ones are not shown.
std::vector<std::string> FlagNamesOf(uint32_t flags) {
  if (flags == 0) return {"Clear"};
  std::vector<std::string> names;
  for (const auto& flag : kFlagNames) {
    if (flags & flag.mask) names.emplace_back(flag.name);
  }
  if (names.empty()) names.push_back(fmt::format("0x{:08X}", flags));
  return names;
}

std::string FlagsSummaryOf(uint32_t flags) {
  if (flags == 0) return "Clear";
  std::string out;
  for (const auto& flag : kFlagNames) {
    if (flags & flag.mask) {
      if (!out.empty()) out += " | ";
      out += flag.name;
    }
  }
  // Same rules as FlagNamesOf, joined with " | " as the names are found.
  if (out.empty()) out = fmt::format("0x{:08X}", flags);
  return out;
}

std::vector<std::string> Frame::FlagNames() const { return FlagNamesOf(SessionFlags); }
std::string Frame::FlagsSummary() const { return FlagsSummaryOf(SessionFlags); }
std::string Frame::DriverLastName() const { return ExtractLastName(DriverName); }

std::string ExtractLastName(std::string_view name) {
  // Whitespace is trimmed before the quotes, so spaces inside the quotes are left to Fields.
  std::string_view s = Trim(TrimSpace(name), "\"");
  if (s.empty() || EqualFoldAscii(s, "driver")) return "";
  auto fields = Fields(s);
  if (fields.empty()) return "";
  size_t i = fields.size() - 1;
  while (i > 0 && IsNameSuffix(fields[i])) --i;
  std::string out;
  // Only ASCII letters and digits survive, so "O'Brien" gives "obrien" and a name of accented
  // letters alone gives "".
  for (char c : fields[i]) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(AsciiLower(c));
    }
  }
  return out;
}

}  // namespace torvi::telemetry
