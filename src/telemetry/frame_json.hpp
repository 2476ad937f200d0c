// The frame's JSON form: the NATS payload and the ibt-dump line format.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "telemetry/frame.hpp"

namespace torvi::telemetry {

// Appends the frame as one JSON object: keys in field order, empty
// omitempty keys left out, floats as the shortest text that reads back at
// their own width, HTML-significant characters escaped, invalid UTF-8
// replaced. A NaN or infinity, which JSON cannot hold, is written as null
// (NonFiniteValues counts them); a time outside years 0-9999 fails and
// leaves `out` as it was.
Status AppendFrameJSON(const Frame& frame, std::string& out);
Result<std::string> MarshalFrame(const Frame& frame);

// A JSON array of the frames' objects, in order.
Status AppendFramesJSON(std::span<const FramePtr> frames, std::string& out);
Result<std::string> MarshalFrames(std::span<const FramePtr> frames);

// The frame objects in bytes holding this module's JSON (a frame, an array
// of them, or a record that carries them, damaged or not): each object
// begins with `{"timestamp":`, which no string can hold unescaped.
int64_t FrameObjectsIn(std::string_view bytes);

// The values of the frame that its JSON form writes as null: NaN and
// infinities among its floating-point fields and raw variables.
int NonFiniteValues(const Frame& frame);

// Building blocks, exposed for tests and other JSON writers of the project.
// A non-finite value is written as null.
Status AppendJSONFloat32(float value, std::string& out);
Status AppendJSONFloat64(double value, std::string& out);
void AppendJSONString(std::string_view text, std::string& out);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
Status AppendJSONTime(TimePoint t, std::string& out);

}  // namespace torvi::telemetry
