// Block encoding of the sink's 46-column rows, on one core.
#include <benchmark/benchmark.h>

#include <string>

#include "clickhouse/compression.hpp"
#include "telemetry_rows.hpp"

namespace torvi::clickhouse::bench {
namespace {

// Appends 10 000 rows and encodes them as one TCP Data block, optionally
// LZ4-framed: the work of one insert batch.
void EncodeRows(benchmark::State& state) {
  const bool lz4 = state.range(0) != 0;
  constexpr int kRows = 10000;
  auto block = InsertBlock::Create(TelemetryColumns("DateTime64(3, 'UTC')"));
  if (!block) {
    state.SkipWithError(block.error().Message().c_str());
    return;
  }
  std::string out;
  std::string framed;
  uint64_t i = 0;
  for (auto _ : state) {
    block->Clear();
    for (int r = 0; r < kRows; ++r) {
      if (!AppendTelemetryRow(*block, i++)) state.SkipWithError("append failed");
    }
    out.clear();
    block->Encode(out, true);
    if (lz4) {
      framed.clear();
      AppendFrames(framed, out, CompressionMethod::kLZ4);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(framed.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  state.counters["block_bytes"] = static_cast<double>(out.size());
  if (lz4) state.counters["lz4_bytes"] = static_cast<double>(framed.size());
}
BENCHMARK(EncodeRows)->Arg(0)->Arg(1)->ArgNames({"lz4"})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvi::clickhouse::bench

BENCHMARK_MAIN();
