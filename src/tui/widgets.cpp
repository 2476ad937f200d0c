/*
 * Builds the dashboard's small text pieces: fixed-width bars for pedals, lap progress and lap
 * delta, lap and sector time lines, flag colours and badges, log entries shortened to a width, and
 * track lengths in both miles and kilometres. Each function builds a styled string from its
 * arguments alone, using the shared styles of view_styles.hpp. The bars clamp their fill to their
 * width and replace widths that are too small with fixed defaults.
 */
#include "tui/widgets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "tui/style.hpp"
#include "tui/view_styles.hpp"

namespace torvi::tui {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first match of ([0-9]+(?:\.[0-9]+)?) in text, or empty: digits, and a
// fraction when a point and at least one digit follow.
std::string_view firstNumber(std::string_view text) {
  // Skips to the first digit; with none, start reaches the end and the result is empty.
  size_t start = 0;
  while (start < text.size() && !isDigit(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && isDigit(text[end])) ++end;
  // The point is taken only when a digit follows it, so "3." yields "3".
  if (end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1])) {
    end += 2;
    while (end < text.size() && isDigit(text[end])) ++end;
  }
  return text.substr(start, end - start);
}

float clampUnit(float value) {
  // NaN would pass through std::clamp unchanged, so it becomes 0 first.
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0f, 1.0f);
}

int filledCells(int width, float value) {
  // Truncates toward zero and caps at width, e.g. 15 cells at 0.5 fill 7.
  return std::min(static_cast<int>(static_cast<float>(width) * value), width);
}

std::string repeat(std::string_view cell, int n) {
  std::string out;
  out.reserve(cell.size() * static_cast<size_t>(std::max(n, 0)));
  for (int k = 0; k < n; ++k) out.append(cell);
  return out;
}

std::string pedalBar(int width, float value, const Style& fill) {
  if (width < 5) width = 15;
  value = clampUnit(value);
  const int filled = filledCells(width, value);
  // Filled plus empty cells always equal width, followed by the percentage padded to 3 columns.
  return fmt::format("[{}{}] {:3.0f}%", fill.Render(repeat("█", filled)),
                     emptyBarStyle.Render(repeat("░", width - filled)), value * 100.0f);
}

}  // namespace

std::string RenderDeltaBar(int width, std::optional<double> delta, double range) {
  if (width < 6) width = 10;
  // Example: width 20 gives half 8 cells left of the centre mark for time gained and right 9 for
  // time lost.
  const int half = (width - 3) / 2;  // the brackets and the centre mark take 3
  const int right = width - 3 - half;
  int ahead = 0, behind = 0;
  // No delta, a non-finite delta or a range of zero or less draws an empty bar.
  if (delta && std::isfinite(*delta) && range > 0) {
    // |delta|/range is capped at 1 and rounded to cells: delta -0.5 with range 2 on half 8 fills 2
    // gained cells.
    const double share = std::min(std::abs(*delta) / range, 1.0);
    if (*delta < 0) {
      ahead = static_cast<int>(share * half + 0.5);
    } else {
      behind = static_cast<int>(share * right + 0.5);
    }
  }
  return "[" + emptyBarStyle.Render(repeat("░", half - ahead)) +
         throttleFillStyle.Render(repeat("█", ahead)) + "│" +
         brakeFillStyle.Render(repeat("█", behind)) +
         emptyBarStyle.Render(repeat("░", right - behind)) + "]";
}

namespace {

constexpr const char* kPersonalBestColor = "#22c55e";
constexpr const char* kSlowerColor = "#eab308";
constexpr const char* kNoneColor = "#94a3b8";

// The delta needs a lap of our own; the simulator's best has no course.
constexpr std::string_view kNoReference = "no reference lap yet";

std::string sectorTime(double seconds) {
  // Under a minute a plain seconds count such as 34.567; longer sectors use the lap-time format.
  return seconds < 60 ? fmt::format("{:.3f}", seconds) : telemetry::FormatLapTime(seconds);
}

std::string sectorList(const std::vector<telemetry::SectorTime>& sectors, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += labelStyle.Render(fmt::format("S{}", i + 1)) + ' ';
    // Every one of count labels is drawn; untimed sectors show a kNoneColor placeholder, timed
    // ones kPersonalBestColor for a personal best, else kSlowerColor.
    if (i < sectors.size()) {
      const bool pb = sectors[i].Mark == telemetry::SectorMark::kPersonalBest;
      out += Style()
                 .Foreground(pb ? kPersonalBestColor : kSlowerColor)
                 .Render(sectorTime(sectors[i].Time));
    } else {
      out += Style().Foreground(kNoneColor).Render("--.---");
    }
  }
  return out;
}

}  // namespace

