// ibt-write: writes telemetry files in the simulator's layout. `demo` makes
// the bundled sample: a short stint on a small circuit at 60 Hz, with the
// flags going green, yellow, green, white and checkered.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "irsdk/ibt_writer.hpp"

namespace {

using torvi::irsdk::IbtWriter;
using namespace torvi::irsdk;

// Used only to wrap the accumulated yaw into one turn with std::remainder.
constexpr double kPi = 3.14159265358979323846;
// Matches the "TrackLength: 2.41 km" in kSessionInfo, and is used to turn distance into laps and
// lap fractions.
constexpr double kTrackLength = 2410.0;  // metres
// Each simulated second gives kRate records, so a step is dt = 1/60 s.
constexpr int kRate = 60;

// The session text agrees with the generator: 3 laps (kLaps), 7 turns (kCorners), 100 l fuel
// capacity (FuelLevelPct), three sectors at thirds of the lap, and a pace car at CarIdx 3, which
// gets track surface -1 below.
constexpr const char* kSessionInfo = R"(---
WeekendInfo:
 TrackName: limerock 2019 gp
 TrackID: 448
 TrackLength: 2.41 km
 TrackDisplayName: Lime Rock Park
 TrackDisplayShortName: Lime Rock
 TrackConfigName: Grand Prix
 TrackCity: Lakeville
 TrackCountry: USA
 TrackAltitude: 165.22 m
 TrackNumTurns: 7
 TrackPitSpeedLimit: 72.42 kph
 TrackType: road course
 TrackWeatherType: Static
 TrackSkies: Partly Cloudy
 TrackSurfaceTemp: 31.50 C
 TrackAirTemp: 22.80 C
 SeriesID: 0
 SeasonID: 0
 SessionID: 0
 SubSessionID: 0
 LeagueID: 0
 Official: 0
 RaceWeek: 0
 EventType: Test
 Category: Road
 SimMode: full
 NumCarClasses: 1
 NumCarTypes: 1
 WeekendOptions:
  NumStarters: 3
  StartingGrid: single file
  QualifyScoring: best lap
  CourseCautions: full
  StandingStart: 0
  Restarts: double file back
  WeatherType: Constant
  Skies: Partly Cloudy
  WindDirection: N
  WindSpeed: 3.22 km/h
  WeatherTemp: 22.80 C
  RelativeHumidity: 55 %
  FogLevel: 0 %
  Unofficial: 1
  CommercialMode: consumer
  NightMode: 0
  IsFixedSetup: 0
  StrictLapsChecking: default
  HasOpenRegistration: 0
  HardcoreLevel: 1
 TelemetryOptions:
  TelemetryDiskFile: ""

SessionInfo:
 Sessions:
 - SessionNum: 0
   SessionLaps: 3
   SessionTime: 600.0000 sec
   SessionNumLapsToAvg: 0
   SessionType: Race
   SessionTrackRubberState: moderate usage
   SessionName: RACE

CameraInfo:
 Groups:
 - GroupNum: 1
   GroupName: Nose
   Cameras:
   - CameraNum: 1
     CameraName: CamNose

DriverInfo:
 DriverCarIdx: 0
 DriverUserID: 123456
 PaceCarIdx: 3
 DriverHeadPosX: -0.150
 DriverCarIdleRPM: 900.000
 DriverCarRedLine: 7500.000
 DriverCarFuelMaxLtr: 100.000
 DriverCarSLFirstRPM: 6000.000
 DriverCarSLShiftRPM: 7000.000
 DriverCarSLLastRPM: 7300.000
 DriverCarSLBlinkRPM: 7400.000
 Drivers:
 - CarIdx: 0
   UserName: Ada Quill Jr.
   AbbrevName: Quill, A
   Initials: AQ
   UserID: 123456
   TeamID: 0
   TeamName: Quill Racing
   CarNumber: "42"
   CarNumberRaw: 42
   CarPath: mx5 mx52016
   CarClassID: 74
   CarID: 67
   CarIsPaceCar: 0
   CarScreenName: Global Mazda MX-5 Cup
   CarScreenNameShort: MX-5 Cup
   IRating: 2875
   LicLevel: 18
   LicSubLevel: 401
   LicString: A 4.01
 - CarIdx: 1
   UserName: Mara Ketterling
   AbbrevName: Ketterling, M
   Initials: MK
   UserID: 654321
   TeamID: 0
   TeamName: Mara Ketterling
   CarNumber: "7"
   CarNumberRaw: 7
   CarPath: mx5 mx52016
   CarClassID: 74
   CarID: 67
   CarIsPaceCar: 0
   CarScreenName: Global Mazda MX-5 Cup
   CarScreenNameShort: MX-5 Cup
   IRating: 2210
   LicLevel: 15
   LicSubLevel: 312
   LicString: B 3.12
 - CarIdx: 2
   UserName: Tomas O'Dare
   AbbrevName: O'Dare, T
   Initials: TO
   UserID: 777777
   TeamID: 0
   TeamName: Tomas O'Dare
   CarNumber: "18"
   CarNumberRaw: 18
   CarPath: mx5 mx52016
   CarClassID: 74
   CarID: 67
   CarIsPaceCar: 0
   CarScreenName: Global Mazda MX-5 Cup
   CarScreenNameShort: MX-5 Cup
   IRating: 1980
   LicLevel: 14
   LicSubLevel: 250
   LicString: C 2.50
 - CarIdx: 3
   UserName: Pace Car
   AbbrevName:
   Initials:
   UserID: -1
   TeamID: 0
   TeamName: Pace Car
   CarNumber: "0"
   CarNumberRaw: 0
   CarPath: safety pcporsche911cup
   CarClassID: 11
   CarID: 99
   CarIsPaceCar: 1
   CarScreenName: safety pcporsche911cup
   CarScreenNameShort: safety pcporsche911cup
   IRating: 0
   LicLevel: 1
   LicSubLevel: 1
   LicString: R 0.01

SplitTimeInfo:
 Sectors:
 - SectorNum: 0
   SectorStartPct: 0.000000
 - SectorNum: 1
   SectorStartPct: 0.333333
 - SectorNum: 2
   SectorStartPct: 0.666667
...
)";

