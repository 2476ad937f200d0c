#include "telemetry/frame_json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace torvi::telemetry {
namespace {

Error Unsupported(double v) {
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error(std::string("json: unsupported value: ") + text);
}

// Shortest round-trip text; exponent form only below 1e-6 or from 1e21,
// with a single-digit negative exponent written without its padding zero.
template <class F>
Status AppendFloat(F value, std::string& out) {
  if (!std::isfinite(value)) return std::unexpected(Unsupported(static_cast<double>(value)));
  char buf[64];
  F abs = std::fabs(value);
  bool exp = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto res = exp ? std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

template <class I>
void AppendInt(I value, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, res.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t ValidRuneLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendKey(std::string_view key, std::string& out) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace

Status AppendJSONFloat32(float value, std::string& out) { return AppendFloat(value, out); }
Status AppendJSONFloat64(double value, std::string& out) { return AppendFloat(value, out); }

void AppendJSONString(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n = ValidRuneLength(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

Status AppendJSONTime(TimePoint t, std::string& out) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  auto rest = t - days;  // nanoseconds within the day
  int64_t ns = rest.count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  char buf[40];
  int len = std::snprintf(buf, sizeof(buf), "\"%04d-%02u-%02uT%02d:%02d:%02d", year,
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                          static_cast<int>(secs % 60));
  out.append(buf, static_cast<size_t>(len));
  if (frac != 0) {
    char digits[10];
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int last = 8;
    while (digits[last] == '0') --last;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(last + 1));
  }
  out.append("Z\"");
  return {};
}

Status AppendFrameJSON(const Frame& f, std::string& out) {
  const size_t mark = out.size();
  auto fail = [&](Error e) -> Status {
    out.resize(mark);
    return std::unexpected(std::move(e));
  };
  out.append("{\"timestamp\":");
  if (auto s = AppendJSONTime(f.Timestamp, out); !s) return fail(s.error());

  auto intField = [&](std::string_view key, auto value) {
    out.push_back(',');
    AppendKey(key, out);
    AppendInt(value, out);
  };
  // Returns false on a non-finite value.
  Error floatError;
  bool ok = true;
  auto f32 = [&](std::string_view key, float value) {
    if (!ok) return;
    out.push_back(',');
    AppendKey(key, out);
    if (auto s = AppendFloat(value, out); !s) {
      ok = false;
      floatError = s.error();
    }
  };
  auto f64 = [&](std::string_view key, double value) {
    if (!ok) return;
    out.push_back(',');
    AppendKey(key, out);
    if (auto s = AppendFloat(value, out); !s) {
      ok = false;
      floatError = s.error();
    }
  };
  auto str = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out.push_back(',');
    AppendKey(key, out);
    AppendJSONString(value, out);
  };

  intField("session_tick", f.SessionTick);
  f64("session_time", f.SessionTime);
  f64("session_time_remain", f.SessionTimeRemain);
  intField("session_num", f.SessionNum);
  intField("session_unique_id", f.SessionUniqueID);
  if (f.SubSessionID != 0) intField("sub_session_id", f.SubSessionID);
  intField("session_state", f.SessionState);
  intField("session_flags", f.SessionFlags);
  intField("lap", f.Lap);
  f32("lap_dist", f.LapDist);
  f32("lap_dist_pct", f.LapDistPct);
  f32("speed", f.Speed);
  f32("rpm", f.RPM);
  intField("gear", f.Gear);
  f32("throttle", f.Throttle);
  f32("brake", f.Brake);
  f32("clutch", f.Clutch);
  f32("steering_wheel_angle", f.SteeringWheelAngle);
  f32("fuel_level", f.FuelLevel);
  f32("fuel_level_pct", f.FuelLevelPct);
  f32("lat_accel", f.LatAccel);
  f32("long_accel", f.LongAccel);
  f32("vert_accel", f.VertAccel);
  f32("yaw", f.Yaw);
  f32("pitch", f.Pitch);
  f32("roll", f.Roll);
  f32("yaw_rate", f.YawRate);
  f32("pitch_rate", f.PitchRate);
  f32("roll_rate", f.RollRate);
  f32("track_temp", f.TrackTemp);
  f32("air_temp", f.AirTemp);
  if (!ok) return fail(floatError);
  if (!f.CarIdxTrackSurface.empty()) {
    out.append(",\"car_idx_track_surface\":[");
    bool first = true;
    for (int32_t v : f.CarIdxTrackSurface) {
      if (!first) out.push_back(',');
      first = false;
      AppendInt(v, out);
    }
    out.push_back(']');
  }
  str("driver_name", f.DriverName);
  str("car_number", f.CarNumber);
  str("car_name", f.CarName);
  str("track_name", f.TrackName);
  str("track_city", f.TrackCity);
  str("track_country", f.TrackCountry);
  str("track_length", f.TrackLength);
  f32("speed_mph", f.SpeedMPHVal);
  f32("lap_pct", f.LapPct);
  f32("lat_g", f.LatG);
  f32("long_g", f.LongG);
  f32("vert_g", f.VertG);
  f32("total_g", f.TotalG);
  if (!ok) return fail(floatError);
  if (!f.RawVars.empty()) {
    out.append(",\"raw_vars\":{");
    bool first = true;
    for (const auto& [name, value] : f.RawVars) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(name, out);
      out.push_back(':');
      if (auto s = AppendFloat(value, out); !s) return fail(s.error());
    }
    out.push_back('}');
  }
  out.push_back('}');
  return {};
}

Result<std::string> MarshalFrame(const Frame& frame) {
  std::string out;
  out.reserve(1024);
  if (auto s = AppendFrameJSON(frame, out); !s) return std::unexpected(s.error());
  return out;
}

Status AppendFramesJSON(std::span<const FramePtr> frames, std::string& out) {
  const size_t mark = out.size();
  out.push_back('[');
  bool first = true;
  for (const auto& frame : frames) {
    if (!first) out.push_back(',');
    first = false;
    if (!frame) {
      out.append("null");
      continue;
    }
    if (auto s = AppendFrameJSON(*frame, out); !s) {
      out.resize(mark);
      return s;
    }
  }
  out.push_back(']');
  return {};
}

Result<std::string> MarshalFrames(std::span<const FramePtr> frames) {
  std::string out;
  out.reserve(frames.size() * 1024 + 2);
  if (auto s = AppendFramesJSON(frames, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace torvi::telemetry
