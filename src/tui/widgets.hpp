// The dashboard's widgets: pedal and lap bars, the flag colour and badge, and
// the track texts of the session box. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "irsdk/session_info.hpp"
#include "telemetry/frame.hpp"

namespace torvi::tui {

// "[███░░░]  46%": width cells (15 below 5) filled by value in 0..1 (NaN
// counts as 0), green for the throttle, red for the brake.
std::string RenderThrottleBar(int width, float value);
std::string RenderBrakeBar(int width, float value);
// "[███░░░]  25.5%": width cells (30 below 10), filled cells in color.
std::string RenderTrackProgressBar(int width, std::string_view color, float value);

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