// One corner of the synthetic lap, whose influence falls off as a Gaussian in lap fraction around
// the apex.
struct Corner {
  double at;     // lap fraction of the apex
  double speed;  // apex speed, m/s
  double width;  // lap fraction over which the car slows
  double turn;   // signed curvature at the apex, 1/m
};

// Positive and negative turn values bend the car in opposite directions, and this sign carries
// through to yaw, lateral acceleration and steering.
constexpr Corner kCorners[] = {
    {0.10, 24.0, 0.030, 1.0 / 45}, {0.24, 33.0, 0.025, -1.0 / 80},  {0.36, 38.0, 0.020, 1.0 / 110},
    {0.52, 21.0, 0.030, 1.0 / 35}, {0.66, 40.0, 0.020, -1.0 / 120}, {0.80, 29.0, 0.025, 1.0 / 60},
    {0.92, 35.0, 0.020, 1.0 / 90},
};
// The straight-line target speed, which is reached only far from every corner.
constexpr double kTopSpeed = 52.0;

// Target speed and curvature at a lap fraction.
void Profile(double frac, double* speed, double* curvature) {
  // Each corner weighs in with w = exp(-d²/2σ²): w is 1 at the apex and about 0.607 one width
  // away. The speed is the lowest blend over all corners, and the curvature is the sum. For
  // example, at 0.13 the corner at 0.10 gives 52 - 28 × 0.607 ≈ 35.0 m/s.
  double v = kTopSpeed;
  double k = 0;
  for (const auto& c : kCorners) {
    double d = std::fabs(frac - c.at);
    // The distance wraps across the line, so the corner at 0.92 still slows the car at 0.02.
    d = std::min(d, 1 - d);
    double w = std::exp(-(d * d) / (2 * c.width * c.width));
    v = std::min(v, kTopSpeed - (kTopSpeed - c.speed) * w);
    k += c.turn * w;
  }
  *speed = v;
  *curvature = k;
}

