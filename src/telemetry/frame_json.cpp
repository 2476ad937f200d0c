#include "telemetry/frame_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace torvi::telemetry {
namespace {

// Shortest round-trip text of a finite value; exponent form only below
// 1e-6 or from 1e21, its exponent without padding zeros ("1e-7", "1e+21").
// The digits come from {fmt}'s Dragonbox, which finds the same shortest,
// closest digits as the standard library's to_chars, several times faster;
// the layout is ours. Writes at most 32 characters.
template <class F>
char* WriteShortest(char* p, F v) {
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  if (v == 0) {
    *p++ = '0';
    return p;
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  auto significand = dec.significand;
  int exponent = dec.exponent;  // v = significand x 10^exponent
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  if (v < F(1e-6) || v >= F(1e21)) {
    char digits[24];
    const int n =
        static_cast<int>(std::to_chars(digits, digits + sizeof(digits), significand).ptr - digits);
    const int point = n + exponent;  // digits before the decimal point
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    const int x = point - 1;
    *p++ = x < 0 ? '-' : '+';
    return std::to_chars(p, p + 8, x < 0 ? -x : x).ptr;
  }
  if (exponent > 0) {
    // Shortest digits followed by zeros: the value is a whole number, and
    // the fixed form the encoder has always written shows all its digits
    // (the closest of the equally short texts).
    if (v < F(18446744073709551615.0)) {
      return std::to_chars(p, p + 24, static_cast<uint64_t>(v)).ptr;
    }
    return std::to_chars(p, p + 32, v, std::chars_format::fixed).ptr;
  }
  if (exponent == 0) return std::to_chars(p, p + 24, significand).ptr;
  // Digits written in place; the fraction's digits then move one to the
  // right for the point.
  char* const first = p;
  char* end = std::to_chars(p, p + 24, significand).ptr;
  const int n = static_cast<int>(end - first);
  const int point = n + exponent;  // digits before the decimal point
  if (point > 0) {
    // A few bytes: a loop is cheaper than a call to memmove.
    for (int i = n; i > point; --i) first[i] = first[i - 1];
    first[point] = '.';
    return end + 1;
  }
  // 0.000ddd: the digits move right by the zeros and "0.".
  const auto shift = static_cast<size_t>(2 - point);
  for (int i = n - 1; i >= 0; --i) first[static_cast<size_t>(i) + shift] = first[i];
  first[0] = '0';
  first[1] = '.';
  std::memset(first + 2, '0', static_cast<size_t>(-point));
  return end + shift;
}

// JSON has no NaN or infinity: such a value is written as null (no value),
// so that the frame around it still goes out.
template <class F>
Status AppendFloat(F value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return {};
  }
  char buf[48];
  out.append(buf, WriteShortest(buf, value));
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

}  // namespace

Status AppendJSONFloat32(float value, std::string& out) { return AppendFloat(value, out); }
Status AppendJSONFloat64(double value, std::string& out) { return AppendFloat(value, out); }

namespace {

// Escapes into a buffer of at least 6 * s.size() + 2 bytes; returns the end.
char* EscapeString(std::string_view s, char* p) {
  *p++ = '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      *p++ = '\\';
      switch (c) {
        case '"':
          *p++ = '"';
          break;
        case '\\':
          *p++ = '\\';
          break;
        case '\n':
          *p++ = 'n';
          break;
        case '\r':
          *p++ = 'r';
          break;
        case '\t':
          *p++ = 't';
          break;
        default:
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t n = ValidRuneLength(s, i);
    if (n == 0) {
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      std::memcpy(p, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += 3;
      continue;
    }
    std::memcpy(p, s.data() + i, n);
    p += n;
    i += n;
  }
  *p++ = '"';
  return p;
}

void Put2(char*& p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

// Writes the quoted RFC 3339 text (at most 32 bytes); false when the year
// is outside 0..9999.
bool WriteTime(TimePoint t, char*& p) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return false;
  int64_t ns = (t - days).count();
  unsigned secs = static_cast<unsigned>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  *p++ = '"';
  Put2(p, static_cast<unsigned>(year) / 100);
  Put2(p, static_cast<unsigned>(year) % 100);
  *p++ = '-';
  Put2(p, static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  Put2(p, static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  Put2(p, secs / 3600);
  *p++ = ':';
  Put2(p, secs / 60 % 60);
  *p++ = ':';
  Put2(p, secs % 60);
  if (frac != 0) {
    char digits[9];
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int last = 8;
    while (digits[last] == '0') --last;
    *p++ = '.';
    std::memcpy(p, digits, static_cast<size_t>(last + 1));
    p += last + 1;
  }
  *p++ = 'Z';
  *p++ = '"';
  return true;
}

Error YearOutOfRange() { return Error("Time.MarshalJSON: year outside of range [0,9999]"); }

}  // namespace

void AppendJSONString(std::string_view s, std::string& out) {
  const size_t mark = out.size();
  out.resize(mark + s.size() * 6 + 2);
  char* end = EscapeString(s, out.data() + mark);
  out.resize(static_cast<size_t>(end - out.data()));
}

Status AppendJSONTime(TimePoint t, std::string& out) {
  char buf[40];
  char* p = buf;
  if (!WriteTime(t, p)) return std::unexpected(YearOutOfRange());
  out.append(buf, static_cast<size_t>(p - buf));
  return {};
}

namespace {

// Writes into a buffer sized up front for the worst case, so the hot path
// has no capacity checks.
struct Cursor {
  char* p;

  // Keys are literals: their length is known, so the copy is a few moves.
  template <size_t N>
  void Lit(const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    p += N - 1;
  }
  template <class I>
  void Int(I v) {
    p = std::to_chars(p, p + 24, v).ptr;
  }
  // A non-finite value as null (see AppendFloat).
  template <class F>
  void Float(F v) {
    if (!std::isfinite(v)) {
      Lit("null");
      return;
    }
    p = WriteShortest(p, v);
  }
};

size_t StringBound(const std::string& s) { return s.size() * 6 + 32; }

// Writes the frame's object at `at`; returns its end, or `at` with `result`
// set when a value cannot be written.
char* writeFrame(const Frame& f, char* at, Status& result);

}  // namespace

Status AppendFrameJSON(const Frame& f, std::string& out) {
  const size_t mark = out.size();
  // Keys and numbers: 46 fields of at most ~60 bytes; strings may grow six
  // times when every byte is escaped.
  size_t bound = 4096 + f.CarIdxTrackSurface.size() * 12;
  for (const std::string* s : {&f.DriverName, &f.CarNumber, &f.CarName, &f.TrackName, &f.TrackCity,
                               &f.TrackCountry, &f.TrackLength}) {
    bound += StringBound(*s);
  }
  for (const auto& [name, value] : f.RawVars) bound += StringBound(name) + 40;
  // Written in place, without zeroing the room first; on a failure the
  // text goes back to what it was.
  Status result;
  out.resize_and_overwrite(mark + bound, [&](char* buf, size_t) -> size_t {
    const size_t end = writeFrame(f, buf + mark, result) - buf;
    return result ? end : mark;
  });
  return result;
}

namespace {

char* writeFrame(const Frame& f, char* at, Status& result) {
  Cursor c{at};
  auto fail = [&](Error e) {
    result = std::unexpected(std::move(e));
    return at;
  };

  c.Lit("{\"timestamp\":");
  if (!WriteTime(f.Timestamp, c.p)) return fail(YearOutOfRange());
  auto f32 = [&](const auto& key, float v) {
    c.Lit(key);
    c.Float(v);
  };
  auto f64 = [&](const auto& key, double v) {
    c.Lit(key);
    c.Float(v);
  };
  auto str = [&](const auto& key, const std::string& v) {
    if (v.empty()) return;
    c.Lit(key);
    c.p = EscapeString(v, c.p);
  };

  c.Lit(",\"session_tick\":");
  c.Int(f.SessionTick);
  f64(",\"session_time\":", f.SessionTime);
  f64(",\"session_time_remain\":", f.SessionTimeRemain);
  c.Lit(",\"session_num\":");
  c.Int(f.SessionNum);
  c.Lit(",\"session_unique_id\":");
  c.Int(f.SessionUniqueID);
  if (f.SubSessionID != 0) {
    c.Lit(",\"sub_session_id\":");
    c.Int(f.SubSessionID);
  }
  c.Lit(",\"session_state\":");
  c.Int(f.SessionState);
  c.Lit(",\"session_flags\":");
  c.Int(f.SessionFlags);
  c.Lit(",\"lap\":");
  c.Int(f.Lap);
  f32(",\"lap_dist\":", f.LapDist);
  f32(",\"lap_dist_pct\":", f.LapDistPct);
  f32(",\"speed\":", f.Speed);
  f32(",\"rpm\":", f.RPM);
  c.Lit(",\"gear\":");
  c.Int(f.Gear);
  f32(",\"throttle\":", f.Throttle);
  f32(",\"brake\":", f.Brake);
  f32(",\"clutch\":", f.Clutch);
  f32(",\"steering_wheel_angle\":", f.SteeringWheelAngle);
  f32(",\"fuel_level\":", f.FuelLevel);
  f32(",\"fuel_level_pct\":", f.FuelLevelPct);
  f32(",\"lat_accel\":", f.LatAccel);
  f32(",\"long_accel\":", f.LongAccel);
  f32(",\"vert_accel\":", f.VertAccel);
  f32(",\"yaw\":", f.Yaw);
  f32(",\"pitch\":", f.Pitch);
  f32(",\"roll\":", f.Roll);
  f32(",\"yaw_rate\":", f.YawRate);
  f32(",\"pitch_rate\":", f.PitchRate);
  f32(",\"roll_rate\":", f.RollRate);
  f32(",\"track_temp\":", f.TrackTemp);
  f32(",\"air_temp\":", f.AirTemp);
  if (!f.CarIdxTrackSurface.empty()) {
    c.Lit(",\"car_idx_track_surface\":[");
    bool first = true;
    for (int32_t v : f.CarIdxTrackSurface) {
      if (!first) *c.p++ = ',';
      first = false;
      c.Int(v);
    }
    *c.p++ = ']';
  }
  str(",\"driver_name\":", f.DriverName);
  str(",\"car_number\":", f.CarNumber);
  str(",\"car_name\":", f.CarName);
  str(",\"track_name\":", f.TrackName);
  str(",\"track_city\":", f.TrackCity);
  str(",\"track_country\":", f.TrackCountry);
  str(",\"track_length\":", f.TrackLength);
  f32(",\"speed_mph\":", f.SpeedMPHVal);
  f32(",\"lap_pct\":", f.LapPct);
  f32(",\"lat_g\":", f.LatG);
  f32(",\"long_g\":", f.LongG);
  f32(",\"vert_g\":", f.VertG);
  f32(",\"total_g\":", f.TotalG);
  if (!f.RawVars.empty()) {
    c.Lit(",\"raw_vars\":{");
    bool first = true;
    for (const auto& [name, value] : f.RawVars) {
      if (!first) *c.p++ = ',';
      first = false;
      c.p = EscapeString(name, c.p);
      *c.p++ = ':';
      c.Float(value);
    }
    *c.p++ = '}';
  }
  *c.p++ = '}';
  return c.p;
}

}  // namespace

int NonFiniteValues(const Frame& f) {
  int n = 0;
  for (double v : {f.SessionTime, f.SessionTimeRemain}) n += std::isfinite(v) ? 0 : 1;
  for (float v : {f.LapDist,   f.LapDistPct,   f.Speed,    f.RPM,
                  f.Throttle,  f.Brake,        f.Clutch,   f.SteeringWheelAngle,
                  f.FuelLevel, f.FuelLevelPct, f.LatAccel, f.LongAccel,
                  f.VertAccel, f.Yaw,          f.Pitch,    f.Roll,
                  f.YawRate,   f.PitchRate,    f.RollRate, f.TrackTemp,
                  f.AirTemp,   f.SpeedMPHVal,  f.LapPct,   f.LatG,
                  f.LongG,     f.VertG,        f.TotalG}) {
    n += std::isfinite(v) ? 0 : 1;
  }
  for (const auto& [name, value] : f.RawVars) n += std::isfinite(value) ? 0 : 1;
  return n;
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

int64_t FrameObjectsIn(std::string_view bytes) {
  constexpr std::string_view kFrameStart = "{\"timestamp\":";
  int64_t n = 0;
  for (size_t at = bytes.find(kFrameStart); at != std::string_view::npos;
       at = bytes.find(kFrameStart, at + kFrameStart.size())) {
    ++n;
  }
  return n;
}

Result<std::string> MarshalFrames(std::span<const FramePtr> frames) {
  std::string out;
  out.reserve(frames.size() * 1024 + 2);
  if (auto s = AppendFramesJSON(frames, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace torvi::telemetry
