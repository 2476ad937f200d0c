// JSON encoding of one frame (the NATS payload), and a reference: copying a
// string of the same length.
#include <benchmark/benchmark.h>

#include <chrono>

#include "telemetry/frame_json.hpp"

namespace {

using torvi::telemetry::Frame;

// Every field is fixed except Timestamp, which is taken from the clock. ComputeDerived is called
// so that the derived fields are filled before encoding.
Frame Sample() {
  Frame f;
  f.Timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  f.SessionTick = 123456;
  f.SessionTime = 932.0166673019306;
  f.SessionTimeRemain = 604800;
  f.SessionUniqueID = 1;
  f.SessionState = 4;
  f.SessionFlags = 268698112;
  f.Lap = 9;
  f.LapDist = 236.52414f;
  f.LapDistPct = 0.055219315f;
  f.Speed = 44.415463f;
  f.RPM = 6123.75f;
  f.Gear = 4;
  f.Throttle = 0.87f;
  f.Brake = 0.0f;
  f.Clutch = 1;
  f.SteeringWheelAngle = -0.38045986f;
  f.FuelLevel = 60;
  f.FuelLevelPct = 0.4090909f;
  f.LatAccel = 4.814855f;
  f.LongAccel = 1.0676447f;
  f.VertAccel = 11.462701f;
  f.Yaw = -2.8690617f;
  f.Pitch = -0.008200828f;
  f.Roll = -0.018736882f;
  f.YawRate = 0.013913112f;
  f.PitchRate = -0.019286823f;
  f.RollRate = -0.33731228f;
  f.TrackTemp = 35.555573f;
  f.AirTemp = 23.88889f;
  f.DriverName = "George v Rensburg";
  f.CarNumber = "#64";
  f.CarName = "Mercedes-AMG W13 E Performance";
  f.TrackName = "Red Bull Ring";
  f.TrackCity = "Spielberg";
  f.TrackCountry = "Austria";
  f.TrackLength = "4.28 km";
  f.ComputeDerived();
  return f;
}

// The string is cleared but keeps its 2048-byte capacity, so iterations measure encoding rather
// than allocation. The bytes counter reports the length of the last encoding.
void BM_FrameJSON(benchmark::State& state) {
  Frame f = Sample();
  std::string out;
  out.reserve(2048);
  for (auto _ : state) {
    out.clear();
    auto s = torvi::telemetry::AppendFrameJSON(f, out);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FrameJSON);

// For the comparison to hold, the 1300-byte payload must stay close to the bytes counter reported
// by BM_FrameJSON. The reserved capacity means each assign only copies.
void BM_CopyPayloadReference(benchmark::State& state) {
  std::string payload(1300, 'x');
  std::string out;
  out.reserve(2048);
  for (auto _ : state) {
    out.assign(payload);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyPayloadReference);

// The same frame is recomputed in place, and passing TotalG to DoNotOptimize keeps the computation
// from being removed.
void BM_ComputeDerived(benchmark::State& state) {
  Frame f = Sample();
  for (auto _ : state) {
    f.ComputeDerived();
    benchmark::DoNotOptimize(f.TotalG);
  }
}
BENCHMARK(BM_ComputeDerived);

}  // namespace
