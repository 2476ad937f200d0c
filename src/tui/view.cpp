// Model::View: the cockpit screen, rebuilt from the model on every call.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tui/model.hpp"
#include "tui/style.hpp"
#include "tui/view_styles.hpp"
#include "tui/widgets.hpp"

namespace torvi::tui {
namespace {

constexpr const char* kBrand = "TORVI TELEMETRY";
// Colours passed to the fg and boldFg helpers below.
constexpr const char* kGrey = "#94a3b8";
constexpr const char* kCyan = "#00f2fe";
constexpr const char* kWhite = "#ffffff";
constexpr const char* kRed = "#ef4444";
constexpr const char* kAmber = "#eab308";

// Each call builds a fresh Style, so no attribute carries over from one part to the next.
std::string fg(std::string_view color, std::string_view text) {
  return Style().Foreground(color).Render(text);
}
std::string boldFg(std::string_view color, std::string_view text) {
  return Style().Bold().Foreground(color).Render(text);
}
// A negative count gives an empty string rather than a huge size_t length, so width sums that come
// out short only remove the padding.
std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

template <class... Blocks>
std::string hjoin(Position pos, Blocks&&... blocks) {
  // Each argument becomes a std::string in an array sized by the pack, so the joins accept any mix
  // of strings and literals.
  const std::array<std::string, sizeof...(Blocks)> list{std::string(blocks)...};
  return JoinHorizontal(pos, list);
}
template <class... Blocks>
std::string vjoin(Position pos, Blocks&&... blocks) {
  const std::array<std::string, sizeof...(Blocks)> list{std::string(blocks)...};
  return JoinVertical(pos, list);
}

// Two parts on one line, the gap leaving 12 columns of the width spare.
std::string spreadPair(int w, const std::string& left, const std::string& right) {
  // Example: w 130 with parts of 40 and 50 columns gives a gap of 28; the gap is never under 2.
  return hjoin(Position::kTop, left, spaces(std::max(w - Width(left) - Width(right) - 12, 2)),
               right);
}

// A fixed-width panel of three centred lines, used for each of the four gauges in the panel row.
std::string gauge(int g, const std::string& label, const std::string& value,
                  const std::string& caption) {
  return panelStyle.Width(g).Render(vjoin(Position::kCenter, label, value, caption));
}

std::string statusLine(const std::string& text) { return Style().Padding(0, 1).Render(text); }

}  // namespace

std::string Model::View() const {
  // The specified cockpit where it fits; below that a compact screen that
  // keeps the status lines and the exit hint on screen.
  if (width_ >= 96) {
    // The full view is built and measured by its rows; an unknown height (zero or less) always
    // keeps it.
    std::string full = fullView();
    // Rows are newlines plus one, e.g. 37 newlines make 38 rows.
    const int lines = static_cast<int>(std::count(full.begin(), full.end(), '\n')) + 1;
    if (height_ <= 0 || lines <= height_) return full;
  }
  return compactView();
}

std::string Model::compactView() const {
  const int w = width_;
  // With an unknown height the minimum is assumed, so only the width can reject the screen.
  const int h = height_ > 0 ? height_ : kMinHeight;
  if (w < kMinWidth || h < kMinHeight) {
    // At least one column is kept even when w is zero or negative.
    return Truncate(fmt::format("Window too small: {}x{} needed", kMinWidth, kMinHeight),
                    std::max(w, 1));
  }
  const telemetry::Frame* f = frame_.get();
  // Default-constructed Frame and LapTimingState let the lines below read fields when there is no
  // frame or timing; lines that need real data still test f.
  const telemetry::Frame none;
  const telemetry::Frame& fr = f ? *f : none;
  const telemetry::LapTimingState noTiming;
  const telemetry::LapTimingState& timing = timing_ ? *timing_ : noTiming;
  std::vector<std::string> lines;
  // Every line gets one leading space and is cut to w columns, so no line wraps.
  auto add = [&](const std::string& line) { lines.push_back(Truncate(" " + line, w)); };

  // A non-empty link_ text takes precedence over the connected state.
  const std::string link = !link_.empty() ? boldFg(kAmber, "[ " + link_ + " ]")
                           : connected_   ? boldFg("#22c55e", "[ LIVE ]")
                                          : boldFg(kRed, "[ SIM DISCONNECTED ]");
  const std::string brand = titleStyle.Render(kBrand);
  // Pushes the link to the right edge: w less the leading space, one spare column and both widths;
  // spaces() gives nothing if they do not fit.
  add(brand + spaces(w - 2 - Width(brand) - Width(link)) + link);
  add(labelStyle.Render("TRACK: ") + boldFg(kWhite, FormatTrackInfo(metadata_)));
  add(labelStyle.Render("CAR: ") + boldFg(kCyan, metadata_.CarSummary()) + "  " +
      labelStyle.Render("DRIVER: ") +
      boldFg(kWhite, metadata_.DriverUserName.empty() ? "Driver" : metadata_.DriverUserName));
  const std::string lapText = fmt::format("LAP {} ", fr.Lap);
  // The bar gets what the margins and the lap text leave, at least 4; RenderTrackProgressBar
  // replaces any width under 10 with 30.
  add(valueStyle.Render(lapText) + RenderTrackProgressBar(std::max(w - 4 - Width(lapText) - 8, 4),
                                                          GetFlagColor(f), fr.LapDistPct));
  add(RenderLapTimes(timing));
  float mph = fr.SpeedMPHVal;
  // A zero mph field falls back to Speed times 2.2369363, the metres-per-second to mph factor.
  if (mph == 0) mph = fr.Speed * 2.2369363f;
  std::string gearText = std::to_string(fr.Gear);
  // Gear -1 shows as R and 0 as N; any other gear shows its number.
  if (fr.Gear == -1) gearText = "R";
  if (fr.Gear == 0) gearText = "N";
  // A NaN or infinite RPM shows 0, as converting it to an integer would be undefined.
  const long long rpm = std::isfinite(fr.RPM) ? static_cast<long long>(fr.RPM) : 0;
  add(labelStyle.Render("SPEED ") + valueStyle.Render(fmt::format("{:.1f}", mph)) +
      fg(kGrey, " MPH  ") + labelStyle.Render("GEAR ") + valueStyle.Render(gearText) + "  " +
      labelStyle.Render("RPM ") + valueStyle.Render(std::to_string(rpm)));
  // Both pedal bars share the width: w 80 gives (80-24)/2-6 = 22 cells each, at least 4 (pedalBar
  // widens anything under 5 to 15).
  const int bar = std::max((w - 24) / 2 - 6, 4);
  add(labelStyle.Render("THR ") + RenderThrottleBar(bar, fr.Throttle) + "  " +
      boldFg(kRed, "BRK ") + RenderBrakeBar(bar, fr.Brake));
  // With no frame, zero forces are shown; otherwise accelerations divided by 9.81 appear as signed
  // g.
  std::string forces = "G Lat 0.00 Long 0.00";
  if (f)
    forces = fmt::format("G Lat {:+.2f} Long {:+.2f}", f->LatAccel / 9.81f, f->LongAccel / 9.81f);
  add(RenderFlagBadge(f) + "  " + fg(kWhite, forces));
  if (f) {
    add(fg(kGrey, fmt::format("Track {:.1f}°C  Air {:.1f}°C  Fuel {:.1f} L", f->TrackTemp,
                              f->AirTemp, f->FuelLevel)));
  } else {
    add(fg(kGrey, "Track --°C  Air --°C  Fuel -- L"));
  }

  // The activity log takes what rows are left, newest last.
  const int room = h - static_cast<int>(lines.size()) - 4;
  // Rows left after the nine fixed lines and the four closing ones; the log needs 2, one for its
  // title. E.g. h 20 leaves 7: the title and the newest 6 entries.
  if (room >= 2) {
    add(boldFg(kCyan, "ACTIVITY LOG"));
    const size_t shown = std::min<size_t>(logs_.size(), static_cast<size_t>(room - 1));
    // Starts at the oldest of the last shown entries, so the newest is printed last.
    for (size_t k = logs_.size() - shown; k < logs_.size(); ++k) {
      // w - 3 leaves room for the leading space and the bullet.
      add(fg(kGrey, "• ") + FitLogEntry(logs_[k], w - 3));
    }
  }
  add(boldFg(kCyan, "ClickHouse: ") + fg(kWhite, clickhouseInfo_) +
      fg(kGrey, fmt::format(" | {:.1f} FPS", fps_)));
  add(boldFg(kCyan, "NATS: ") + fg(kWhite, natsInfo_));
  add(boldFg(kCyan, "Prometheus: ") + fg(kWhite, metricsAddr_));
  add(fg(kGrey, "[q] to Exit"));
  std::string out;
  // Joined without a trailing newline, so View's newline count plus one equals the rows.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string Model::fullView() const {
  const telemetry::Frame* f = frame_.get();
  const telemetry::Frame none;
  const telemetry::Frame& fr = f ? *f : none;

  // p is the width given to full-width boxes, x each gauge's step (width g plus a one-column gap),
  // r what four steps leave for the pedal panel. E.g. w 96: p 90, x 17, g 15, r 28.
  const int w = std::max(width_, 96);
  const int p = w - 6;
  const int x = (w - 8) / 5;
  const int g = x - 2;
  const int r = w - 4 * x;
  const telemetry::LapTimingState noTiming;
  const telemetry::LapTimingState& timing = timing_ ? *timing_ : noTiming;

  // 1. Header.
  const std::string brand = titleStyle.Render(kBrand);
  const std::string link = !link_.empty() ? boldFg(kAmber, "[ " + link_ + " ]")
                           : connected_   ? boldFg("#22c55e", "[ 60 Hz ] [ LIVE STREAMING ]")
                                          : boldFg(kRed, "[ SIM DISCONNECTED ]");
  // The gap between brand and link is at least 2 columns.
  const std::string header = headerBoxStyle.Width(p).Render(hjoin(
      Position::kCenter, brand, spaces(std::max(w - Width(brand) - Width(link) - 8, 2)), link));

  // 2. Session box.
  const std::string track =
      labelStyle.Render("TRACK: ") + boldFg(kWhite, FormatTrackInfo(metadata_));
  const std::string car = labelStyle.Render("CAR: ") + boldFg(kCyan, metadata_.CarSummary());
  const std::string driver =
      labelStyle.Render("DRIVER: ") +
      boldFg(kWhite, metadata_.DriverUserName.empty() ? "Driver" : metadata_.DriverUserName);
  const std::string source = fg(kGrey, "Source: ") + fg(kCyan, sourceName_);
  // Under 124 columns the four items stack; wider, spreadPair sets them in two pairs.
  const std::string session = infoBoxStyle.Width(p).Render(
      w < 124 ? vjoin(Position::kLeft, track, car, driver, source)
              : vjoin(Position::kLeft, spreadPair(w, track, car), spreadPair(w, driver, source)));

  // 3. Lap progress, and lap timing: a panel of its own where the rows
  // allow it, else a line under the progress bar (100x40 still fits).
  const std::string times = RenderLapTimes(timing);
  // The bar gets w - 36 columns beside its label.
  const std::string progressBar =
      hjoin(Position::kCenter, labelStyle.Render("LAP PROGRESS: "),
            RenderTrackProgressBar(w - 36, GetFlagColor(f), fr.LapDistPct));
  // inside is p less two columns and is the width every timing line is cut to.
  const int inside = p - 2;
  auto deltaLine = [&](const std::string& left) {
    // The delta bar fills what the lap times leave, at least 6 cells; the whole line is then cut
    // to inside so long times still fit.
    const int bar = std::max(inside - Width(left) - 2, 6);
    return Truncate(left + "  " + RenderDeltaBar(bar, timing.Delta), inside);
  };
  std::string progress, lapTiming;
  // Under 104 columns the timing line shares the progress panel and saves rows; wider, it gets its
  // own panel with the sector lists, and only then is lapTiming non-empty.
  if (w < 104) {
    progress = panelStyle.Width(p).Render(vjoin(Position::kLeft, progressBar, deltaLine(times)));
  } else {
    progress = panelStyle.Width(p).Render(progressBar);
    const std::string sectors = labelStyle.Render("SECTORS  ") + RenderSectors(timing) +
                                fg(kGrey, "   BEST LAP  ") + RenderBestSectors(timing);
    lapTiming = panelStyle.Width(p).Render(
        vjoin(Position::kLeft, deltaLine(times), Truncate(sectors, inside)));
  }

  // 4. Panel row.
  const bool compact = g < 18;
  // Same mph fallback as the compact view.
  const float mph = fr.SpeedMPHVal != 0 ? fr.SpeedMPHVal : fr.Speed * 2.2369363f;
  // Gauges under 18 columns (compact) drop the km/h figure, which is Speed times 3.6, and shorten
  // the lap caption.
  const std::string speed = gauge(
      g, labelStyle.Render("SPEED"), valueStyle.Render(fmt::format("{:5.1f}", mph)),
      fg(kGrey, compact ? std::string("MPH") : fmt::format("MPH ({:4.1f} km/h)", fr.Speed * 3.6f)));

  std::string gearText = std::to_string(fr.Gear);
  const char* gearColor = kCyan;
  // Reverse is amber, neutral red, forward gears cyan.
  if (fr.Gear == -1) {
    gearText = "R";
    gearColor = kAmber;
  } else if (fr.Gear == 0) {
    gearText = "N";
    gearColor = kRed;
  }
  const std::string gear =
      gauge(g, labelStyle.Render("GEAR"), boldFg(gearColor, fmt::format("  {}  ", gearText)),
            fg(kGrey, "Transmission"));

  const float rpm = fr.RPM;
  // Red above 6800 rpm, amber above 6000, else white.
  const char* rpmColor = rpm > 6800 ? kRed : rpm > 6000 ? kAmber : kWhite;
  const long long rpmInt = std::isfinite(rpm) ? static_cast<long long>(rpm) : 0;
  const std::string engine =
      gauge(g, labelStyle.Render("ENGINE RPM"), boldFg(rpmColor, std::to_string(rpmInt)),
            fg(kGrey, "Revs / Min"));

  const float pct = fr.LapDistPct * 100.0f;
  const std::string lap =
      gauge(g, labelStyle.Render("CURRENT LAP"), valueStyle.Render(fmt::format("LAP {}", fr.Lap)),
            fg(kGrey, compact ? fmt::format("{:.0f}% Dist", pct)
                              : fmt::format("{:5.1f}% Track Dist", pct)));

  // The pedal panel is r - 10 wide; under 25 columns it uses short labels and a bar of r - 23
  // rather than r - 30. E.g. r 28 gives 18 columns, narrow, bar 5.
  const bool narrow = r - 10 < 25;
  const int bar = std::max(narrow ? r - 23 : r - 30, 4);
  const std::string throttle =
      hjoin(Position::kCenter, labelStyle.Render(narrow ? "THR " : "THROTTLE "),
            RenderThrottleBar(bar, fr.Throttle));
  const std::string brake = hjoin(Position::kCenter, boldFg(kRed, narrow ? "BRK " : "BRAKE    "),
                                  RenderBrakeBar(bar, fr.Brake));
  const std::string pedals = panelStyle.Width(r - 10).Render(
      vjoin(Position::kLeft, labelStyle.Render("PEDAL INPUTS (GRAPH)"), throttle, brake));

  // Five panels with one-column spacers, aligned at the top.
  const std::string row =
      hjoin(Position::kTop, speed, " ", gear, " ", engine, " ", lap, " ", pedals);

  // 5. Flag and conditions.
  const std::string badge = RenderFlagBadge(f);
  // Placeholders used when there is no frame.
  std::string forces = "G-FORCE: Lat 0.00G | Long 0.00G";
  std::string conditions = "Track: --°C (--°F) | Air: --°C (--°F) | Fuel: -- L (-- gal)";
  if (f) {
    forces = fmt::format("G-FORCE: Lat {:+.2f}G | Long {:+.2f}G | Vert {:+.2f}G",
                         f->LatAccel / 9.81f, f->LongAccel / 9.81f, f->VertAccel / 9.81f);
    // Fahrenheit as C*1.8+32, gallons as litres*0.264172, and FuelLevelPct as a 0..1 share shown
    // as a percentage.
    conditions = fmt::format(
        "Track: {:.1f}°C ({:.1f}°F) | Air: {:.1f}°C ({:.1f}°F) | Fuel: {:.1f} L ({:.1f} gal) "
        "[{:.0f}%]",
        f->TrackTemp, f->TrackTemp * 1.8f + 32.0f, f->AirTemp, f->AirTemp * 1.8f + 32.0f,
        f->FuelLevel, f->FuelLevel * 0.264172f, f->FuelLevelPct * 100.0f);
  }
  const std::string forcesStyled = fg(kWhite, forces);
  const std::string conditionsStyled = fg(kGrey, conditions);
  std::string flagBody;
  // Under 149 columns the conditions take a second line; wider, all three share one line split by
  // two equal gaps of at least 2.
  if (w < 149) {
    flagBody = vjoin(Position::kLeft, hjoin(Position::kCenter, badge, spaces(4), forcesStyled),
                     conditionsStyled);
  } else {
    // Widths are measured on the unstyled forces and conditions strings.
    const int gap = std::max((w - Width(badge) - Width(forces) - Width(conditions) - 10) / 2, 2);
    flagBody =
        hjoin(Position::kCenter, badge, spaces(gap), forcesStyled, spaces(gap), conditionsStyled);
  }
  const std::string flags = panelStyle.Width(p).Render(flagBody);

  // 6. Activity log: the newest six entries, oldest first.
  std::string entries;
  // Always six rows, so the box keeps its height; missing entries become dimmed placeholders.
  const size_t shown = std::min<size_t>(logs_.size(), 6);
  for (size_t k = 0; k < 6; ++k) {
    if (k) entries += '\n';
    // Entry index logs_.size() - shown + k takes the last shown entries in order, e.g. 10 logs
    // show entries 4 to 9.
    if (k < shown) {
      entries += fg(kGrey, "  • ");
      // The box's padding and the bullet take 6 of its columns.
      entries += FitLogEntry(logs_[logs_.size() - shown + k], p - 6);
    } else {
      entries += fg("#475569", "  • ...");
    }
  }
  const std::string log = logBoxStyle.Width(p).Render(
      vjoin(Position::kLeft, boldFg(kCyan, "SYSTEM INITIALIZATION & ACTIVITY LOG"), entries));

  // 7-10. Status lines and the exit hint.
  const std::string clickhouse =
      statusLine(boldFg(kCyan, "ClickHouse: ") + fg(kWhite, clickhouseInfo_) +
                 fg(kGrey, fmt::format(" | {:.1f} FPS", fps_)));
  const std::string nats = statusLine(boldFg(kCyan, "NATS JetStream: ") + fg(kWhite, natsInfo_));
  const std::string prometheus =
      statusLine(boldFg(kCyan, "Prometheus: ") + fg(kWhite, metricsAddr_));
  // The longer hint, which names Ctrl+C, appears only from 104 columns.
  const std::string hint = Style().Foreground(kGrey).Padding(0, 1).Render(
      w >= 104 ? "Press [q] or [Ctrl+C] to Exit" : "[q] to Exit");

  // Same order with or without lapTiming, which sits between progress and the panel row.
  if (lapTiming.empty()) {
    return vjoin(Position::kLeft, header, session, progress, row, flags, log, clickhouse, nats,
                 prometheus, hint);
  }
  return vjoin(Position::kLeft, header, session, progress, lapTiming, row, flags, log, clickhouse,
               nats, prometheus, hint);
}

}  // namespace torvi::tui
