// Laps out of frames: a small driven car for the rules, and the simulator's
// own recordings for what real frames carry.
#include "telemetry/lap_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include "irsdk/replay_reader.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"

namespace torvi::telemetry {
namespace {

constexpr double kRate = 60;
constexpr double kLength = 1200;  // metres
constexpr double kSpeed = 40;     // m/s: a 30 s lap

// A car going round at a steady speed, one frame per tick; every frame can
// be changed before the tracker sees it.
class Drive {
 public:
  explicit Drive(LapTrackerOptions options = {}, double startPct = 0.5)
      : tracker_(std::move(options)), pos_(startPct) {}

  // Drives for seconds; edit may change each frame (and its position).
  void Run(double seconds, const std::function<void(Frame&)>& edit = {}) {
    const int n = static_cast<int>(std::lround(seconds * kRate));
    for (int i = 0; i < n; ++i) {
      Frame f;
      f.SessionTick = tick_;
      f.SessionTime = 100 + tick_ / kRate + timeShift_;
      f.SessionUniqueID = 7;
      f.Lap = lap_;
      f.LapDistPct = static_cast<float>(pos_);
      f.LapDist = static_cast<float>(pos_ * kLength);
      f.Speed = static_cast<float>(kSpeed);
      f.Throttle = 0.75f;
      f.Brake = 0.25f;
      f.FuelLevel = static_cast<float>(fuel_);
      f.DriverName = "Ada Quill";
      f.Player.CarIdx = 3;
      f.Player.OnPitRoad = false;
      f.Player.TrackSurface = kSurfaceOnTrack;
      f.Player.Incidents = incidents_;
      if (simTimes_) f.Player.LastLapTime = simLast_;
      if (edit) edit(f);
      Feed(f);
      ++tick_;
      Advance(1 / kRate);
    }
  }
  void Feed(const Frame& f) {
    if (auto lap = tracker_.Add(f)) laps.push_back(*lap);
  }
  void Finish() {
    if (auto lap = tracker_.Finish()) laps.push_back(*lap);
  }
  // Moves the car without driving (a tow, a reset).
  void Teleport(double pct) { pos_ = pct; }
  void TeleportBy(double delta) { pos_ = std::fmod(pos_ + delta, 1.0); }
  void Advance(double seconds) {
    pos_ += kSpeed * seconds / kLength;
    fuel_ -= 0.001 * seconds * kRate;
    if (pos_ >= 1) {
      pos_ -= 1;
      ++lap_;
    }
  }
  void SkipTicks(int n) {
    for (int i = 0; i < n; ++i) {
      ++tick_;
      Advance(1 / kRate);
    }
  }
  void ShiftTime(double seconds) { timeShift_ += seconds; }
  void SetLap(int lap) { lap_ = lap; }
  void AddIncident() { ++incidents_; }
  // The frames carry the simulator's last-lap time from now on.
  void SimTimes(float value) {
    simTimes_ = true;
    simLast_ = value;
  }

  std::vector<Lap> laps;

