// The frame's 32-bit floating-point fields, for tests that set them all.
#pragma once

#include <vector>

#include "telemetry/frame.hpp"

namespace torvi::telemetry::testing {

inline std::vector<float*> FloatFields(Frame& f) {
  return {&f.LapDist,   &f.LapDistPct,   &f.Speed,    &f.RPM,
          &f.Throttle,  &f.Brake,        &f.Clutch,   &f.SteeringWheelAngle,
          &f.FuelLevel, &f.FuelLevelPct, &f.LatAccel, &f.LongAccel,
          &f.VertAccel, &f.Yaw,          &f.Pitch,    &f.Roll,
          &f.YawRate,   &f.PitchRate,    &f.RollRate, &f.TrackTemp,
          &f.AirTemp,   &f.SpeedMPHVal,  &f.LapPct,   &f.LatG,
          &f.LongG,     &f.VertG,        &f.TotalG};
}

}  // namespace torvi::telemetry::testing
