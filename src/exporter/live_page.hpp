// The live page: a self-contained page (markup, style sheet and script in
// the binary, nothing fetched from elsewhere) for a second screen beside the
// wheel, and the Server-Sent Events it updates from.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/frame.hpp"
#include "telemetry/lap_timing.hpp"

namespace torvi::exporter {

inline constexpr std::string_view kLivePath = "/live";
inline constexpr std::string_view kLiveEventsPath = "/live/events";
inline constexpr int kLiveDefaultHz = 10;
inline constexpr int kLiveMaxHz = 30;

// The page itself.
std::string_view LivePage();

// The event rate a stream's query asks for ("hz=N"): the default without
// one, at most kLiveMaxHz, at least 1.
int LiveRateHz(std::string_view query);

// The outputs' health as the page shows it.
struct LiveHealth {
  double rowsStored = 0;
  double messagesPublished = 0;
  double framesDropped = 0;
  double framesSpooled = 0;
  double spoolBytes = 0;  // on disk now, every output's
};

// What one stream has already sent, so that the map, the best lap's trace
// and the points of the current lap's trace go out once each.
struct LiveCursor {
  uint64_t mapVersion = std::numeric_limits<uint64_t>::max();
  int32_t lap = std::numeric_limits<int32_t>::min();
  double lapStart = 0;
  size_t tracePoints = 0;
  // The frame last sent: a weak reference, since a new frame may take a
  // freed one's address.
  std::weak_ptr<const telemetry::Frame> lastFrame;
};

// The next event ("data: {...}\n\n") for the newest frame and lap timing;
// empty when the frame is the one last sent or there is none yet.
std::string RenderLiveEvent(const telemetry::FramePtr& frame, const telemetry::LapTimingPtr& timing,
                            const LiveHealth& health, LiveCursor& cursor);

}  // namespace torvi::exporter
