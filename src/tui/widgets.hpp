// The dashboard's widgets: pedal and lap bars, the flag colour and badge, and
// the track texts of the session box. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "irsdk/session_info.hpp"
#include "telemetry/frame.hpp"
#include "telemetry/lap_timing.hpp"

namespace torvi::tui {

// "[███░░░]  46%": width cells (15 below 5) filled by value in 0..1 (NaN
// counts as 0), green for the throttle, red for the brake.
std::string RenderThrottleBar(int width, float value);
std::string RenderBrakeBar(int width, float value);
// "[███░░░]  25.5%": width cells (30 below 10), filled cells in color.
std::string RenderTrackProgressBar(int width, std::string_view color, float value);

// "[░░██│░░░░]": the delta to the best lap from the centre, green to the
// left when ahead, red to the right when behind, full at range seconds;
// width cells in all (10 below 6), empty for none.
std::string RenderDeltaBar(int width, std::optional<double> delta, double range = 2);
// An activity-log entry in at most width columns: one that does not fit
// keeps its start (its first clause, "[ClickHouse] Schema verification
// notice (will retry writes): ", or the words of its first half), loses the
// middle to "…", and keeps its end, where the reason is.
std::string FitLogEntry(std::string_view entry, int width);

// The lap-timing texts the cockpit shows, styled: "TIME 45.123  LAST
// 1:23.456  BEST 1:22.987  DELTA +0.234" (an invalid last lap in red, marked
// "inv"; DELTA "no reference lap yet" before a valid lap of our own) and
// "S1 28.123 S2 --.--- ..." of the current lap's sectors, each
// green when a personal best, amber when slower.
std::string RenderLapTimes(const telemetry::LapTimingState& timing);
std::string RenderSectors(const telemetry::LapTimingState& timing);
// The best lap's sector times, "S1 28.123 S2 30.456 S3 29.000".
std::string RenderBestSectors(const telemetry::LapTimingState& timing);

// The lap bar's colour for the frame's flags (red, then amber, white,
// chequered, green); cyan without a frame.
std::string GetFlagColor(const telemetry::Frame* frame);
// The styled flag badge (green, caution, white, chequered, black, else clear).
std::string RenderFlagBadge(const telemetry::Frame* frame);

// "2.50 mi / 4.02 km" from a length such as "4.02 km", "2.50 mi" or "3.7";
// a text naming both units, or without a number, is returned as it is.
std::string FormatTrackDistance(std::string_view text);
// "Name (2.50 mi / 4.02 km)", the name alone without a length, or
// "iRacing Speedway" without a name.
std::string FormatTrackInfo(const irsdk::SessionMetadata& metadata);

}  // namespace torvi::tui
