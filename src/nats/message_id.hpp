// Message identifiers: the stream stores a message sent again (after a lost
// acknowledgement, or from the spool by a later run) once, by its
// identifier, and the identifier tells how many frames the message holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/frame.hpp"

namespace torvi::nats {

// The header the identifier travels in.
inline constexpr const char* kMsgIdHeader = "Nats-Msg-Id";

// The message identifier ("Nats-Msg-Id") of a message holding `frames`
// frames, the first being `first`, for a session identifier: the session,
// the car and driver (several cars stream the same session), the session
// number, the tick and the time the frame was read. Written into `out`
// (cleared first).
void AppendMessageID(std::string& out, std::string_view sessionID, const telemetry::Frame& first,
                     int64_t frames);
// The number of frames a message identifier says its message holds.
int64_t FramesOfMessageID(std::string_view id);

}  // namespace torvi::nats
