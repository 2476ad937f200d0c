// Live lap timing against a car whose times are known: it drives at a speed
// set per lap and per stretch of the lap, so every delta and sector time
// follows from the arithmetic.
#include "telemetry/lap_timing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <vector>

#include "irsdk/replay_reader.hpp"
#include "support/recordings.hpp"

namespace torvi::telemetry {
namespace {

constexpr double kRate = 60;
constexpr double kLength = 1200;  // metres: 30 s a lap at 40 m/s

// speed(lap index from 0, lap distance) in m/s.
using Pace = std::function<double(int, double)>;

class PacedCar {
 public:
  explicit PacedCar(Pace pace, LapTimingOptions options = {})
      : pace_(std::move(pace)), timing_(std::move(options)) {}

  // Drives until a frame at lap distance pct or past it on lap index `lap`
  // has been seen (the car starts at half distance on lap index 0).
  void DriveTo(int lap, double pct) {
    while (fedLap_ < lap || (fedLap_ == lap && fedPos_ < pct)) Step();
  }
  void Step(const std::function<void(Frame&)>& edit = {}) {
    const double speed = pace_(lapIndex_, pos_);
    Frame f;
    f.SessionTick = tick_;
    f.SessionTime = 50 + tick_ / kRate;
    f.SessionUniqueID = 1;
    f.Lap = lapIndex_ + 1;
    f.LapDistPct = static_cast<float>(pos_);
    f.LapDist = static_cast<float>(pos_ * kLength);
    f.Speed = static_cast<float>(speed);
    f.Player.TrackSurface = kSurfaceOnTrack;
    f.Player.OnPitRoad = false;
    if (edit) edit(f);
    timing_.Add(f);
    fedLap_ = lapIndex_;
    fedPos_ = pos_;
    ++tick_;
    pos_ += speed / kRate / kLength;
    if (pos_ >= 1) {
      pos_ -= 1;
      ++lapIndex_;
    }
  }
  void Teleport(double pct) { pos_ = pct; }
  const LapTimingState& State() const { return *timing_.Snapshot(); }

