// The lap tracker's cost per frame, on the frames of the bundled stint (a
// few laps at 60 Hz) fed round and round; the sink and an import pay it
// for every frame.
#include <benchmark/benchmark.h>

#include "irsdk/replay_reader.hpp"
#include "telemetry/lap_tracker.hpp"

namespace {

using namespace torvi;

const std::vector<telemetry::FramePtr>& Frames() {
  static const std::vector<telemetry::FramePtr> kFrames = [] {
    std::vector<telemetry::FramePtr> frames;
    irsdk::ReplayReader reader(std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt", false,
                               irsdk::ReplayReader::kUnpaced);
    auto ctx = Context::Background();
    if (!reader.Connect(ctx)) return frames;
    while (auto f = reader.ReadFrame(ctx)) frames.push_back(*f);
    return frames;
  }();
  return kFrames;
}

void BM_LapTrackerAdd(benchmark::State& state) {
  const auto& frames = Frames();
  if (frames.empty()) {
    state.SkipWithError("samples/demo.ibt could not be read");
    return;
  }
  telemetry::LapTracker tracker;
  size_t i = 0;
  int64_t laps = 0;
  for (auto _ : state) {
    // Each pass starts over with a rewind, as a looping replay does.
    auto lap = tracker.Add(*frames[i]);
    laps += lap.has_value();
    benchmark::DoNotOptimize(lap);
    if (++i == frames.size()) i = 0;
  }
  state.counters["laps"] = static_cast<double>(laps);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LapTrackerAdd);

}  // namespace
