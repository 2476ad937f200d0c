// Durations: signed 64-bit nanosecond counts, written like 500ms or 1m30s.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvi {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign followed by one or more decimal numbers, each with
// a unit of ns, us (or µs), ms, s, m or h: "1m30s", "250ms", "1.5h", "-2s".
// A lone "0" is accepted. Errors read like `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// The compact form: "0s", "500ms", "1.5µs", "2s", "1m30s", "1h0m0s".
std::string FormatDuration(Duration d);

}  // namespace torvi