// The gear is 1 plus the number of thresholds the speed exceeds, so it is capped at 6. At 30 m/s
// the speed passes 11, 19 and 27, which gives gear 4.
int Gear(double speed) {
  constexpr double kShift[] = {0, 11, 19, 27, 35, 44};
  int gear = 1;
  for (int g = 1; g < 6; ++g) {
    if (speed > kShift[g]) gear = g + 1;
  }
  return gear;
}

// lapProgress counts laps since the car first crossed the line and is negative on the grid. The
// checks run from the finish backwards, so checkered beats white. With 3 laps the result is green
// before 1.30, yellow with caution from 1.30 to 1.55, white from 2 and checkered from 3.
// kServicible is set in every case.
uint32_t FlagsAt(double lapProgress, int lapsTotal) {
  constexpr uint32_t kGreen = 0x4, kYellow = 0x8, kWhite = 0x2, kCheckered = 0x1;
  constexpr uint32_t kCaution = 0x4000, kServicible = 0x40000;
  if (lapProgress >= lapsTotal) return kCheckered | kServicible;
  if (lapProgress >= lapsTotal - 1) return kWhite | kServicible;
  if (lapProgress >= 1.30 && lapProgress < 1.55) return kYellow | kCaution | kServicible;
  return kGreen | kServicible;
}

