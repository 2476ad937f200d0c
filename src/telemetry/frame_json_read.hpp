// Reading frames back from their JSON form: what the NATS sink publishes,
// one object per message or an array of them.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "telemetry/frame.hpp"

namespace torvi::telemetry {

// Appends the frames of `text` (one JSON object, or an array of objects) to
// `out`, in order. Keys the frame does not know are skipped, missing keys
// keep the field's zero value, so payloads of older and newer writers read.
// A null reads as NaN in a floating-point field (the writer's form of a NaN
// or an infinity) and as zero elsewhere.
// Float fields are read at their own width, so a payload written by
// AppendFrameJSON gives back the same bits. Fails (leaving `out` as it was)
// on malformed JSON or a value of the wrong kind, naming the key.
Status AppendFramesFromJSON(std::string_view text, std::vector<FramePtr>& out);

// One frame from one JSON object.
Result<Frame> ParseFrameJSON(std::string_view text);

// "2026-01-02T03:04:05.123456789Z" (or an offset such as "+02:00" in place
// of "Z") as a point in time.
Result<TimePoint> ParseJSONTime(std::string_view text);

}  // namespace torvi::telemetry
