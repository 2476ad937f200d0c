// The laps a recording gives, as the laps table gets them (the same
// tracker), for tests that compare what a face shows with them.
#pragma once

#include <string>
#include <vector>

#include "irsdk/replay_reader.hpp"
#include "telemetry/lap_tracker.hpp"

namespace torvi::testing {

inline std::vector<telemetry::Lap> RecordingLaps(const std::string& path) {
  std::vector<telemetry::Lap> laps;
  irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced);
  auto ctx = Context::Background();
  if (!reader.Connect(ctx)) return laps;
  telemetry::LapTracker tracker;
  for (;;) {
    auto f = reader.ReadFrame(ctx);
    if (!f) break;
    if (auto lap = tracker.Add(**f)) laps.push_back(*lap);
  }
  return laps;
}

}  // namespace torvi::testing