// All variables are declared before the loop adds records, and each record is then filled by
// variable name. The car follows Profile with limited acceleration, and the other channels are
// derived from its speed, acceleration and curvature.
IbtWriter Demo() {
  IbtWriter w;
  w.SetTickRate(kRate);
  w.SetSessionStartDate(1714568400);  // 2024-05-01 13:00:00 UTC
  w.SetSessionInfo(kSessionInfo);
  w.AddVar("SessionTime", kTypeDouble, 1, "Seconds since session start", "s");
  w.AddVar("SessionTimeRemain", kTypeDouble, 1, "Seconds left till session ends", "s");
  w.AddVar("SessionTick", kTypeInt, 1, "Current update number", "");
  w.AddVar("SessionNum", kTypeInt, 1, "Session number", "");
  w.AddVar("SessionState", kTypeInt, 1, "Session state", "irsdk_SessionState");
  w.AddVar("SessionUniqueID", kTypeInt, 1, "Session ID", "");
  w.AddVar("SessionFlags", kTypeBitField, 1, "Session flags", "irsdk_Flags");
  w.AddVar("Lap", kTypeInt, 1, "Laps started count", "");
  w.AddVar("LapDist", kTypeFloat, 1, "Meters traveled from S/F this lap", "m");
  w.AddVar("LapDistPct", kTypeFloat, 1, "Percentage distance around lap", "%");
  w.AddVar("Speed", kTypeFloat, 1, "GPS vehicle speed", "m/s");
  w.AddVar("RPM", kTypeFloat, 1, "Engine rpm", "revs/min");
  w.AddVar("Gear", kTypeInt, 1, "-1=reverse  0=neutral  1..n=current gear", "");
  w.AddVar("Throttle", kTypeFloat, 1, "0=off throttle to 1=full throttle", "%");
  w.AddVar("Brake", kTypeFloat, 1, "0=brake released to 1=max pedal force", "%");
  w.AddVar("Clutch", kTypeFloat, 1, "0=disengaged to 1=fully engaged", "%");
  w.AddVar("SteeringWheelAngle", kTypeFloat, 1, "Steering wheel angle", "rad");
  w.AddVar("FuelLevel", kTypeFloat, 1, "Liters of fuel remaining", "l");
  w.AddVar("FuelLevelPct", kTypeFloat, 1, "Percent fuel remaining", "%");
  w.AddVar("LatAccel", kTypeFloat, 1, "Lateral acceleration (including gravity)", "m/s^2");
  w.AddVar("LongAccel", kTypeFloat, 1, "Longitudinal acceleration (including gravity)", "m/s^2");
  w.AddVar("VertAccel", kTypeFloat, 1, "Vertical acceleration (including gravity)", "m/s^2");
  w.AddVar("Yaw", kTypeFloat, 1, "Yaw orientation", "rad");
  w.AddVar("Pitch", kTypeFloat, 1, "Pitch orientation", "rad");
  w.AddVar("Roll", kTypeFloat, 1, "Roll orientation", "rad");
  w.AddVar("YawRate", kTypeFloat, 1, "Yaw rate", "rad/s");
  w.AddVar("PitchRate", kTypeFloat, 1, "Pitch rate", "rad/s");
  w.AddVar("RollRate", kTypeFloat, 1, "Roll rate", "rad/s");
  w.AddVar("TrackTempCrew", kTypeFloat, 1, "Temperature of track measured by crew around track",
           "C");
  w.AddVar("AirTemp", kTypeFloat, 1, "Temperature of air at start/finish line", "C");
  // Four slots, one per CarIdx in the session text, are filled by index at the end of each record.
  w.AddVar("CarIdxTrackSurface", kTypeInt, 4, "Track surface type by car index", "irsdk_TrkLoc");
  w.AddVar("OnPitRoad", kTypeBool, 1, "Is the player car on pit road between the cones", "");

  constexpr int kLaps = 3;
  // Starting at 0.97 of a lap makes progress -0.03 on the first record, so Lap reads 0 until the
  // line is crossed.
  double dist = kTrackLength * 0.97;  // the grid sits just before the line
  double speed = 0;
  double yaw = 0;
  double fuel = 38.0;
  double t = 840.0;
  int tick = 0;
  while (true) {
    const double dt = 1.0 / kRate;
    const double progress = dist / kTrackLength - 0.97;  // laps since the start
    double frac = std::fmod(dist / kTrackLength, 1.0);
    double target = 0, curvature = 0;
    Profile(frac, &target, &curvature);
    uint32_t flags = FlagsAt(progress, kLaps);
    // Under yellow the target is capped at 24 m/s whatever the corner profile allows.
    if (flags & 0x8) target = std::min(target, 24.0);                // behind the pace car
    // After the finish the target drops by 1 m/s per record (60 × dt), ignoring the profile.
    if (progress >= kLaps) target = std::max(0.0, speed - 60 * dt);  // cool-down, then stop
    // Accelerate up to 6 m/s², brake down to 14 m/s², towards the profile.
    double accel = std::clamp((target - speed) * 3.0, -14.0, 6.0);
    // The proportional demand is clamped to -14..6 m/s², and below 15 m/s further capped at 4.5.
    // For example, a target of 52 at 10 m/s gives 126, which becomes 6 and then 4.5.
    if (speed < 15 && accel > 0) accel = std::min(accel, 4.5);
    speed = std::max(0.0, speed + accel * dt);
    if (progress >= kLaps && speed < 0.3) speed = 0;  // parked
    dist += speed * dt;
    // Lateral acceleration is v²κ, so 24 m/s through 1/45 gives 12.8 m/s².
    const double lat = speed * speed * curvature;
    yaw = std::remainder(yaw + speed * curvature * dt, 2 * kPi);
    // Burn scales with the distance covered in the step, plus a throttle share. Coasting at 52 m/s
    // costs about 6.9e-5 l per record.
    fuel -= (0.0008 + 0.004 * std::max(accel, 0.0) / 6.0) * speed * dt / 10.0;
    // A stationary car is in gear 1 on the grid and in 0 once parked after the finish.
    const int gear = speed < 0.5 ? (progress < 0 ? 1 : 0) : Gear(speed);
    const double ratio[] = {0, 573, 331, 233, 180, 143, 119};
    // ratio is indexed by gear 0..6. For example, 30 m/s in gear 4 gives 30 × 180 + 900 = 6300
    // rpm, and the result is held between 900 and 7400.
    const double rpm = gear == 0 ? 900 : std::clamp(speed * ratio[gear] + 900, 900.0, 7400.0);
    // The noise is derived from tick alone, so every run writes the same file.
    const double noise = std::sin(tick * 0.37) * 0.15 + std::sin(tick * 1.13) * 0.08;

    // AddRecord returns the index that every setter in this step uses to address the new record.
    size_t r = w.AddRecord();
    w.SetDouble(r, "SessionTime", t);
    w.SetDouble(r, "SessionTimeRemain", std::max(0.0, 1440.0 - t));
    w.SetInt(r, "SessionTick", tick);
    w.SetInt(r, "SessionNum", 0);
    // The state switches from 4 to 5 once the laps are done.
    w.SetInt(r, "SessionState", progress >= kLaps ? 5 : 4);
    w.SetInt(r, "SessionUniqueID", 1);
    w.SetUInt(r, "SessionFlags", flags);
    // Lap counts whole track lengths covered from distance zero, so it reads 0 on the grid and 1
    // after the first crossing.
    w.SetInt(r, "Lap", static_cast<int32_t>(std::floor(dist / kTrackLength)));
    w.SetFloat(r, "LapDist", static_cast<float>(frac * kTrackLength));
    w.SetFloat(r, "LapDistPct", static_cast<float>(frac));
    w.SetFloat(r, "Speed", static_cast<float>(speed));
    w.SetFloat(r, "RPM", static_cast<float>(rpm));
    w.SetInt(r, "Gear", gear);
    // Throttle is 0.25 plus a share of the 6 m/s² maximum, capped at 1, so 3 m/s² gives 0.75.
    // Braking and steady driving give 0.
    w.SetFloat(r, "Throttle",
               static_cast<float>(accel > 0 ? std::min(1.0, 0.25 + accel / 6.0) : 0));
    // Decelerations up to 0.5 m/s² count as lifting off rather than braking, and 14 m/s² means
    // full pedal.
    w.SetFloat(r, "Brake", static_cast<float>(accel < -0.5 ? std::min(1.0, -accel / 14.0) : 0));
    w.SetFloat(r, "Clutch", 1.0f);
    w.SetFloat(r, "SteeringWheelAngle", static_cast<float>(curvature * 2.6 * 12 + noise * 0.02));
    w.SetFloat(r, "FuelLevel", static_cast<float>(fuel));
    // fuel/100 follows the 100 l capacity in the session text, so the starting 38 l reads as 0.38.
    w.SetFloat(r, "FuelLevelPct", static_cast<float>(fuel / 100.0));
    w.SetFloat(r, "LatAccel", static_cast<float>(lat + noise * 0.3));
    w.SetFloat(r, "LongAccel", static_cast<float>(accel + noise * 0.2));
    w.SetFloat(r, "VertAccel", static_cast<float>(9.81 + noise));
    w.SetFloat(r, "Yaw", static_cast<float>(yaw));
    w.SetFloat(r, "Pitch", static_cast<float>(-accel * 0.002));
    w.SetFloat(r, "Roll", static_cast<float>(lat * 0.003));
    w.SetFloat(r, "YawRate", static_cast<float>(speed * curvature));
    w.SetFloat(r, "PitchRate", static_cast<float>(noise * 0.01));
    w.SetFloat(r, "RollRate", static_cast<float>(noise * 0.02));
    w.SetFloat(r, "TrackTempCrew", static_cast<float>(31.5 + t / 3600.0));
    w.SetFloat(r, "AirTemp", 22.8f);
    // The pace car at index 3 gets -1 and the three race cars get 3.
    for (int car = 0; car < 4; ++car) w.SetInt(r, "CarIdxTrackSurface", car == 3 ? -1 : 3, car);
    w.SetBool(r, "OnPitRoad", false);

    ++tick;
    t += dt;
    // The stint ends when the car is parked after the finish. The tick limit of 36000 records (10
    // minutes at 60 Hz) stops the loop if that never happens.
    if ((progress >= kLaps && speed <= 0) || tick > 60 * kRate * 10) break;
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  // The only accepted form is exactly "demo" followed by one output path.
  if (argc != 3 || std::string(argv[1]) != "demo") {
    std::fprintf(stderr,
                 "Usage: ibt-write demo OUT.ibt\n"
                 "Writes the demo stint (three laps at 60 Hz) as a telemetry file.\n");
    return 2;
  }
  // The whole file is built and serialized in memory, then written in one call.
  IbtFile file = Demo().Build();
  if (auto s = WriteFileBytes(argv[2], file.Serialize()); !s) {
    std::fprintf(stderr, "ibt-write: %s\n", s.error().Message().c_str());
    return 1;
  }
  // Reports how many records were written and the size of each record buffer, taken from the built
  // file's headers.
  std::fprintf(stderr, "ibt-write: %d records, %d bytes each\n", file.sub.SessionRecordCount,
               file.header.BufLen);
  return 0;
}
