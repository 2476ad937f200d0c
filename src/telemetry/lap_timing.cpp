#include "telemetry/lap_timing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvi::telemetry {
namespace {

// Recordings kept after their lap ended: the tracker gives a lap up to a few
// seconds after the line, by when the next one is being recorded.
constexpr size_t kFinishedKept = 3;
// Metres per degree of latitude, and of longitude at the equator.
constexpr double kMetresPerDegree = 111320;
// A sector within this of the personal best is one (times show to the
// millisecond).
constexpr double kSameTime = 5e-4;
// Steps between frames longer than this are a gap, not driving.
constexpr double kMaxStep = 1;
// Our lap is the simulator's when their times agree this closely (the
// tracker takes the simulator's time where it has one).
constexpr double kSameLap = 5e-4;
// Laps whose verdict is remembered for a replay driven again.
constexpr size_t kJudgedKept = 4096;

// The simulator's time when it gives one (it reports 0 or -1 for none).
std::optional<float> Given(const std::optional<float>& t) {
  if (t && *t > 0 && std::isfinite(*t)) return t;
  return std::nullopt;
}

}  // namespace

double LapTrace::TimeAt(double pct) const {
  if (Pct.empty()) return pct * EndTime;
  const auto it = std::upper_bound(Pct.begin(), Pct.end(), static_cast<float>(pct));
  double p0 = 0, t0 = 0, p1 = 1, t1 = EndTime;
  if (it != Pct.begin()) {
    const size_t i = static_cast<size_t>(it - Pct.begin()) - 1;
    p0 = Pct[i];
    t0 = Elapsed[i];
  }
  if (it != Pct.end()) {
    const size_t i = static_cast<size_t>(it - Pct.begin());
    p1 = Pct[i];
    t1 = Elapsed[i];
  }
  if (!(p1 > p0)) return t0;
  return t0 + (pct - p0) / (p1 - p0) * (t1 - t0);
}

LapTiming::LapTiming(LapTimingOptions options)
    : options_(std::move(options)),
      tracker_(options_.laps),
      pbSectors_(tracker_.SectorFractions().size() + 1, 0),
      pbShared_(std::make_shared<const std::vector<double>>(pbSectors_)),
      recent_(std::make_shared<const std::vector<TimedLap>>()),
      snapshot_(std::make_shared<const LapTimingState>()) {
  if (!(options_.traceStep > 0)) options_.traceStep = 0.004;
}

std::vector<SectorTime> LapTiming::marked(const std::vector<double>& times) const {
  std::vector<SectorTime> out;
  out.reserve(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    const double pb = i < pbSectors_.size() ? pbSectors_[i] : 0;
    out.push_back({times[i], pb == 0 || times[i] <= pb + kSameTime ? SectorMark::kPersonalBest
                                                                   : SectorMark::kSlower});
  }
  return out;
}

// The simulator's lap of this time, the one last handed out while the time
// stays the same (so that the faces see one lap, not a new one per frame).
std::shared_ptr<const TimedLap> LapTiming::simLap(std::shared_ptr<const TimedLap>& cache,
                                                  float time, int32_t number) const {
  if (!cache || cache->Time != static_cast<double>(time)) {
    auto lap = std::make_shared<TimedLap>();
    lap->Number = number;
    lap->Time = time;
    lap->Valid = true;  // the simulator counted it
    lap->FromSim = true;
    cache = std::move(lap);
  }
  return cache;
}

void LapTiming::record(const Frame& f, double t) {
  Recording& r = *current_;
  LapTrace* trace = r.trace.get();
  const float pct = f.LapDistPct;
  if (!(pct >= 0 && pct <= 1)) return;
  if (trace->Pct.empty()) {
    // A lap from the line starts near it; a counter that went up a frame
    // before the distance wrapped would pin the trace at its end.
    if (r.fromLine && pct > 0.5f) return;
  } else if (pct < trace->Pct.back() + options_.traceStep ||
             static_cast<double>(trace->Pct.size()) > 2 / options_.traceStep) {
    return;
  }
  if (r.shared) {
    // The snapshot handed out holds the old one.
    r.trace = std::make_shared<LapTrace>(*trace);
    r.shared = false;
    trace = r.trace.get();
  }
  trace->Pct.push_back(pct);
  trace->Elapsed.push_back(static_cast<float>(t - r.start));
  trace->Speed.push_back(f.Speed);
  trace->X.push_back(static_cast<float>(x_));
  trace->Y.push_back(static_cast<float>(y_));
  trace->EndTime = t - r.start;
}

