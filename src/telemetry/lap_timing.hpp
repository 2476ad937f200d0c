// Live lap timing for the faces: fed every frame the outputs get, it keeps
// what a driver looks at between corners (the current lap's time, last and
// best lap, the delta to the best lap, sector times, the last few laps) and
// the lap paths behind the track map and the speed traces.
//
//   LapTiming timing;
//   for (const auto& frame : frames) {
//     timing.Add(*frame);
//     Show(timing.Snapshot());  // immutable, safe to hand to other threads
//   }
//
// Laps come from a LapTracker with the same rules as the laps table; time is
// the frames' session time, so a replay at any speed times the same laps.
// Where the frames carry the simulator's own lap times they are the last
// and best lap shown (a driver joining mid-session sees the laps driven
// before), and its current-lap time stands in on a lap not started at the
// line. The delta compares the time since the line with our own best lap's
// time at the same lap distance, interpolated on that lap's distance-time
// curve; there is none on a lap not started at the line, and before our own
// first valid lap there is no reference (NoReference).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "telemetry/frame.hpp"
#include "telemetry/lap_tracker.hpp"

namespace torvi::telemetry {

// How a sector time compares with the driver's fastest of that sector.
enum class SectorMark : uint8_t {
  kPersonalBest,  // as fast as any valid lap's (or the first one timed)
  kSlower,
};

struct SectorTime {
  double Time = 0;  // seconds
  SectorMark Mark = SectorMark::kPersonalBest;
};

// A finished lap as the faces list it.
struct TimedLap {
  int32_t Number = 0;
  int32_t Pass = 1;  // the pass of a looped replay (or the session) it was driven in, from 1
  double Time = 0;   // seconds
  bool Valid = false;
  uint32_t Faults = 0;              // kLap... bits
  std::vector<SectorTime> Sectors;  // empty when the lap was not timed through every sector
  // The simulator's time for a lap these frames did not see whole (joined
  // mid-lap, or before): no verdict of ours, so none shown.
  bool FromSim = false;
};

// One lap's course by lap distance: a point each time the lap distance has
// gone on by the trace step. X and Y are metres east and north, from the
// recorded position where the frames carry one, else built up from speed and
// yaw rate from the lap's start.
struct LapTrace {
  std::vector<float> Pct;      // lap distance, 0 to 1, rising
  std::vector<float> Elapsed;  // seconds since the lap's start
  std::vector<float> Speed;    // m/s
  std::vector<float> X;
  std::vector<float> Y;
  bool FromPosition = false;  // X and Y are recorded positions
  // The time at lap distance pct, interpolated; the lap's end time past the
  // last point.
  double TimeAt(double pct) const;
  double EndTime = 0;  // seconds: the lap's time
};

struct LapTimingState {
  int32_t Lap = 0;  // the simulator's lap counter
  float LapDistPct = 0;
  double SessionTime = 0;
  std::optional<double> CurrentTime;       // since the line; none on a lap not started there
  std::optional<double> Delta;             // seconds behind the best lap (negative: ahead)
  bool NoReference = false;                // no valid lap of our own to take a delta to yet
  std::vector<SectorTime> CurrentSectors;  // the sectors finished on this lap
  size_t SectorCount = 3;
  std::shared_ptr<const TimedLap> Last;  // the simulator's last lap where it gives one
  std::shared_ptr<const TimedLap> Best;  // the simulator's best, else our fastest valid lap
  // The fastest time of each sector over the valid laps (0: none yet).
  std::shared_ptr<const std::vector<double>> PersonalBestSectors;
  std::shared_ptr<const std::vector<TimedLap>> Recent;  // newest first
  std::shared_ptr<const LapTrace> BestTrace;            // the best lap's course
  std::shared_ptr<const LapTrace> MapTrace;             // the lap the map is drawn from
  std::shared_ptr<const LapTrace> CurrentTrace;         // this lap's course so far
  uint64_t MapVersion = 0;  // changes whenever MapTrace or BestTrace does
};

using LapTimingPtr = std::shared_ptr<const LapTimingState>;

struct LapTimingOptions {
  LapTrackerOptions laps;
  double traceStep = 0.004;  // lap distance between two points of a trace
  size_t recentLaps = 5;
};

// Single-threaded: one per stream of frames; the snapshots it hands out are
// immutable and may go to any thread.
class LapTiming {
 public:
  explicit LapTiming(LapTimingOptions options = {});

  void Add(const Frame& frame);
  // The state after the last Add (an empty state before the first).
  const LapTimingPtr& Snapshot() const { return snapshot_; }

 private:
  struct Recording {
    double start = 0;
    int32_t number = 0;
    bool fromLine = false;
    std::shared_ptr<LapTrace> trace;
    bool shared = false;  // the trace was handed out: copy before appending
  };

  void record(const Frame& f, double t);
  void finishLap(Lap lap, const Frame& f, int32_t pass);
  std::vector<SectorTime> marked(const std::vector<double>& times) const;
  std::shared_ptr<const TimedLap> simLap(std::shared_ptr<const TimedLap>& cache, float time,
                                         int32_t number) const;

  LapTimingOptions options_;
  LapTracker tracker_;
  std::optional<Recording> current_;
  std::vector<Recording> finished_;  // the last few laps' recordings, for the laps given late
  std::vector<double> pbSectors_;
  // The verdict and time each recorded lap got first, by where it ended, so
  // that a replay driven again (looped, rewound) judges it the same way.
  struct Judged {
    double time = 0;
    bool valid = false;
    uint32_t faults = 0;
    bool timeFromSim = false;
  };
  std::map<std::tuple<int32_t, int32_t, int32_t, int64_t>, Judged> judged_;
  int32_t pass_ = 1;  // goes up each time the frames' time starts over
  std::optional<int32_t> prevTick_;
  std::shared_ptr<const TimedLap> last_;
  std::shared_ptr<const TimedLap> best_;
  // The simulator's last and best lap as last shown, kept while they stay.
  std::shared_ptr<const TimedLap> simLast_;
  std::shared_ptr<const TimedLap> simBest_;
  std::shared_ptr<const std::vector<double>> pbShared_;
  std::shared_ptr<const std::vector<TimedLap>> recent_;
  std::shared_ptr<const LapTrace> bestTrace_;
  std::shared_ptr<const LapTrace> mapTrace_;
  uint64_t mapVersion_ = 0;
  // Where the car is: recorded position's origin, or the dead reckoning.
  std::optional<std::pair<double, double>> origin_;  // lat, lon
  double heading_ = 0;
  double x_ = 0;
  double y_ = 0;
  std::optional<double> prevTime_;
  LapTimingPtr snapshot_;
};

// "1:23.456" for a lap time, "23.456" under a minute; "--:--.---" for none.
std::string FormatLapTime(std::optional<double> seconds);
// "+0.234" or "-1.020"; "-.---" for none.
std::string FormatDelta(std::optional<double> seconds);

}  // namespace torvi::telemetry