std::string FitLogEntry(std::string_view entry, int width) {
  // A width of zero or less, or an entry that already fits, comes back unchanged.
  if (width <= 0 || Width(entry) <= width) return std::string(entry);
  // The entries are plain text (made safe when they were added).
  std::vector<std::string_view> runes;
  // Splits into UTF-8 sequences by lead byte so the tail is cut only between characters; a
  // sequence cut short by the end is kept as it is.
  for (size_t i = 0; i < entry.size();) {
    size_t n = 1;
    const auto c = static_cast<unsigned char>(entry[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    n = std::min(n, entry.size() - i);
    runes.push_back(entry.substr(i, n));
    i += n;
  }
  // The head: the first clause where it leaves a third of the room for the
  // end, else the words of the first half (what the line is about), and
  // never less than the tag.
  size_t head = 0;
  if (entry.starts_with('[')) {
    // A leading "[tag] " is always kept whole.
    if (const size_t tag = entry.find("] "); tag != std::string_view::npos) head = tag + 2;
  }
  // E.g. width 60: a ": " ending by byte 40 closes the head; else the head ends after the last
  // space at or before byte 30, if that is past the tag.
  if (const size_t clause = entry.find(": ", head);
      clause != std::string_view::npos && static_cast<int>(clause + 2) <= width * 2 / 3) {
    head = clause + 2;
  } else if (const size_t space = entry.rfind(' ', static_cast<size_t>(width / 2));
             space != std::string_view::npos && space + 1 > head) {
    head = space + 1;
  }
  // A head that leaves under two columns falls back to plain Truncate.
  if (static_cast<int>(head) >= width - 1) return Truncate(entry, width);
  std::string out(entry.substr(0, head));
  out += "…";
  // The end, as many columns of it as are left.
  int room = width - Width(out);
  size_t from = runes.size();
  size_t bytesBefore = entry.size();
  // Takes characters from the end while they fit, so the result ends with the entry's own last
  // characters.
  while (from > 0) {
    const std::string_view r = runes[from - 1];
    const int w = Width(r);
    if (w > room) break;
    room -= w;
    bytesBefore -= r.size();
    --from;
  }
  out += entry.substr(bytesBefore);
  return out;
}

std::string RenderLapTimes(const telemetry::LapTimingState& t) {
  std::string out =
      labelStyle.Render("TIME ") + valueStyle.Render(telemetry::FormatLapTime(t.CurrentTime));
  out += "  " + labelStyle.Render("LAST ");
  // Only a lap that is not from the simulator and is marked invalid shows in red with "inv"; every
  // other last lap is shown plain.
  if (t.Last && !t.Last->Valid && !t.Last->FromSim) {
    out += Style().Bold().Foreground("#ef4444").Render(telemetry::FormatLapTime(t.Last->Time) +
                                                       " inv");
  } else {
    out += valueStyle.Render(
        telemetry::FormatLapTime(t.Last ? std::optional(t.Last->Time) : std::nullopt));
  }
  out += "  " + labelStyle.Render("BEST ") +
         Style()
             .Bold()
             .Foreground(kPersonalBestColor)
             .Render(telemetry::FormatLapTime(t.Best ? std::optional(t.Best->Time) : std::nullopt));
  // Grey with no delta, green when level or ahead, red when behind.
  const char* color = !t.Delta ? kNoneColor : *t.Delta <= 0 ? kPersonalBestColor : "#ef4444";
  // With NoReference set, the fixed text replaces the delta whatever its value.
  out += "  " + labelStyle.Render("DELTA ") +
         Style().Bold().Foreground(color).Render(t.NoReference ? std::string(kNoReference)
                                                               : telemetry::FormatDelta(t.Delta));
  return out;
}

std::string RenderSectors(const telemetry::LapTimingState& t) {
  return sectorList(t.CurrentSectors, t.SectorCount);
}

std::string RenderBestSectors(const telemetry::LapTimingState& t) {
  // A static empty list, so sectorList has a list to read even without a best lap.
  static const std::vector<telemetry::SectorTime> none;
  return sectorList(t.Best ? t.Best->Sectors : none, t.SectorCount);
}

std::string RenderThrottleBar(int width, float value) {
  return pedalBar(width, value, throttleFillStyle);
}

std::string RenderBrakeBar(int width, float value) {
  return pedalBar(width, value, brakeFillStyle);
}

std::string RenderTrackProgressBar(int width, std::string_view color, float value) {
  value = clampUnit(value);
  // The value is clamped before the width check; widths under 10 become 30.
  if (width < 10) width = 30;
  const int filled = filledCells(width, value);
  return fmt::format("[{}{}] {:5.1f}%", Style().Foreground(color).Render(repeat("█", filled)),
                     Style().Foreground(borderColor).Render(repeat("░", width - filled)),
                     value * 100.0f);
}

std::string GetFlagColor(const telemetry::Frame* frame) {
  using namespace telemetry;
  if (frame == nullptr) return "#00f2fe";
  // The first group that matches decides: red, black or disqualify, then the yellow and caution
  // group, white, checkered, else green.
  if (frame->HasFlag(kFlagRed | kFlagBlack | kFlagDisqualify)) return "#ef4444";
  if (frame->HasFlag(kFlagYellow | kFlagYellowWaving | kFlagCaution | kFlagCautionWaving |
                     kFlagOneLapToGreen | kFlagGreenHeld)) {
    return "#eab308";
  }
  if (frame->HasFlag(kFlagWhite)) return "#f8fafc";
  if (frame->HasFlag(kFlagCheckered)) return "#ffffff";
  return "#22c55e";
}

std::string RenderFlagBadge(const telemetry::Frame* frame) {
  using namespace telemetry;
  if (frame == nullptr) return Style().Foreground("#94a3b8").Render("[ NO DATA ]");
  auto badge = [](std::string_view text, std::string_view bg, std::string_view fg) {
    return Style().Bold().Background(bg).Foreground(fg).Render(text);
  };
  // The badge uses its own order with green first, so a frame with both green and yellow bits gets
  // a green badge while GetFlagColor returns amber.
  if (frame->HasFlag(kFlagGreen)) return badge(" [ GREEN FLAG ] ", "#22c55e", "#0f172a");
  if (frame->HasFlag(kFlagYellow | kFlagYellowWaving | kFlagCaution)) {
    return badge(" [ CAUTION // SAFETY CAR ] ", "#eab308", "#0f172a");
  }
  if (frame->HasFlag(kFlagWhite)) return badge(" [ WHITE FLAG (1 TO GO) ] ", "#f8fafc", "#0f172a");
  if (frame->HasFlag(kFlagCheckered)) return badge(" [ CHECKERED FLAG ] ", "#ffffff", "#0f172a");
  if (frame->HasFlag(kFlagBlack)) return badge(" [ BLACK FLAG PENALTY ] ", "#ef4444", "#ffffff");
  return Style().Foreground("#22c55e").Render("[ TRACK CLEAR ]");
}

std::string FormatTrackDistance(std::string_view text) {
  if (text.empty()) return {};
  // Text that already names both units is returned as given.
  if (text.find("mi") != std::string_view::npos && text.find("km") != std::string_view::npos) {
    return std::string(text);
  }
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  const std::string_view match = firstNumber(lower);
  // Without a number, or when the number does not parse in full, the input comes back unchanged.
  if (match.empty()) return std::string(text);
  double number = 0;
  const auto [end, ec] = std::from_chars(match.data(), match.data() + match.size(), number);
  if (ec != std::errc() || end != match.data() + match.size()) return std::string(text);

  // Kilometres are assumed unless the text says mi and not km: "3.5 km" gives 2.17 mi / 3.50 km,
  // "2.5 mi" gives 2.50 mi / 4.02 km.
  double miles = number * 0.62137119, km = number;
  if (lower.find("km") == std::string::npos && lower.find("mi") != std::string::npos) {
    miles = number;
    km = number * 1.609344;
  }
  return fmt::format("{:.2f} mi / {:.2f} km", miles, km);
}

std::string FormatTrackInfo(const irsdk::SessionMetadata& metadata) {
  // An empty track name gives a fixed name; an empty length gives the name alone.
  if (metadata.TrackDisplayName.empty()) return "iRacing Speedway";
  if (metadata.TrackLength.empty()) return metadata.TrackDisplayName;
  return fmt::format("{} ({})", metadata.TrackDisplayName,
                     FormatTrackDistance(metadata.TrackLength));
}

}  // namespace torvi::tui
