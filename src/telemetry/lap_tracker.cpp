#include "telemetry/lap_tracker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace torvi::telemetry {
namespace {

// A step of the lap distance that the car's speed does not explain is a
// teleport: off by more than this many metres plus a share of the step.
constexpr double kJumpMetres = 3;
constexpr double kJumpShare = 0.25;
// Without a lap length (or over a gap): a step beyond this fraction of a
// lap, plus what any car covers in the time between the frames.
constexpr double kJumpFraction = 0.02;
constexpr double kMaxFractionPerSecond = 0.15;
// Both sides of a line crossing lie this close to the line.
constexpr double kNearLine = 0.1;
// The simulator's time and the measured one agree within this.
constexpr double kSimTolerance = 1.0;

// The step from a to b round the lap, in (-0.5, 0.5]: a wrap at the line is
// a small step forward, not a jump back.
double Step(double a, double b) {
  double d = b - a;
  if (d < -0.5) d += 1;
  if (d > 0.5) d -= 1;
  return d;
}

// The lap's length in metres from the frame's distance and fraction; 0
// where they do not tell.
double LengthOf(const Frame& f) {
  return f.LapDistPct > 0.05 && f.LapDist > 0 ? f.LapDist / f.LapDistPct : 0;
}

bool NearLine(double pct) { return pct > 1 - kNearLine || pct < kNearLine; }

int32_t SurfaceOf(const Frame& f) {
  if (f.Player.TrackSurface) return *f.Player.TrackSurface;
  const int32_t idx = f.Player.CarIdx.value_or(0);
  if (idx >= 0 && static_cast<size_t>(idx) < f.CarIdxTrackSurface.size()) {
    return f.CarIdxTrackSurface[static_cast<size_t>(idx)];
  }
  return kSurfaceOnTrack;  // nothing says otherwise
}

}  // namespace

std::string LapFaultNames(uint32_t faults) {
  static constexpr std::array<std::string_view, 6> kNames = {"pit_road", "off_track", "incident",
                                                             "tow",      "gap",       "partial"};
  std::string out;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if ((faults & (1u << i)) == 0) continue;
    if (!out.empty()) out += ',';
    out += kNames[i];
  }
  return out;
}

LapTracker::LapTracker(LapTrackerOptions options) : options_(std::move(options)) {
  auto& b = options_.sectorFractions;
  std::erase_if(b, [](double x) { return !(x > 0 && x < 1); });
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  if (!(options_.tickRate > 0)) options_.tickRate = 60;
}

double LapTracker::timeOf(const Frame& f) const {
  // The simulator's clock when the frame has one; else the tick count.
  if (f.SessionTime > 0) return f.SessionTime;
  return f.SessionTick / options_.tickRate;
}

void LapTracker::startLap(const Frame& f, double start, bool fromLine) {
  Open lap;
  lap.number = f.Lap;
  lap.fromLine = fromLine;
  lap.start = start;
  lap.startTick = f.SessionTick;
  lap.faults = fromLine ? 0 : kLapPartial;
  lap.top = f.Speed;
  lap.min = f.Speed;
  open_ = std::move(lap);
}

// Adds the frame to the lap being driven; continuous tells whether the step
// from the previous frame belongs to this lap (and may cross boundaries).
void LapTracker::accumulate(const Frame& f, double t, bool continuous) {
  Open& lap = *open_;
  lap.top = std::max(lap.top, f.Speed);
  lap.min = std::min(lap.min, f.Speed);
  lap.throttle += f.Throttle;
  lap.brake += f.Brake;
  ++lap.frames;
  lap.lastTick = f.SessionTick;
  lap.carIdx = f.Player.CarIdx.value_or(0);
  if (lap.driver != f.DriverName) lap.driver = f.DriverName;

  if (f.Player.OnPitRoad.value_or(false)) lap.faults |= kLapPitRoad;
  const int32_t surface = SurfaceOf(f);
  if (surface == kSurfaceInPitStall) lap.faults |= kLapPitRoad;
  if (surface == kSurfaceOffTrack) lap.faults |= kLapOffTrack;
  if (surface == kSurfaceNotInWorld || f.Player.TowTime.value_or(0) > 0) lap.faults |= kLapTow;
  // The path: a point per step of lap distance, forward only, and never
  // more points than two laps' worth (a car going back and forth).
  if (options_.pathStep > 0 && f.Player.Lat && f.Player.Lon &&
      (lap.pathPct.empty() || f.LapDistPct >= lap.pathPct.back() + options_.pathStep) &&
      static_cast<double>(lap.pathPct.size()) < 2 / options_.pathStep) {
    lap.pathPct.push_back(f.LapDistPct);
    lap.pathLat.push_back(*f.Player.Lat);
    lap.pathLon.push_back(*f.Player.Lon);
    lap.pathSpeed.push_back(f.Speed);
  }
  if (!continuous || !prev_) return;

  const Sample& p = *prev_;
  if (p.fuel > f.FuelLevel) lap.fuelUsed += p.fuel - f.FuelLevel;
  if (p.incidents && f.Player.Incidents && *f.Player.Incidents > *p.incidents) {
    lap.faults |= kLapIncident;
  }
  // Sector boundaries crossed by this step (not across the line).
  const auto& bounds = options_.sectorFractions;
  while (lap.boundaryTimes.size() < bounds.size()) {
    const double b = bounds[lap.boundaryTimes.size()];
    if (!(p.pct < b && f.LapDistPct >= b && f.LapDistPct > p.pct)) break;
    const double frac = (b - p.pct) / (f.LapDistPct - p.pct);
    lap.boundaryTimes.push_back(p.time + frac * (t - p.time));
  }
}