void LapTiming::finishLap(Lap lap, const Frame& f, int32_t pass) {
  // A lap already judged in an earlier pass keeps that verdict: the frames
  // around the point where the replay started over differ from pass to
  // pass, the recorded lap does not.
  const auto key = std::make_tuple(f.SessionUniqueID, f.SessionNum, lap.Number,
                                   static_cast<int64_t>(std::llround(lap.EndTime * 1000)));
  if (auto it = judged_.find(key); it != judged_.end()) {
    lap.Time = it->second.time;
    lap.Valid = it->second.valid;
    lap.Faults = it->second.faults;
    lap.TimeFromSim = it->second.timeFromSim;
    if (!lap.Valid) lap.SectorTimes.clear();
  } else {
    // Bounded: a long live session has a lap a minute or so.
    if (judged_.size() >= kJudgedKept) judged_.clear();
    judged_.emplace(key, Judged{lap.Time, lap.Valid, lap.Faults, lap.TimeFromSim});
  }
  if (lap.Valid) {
    for (size_t i = 0; i < lap.SectorTimes.size() && i < pbSectors_.size(); ++i) {
      if (pbSectors_[i] == 0 || lap.SectorTimes[i] < pbSectors_[i]) {
        pbSectors_[i] = lap.SectorTimes[i];
      }
    }
    pbShared_ = std::make_shared<const std::vector<double>>(pbSectors_);
  }
  auto timed = std::make_shared<TimedLap>();
  timed->Number = lap.Number;
  timed->Pass = pass;
  timed->Time = lap.Time;
  timed->Valid = lap.Valid;
  timed->Faults = lap.Faults;
  timed->Sectors = marked(lap.SectorTimes);
  // Joined mid-lap with nothing else against it: the simulator's time, and
  // no verdict of ours.
  timed->FromSim = lap.TimeFromSim && lap.Faults == kLapPartial;
  if (!lap.Valid) {
    // An invalid lap's sectors set no mark.
    for (auto& s : timed->Sectors) {
      if (s.Time > 0) s.Mark = SectorMark::kSlower;
    }
  }
  last_ = timed;
  auto recent = std::make_shared<std::vector<TimedLap>>();
  recent->reserve(options_.recentLaps);
  recent->push_back(*timed);
  for (const auto& l : *recent_) {
    if (recent->size() >= options_.recentLaps) break;
    recent->push_back(l);
  }
  recent_ = std::move(recent);

  // The lap's own recording, finished at its time (the simulator's may
  // differ from the measured one by a little: the curve is scaled to it).
  std::shared_ptr<LapTrace> trace;
  for (const Recording& r : finished_) {
    if (r.fromLine && r.start == lap.StartTime && !r.trace->Pct.empty()) {
      trace = std::make_shared<LapTrace>(*r.trace);
      break;
    }
  }
  if (trace) {
    const double measured = lap.EndTime - lap.StartTime;
    const double scale = measured > 0 ? lap.Time / measured : 1;
    if (std::abs(scale - 1) > 1e-9) {
      for (float& e : trace->Elapsed) e = static_cast<float>(e * scale);
    }
    trace->EndTime = lap.Time;
    if (!trace->FromPosition && trace->Pct.size() > 1) {
      // Speed and yaw rate drift: the course is bent back onto its start,
      // the error shared out along the lap, so that the map is a circuit.
      const double span = trace->Pct.back() - trace->Pct.front();
      const double ex = trace->X.back() - trace->X.front();
      const double ey = trace->Y.back() - trace->Y.front();
      for (size_t i = 0; span > 0 && i < trace->Pct.size(); ++i) {
        const double share = (trace->Pct[i] - trace->Pct.front()) / span;
        trace->X[i] = static_cast<float>(trace->X[i] - ex * share);
        trace->Y[i] = static_cast<float>(trace->Y[i] - ey * share);
      }
    }
  }
  const bool newBest = lap.Valid && (!best_ || lap.Time < best_->Time);
  if (newBest) {
    best_ = timed;
    bestTrace_ = trace;
    if (trace) mapTrace_ = trace;
    ++mapVersion_;
  } else if (trace && !mapTrace_) {
    // Any whole lap draws the map until there is a best one.
    mapTrace_ = trace;
    ++mapVersion_;
  }
}

