// Per-frame gauge update and a full scrape render, each beside a reference
// measured in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <memory>

#include "exporter/exporter.hpp"

namespace torvi::exporter {
namespace {

telemetry::FramePtr SampleFrame(int i) {
  auto f = std::make_shared<telemetry::Frame>();
  f->SessionTime = 100.0 + i / 60.0;
  f->SessionTick = 6000 + i;
  f->SessionFlags = telemetry::kFlagGreen | telemetry::kFlagYellowWaving;
  f->Lap = 3;
  f->LapDist = 1234.5f;
  f->LapDistPct = 0.42f;
  f->Speed = 55.5f;
  f->RPM = 7123.4f;
  f->Gear = 4;
  f->Throttle = 0.87f;
  f->SteeringWheelAngle = -0.12f;
  f->FuelLevel = 42.1f;
  f->LatAccel = 9.3f;
  return f;
}

void BM_UpdateFromFrame(benchmark::State& state) {
  Exporter e("", "");
  std::array<telemetry::FramePtr, 64> frames;
  for (int i = 0; i < 64; ++i) frames[i] = SampleFrame(i);
  size_t i = 0;
  for (auto _ : state) e.UpdateFromFrame(frames[i++ & 63]);
}
BENCHMARK(BM_UpdateFromFrame);

// Reference: copying the same 34 values into plain doubles and the frame
// reference into a plain pointer, without atomics or a lock.
void BM_UpdateReferencePlainStores(benchmark::State& state) {
  std::array<telemetry::FramePtr, 64> frames;
  for (int i = 0; i < 64; ++i) frames[i] = SampleFrame(i);
  std::array<double, 34> values{};
  telemetry::FramePtr last;
  size_t i = 0;
  for (auto _ : state) {
    const telemetry::Frame& f = *frames[i++ & 63];
    values[0] = 1;
    values[1] = f.SessionTime;
    values[2] = f.SessionTick;
    values[9] = f.SpeedMPH();
    values[10] = f.SpeedKMH();
    values[17] = f.SteeringWheelAngleDeg();
    for (size_t k = 18; k < 34; ++k) values[k] = f.LatAccel + static_cast<float>(k);
    last = frames[(i - 1) & 63];
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_UpdateReferencePlainStores);

// Argument 0: the Prometheus text format; 1: OpenMetrics.
void BM_Render(benchmark::State& state) {
  Exporter e("", "");
  e.UpdateFromFrame(SampleFrame(1));
  e.RecordBatchInserted(60, std::chrono::milliseconds(12));
  const ExpositionFormat format =
      state.range(0) == 0 ? ExpositionFormat::kText : ExpositionFormat::kOpenMetrics;
  for (auto _ : state) benchmark::DoNotOptimize(e.Scrape(format));
}
BENCHMARK(BM_Render)->Arg(0)->Arg(1);

// Reference: formatting 51 doubles into one string, the bare cost of a scrape.
void BM_RenderReferenceFormatValues(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    out.reserve(8192);
    for (int k = 0; k < 51; ++k) fmt::format_to(std::back_inserter(out), "m{} {}\n", k, k * 1.25);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderReferenceFormatValues);

}  // namespace
}  // namespace torvi::exporter

BENCHMARK_MAIN();