Lap LapTracker::close(double end, const Frame& past) {
  Open& o = *open_;
  Lap lap;
  lap.Number = o.number;
  lap.CarIdx = o.carIdx;
  lap.Driver = o.driver;
  lap.Time = end - o.start;
  lap.Faults = o.faults;
  lap.Valid = o.faults == 0;
  if (o.fromLine && o.boundaryTimes.size() == options_.sectorFractions.size()) {
    double from = o.start;
    for (double at : o.boundaryTimes) {
      lap.SectorTimes.push_back(at - from);
      from = at;
    }
    lap.SectorTimes.push_back(end - from);
  }
  lap.TopSpeed = o.top;
  lap.MinSpeed = o.min;
  lap.FuelUsed = static_cast<float>(o.fuelUsed);
  if (o.frames > 0) {
    lap.AvgThrottle = static_cast<float>(o.throttle / static_cast<double>(o.frames));
    lap.AvgBrake = static_cast<float>(o.brake / static_cast<double>(o.frames));
  }
  lap.StartTime = o.start;
  lap.EndTime = end;
  lap.StartTick = o.startTick;
  lap.EndTick = o.lastTick;
  lap.Finished = past.Timestamp;
  lap.PathPct = std::move(o.pathPct);
  lap.PathLat = std::move(o.pathLat);
  lap.PathLon = std::move(o.pathLon);
  lap.PathSpeed = std::move(o.pathSpeed);
  return lap;
}

// Gives out the pending lap with the simulator's time when there is a
// plausible one, else with its measured time; nothing when it has neither
// or the time is too short to be a lap.
std::optional<Lap> LapTracker::settle(std::optional<float> simTime) {
  if (!pending_) return std::nullopt;
  Pending p = std::move(*pending_);
  pending_.reset();
  if (simTime) {
    const double sim = *simTime;
    if (!p.measured || std::abs(sim - p.lap.Time) <= kSimTolerance) {
      p.lap.Time = sim;
      p.lap.TimeFromSim = true;
      p.measured = true;
    }
  }
  if (!p.measured || !(p.lap.Time >= options_.minLapTime)) return std::nullopt;
  return std::move(p.lap);
}

std::optional<Lap> LapTracker::Add(const Frame& f) {
  const double t = timeOf(f);
  Sample now{t,
             f.SessionTick,
             f.Lap,
             f.LapDistPct,
             f.FuelLevel,
             f.SessionNum,
             f.SessionUniqueID,
             f.Speed,
             LengthOf(f),
             f.Player.Incidents,
             f.Player.LastLapTime};
  if (now.length == 0 && prev_) now.length = prev_->length;
  if (!prev_) {
    startLap(f, t, false);
    accumulate(f, t, false);
    prev_ = now;
    return std::nullopt;
  }
  const Sample& p = *prev_;
  const double dt = t - p.time;

  // Another session, or time running backwards (a rewind, a replay
  // starting over): the lap being driven is gone.
  if (f.SessionNum != p.sessionNum || f.SessionUniqueID != p.sessionUniqueID || dt < 0 ||
      f.SessionTick < p.tick) {
    auto out = settle(std::nullopt);
    startLap(f, t, false);
    accumulate(f, t, false);
    prev_ = now;
    prev_->length = LengthOf(f);  // another session may be on another track
    return out;
  }

  std::optional<Lap> out;
  if (pending_) {
    const auto& sim = f.Player.LastLapTime;
    if (sim && *sim > 0 && sim != pending_->simBefore) {
      out = settle(*sim);
    } else if (t >= pending_->deadline || !sim) {
      out = settle(std::nullopt);
    }
  }

  const double step = Step(p.pct, f.LapDistPct);
  const double length = p.length > 0 ? p.length : now.length;
  bool jump = false;
  if (length > 0 && dt <= options_.maxGap) {
    const double expected = (p.speed + f.Speed) / 2 * dt / length;
    jump = std::abs(step - expected) > kJumpMetres / length + kJumpShare * expected;
  } else {
    jump = step > kJumpFraction + kMaxFractionPerSecond * dt || step < -kJumpFraction;
  }
  const int32_t lapStep = f.Lap - p.lap;
  if (lapStep == 1 && !jump && NearLine(p.pct) && NearLine(f.LapDistPct)) {
    // The line: interpolated between the frames when the distance wrapped
    // in this step.
    double at = t;
    if (p.pct > 0.5 && f.LapDistPct < 0.5 && step > 0) {
      at = p.time + (1 - p.pct) / step * dt;
    }
    if (pending_) out = settle(std::nullopt);  // a second line within the wait
    Pending next;
    next.lap = close(at, f);
    next.measured = open_->fromLine;
    next.simBefore = p.lastLapTime;
    next.deadline = t + options_.simTimeWait;
    pending_ = std::move(next);
    if (!f.Player.LastLapTime && !out) out = settle(std::nullopt);
    startLap(f, at, true);
    accumulate(f, t, true);
  } else if (lapStep != 0 || jump) {
    // A tow, a reset or a counter that moved without the car crossing
    // the line.
    startLap(f, t, false);
    accumulate(f, t, false);
  } else {
    if (dt > options_.maxGap) open_->faults |= kLapGap;
    accumulate(f, t, true);
  }
  prev_ = now;
  return out;
}

std::optional<LapTracker::InProgress> LapTracker::Current() const {
  if (!open_) return std::nullopt;
  return InProgress{open_->number, open_->start, open_->fromLine, open_->faults,
                    &open_->boundaryTimes};
}

std::optional<Lap> LapTracker::Finish() {
  auto out = settle(std::nullopt);
  prev_.reset();
  open_.reset();
  return out;
}

}  // namespace torvi::telemetry