void LapTiming::Add(const Frame& f) {
  const double t = tracker_.TimeOf(f);
  // The frames' time starting over is another pass over the same laps (a
  // looped replay, a rewind); a lap given on that frame ended in the last.
  const bool over = (prevTime_ && t < *prevTime_) || (prevTick_ && f.SessionTick < *prevTick_);
  if (over) ++pass_;
  prevTick_ = f.SessionTick;
  const std::optional<Lap> lap = tracker_.Add(f);
  const auto cur = tracker_.Current();
  if (!cur) return;

  // Where the car is: the recorded position, else speed and yaw rate
  // integrated from the lap's start.
  const bool fromPosition = f.Player.Lat.has_value() && f.Player.Lon.has_value();
  if (fromPosition) {
    if (!origin_) origin_.emplace(*f.Player.Lat, *f.Player.Lon);
    const double coslat = std::cos(origin_->first * std::numbers::pi / 180);
    x_ = (*f.Player.Lon - origin_->second) * kMetresPerDegree * coslat;
    y_ = (*f.Player.Lat - origin_->first) * kMetresPerDegree;
  } else if (prevTime_) {
    const double dt = t - *prevTime_;
    if (dt > 0 && dt <= kMaxStep) {
      heading_ += f.YawRate * dt;
      x_ += f.Speed * dt * std::cos(heading_);
      y_ += f.Speed * dt * std::sin(heading_);
    }
  }
  prevTime_ = t;

  if (!current_ || current_->start != cur->StartTime || current_->number != cur->Number ||
      current_->fromLine != cur->FromLine) {
    if (current_) {
      finished_.push_back(std::move(*current_));
      if (finished_.size() > kFinishedKept) finished_.erase(finished_.begin());
    }
    if (!fromPosition) x_ = y_ = heading_ = 0;
    current_ =
        Recording{cur->StartTime, cur->Number, cur->FromLine, std::make_shared<LapTrace>(), false};
    current_->trace->FromPosition = fromPosition;
  }
  record(f, t);
  if (lap) finishLap(*lap, f, over ? pass_ - 1 : pass_);

  auto s = std::make_shared<LapTimingState>();
  s->Lap = f.Lap;
  s->LapDistPct = f.LapDistPct;
  s->SessionTime = t;
  s->SectorCount = pbSectors_.size();
  if (cur->FromLine) {
    const double elapsed = t - cur->StartTime;
    s->CurrentTime = elapsed;
    std::vector<double> times;
    double from = cur->StartTime;
    for (double at : *cur->BoundaryTimes) {
      times.push_back(at - from);
      from = at;
    }
    s->CurrentSectors = marked(times);
    // Just past the line the distance may not have wrapped yet: no delta
    // until it has.
    if (bestTrace_ && !(f.LapDistPct > 0.5f && elapsed < bestTrace_->EndTime / 4)) {
      s->Delta = elapsed - bestTrace_->TimeAt(f.LapDistPct);
    }
  } else if (const auto sim = Given(f.Player.CurrentLapTime)) {
    s->CurrentTime = *sim;
  }
  s->NoReference = !bestTrace_;
  // The simulator's last and best are the truth where it gives them; ours
  // stand for them when they are the same lap (ours has the sectors and the
  // verdict).
  const int32_t completed = f.Player.LapCompleted.value_or(f.Lap - 1);
  if (const auto sim = Given(f.Player.LastLapTime);
      sim && !(last_ && std::abs(last_->Time - *sim) < kSameLap)) {
    s->Last = simLap(simLast_, *sim, completed);
  } else {
    s->Last = last_;
  }
  if (const auto sim = Given(f.Player.BestLapTime);
      sim && !(best_ && std::abs(best_->Time - *sim) < kSameLap)) {
    s->Best = simLap(simBest_, *sim, 0);
  } else {
    s->Best = best_;
  }
  s->PersonalBestSectors = pbShared_;
  s->Recent = recent_;
  s->BestTrace = bestTrace_;
  s->MapTrace = mapTrace_;
  s->CurrentTrace = current_->trace;
  current_->shared = true;
  s->MapVersion = mapVersion_;
  snapshot_ = std::move(s);
}

std::string FormatLapTime(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "--:--.---";
  const long long ms = std::llround(*seconds * 1000);
  const long long minutes = ms / 60000;
  const long long rest = ms % 60000;
  if (minutes == 0) return fmt::format("{}.{:03}", rest / 1000, rest % 1000);
  return fmt::format("{}:{:02}.{:03}", minutes, rest / 1000, rest % 1000);
}

std::string FormatDelta(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return "-.---";
  // What rounds to nothing is level, not a thousandth behind or ahead.
  if (std::abs(*seconds) < 5e-4) return "+0.000";
  return fmt::format("{:+.3f}", *seconds);
}

}  // namespace torvi::telemetry