 private:
  Pace pace_;
  LapTiming timing_;
  int tick_ = 0;
  int lapIndex_ = 0;
  double pos_ = 0.5;
  int fedLap_ = -1;
  double fedPos_ = 0;
};

// Lap index 1 is the first lap from the line: the reference at 40 m/s.
double Steady(int, double) { return 40; }

TEST(LapTimingTest, DeltaFollowsTheTimeLostWhereItWasLost) {
  struct Case {
    const char* name;
    Pace pace;  // for lap index 2, the lap compared with the reference
    std::vector<std::pair<double, double>> deltaAt;  // lap distance, expected delta
  };
  const std::vector<Case> cases = {
      {"the same pace", Steady, {{0.2, 0}, {0.6, 0}, {0.95, 0}}},
      // 12 m at half speed loses 0.3 s, kept to the line.
      {"a constant offset",
       [](int, double p) { return p >= 0.05 && p < 0.06 ? 20.0 : 40.0; },
       {{0.03, 0}, {0.2, 0.3}, {0.9, 0.3}}},
      // The middle sector at 30 m/s: 400 m take 13.33 s instead of 10.
      {"one slower sector",
       [](int, double p) { return p >= 1.0 / 3 && p < 2.0 / 3 ? 30.0 : 40.0; },
       {{0.3, 0}, {0.5, 5.0 / 3}, {0.8, 10.0 / 3}}},
      {"quicker all round", [](int, double) { return 48.0; }, {{0.5, -2.5}, {0.9, -4.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedCar car([&](int lap, double p) { return lap == 2 ? c.pace(lap, p) : 40.0; });
    car.DriveTo(2, 0);
    ASSERT_TRUE(car.State().Best);
    EXPECT_NEAR(car.State().Best->Time, 30, 1e-3);
    for (const auto& [pct, want] : c.deltaAt) {
      car.DriveTo(2, pct);
      ASSERT_TRUE(car.State().Delta) << pct;
      // One frame's travel of slack: the frames fall between the points.
      EXPECT_NEAR(*car.State().Delta, want, 0.03) << pct;
    }
  }
}

TEST(LapTimingTest, NoDeltaOnAnOutLapBeforeABestLapOrOnALapCutShort) {
  PacedCar car(Steady);
  car.DriveTo(0, 0.8);
  EXPECT_FALSE(car.State().CurrentTime) << "the out-lap was not started at the line";
  EXPECT_FALSE(car.State().Delta);
  car.DriveTo(1, 0.5);
  ASSERT_TRUE(car.State().CurrentTime);
  EXPECT_NEAR(*car.State().CurrentTime, 15, 0.02);
  EXPECT_FALSE(car.State().Delta) << "no lap to compare with yet";
  car.DriveTo(2, 0.4);
  ASSERT_TRUE(car.State().Delta);
  // A reset cuts the lap short: what follows is no lap from the line.
  car.Teleport(0.7);
  car.Step();
  car.Step();
  EXPECT_FALSE(car.State().CurrentTime);
  EXPECT_FALSE(car.State().Delta);
  // The next lap from the line has it again.
  car.DriveTo(3, 0.5);
  ASSERT_TRUE(car.State().Delta);
  EXPECT_NEAR(*car.State().Delta, 0, 0.03);
}

TEST(LapTimingTest, OnlyValidLapsAreBestAndInvalidOnesAreListedAsSuch) {
  // Lap index 2 is quicker but off track; lap index 3 is slower and valid.
  PacedCar car([](int lap, double) { return lap == 2 ? 48.0 : lap == 3 ? 37.5 : 40.0; });
  car.DriveTo(1, 0.5);
  auto offTrack = [](Frame& f) { f.Player.TrackSurface = kSurfaceOffTrack; };
  car.DriveTo(2, 0.5);
  car.Step(offTrack);
  car.DriveTo(3, 0);
  const auto& s = car.State();
  ASSERT_TRUE(s.Last && s.Best);
  EXPECT_FALSE(s.Last->Valid);
  EXPECT_NEAR(s.Last->Time, 25, 0.01);
  EXPECT_NEAR(s.Best->Time, 30, 1e-3) << "the invalid lap is quicker but not the best";
  car.DriveTo(3, 0.5);
  ASSERT_TRUE(car.State().Delta);
  EXPECT_NEAR(*car.State().Delta, 1, 0.03) << "compared with the valid lap";
  car.DriveTo(4, 0);
  const auto& recent = *car.State().Recent;
  ASSERT_EQ(recent.size(), 3u);  // newest first; the out-lap gave none
  EXPECT_EQ(recent[0].Number, 4);
  EXPECT_TRUE(recent[0].Valid);
  EXPECT_NEAR(recent[0].Time, 32, 0.01);
  EXPECT_FALSE(recent[1].Valid);
  EXPECT_EQ(recent[1].Faults, kLapOffTrack);
  EXPECT_NEAR(car.State().Best->Time, 30, 1e-3);
  // An invalid lap sets no sector mark, however quick.
  for (const auto& sector : recent[1].Sectors) EXPECT_EQ(sector.Mark, SectorMark::kSlower);
  for (double pb : *car.State().PersonalBestSectors) EXPECT_NEAR(pb, 10, 1e-3);
}

TEST(LapTimingTest, SectorsAtCustomBoundariesAreMarkedAgainstThePersonalBests) {
  LapTimingOptions options;
  options.laps.sectorFractions = {0.25, 0.5, 0.75};
  // Lap index 2: slower within the second sector (9 s), quicker within
  // the fourth (6.3 s); the speed changes inside the sectors, so that the
  // others keep their 7.5 s exactly.
  PacedCar car(
      [](int lap, double p) {
        if (lap != 2) return 40.0;
        if (p >= 0.3 && p < 0.45) return 30.0;
        if (p >= 0.8) return 50.0;
        return 40.0;
      },
      options);
  car.DriveTo(2, 0);
  ASSERT_EQ(car.State().SectorCount, 4u);
  ASSERT_EQ(car.State().Best->Sectors.size(), 4u);
  for (const auto& s : car.State().Best->Sectors) EXPECT_NEAR(s.Time, 7.5, 1e-3);

  car.DriveTo(2, 0.6);
  const auto& now = car.State().CurrentSectors;
  ASSERT_EQ(now.size(), 2u) << "the sectors finished so far";
  EXPECT_NEAR(now[0].Time, 7.5, 0.02);
  EXPECT_EQ(now[0].Mark, SectorMark::kPersonalBest);
  EXPECT_NEAR(now[1].Time, 9, 0.02);
  EXPECT_EQ(now[1].Mark, SectorMark::kSlower);

  car.DriveTo(3, 0);
  const auto& last = car.State().Last->Sectors;
  ASSERT_EQ(last.size(), 4u);
  const SectorMark want[] = {SectorMark::kPersonalBest, SectorMark::kSlower,
                             SectorMark::kPersonalBest, SectorMark::kPersonalBest};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(last[i].Mark, want[i]) << i;
  EXPECT_NEAR((*car.State().PersonalBestSectors)[3], 6.3, 0.02) << "the quicker fourth sector";
  EXPECT_NEAR(car.State().Best->Time, 30, 1e-3) << "the slower lap is not the best";
}

TEST(LapTimingTest, TheMapAndTracesComeFromTheBestLap) {
  PacedCar car([](int lap, double) { return lap == 2 ? 41.0 : 40.0; });
  car.DriveTo(2, 0);
  const auto first = car.State().MapVersion;
  ASSERT_TRUE(car.State().MapTrace);
  EXPECT_EQ(car.State().MapTrace, car.State().BestTrace);
  car.DriveTo(2, 0.5);
  EXPECT_EQ(car.State().MapVersion, first) << "unchanged within a lap";
  EXPECT_NEAR(car.State().CurrentTrace->Pct.back(), 0.5, 0.01);
  car.DriveTo(3, 0);
  EXPECT_NE(car.State().MapVersion, first) << "a new best lap";
  const LapTrace& best = *car.State().BestTrace;
  EXPECT_NEAR(best.EndTime, kLength / 41, 1e-3);
  EXPECT_FLOAT_EQ(best.Speed[best.Speed.size() / 2], 41);
  EXPECT_FALSE(best.FromPosition);
  // Without position the course is built up from speed and yaw rate, and
  // bent back to its start: a car turning at a steady rate drives a circle
  // whose far side lies a diameter away.
  PacedCar circle(Steady);
  auto turning = [](Frame& f) { f.YawRate = static_cast<float>(2 * std::numbers::pi / 30); };
  while (!circle.State().BestTrace) circle.Step(turning);
  const LapTrace& round = *circle.State().BestTrace;
  EXPECT_NEAR(round.X.back(), round.X.front(), 1);
  EXPECT_NEAR(round.Y.back(), round.Y.front(), 1);
  const size_t half = round.Pct.size() / 2;
  const double far = std::hypot(round.X[half] - round.X.front(), round.Y[half] - round.Y.front());
  EXPECT_NEAR(far, kLength / std::numbers::pi, 5);
}

// Joined mid-session: the simulator's own times are shown from the first
// frame; its last lap becomes ours once we have driven it whole, its best
// stays the best while ours is slower, and the delta waits for a valid lap of
// our own to compare with.
TEST(LapTimingTest, TheSimulatorsOwnTimesAreTheLastAndBestLap) {
  PacedCar car(Steady);
  // What the simulator says on each value of the lap counter: the lap
  // before ours (40 s), our partial out-lap (33 s), our first whole lap.
  auto sim = [](Frame& f) {
    f.Player.LastLapTime = f.Lap == 1 ? 40.0f : f.Lap == 2 ? 33.0f : 30.0f;
    f.Player.BestLapTime = 28.0f;
    f.Player.CurrentLapTime = 7.5f;
    f.Player.LapCompleted = f.Lap - 1;
  };
  struct Phase {
    int lap;  // lap index driven to, at lap distance 0.5
    double last;
    bool lastFromSim;  // no verdict of ours
    double best;
    double current;  // the TIME shown
    bool reference;
  };
  const Phase phases[] = {
      {0, 40, true, 28, 7.5, false},  // the out-lap: all the simulator's
      {1, 33, true, 28, 15, false},   // our partial lap, timed by it
      {2, 30, false, 28, 15, true},   // our own valid lap: a reference
  };
  for (const Phase& p : phases) {
    while (car.State().Lap < p.lap + 1 || car.State().LapDistPct < 0.5f) car.Step(sim);
    const auto& s = car.State();
    ASSERT_TRUE(s.Last && s.Best && s.CurrentTime) << p.lap;
    EXPECT_NEAR(s.Last->Time, p.last, 0.01) << p.lap;
    EXPECT_EQ(s.Last->FromSim, p.lastFromSim) << p.lap;
    EXPECT_NEAR(s.Best->Time, p.best, 1e-3) << p.lap;
    EXPECT_TRUE(s.Best->FromSim) << "the simulator's best is quicker than any of ours";
    EXPECT_NEAR(*s.CurrentTime, p.current, 0.02) << p.lap;
    EXPECT_EQ(s.NoReference, !p.reference) << p.lap;
    EXPECT_EQ(s.Delta.has_value(), p.reference) << p.lap;
  }
  EXPECT_TRUE(car.State().Last->Valid);
  EXPECT_EQ(car.State().Last->Sectors.size(), 3u) << "our own lap, with its sectors";
  EXPECT_EQ(car.State().Last->Number, car.State().Recent->front().Number);
  // The same simulator lap is the same lap to the faces frame after frame.
  const auto best = car.State().Best;
  car.Step(sim);
  EXPECT_EQ(car.State().Best, best);
  // Once ours is the simulator's best, it is shown with its sectors.
  auto quicker = [&](Frame& f) {
    sim(f);
    f.Player.BestLapTime = 30.0f;
  };
  car.Step(quicker);
  ASSERT_TRUE(car.State().Best);
  EXPECT_FALSE(car.State().Best->FromSim);
  EXPECT_EQ(car.State().Best->Sectors.size(), 3u);
}

// A recording that starts mid-lap, the simulator's best set laps before:
// BEST and TIME from the first frame, no last lap where the simulator has
// none, and no reference for the delta.
TEST(LapTimingRecordingTest, JoinedMidLapTheRecordingsOwnTimesAreShown) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  irsdk::ReplayReader reader(testing::Recording("disk_short.ibt"), false,
                             irsdk::ReplayReader::kUnpaced);
  auto ctx = Context::Background();
  ASSERT_TRUE(reader.Connect(ctx));
  LapTiming timing;
  size_t frames = 0;
  for (;;) {
    auto f = reader.ReadFrame(ctx);
    if (!f) break;
    timing.Add(**f);
    const auto& s = *timing.Snapshot();
    ++frames;
    ASSERT_TRUE(s.Best) << "frame " << frames;
    EXPECT_EQ(FormatLapTime(s.Best->Time), "1:08.671");
    EXPECT_FALSE(s.Last) << "the simulator has no last lap (-1)";
    ASSERT_TRUE(s.CurrentTime);
    EXPECT_NEAR(*s.CurrentTime, *(*f)->Player.CurrentLapTime, 1e-3);
    EXPECT_TRUE(s.NoReference);
    EXPECT_FALSE(s.Delta);
  }
  EXPECT_EQ(frames, 390u);
  EXPECT_EQ(FormatLapTime(timing.Snapshot()->CurrentTime), "44.145");
}

TEST(LapTimingTest, LapTimesAreFormattedAsDriversReadThem) {
  EXPECT_EQ(FormatLapTime(83.4567), "1:23.457");
  EXPECT_EQ(FormatLapTime(59.9996), "1:00.000");
  EXPECT_EQ(FormatLapTime(7.25), "7.250");
  EXPECT_EQ(FormatLapTime(std::nullopt), "--:--.---");
  EXPECT_EQ(FormatDelta(-0.2344), "-0.234");
  EXPECT_EQ(FormatDelta(1.5), "+1.500");
  EXPECT_EQ(FormatDelta(-0.0002), "+0.000");
  EXPECT_EQ(FormatDelta(std::nullopt), "-.---");
}

// The bundled stint: the timing's laps are the laps table's (the same
// tracker's), its best is their quickest valid one, its map is drawn from
// recorded position where the frames have it, and the delta stays within what a lap can be off.
TEST(LapTimingRecordingTest, BundledStintAgreesWithTheLapsItGives) {
  irsdk::ReplayReader reader(std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt", false,
                             irsdk::ReplayReader::kUnpaced);
  auto ctx = Context::Background();
  ASSERT_TRUE(reader.Connect(ctx));
  LapTracker tracker;
  LapTiming timing;
  std::vector<Lap> laps;
  std::optional<double> best;
  size_t deltas = 0;
  bool position = false;
  for (;;) {
    auto f = reader.ReadFrame(ctx);
    if (!f) break;
    timing.Add(**f);
    position = (*f)->Player.Lat.has_value();
    if (auto lap = tracker.Add(**f)) {
      laps.push_back(*lap);
      if (lap->Valid && (!best || lap->Time < *best)) best = lap->Time;
      const auto& s = *timing.Snapshot();
      ASSERT_TRUE(s.Last);
      EXPECT_EQ(s.Last->Number, lap->Number);
      EXPECT_EQ(s.Last->Time, lap->Time);
      EXPECT_EQ(s.Last->Valid, lap->Valid);
    }
    const auto& s = *timing.Snapshot();
    EXPECT_EQ(s.Best != nullptr, best.has_value());
    if (s.Best) {
      EXPECT_EQ(s.Best->Time, *best);
    }
    if (s.Delta) {
      ++deltas;
      EXPECT_LT(std::abs(*s.Delta), 10) << "at " << s.SessionTime;
    }
  }
  ASSERT_GE(laps.size(), 2u);
  EXPECT_GT(deltas, 0u);
  const auto& s = *timing.Snapshot();
  ASSERT_TRUE(s.MapTrace);
  EXPECT_EQ(s.MapTrace->FromPosition, position);
  EXPECT_GT(s.MapTrace->Pct.size(), 100u);
}

// A looped replay drives the same laps again: each recorded lap gets the
// same time and verdict in every pass, and says which pass it was driven in.
TEST(LapTimingRecordingTest, ALoopedReplayJudgesEachRecordedLapTheSameInEveryPass) {
  irsdk::ReplayReader reader(std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt", true,
                             irsdk::ReplayReader::kUnpaced);
  auto ctx = Context::Background();
  ASSERT_TRUE(reader.Connect(ctx));
  const int32_t records = reader.SubHeader().SessionRecordCount;
  LapTimingOptions options;
  options.recentLaps = 100;
  LapTiming timing(options);
  for (int32_t i = 0; i < 3 * records; ++i) {
    auto f = reader.ReadFrame(ctx);
    ASSERT_TRUE(f);
    timing.Add(**f);
  }
  std::map<int32_t, std::vector<std::string>> byPass;  // oldest first
  const auto& recent = *timing.Snapshot()->Recent;
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    byPass[it->Pass].push_back(
        fmt::format("{} {} {}", it->Number, FormatLapTime(it->Time), it->Valid ? "" : "invalid"));
  }
  ASSERT_EQ(byPass.size(), 3u) << "three passes";
  ASSERT_GE(byPass[1].size(), 2u);
  EXPECT_EQ(byPass[2], byPass[1]);
  EXPECT_EQ(byPass[3], byPass[1]);
}

// A recorded lap keeps the verdict it got first, as the best lap shown does,
// whatever a later pass over it shows (here the car off track once).
TEST(LapTimingTest, ALapDrivenAgainKeepsItsFirstVerdict) {
  std::vector<Frame> recording;
  {
    // Half a lap, two laps from the line, a little of the next.
    double pos = 0.5;
    int lap = 1;
    for (int tick = 0; tick < 60 * 80; ++tick) {
      Frame f;
      f.SessionTick = tick;
      f.SessionTime = 50 + tick / kRate;
      f.SessionUniqueID = 1;
      f.Lap = lap;
      f.LapDistPct = static_cast<float>(pos);
      f.LapDist = static_cast<float>(pos * kLength);
      f.Speed = 40;
      f.Player.TrackSurface = kSurfaceOnTrack;
      recording.push_back(f);
      pos += 40 / kRate / kLength;
      if (pos >= 1) {
        pos -= 1;
        ++lap;
      }
    }
  }
  LapTiming timing;
  for (const Frame& f : recording) timing.Add(f);
  ASSERT_TRUE(timing.Snapshot()->Best);
  const auto best = timing.Snapshot()->Best;
  EXPECT_EQ(best->Pass, 1);
  for (size_t i = 0; i < recording.size(); ++i) {
    Frame f = recording[i];
    // This pass shows the car off track on a lap judged valid before.
    if (f.Lap == 2 && f.LapDistPct > 0.4f && f.LapDistPct < 0.41f) {
      f.Player.TrackSurface = kSurfaceOffTrack;
    }
    timing.Add(f);
  }
  const auto& s = *timing.Snapshot();
  std::vector<std::tuple<int32_t, int32_t, bool>> laps;  // pass, lap, valid; newest first
  for (const auto& l : *s.Recent) laps.emplace_back(l.Pass, l.Number, l.Valid);
  const std::vector<std::tuple<int32_t, int32_t, bool>> want = {
      {2, 3, true}, {2, 2, true}, {1, 3, true}, {1, 2, true}};
  EXPECT_EQ(laps, want);
  EXPECT_EQ(s.Best->Time, best->Time);
}

}  // namespace
}  // namespace torvi::telemetry