 private:
  LapTracker tracker_;
  double pos_;
  int lap_ = 1;
  int32_t tick_ = 0;
  double timeShift_ = 0;
  double fuel_ = 50;
  int incidents_ = 0;
  bool simTimes_ = false;
  float simLast_ = -1;
};

// Drives from mid-lap through `laps` full laps and out to mid-lap again.
void DriveLaps(Drive& d, int laps) { d.Run(15 + 30.0 * laps + 1); }

TEST(LapTrackerTest, SteadyLapsAreTimedLineToLineWithSectorsAndSums) {
  Drive d;
  DriveLaps(d, 3);
  // The first line ends the partial lap the stream started in: no lap.
  ASSERT_EQ(d.laps.size(), 3u);
  for (size_t i = 0; i < d.laps.size(); ++i) {
    const Lap& lap = d.laps[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(lap.Number, static_cast<int>(i) + 2);
    EXPECT_NEAR(lap.Time, kLength / kSpeed, 1e-6);
    EXPECT_FALSE(lap.TimeFromSim);
    EXPECT_TRUE(lap.Valid) << LapFaultNames(lap.Faults);
    ASSERT_EQ(lap.SectorTimes.size(), 3u);
    for (double s : lap.SectorTimes) EXPECT_NEAR(s, 10, 1e-6);
    EXPECT_FLOAT_EQ(lap.TopSpeed, kSpeed);
    EXPECT_FLOAT_EQ(lap.MinSpeed, kSpeed);
    EXPECT_NEAR(lap.FuelUsed, 0.001 * 30 * kRate, 1e-3);
    EXPECT_FLOAT_EQ(lap.AvgThrottle, 0.75f);
    EXPECT_FLOAT_EQ(lap.AvgBrake, 0.25f);
    EXPECT_EQ(lap.CarIdx, 3);
    EXPECT_EQ(lap.Driver, "Ada Quill");
    EXPECT_NEAR(lap.EndTime - lap.StartTime, lap.Time, 1e-9);
    EXPECT_EQ(lap.EndTick - lap.StartTick + 1, 30 * kRate);
    EXPECT_TRUE(lap.PathPct.empty());  // no position in these frames
  }
  EXPECT_NEAR(d.laps[1].StartTime, d.laps[0].EndTime, 1e-9);
}

TEST(LapTrackerTest, SectorsFollowTheConfiguredFractions) {
  LapTrackerOptions options;
  options.sectorFractions = {0.75, 0.25, 1.5, 0};  // out-of-range ones ignored
  Drive d(options);
  DriveLaps(d, 1);
  ASSERT_EQ(d.laps.size(), 1u);
  ASSERT_EQ(d.laps[0].SectorTimes.size(), 3u);
  EXPECT_NEAR(d.laps[0].SectorTimes[0], 7.5, 1e-6);
  EXPECT_NEAR(d.laps[0].SectorTimes[1], 15, 1e-6);
  EXPECT_NEAR(d.laps[0].SectorTimes[2], 7.5, 1e-6);

  options.sectorFractions = {};
  Drive none(options);
  DriveLaps(none, 1);
  ASSERT_EQ(none.laps.size(), 1u);
  ASSERT_EQ(none.laps[0].SectorTimes.size(), 1u);
  EXPECT_NEAR(none.laps[0].SectorTimes[0], 30, 1e-6);
}

TEST(LapTrackerTest, TheSimulatorsOwnTimeWinsWhenItComes) {
  struct Case {
    const char* name;
    int delayTicks;  // after the line; -1: never changes
    float simTime;
    double want;
    bool fromSim;
  };
  const Case cases[] = {
      {"at once", 0, 30.0042f, 30.0042, true},
      {"half a second late", 30, 29.9961f, 29.9961, true},
      {"never: measured after the wait", -1, 0, 30, false},
      {"too far from the measured time", 5, 34.5f, 30, false},
      {"no time for the lap (-1)", 5, -1, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    d.SimTimes(-1);
    d.Run(15.5);  // past the first line: the partial lap, timed by neither
    ASSERT_TRUE(d.laps.empty());
    d.Run(29);  // just before the next line
    int sinceLine = -1;
    d.Run(4, [&](Frame& f) {
      if (f.Lap == 3) ++sinceLine;
      if (c.delayTicks >= 0 && sinceLine >= c.delayTicks) f.Player.LastLapTime = c.simTime;
    });
    ASSERT_EQ(d.laps.size(), 1u);
    EXPECT_NEAR(d.laps[0].Time, c.want, 1e-4);
    EXPECT_EQ(d.laps[0].TimeFromSim, c.fromSim);
    EXPECT_TRUE(d.laps[0].Valid);
  }
}

TEST(LapTrackerTest, FinishGivesTheLapStillWaitingForTheSimulator) {
  Drive d;
  d.SimTimes(-1);
  d.Run(15.5 + 30 + 0.5);
  EXPECT_TRUE(d.laps.empty());
  d.Finish();
  ASSERT_EQ(d.laps.size(), 1u);
  EXPECT_NEAR(d.laps[0].Time, 30, 1e-6);
  // Started over: the next line ends a partial lap.
  d.Run(30);
  d.Finish();
  EXPECT_EQ(d.laps.size(), 1u);
}

TEST(LapTrackerTest, FaultsMakeALapInvalidButKeepItsTime) {
  struct Case {
    const char* name;
    std::function<void(Drive&)> during;  // at 10 s into the lap
    uint32_t faults;
  };
  const Case cases[] = {
      {"pit road", [](Drive& d) { d.Run(2, [](Frame& f) { f.Player.OnPitRoad = true; }); },
       kLapPitRoad},
      {"pit stall surface",
       [](Drive& d) { d.Run(1, [](Frame& f) { f.Player.TrackSurface = kSurfaceInPitStall; }); },
       kLapPitRoad},
      {"off track",
       [](Drive& d) { d.Run(1, [](Frame& f) { f.Player.TrackSurface = kSurfaceOffTrack; }); },
       kLapOffTrack},
      {"off track by the car's surface",
       [](Drive& d) {
         d.Run(1, [](Frame& f) {
           f.Player.TrackSurface.reset();
           f.CarIdxTrackSurface = {3, 3, 3, kSurfaceOffTrack};
         });
       },
       kLapOffTrack},
      {"incident",
       [](Drive& d) {
         d.AddIncident();
         d.Run(1);
       },
       kLapIncident},
      {"towed", [](Drive& d) { d.Run(1, [](Frame& f) { f.Player.TowTime = 12; }); }, kLapTow},
      {"frames missing", [](Drive& d) { d.SkipTicks(90); }, kLapGap},
      {"pit road and off track",
       [](Drive& d) {
         d.Run(1, [](Frame& f) { f.Player.OnPitRoad = true; });
         d.Run(1, [](Frame& f) { f.Player.TrackSurface = kSurfaceOffTrack; });
       },
       kLapPitRoad | kLapOffTrack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    d.Run(15.5 + 10);
    c.during(d);
    d.Run(22);  // through the next line
    d.Run(31);  // and one clean lap after it
    ASSERT_EQ(d.laps.size(), 2u);
    EXPECT_EQ(d.laps[0].Faults, c.faults) << LapFaultNames(d.laps[0].Faults);
    EXPECT_FALSE(d.laps[0].Valid);
    EXPECT_NEAR(d.laps[0].Time, 30, 1e-6);
    EXPECT_TRUE(d.laps[1].Valid) << LapFaultNames(d.laps[1].Faults);
  }
}

// Whatever happens to the car or the stream, no lap is shorter than the
// minimum, none is negative, and no lap comes out of a broken one unless the
// simulator timed it.
TEST(LapTrackerTest, TowsResetsAndRewindsGiveNoNonsense) {
  struct Case {
    const char* name;
    std::function<void(Drive&)> event;  // 10 s into a lap
    size_t laps;                        // laps given (the broken one is lost)
  };
  const Case cases[] = {
      {"reset to the pits (distance jumps back)", [](Drive& d) { d.Teleport(0.05); }, 1},
      {"towed forward close to the line",
       [](Drive& d) {
         d.Teleport(0.97);
         d.Run(0.5, [](Frame& f) { f.Player.TowTime = 5; });
       },
       1},
      {"towed across the line (counter up, distance jumps)",
       [](Drive& d) {
         d.Teleport(0.02);
         d.SetLap(3);
       },
       1},
      {"rewind: session time and tick go back",
       [](Drive& d) {
         d.ShiftTime(-20);
         d.Teleport(0.1);
       },
       1},
      {"session time goes back alone", [](Drive& d) { d.ShiftTime(-8); }, 1},
      {"lap counter jumps by two", [](Drive& d) { d.SetLap(4); }, 1},
      {"lap counter goes back", [](Drive& d) { d.SetLap(0); }, 1},
      {"another session", [](Drive& d) { d.Run(1, [](Frame& f) { f.SessionUniqueID = 8; }); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    d.Run(15.5 + 10);
    c.event(d);
    d.Run(70);
    for (const Lap& lap : d.laps) {
      EXPECT_GE(lap.Time, 29.99) << lap.Number;
      EXPECT_LE(lap.Time, 30.01) << lap.Number;
      EXPECT_TRUE(lap.Valid) << LapFaultNames(lap.Faults);
    }
    EXPECT_GE(d.laps.size(), c.laps);
  }
}

// Random tows, rewinds, counter jumps, gaps and sessions (seeded, so the
// same every run): every lap given is at least the minimum and finite, and
// a valid one is a full lap's time.
TEST(LapTrackerTest, RandomMishapsNeverGiveNonsense) {
  std::mt19937 rng(18);
  for (int run = 0; run < 50; ++run) {
    Drive d;
    for (int step = 0; step < 40; ++step) {
      switch (rng() % 8) {
        case 0:
          d.TeleportBy(0.01 + (rng() % 980) / 1000.0);
          break;
        case 1:
          d.ShiftTime(-static_cast<double>(rng() % 30));
          break;
        case 2:
          d.SetLap(static_cast<int>(rng() % 6));
          break;
        case 3:
          d.SkipTicks(static_cast<int>(rng() % 200));
          break;
        case 4:
          d.Run(0.5, [](Frame& f) { f.SessionUniqueID = 9; });
          break;
        default:
          break;
      }
      d.Run((rng() % 4000) / 100.0);
    }
    d.Finish();
    for (const Lap& lap : d.laps) {
      ASSERT_TRUE(std::isfinite(lap.Time));
      ASSERT_GE(lap.Time, 10);
      if (lap.Valid) {
        ASSERT_NEAR(lap.Time, 30, 1e-6);
      }
      ASSERT_GE(lap.EndTime, lap.StartTime);
    }
  }
}

TEST(LapTrackerTest, ABrokenLapTheSimulatorTimedIsGivenInvalid) {
  Drive d;
  d.SimTimes(-1);
  d.Run(15.5 + 10);
  d.Teleport(0.1);  // reset
  d.Run(27);
  int sinceLine = -1;
  d.Run(2, [&](Frame& f) {
    if (f.Lap == 3) ++sinceLine;
    if (sinceLine >= 10) f.Player.LastLapTime = 57.5f;
  });
  ASSERT_EQ(d.laps.size(), 1u);
  EXPECT_FLOAT_EQ(d.laps[0].Time, 57.5f);
  EXPECT_TRUE(d.laps[0].TimeFromSim);
  EXPECT_FALSE(d.laps[0].Valid);
  EXPECT_EQ(d.laps[0].Faults, kLapPartial);
  EXPECT_TRUE(d.laps[0].SectorTimes.empty());
}

TEST(LapTrackerTest, CrossingTheLineBackAndForthMakesNoTinyLap) {
  LapTrackerOptions options;
  options.minLapTime = 10;
  Drive d(options);
  d.Run(15.5 + 29.9);  // just before the line of lap 2
  // Over the line, back behind it (the counter stays up), over again.
  d.Run(0.2);
  d.Teleport(0.995);
  d.Run(0.3);
  d.Run(40);
  for (const Lap& lap : d.laps) EXPECT_GE(lap.Time, 10) << lap.Number;
  ASSERT_FALSE(d.laps.empty());
  EXPECT_EQ(d.laps[0].Number, 2);
}

TEST(LapTrackerTest, FramesWithoutSessionTimeAreTimedByTicks) {
  Drive d;
  DriveLaps(d, 1);
  Drive ticks;
  ticks.Run(15 + 30 + 1, [](Frame& f) { f.SessionTime = 0; });
  ASSERT_EQ(ticks.laps.size(), 1u);
  EXPECT_NEAR(ticks.laps[0].Time, 30, 1e-6);
}

TEST(LapTrackerTest, FaultNames) {
  EXPECT_EQ(LapFaultNames(0), "");
  EXPECT_EQ(LapFaultNames(kLapPitRoad | kLapGap), "pit_road,gap");
  EXPECT_EQ(LapFaultNames(0x3F), "pit_road,off_track,incident,tow,gap,partial");
}

// --- The simulator's recordings ---

std::vector<FramePtr> ReadAll(const std::string& path) {
  irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced);
  auto ctx = Context::Background();
  std::vector<FramePtr> frames;
  if (auto s = reader.Connect(ctx); !s) {
    ADD_FAILURE() << s.error().Message();
    return frames;
  }
  while (true) {
    auto f = reader.ReadFrame(ctx);
    if (!f) break;
    frames.push_back(*f);
  }
  return frames;
}

TEST(LapTrackerRecordingTest, FramesCarryThePlayersLapVariables) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto amg = ReadAll(testing::Recording("disk_amg_lap.ibt"));
  ASSERT_EQ(amg.size(), 3371u);
  const Frame& first = *amg.front();
  EXPECT_EQ(first.Player.OnPitRoad, true);
  EXPECT_EQ(first.Player.CarIdx, 0);
  EXPECT_EQ(first.Player.TrackSurface, kSurfaceInPitStall);
  EXPECT_EQ(first.Player.LapCompleted, -1);
  EXPECT_EQ(first.Player.LastLapTime, 0.0f);
  EXPECT_EQ(first.Player.Incidents, 0);
  EXPECT_EQ(first.Player.TowTime, 0.0f);
  ASSERT_TRUE(first.Player.Lat && first.Player.Lon);
  EXPECT_NEAR(*first.Player.Lat, 47.2199, 1e-3);
  EXPECT_NEAR(*first.Player.Lon, 14.7636, 1e-3);
  const Frame& last = *amg.back();
  EXPECT_EQ(last.Player.OnPitRoad, false);
  EXPECT_EQ(last.Player.Incidents, 2);

  auto demo = ReadAll(std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt");
  ASSERT_FALSE(demo.empty());
  EXPECT_TRUE(demo.front()->Player.OnPitRoad.has_value());
  EXPECT_FALSE(demo.front()->Player.TrackSurface.has_value());
  EXPECT_FALSE(demo.front()->Player.LastLapTime.has_value());
  EXPECT_FALSE(demo.front()->Player.Lat.has_value());
}

// The recorded out-lap leaves the pit stall, runs off the track and picks up
// incidents, and never reaches the line: no lap, also when the replay starts
// over (time and distance jump back) again and again.
TEST(LapTrackerRecordingTest, ARecordedOutLapLoopedGivesNoLap) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto frames = ReadAll(testing::Recording("disk_amg_lap.ibt"));
  auto tail = ReadAll(testing::Recording("disk_short.ibt"));
  LapTracker tracker;
  int given = 0;
  for (int loop = 0; loop < 3; ++loop) {
    for (const auto& f : frames) given += tracker.Add(*f).has_value();
    for (const auto& f : tail) given += tracker.Add(*f).has_value();
  }
  given += tracker.Finish().has_value();
  EXPECT_EQ(given, 0);
}

// The recorded drive, up to where it stops furthest round the lap,
// stretched over a whole lap of distance between two line crossings: the
// lap's time is the recording's own time from the first record to that one,
// and its faults are what the car went through (pit road, off track, an
// incident).
TEST(LapTrackerRecordingTest, ARecordedDriveAsALapKeepsItsTimeAndFaults) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  auto frames = ReadAll(testing::Recording("disk_amg_lap.ibt"));
  ASSERT_GT(frames.size(), 2u);
  auto furthest = std::max_element(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
    return a->LapDistPct < b->LapDistPct;
  });
  frames.erase(furthest + 1, frames.end());
  const double lo = frames.front()->LapDistPct;
  const double hi = frames.back()->LapDistPct;
  constexpr double kEdge = 1e-4;
  // Distances in metres to match, so that the speed explains each step.
  const double length = (hi - lo) * frames.front()->LapDist / lo / (1 - 2 * kEdge);
  LapTracker tracker;
  std::optional<Lap> lap;
  auto add = [&](Frame f, double pct) {
    f.LapDistPct = static_cast<float>(pct);
    f.LapDist = static_cast<float>(pct * length);
    if (auto l = tracker.Add(f)) lap = l;
  };
  const double dt = 1 / kRate;
  Frame before = *frames.front();
  before.SessionTime -= dt;
  before.SessionTick = 0;
  before.Lap = 0;
  add(before, 1 - kEdge);
  for (const auto& f : frames) {
    Frame g = *f;
    g.SessionTick += 1;
    g.Lap = 1;
    add(g, kEdge + (1 - 2 * kEdge) * (g.LapDistPct - lo) / (hi - lo));
  }
  Frame after = *frames.back();
  after.SessionTime += dt;
  after.SessionTick = static_cast<int32_t>(frames.size()) + 1;
  after.Lap = 2;
  add(after, kEdge);
  if (auto l = tracker.Finish()) lap = l;
  ASSERT_TRUE(lap.has_value());
  // Independently: the crossings lie within a tick before the first record
  // and after the last.
  const double want = frames.back()->SessionTime - frames.front()->SessionTime + dt;
  EXPECT_NEAR(lap->Time, want, dt);
  EXPECT_EQ(lap->Faults, kLapPitRoad | kLapOffTrack | kLapIncident) << LapFaultNames(lap->Faults);
  EXPECT_EQ(lap->Number, 1);
  float top = 0;
  for (const auto& f : frames) top = std::max(top, f->Speed);
  EXPECT_EQ(lap->TopSpeed, top);
  EXPECT_NEAR(lap->FuelUsed, frames.front()->FuelLevel - frames.back()->FuelLevel, 0.01);
  EXPECT_EQ(lap->SectorTimes.size(), 3u);
  // The path: the recording's own positions, a point per half percent of
  // the lap.
  ASSERT_GE(lap->PathPct.size(), 190u);
  ASSERT_LE(lap->PathPct.size(), 200u);
  EXPECT_EQ(lap->PathLat.size(), lap->PathPct.size());
  EXPECT_EQ(lap->PathLon.size(), lap->PathPct.size());
  EXPECT_EQ(lap->PathSpeed.size(), lap->PathPct.size());
  EXPECT_TRUE(std::is_sorted(lap->PathPct.begin(), lap->PathPct.end()));
  EXPECT_EQ(lap->PathLat.front(), *frames.front()->Player.Lat);
  EXPECT_EQ(lap->PathLon.front(), *frames.front()->Player.Lon);
}

// The bundled stint: each full lap against the count of its records over
// the tick rate, counted here straight from the frames.
TEST(LapTrackerRecordingTest, BundledStintLapsMatchTheirRecordCounts) {
  auto frames = ReadAll(std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt");
  ASSERT_FALSE(frames.empty());
  std::map<int, int> records;
  for (const auto& f : frames) ++records[f->Lap];
  LapTracker tracker;
  std::vector<Lap> laps;
  for (const auto& f : frames) {
    if (auto lap = tracker.Add(*f)) laps.push_back(*lap);
  }
  if (auto lap = tracker.Finish()) laps.push_back(*lap);
  // Full laps: neither the first lap counter nor the last.
  std::vector<int> full;
  for (const auto& [lap, n] : records) {
    if (lap != records.begin()->first && lap != records.rbegin()->first) full.push_back(lap);
  }
  ASSERT_GE(full.size(), 2u);
  ASSERT_EQ(laps.size(), full.size());
  for (size_t i = 0; i < laps.size(); ++i) {
    SCOPED_TRACE(full[i]);
    EXPECT_EQ(laps[i].Number, full[i]);
    EXPECT_NEAR(laps[i].Time, records[full[i]] / kRate, 1 / kRate);
    EXPECT_EQ(laps[i].SectorTimes.size(), 3u);
    EXPECT_GT(laps[i].TopSpeed, laps[i].MinSpeed);
    EXPECT_GT(laps[i].FuelUsed, 0);
  }
}

}  // namespace
}  // namespace torvi::telemetry
