// Record decoding: ExtractFrame per record of a real recording, and the
// unpaced replay of a whole file from the page cache.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "irsdk/replay_reader.hpp"

namespace {

using namespace torvi::irsdk;

// The one recording that all three benchmarks decode.
const std::string kFile = std::string(TORVI_SHARED_DIR) + "/testdata/ibt/disk_amg_lap.ibt";

struct Loaded {
  std::vector<uint8_t> bytes;
  Header header;
  int32_t records = 0;
  VarMap map;
};

// The function-local static is initialised once, on first use, so the file read and header
// decoding stay outside every timed loop. The record count comes from the disk sub-header at
// kHeaderSize. Variable header i is at VarHeaderOffset + kVarHeaderSize * i.
const Loaded& Load() {
  static const Loaded kLoaded = [] {
    Loaded l;
    std::ifstream in(kFile, std::ios::binary);
    l.bytes.assign(std::istreambuf_iterator<char>(in), {});
    l.header = Header::Decode(l.bytes.data());
    l.records = DiskSubHeader::Decode(l.bytes.data() + kHeaderSize).SessionRecordCount;
    std::vector<VarHeader> vars;
    for (int32_t i = 0; i < l.header.NumVars; ++i) {
      vars.push_back(
          VarHeader::Decode(l.bytes.data() + l.header.VarHeaderOffset + kVarHeaderSize * i));
    }
    l.map = VarMap(vars);
    return l;
  }();
  return kLoaded;
}

// Record i starts at VarBuf[0].BufOffset + i * BufLen; i = 2, for example, is two record lengths
// past the first. The index wraps at records, so iterations cycle through the whole file.
void BM_ExtractFrame(benchmark::State& state) {
  const Loaded& l = Load();
  int32_t i = 0;
  for (auto _ : state) {
    Bytes rec(
        l.bytes.data() + l.header.VarBuf[0].BufOffset + static_cast<size_t>(i) * l.header.BufLen,
        static_cast<size_t>(l.header.BufLen));
    auto f = l.map.ExtractFrame(rec, i);
    benchmark::DoNotOptimize(f.get());
    if (++i == l.records) i = 0;
  }
}
BENCHMARK(BM_ExtractFrame);

// Reference: the string-keyed lookups ExtractFrame avoids.
void BM_NamedReadsReference(benchmark::State& state) {
  const Loaded& l = Load();
  // Only record 0 is read. Each iteration performs 3 × 10 = 30 name lookups.
  Bytes rec(l.bytes.data() + l.header.VarBuf[0].BufOffset, static_cast<size_t>(l.header.BufLen));
  static const char* kNames[] = {"SessionTime", "Speed", "RPM",     "Gear",       "Throttle",
                                 "Brake",       "Lap",   "LapDist", "LapDistPct", "SessionFlags"};
  for (auto _ : state) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) {
      for (const char* name : kNames) sum += l.map.ReadFloat32(rec, name);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_NamedReadsReference);

// A new reader is built for every iteration, so opening and connecting are timed. frames
// accumulates over all iterations, and kIsRate divides it by the total time to give records per
// second.
void BM_ReplayWholeFile(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    ReplayReader reader(kFile, false, ReplayReader::kUnpaced);
    auto ctx = torvi::Context::Background();
    if (!reader.Connect(ctx)) state.SkipWithError("connect failed");
    while (true) {
      auto f = reader.ReadFrame(ctx);
      if (!f) break;
      ++frames;
      benchmark::DoNotOptimize(f->get());
    }
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplayWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace
