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
  m = std::move(m).Update(TelemetryMsg{FullFrame()}).first;
  return std::move(m).Update(WindowSizeMsg{width, 40}).first;
}

}  // namespace torvi::tui::testing
