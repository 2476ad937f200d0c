// A dashboard with every box filled: a green-flag frame mid-lap, a named
// session and a start-up log; shared by the view tests and the benchmark.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tui/model.hpp"

namespace torvi::tui::testing {

inline telemetry::FramePtr FullFrame() {
  auto f = std::make_shared<telemetry::Frame>();
  f->SessionFlags = telemetry::kFlagGreen;
  f->Lap = 7;
  f->LapDistPct = 0.4213f;
  f->Speed = 52.3f;
  f->SpeedMPHVal = 52.3f * 2.2369363f;
  f->RPM = 6543.7f;
  f->Gear = 4;
  f->Throttle = 0.82f;
  f->Brake = 0.05f;
  f->LatAccel = 12.5f;
  f->LongAccel = -3.2f;
  f->VertAccel = 9.81f;
  f->TrackTemp = 31.5f;
  f->AirTemp = 22.25f;
  f->FuelLevel = 41.7f;
  f->FuelLevelPct = 0.695f;
  return f;
}

// Mid-lap timing: a best lap, an invalid last lap, one sector done and
// slower than the best, a quarter of a second behind.
inline telemetry::LapTimingPtr FullTiming() {
  using telemetry::SectorMark;
  auto t = std::make_shared<telemetry::LapTimingState>();
  t->Lap = 7;
  t->LapDistPct = 0.4213f;
  t->CurrentTime = 35.125;
  t->Delta = 0.25;
  t->CurrentSectors = {{28.512, SectorMark::kSlower}};
  t->SectorCount = 3;
  auto best = std::make_shared<telemetry::TimedLap>();
  best->Number = 5;
  best->Time = 83.25;
  best->Valid = true;
  best->Sectors = {{28.25, SectorMark::kPersonalBest},
                   {27.5, SectorMark::kPersonalBest},
                   {27.5, SectorMark::kPersonalBest}};
  t->Best = best;
  auto last = std::make_shared<telemetry::TimedLap>(*best);
  last->Number = 6;
  last->Time = 81.75;
  last->Valid = false;
  last->Faults = telemetry::kLapOffTrack;
  t->Last = last;
  return t;
}

inline Model FullModel(int width, int logLines = 8) {
  irsdk::SessionMetadata meta;
  meta.TrackDisplayName = "Circuit de Spa-Francorchamps";
  meta.TrackLength = "6.93 km";
  meta.CarScreenName = "Porsche 911 GT3 R";
  meta.CarNumber = "#17";
  meta.DriverUserName = "Alex Example";
  std::vector<std::string> logs;
  for (int i = 1; i <= logLines; ++i) logs.push_back("[Torvi] start-up line " + std::to_string(i));
  Model m = Model::NewModel("replay: demo.ibt", "localhost:9000 (telemetry.session_17)",
                            "nats://127.0.0.1:4222 (TELEMETRY/telemetry.frames)",
                            "http://localhost:2112/metrics (every interface)", meta, logs);
  m = std::move(m).Update(TelemetryMsg{FullFrame(), 1, FullTiming()}).first;
  return std::move(m).Update(WindowSizeMsg{width, 40}).first;
}

}  // namespace torvi::tui::testing
