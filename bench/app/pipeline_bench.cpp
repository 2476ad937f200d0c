// The pipeline's own cost per frame: a real recording read unpaced through
// the pipeline with every output present (fakes that take a frame at once),
// against the same reader read bare, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>

#include "app/pipeline.hpp"
#include "irsdk/replay_reader.hpp"

namespace {

using torvi::Context;
using torvi::Status;
using torvi::irsdk::ReplayReader;
using torvi::telemetry::FramePtr;

const std::string kFile = std::string(TORVI_SHARED_DIR) + "/testdata/ibt/disk_amg_lap.ibt";

struct Metrics final : torvi::app::MetricsOutput {
  std::atomic<int64_t> frames{0};
  void SetConnected(bool) override {}
  void UpdateFromFrame(const FramePtr&) override { frames.fetch_add(1, std::memory_order_relaxed); }
  Status Stop(const Context&) override { return {}; }
};
// Stands in for either store: keeps the last frame, as a queue would.
struct Store final : torvi::telemetry::Output {
  FramePtr last;
  bool Push(FramePtr f, const torvi::telemetry::SessionPtr&) override {
    last = std::move(f);
    return true;
  }
  size_t Pending() const override { return 0; }
  Status Close(const Context&) override { return {}; }
};
struct Face final : torvi::app::PipelineEvents {
  int64_t frames = 0;
  void OnFrame(const FramePtr&) override { ++frames; }
};

void BM_BareReader(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    ReplayReader reader(kFile, false, ReplayReader::kUnpaced);
    auto ctx = Context::Background();
    if (!reader.Connect(ctx)) state.SkipWithError("connect failed");
    while (true) {
      auto f = reader.ReadFrame(ctx);
      if (!f) break;
      ++frames;
      benchmark::DoNotOptimize(f->get());
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareReader)->Unit(benchmark::kMillisecond);

void BM_PipelineAllOutputs(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    ReplayReader reader(kFile, false, ReplayReader::kUnpaced);
    auto ctx = Context::Background();
    if (!reader.Connect(ctx)) state.SkipWithError("connect failed");
    torvi::app::PipelineOptions options;
    options.endAtEndOfStream = true;
    torvi::Logger quiet([](std::string_view) {});
    torvi::app::Pipeline pipeline(
        reader, {std::make_shared<Metrics>(), std::make_shared<Store>(), std::make_shared<Store>()},
        options, quiet);
    Face face;
    pipeline.Run(ctx, face);
    frames += face.frames;
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipelineAllOutputs)->Unit(benchmark::kMillisecond);

}  // namespace
