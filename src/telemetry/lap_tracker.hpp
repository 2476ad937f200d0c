// Laps out of a stream of frames: fed every frame of one car in order, it
// gives each lap the car completes, timed, checked and summed up.
//
//   LapTracker laps;                          // sectors at 1/3 and 2/3
//   for (const auto& frame : frames)
//     if (auto lap = laps.Add(*frame)) Store(*lap);
//   if (auto lap = laps.Finish()) Store(*lap);  // end of the stream
//
// Rules, so that a tow, a reset, a rewind or a lost stretch of frames never
// makes a lap out of nonsense:
// - A lap ends where the lap counter goes up by exactly one at the line
//   (the lap distance wraps from near 1 to near 0 by a step the car's
//   speed explains). Every other change of the counter, a jump of the lap
//   distance (a tow, a reset, a teleport), the session time or tick going
//   backwards (a rewind, a replay starting over) or another session drops
//   the lap being driven: the next lap counts as partial (not started at the
//   line).
// - Lap time: the simulator's own last-lap time when the frames carry it and
//   it changes within a few seconds of the line (and agrees with the
//   measured time within a second when there is one); otherwise the time
//   between the two line crossings, interpolated between the frames on
//   either side. A partial lap has no measured time: without the
//   simulator's it gives no lap at all. A time under the minimum lap time
//   gives no lap either.
// - Valid: started at the line, and during the lap no pit road, no
//   off-track surface, no new incident, no tow or car out of the world, and
//   no gap of frames longer than the maximum gap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/frame.hpp"

namespace torvi::telemetry {

// Why a lap is not valid (bits of Lap::Faults).
inline constexpr uint32_t kLapPitRoad = 0x1;   // on pit road or in the pit stall
inline constexpr uint32_t kLapOffTrack = 0x2;  // off-track surface
inline constexpr uint32_t kLapIncident = 0x4;  // the incident count went up
inline constexpr uint32_t kLapTow = 0x8;       // towed, or the car out of the world
inline constexpr uint32_t kLapGap = 0x10;      // frames missing for longer than the maximum gap
inline constexpr uint32_t kLapPartial = 0x20;  // not driven from the line

// The names of the set fault bits, in bit order, joined by ","; empty for
// none: "pit_road", "off_track", "incident", "tow", "gap", "partial".
std::string LapFaultNames(uint32_t faults);

struct Lap {
  int32_t Number = 0;  // the simulator's lap counter while the lap was driven
  int32_t CarIdx = 0;  // the player's car index (0 when the frames lack it)
  std::string Driver;
  double Time = 0;           // seconds
  bool TimeFromSim = false;  // Time is the simulator's own last-lap time
  bool Valid = false;
  uint32_t Faults = 0;  // kLap... bits; Valid == (Faults == 0)
  // One time per sector (the boundaries' count plus one), seconds; empty
  // when the lap was not driven through every boundary.
  std::vector<double> SectorTimes;
  float TopSpeed = 0;     // m/s
  float MinSpeed = 0;     // m/s
  float FuelUsed = 0;     // litres burnt (refuelling not subtracted)
  float AvgThrottle = 0;  // 0 to 1, over the lap's frames
  float AvgBrake = 0;     // 0 to 1
  double StartTime = 0;   // session time at the start (the line for a full lap)
  double EndTime = 0;     // session time at the line
  int32_t StartTick = 0;  // first and last frame of the lap
  int32_t EndTick = 0;
  TimePoint Finished{};  // the timestamp of the first frame past the line
  // The car's position round the lap where the frames carry one: a point
  // each time the lap distance has gone on by the path step. Empty without
  // position.
  std::vector<float> PathPct;    // lap distance, 0 to 1
  std::vector<double> PathLat;   // degrees
  std::vector<double> PathLon;   // degrees
  std::vector<float> PathSpeed;  // m/s
};

struct LapTrackerOptions {
  // Sector boundaries as fractions of the lap distance; values outside
  // (0, 1) are ignored, the rest sorted.
  std::vector<double> sectorFractions{1.0 / 3, 2.0 / 3};
  double minLapTime = 10;   // s: anything quicker is not a lap
  double maxGap = 1;        // s between frames before the lap is incomplete
  double simTimeWait = 3;   // s after the line to wait for the simulator's time
  double tickRate = 60;     // frames per second, for frames without a session time
  double pathStep = 0.005;  // lap distance between two points of the path; 0: no path
};

// Pure and single-threaded: one tracker per car and stream.
class LapTracker {
 public:
  explicit LapTracker(LapTrackerOptions options = {});

  // Takes the next frame; gives a lap when one is complete (at the frame
  // that shows the simulator's time for it, or when waiting for that ends).
  std::optional<Lap> Add(const Frame& frame);
  // The stream ended: gives a lap still waiting for the simulator's time
  // with its measured time, and starts over.
  std::optional<Lap> Finish();

  // The lap being driven, as far as the frames so far tell; none before the
  // first frame. Valid until the next Add or Finish.
  struct InProgress {
    int32_t Number = 0;
    double StartTime = 0;  // session time at its start (the line when FromLine)
    bool FromLine = false;
    uint32_t Faults = 0;                       // kLap... bits so far
    const std::vector<double>* BoundaryTimes;  // crossing times of the boundaries passed
  };
  std::optional<InProgress> Current() const;
  // The session time the tracker reads off a frame.
  double TimeOf(const Frame& f) const { return timeOf(f); }
  // The sector boundaries in use, sorted.
  const std::vector<double>& SectorFractions() const { return options_.sectorFractions; }

 private:
  struct Sample {
    double time = 0;
    int32_t tick = 0;
    int32_t lap = 0;
    float pct = 0;
    float fuel = 0;
    int32_t sessionNum = 0;
    int32_t sessionUniqueID = 0;
    float speed = 0;
    double length = 0;  // the lap's length in metres, 0 while unknown
    std::optional<int32_t> incidents;
    std::optional<float> lastLapTime;
  };
  struct Open {
    int32_t number = 0;
    bool fromLine = false;
    double start = 0;
    int32_t startTick = 0;
    uint32_t faults = 0;
    std::vector<double> boundaryTimes;  // crossing times of the boundaries passed
    float top = 0;
    float min = 0;
    double fuelUsed = 0;
    double throttle = 0;
    double brake = 0;
    int64_t frames = 0;
    int32_t lastTick = 0;
    int32_t carIdx = 0;
    std::string driver;
    std::vector<float> pathPct;
    std::vector<double> pathLat;
    std::vector<double> pathLon;
    std::vector<float> pathSpeed;
  };
  struct Pending {
    Lap lap;
    bool measured = false;           // lap.Time holds the measured time
    std::optional<float> simBefore;  // the simulator's last-lap time before the line
    double deadline = 0;             // session time until which to wait for it
  };

  double timeOf(const Frame& f) const;
  void startLap(const Frame& f, double start, bool fromLine);
  void accumulate(const Frame& f, double t, bool continuous);
  Lap close(double end, const Frame& past);
  std::optional<Lap> settle(std::optional<float> simTime);

  LapTrackerOptions options_;
  std::optional<Sample> prev_;
  std::optional<Open> open_;
  std::optional<Pending> pending_;
};

}  // namespace torvi::telemetry
