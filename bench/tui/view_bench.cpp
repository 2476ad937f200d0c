// The dashboard redraws from scratch after every frame: View at a wide
// terminal with a full frame, against a plain string build of the same size
// as the reference, and Update with a frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tui/dashboard_fixture.hpp"
#include "tui/model.hpp"
#include "tui/style.hpp"

namespace {

using namespace torvi;

using tui::testing::FullModel;

void BM_View(benchmark::State& state) {
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  const tui::Model m = FullModel(static_cast<int>(state.range(0)), 30);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string screen = m.View();
    bytes = screen.size();
    benchmark::DoNotOptimize(screen);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_View)->Arg(130)->Arg(200)->Unit(benchmark::kMicrosecond);

// Reference: building a screen-sized string line by line without layout.
void BM_PlainScreenReference(benchmark::State& state) {
  const std::string view = FullModel(200).View();
  for (auto _ : state) {
    std::string out;
    for (size_t at = 0; at < view.size(); at += 200) out.append(view, at, 200).append("\n");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlainScreenReference)->Unit(benchmark::kMicrosecond);

void BM_UpdateFrame(benchmark::State& state) {
  tui::Model m = FullModel(200);
  auto f = std::make_shared<telemetry::Frame>();
  for (auto _ : state) {
    m = std::move(m).Update(tui::TelemetryMsg{f}).first;
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_UpdateFrame);

}  // namespace

BENCHMARK_MAIN();
