/*
 * Turns the JSON form of frames back into `Frame` values. `Reader` is a cursor over one text: it
 * reads strings, numbers and literals, skips unknown values and tracks the offset used in error
 * messages. `ReadObject` drives it key by key. Scalar keys go through a table of member pointers,
 * so each field is read at its declared type; the timestamp, the track-surface list and the raw
 * variables have their own branches. `ParseFrameJSON` and `AppendFramesFromJSON` each make one
 * `Reader` and require that only whitespace follows the value, while `ParseJSONTime` reads the
 * fixed-layout timestamp on its own.
 */
#include "telemetry/frame_json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

namespace torvi::telemetry {
namespace {

// A recursive-descent reader over the text; every failure names where it
// happened. Nesting is bounded so that a hostile payload cannot exhaust the
// stack through skipped values.
class Reader {
 public:
  // Only a view is kept, so the text must outlive the reader; the position starts at 0 and only
  // moves forward.
  explicit Reader(std::string_view text) : s_(text) {}

  // Skips trailing whitespace first, so `"{} \n"` counts as fully read.
  bool AtEnd() {
    skipSpace();
    return pos_ == s_.size();
  }
  // Returns '\0' at the end of the text, which matches none of the characters callers look for, so
  // running out of input drops into their failure paths.
  char Peek() {
    skipSpace();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  // On a mismatch the position is left on the offending character, so the reported offset points
  // at it.
  Status Expect(char c) {
    if (Peek() != c) return failHere(fmt::format("expected '{}'", c));
    ++pos_;
    return {};
  }
  // Serves as the `while` condition of every comma-separated list: a missing comma ends the list,
  // and the closing bracket is then required.
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // `out` is cleared first, so a failed read can leave a partial string in it. Bytes at or above
  // 0x20 other than a backslash are copied unchanged.
  Status String(std::string& out) {
    out.clear();
    if (auto s = Expect('"'); !s) return s;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return {};
      if (static_cast<unsigned char>(c) < 0x20) return failHere("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last byte breaks out to the "unterminated string" failure.
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (auto s = hex4(cp); !s) return s;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            uint32_t low = 0;
            if (auto s = hex4(low); !s) return s;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The unpaired high surrogate becomes U+FFFD, and the second escape stands as its
              // own code point; if that is itself a surrogate, the next check replaces it as well.
              appendUtf8(0xFFFD, out);
              cp = low;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
          appendUtf8(cp, out);
          break;
        }
        default:
          return failHere("bad escape in string");
      }
    }
    return failHere("unterminated string");
  }

  // The text of a number, checked for JSON's form.
  Result<std::string_view> NumberText() {
    // Returns a view into the text, not a copy. `-`, `1.` and `1e` each fail at the offset where a
    // digit was expected.
    skipSpace();
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    if (pos_ == digits) return failHere("expected a number");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      const size_t frac = pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
      if (pos_ == frac) return failHere("bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      const size_t exp = pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
      if (pos_ == exp) return failHere("bad number");
    }
    return s_.substr(start, pos_ - start);
  }

  template <class T>
  Status Number(T& out) {
    // Only text of JSON number form reaches `from_chars`, which then reads it at the width of `T`.
    auto text = NumberText();
    if (!text) return std::unexpected(text.error());
    std::string_view t = *text;
    // from_chars takes no sign for unsigned types; "-0" is still 0.
    if constexpr (std::is_unsigned_v<T>) {
      if (t.starts_with('-')) return failHere("negative value for an unsigned field");
    }
    T value{};
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if constexpr (std::is_floating_point_v<T>) {
      // A magnitude beyond the type's range reads as infinity in Go's
      // decoder too; it never comes from our writer.
      if (ec == std::errc::result_out_of_range) return failHere("number out of range");
    }
    // For an integer field the whole text must parse: `"1.5"` stops at '.', and `"3e2"` stops at
    // 'e', so both fail. A value beyond `T`'s range fails the same way.
    if (ec != std::errc() || end != t.data() + t.size()) return failHere("number out of range");
    out = value;
    return {};
  }

  // Skips one value of any kind.
  Status Skip(int depth = 0) {
    // `depth` counts the containers opened inside the skipped value; 64 nested levels pass, and
    // one more fails.
    if (depth > kMaxDepth) return failHere("nesting too deep");
    const char c = Peek();
    if (c == '"') {
      std::string scratch;
      return String(scratch);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      // An empty container closes at once. A trailing comma, as in `[1,]`, reaches the number
      // branch at ']' and fails there.
      if (Consume(close)) return {};
      do {
        if (c == '{') {
          std::string key;
          if (auto s = String(key); !s) return s;
          if (auto s = Expect(':'); !s) return s;
        }
        if (auto s = Skip(depth + 1); !s) return s;
      } while (Consume(','));
      return Expect(close);
    }
    // The words are matched as prefixes. In `nullx`, `null` is consumed and the caller's next
    // `Expect` fails on `x`.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return {};
      }
    }
    auto n = NumberText();
    if (!n) return std::unexpected(n.error());
    return {};
  }

  // Only tests for null and never fails, so callers can try it before a typed read.
  bool Null() {
    if (Peek() == 'n' && s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return true;
    }
    return false;
  }

  // The offset is the position at the time of the call, which for some failures is one past the
  // byte that caused them.
  std::unexpected<Error> failHere(std::string_view what) const {
    return Fail(fmt::format("{} at offset {}", what, pos_));
  }

 private:
  static constexpr int kMaxDepth = 64;
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // Only JSON's four whitespace characters are skipped.
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  Status hex4(uint32_t& out) {
    // The length is checked before the loop, so the four reads never run past the end. Digits of
    // either case are accepted, so the value is at most 0xFFFF.
    if (pos_ + 4 > s_.size()) return failHere("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9') {
        out |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        out |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        out |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return failHere("bad \\u escape");
      }
    }
    return {};
  }
  // The callers pass at most 0x10FFFF, so four bytes always suffice. For example, U+00E9 gives
  // 0xC3 0xA9.
  static void appendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Where each key's value goes.
using Field = std::variant<int32_t Frame::*, uint32_t Frame::*, float Frame::*, double Frame::*,
                           std::string Frame::*>;

// Pairs a JSON key with the `Frame` member its value goes to. The member's type decides whether
// `String` or `Number<T>` reads it.
struct KeyField {
  std::string_view key;
  Field field;
};

// The keys are searched in order and the first match wins, so each key must appear once.
constexpr KeyField kScalarFields[] = {
    {"session_tick", &Frame::SessionTick},
    {"session_time", &Frame::SessionTime},
    {"session_time_remain", &Frame::SessionTimeRemain},
    {"session_num", &Frame::SessionNum},
    {"session_unique_id", &Frame::SessionUniqueID},
    {"sub_session_id", &Frame::SubSessionID},
    {"session_state", &Frame::SessionState},
    {"session_flags", &Frame::SessionFlags},
    {"lap", &Frame::Lap},
    {"lap_dist", &Frame::LapDist},
    {"lap_dist_pct", &Frame::LapDistPct},
    {"speed", &Frame::Speed},
    {"rpm", &Frame::RPM},
    {"gear", &Frame::Gear},
    {"throttle", &Frame::Throttle},
    {"brake", &Frame::Brake},
    {"clutch", &Frame::Clutch},
    {"steering_wheel_angle", &Frame::SteeringWheelAngle},
    {"fuel_level", &Frame::FuelLevel},
    {"fuel_level_pct", &Frame::FuelLevelPct},
    {"lat_accel", &Frame::LatAccel},
    {"long_accel", &Frame::LongAccel},
    {"vert_accel", &Frame::VertAccel},
    {"yaw", &Frame::Yaw},
    {"pitch", &Frame::Pitch},
    {"roll", &Frame::Roll},
    {"yaw_rate", &Frame::YawRate},
    {"pitch_rate", &Frame::PitchRate},
    {"roll_rate", &Frame::RollRate},
    {"track_temp", &Frame::TrackTemp},
    {"air_temp", &Frame::AirTemp},
    {"driver_name", &Frame::DriverName},
    {"car_number", &Frame::CarNumber},
    {"car_name", &Frame::CarName},
    {"track_name", &Frame::TrackName},
    {"track_city", &Frame::TrackCity},
    {"track_country", &Frame::TrackCountry},
    {"track_length", &Frame::TrackLength},
    {"speed_mph", &Frame::SpeedMPHVal},
    {"lap_pct", &Frame::LapPct},
    {"lat_g", &Frame::LatG},
    {"long_g", &Frame::LongG},
    {"vert_g", &Frame::VertG},
    {"total_g", &Frame::TotalG},
};

// Scans the table linearly and returns nullptr for an unknown key, whose value the caller then
// skips.
const KeyField* FindField(std::string_view key) {
  for (const KeyField& kf : kScalarFields) {
    if (kf.key == key) return &kf;
  }
  return nullptr;
}

// Fills `f` in place, so fields not named in the text keep their prior values. When a key repeats,
// the last occurrence wins, and the list and map branches clear their container first.
Status ReadObject(Reader& r, Frame& f) {
  if (auto s = r.Expect('{'); !s) return s;
  if (r.Consume('}')) return {};
  std::string key;
  std::string text;
  do {
    if (auto s = r.String(key); !s) return s;
    if (auto s = r.Expect(':'); !s) return s;
    // Adds the key's name to a failure as context, so errors read like `key "rpm": ...`.
    auto wrap = [&](Status s) -> Status {
      if (s) return s;
      return Fail(fmt::format("key \"{}\"", key), s.error());
    };
    // A null is a value the writer could not write (NaN, an infinity): a
    // floating-point field reads it as NaN, no value; any other field stays
    // at zero, as Go's decoder leaves it.
    if (r.Null()) {
      // A null for the timestamp, the track-surface list or `raw_vars` is consumed and leaves that
      // field as it was.
      if (const KeyField* kf = FindField(key)) {
        std::visit(
            [&](auto member) {
              using T = std::remove_reference_t<decltype(f.*member)>;
              if constexpr (std::is_floating_point_v<T>) {
                f.*member = std::numeric_limits<T>::quiet_NaN();
              }
            },
            kf->field);
      }
      // Inside the do-while, `continue` jumps to the `Consume(',')` condition, so the separator
      // check still runs.
      continue;
    }
    if (key == "timestamp") {
      if (auto s = wrap(r.String(text)); !s) return s;
      auto t = ParseJSONTime(text);
      // `ParseJSONTime` returns a `Result`, not a `Status`, so its error is given the key's
      // context here instead of through `wrap`.
      if (!t) return Fail(fmt::format("key \"{}\"", key), t.error());
      f.Timestamp = *t;
      continue;
    }
    // Elements must be integers in int32 range. A null element, or any value that is not a number,
    // fails.
    if (key == "car_idx_track_surface") {
      f.CarIdxTrackSurface.clear();
      if (auto s = wrap(r.Expect('[')); !s) return s;
      if (r.Consume(']')) continue;
      do {
        int32_t v = 0;
        if (auto s = wrap(r.Number(v)); !s) return s;
        f.CarIdxTrackSurface.push_back(v);
      } while (r.Consume(','));
      if (auto s = wrap(r.Expect(']')); !s) return s;
      continue;
    }
    // Names map to doubles, and a null value is stored as NaN. A repeated name keeps its last
    // value.
    if (key == "raw_vars") {
      f.RawVars.clear();
      if (auto s = wrap(r.Expect('{')); !s) return s;
      if (r.Consume('}')) continue;
      do {
        std::string name;
        double v = 0;
        if (auto s = wrap(r.String(name)); !s) return s;
        if (auto s = wrap(r.Expect(':')); !s) return s;
        if (r.Null()) {
          v = std::numeric_limits<double>::quiet_NaN();
        } else if (auto s = wrap(r.Number(v)); !s) {
          return s;
        }
        f.RawVars[std::move(name)] = v;
      } while (r.Consume(','));
      if (auto s = wrap(r.Expect('}')); !s) return s;
      continue;
    }
    const KeyField* match = FindField(key);
    if (match == nullptr) {
      // The skipped value must still be well-formed JSON, so malformed data under an unknown key
      // still fails.
      if (auto s = wrap(r.Skip()); !s) return s;
      continue;
    }
    // `visit` builds the lambda once for each member type, so a `float` field is parsed as a float
    // rather than rounded from a double.
    Status read = std::visit(
        [&](auto member) -> Status {
          using T = std::remove_reference_t<decltype(f.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return r.String(f.*member);
          } else {
            return r.Number(f.*member);
          }
        },
        match->field);
    if (auto s = wrap(std::move(read)); !s) return s;
  } while (r.Consume(','));
  return r.Expect('}');
}

// Reads exactly `n` digits. On a short text or a non-digit it sets `ok` to false and returns 0; it
// never sets `ok` to true, so one flag can gather failures across calls.
int DigitsValue(std::string_view s, size_t at, size_t n, bool& ok) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<TimePoint> ParseJSONTime(std::string_view t) {
  const auto bad = [&] { return Fail(fmt::format("bad RFC 3339 time \"{}\"", t)); };
  bool ok = true;
  // The shortest valid form, `YYYY-MM-DDTHH:MM:SSZ`, has 20 characters, and this check covers the
  // fixed reads up to index 18.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return bad();
  }
  const int year = DigitsValue(t, 0, 4, ok);
  const int month = DigitsValue(t, 5, 2, ok);
  const int day = DigitsValue(t, 8, 2, ok);
  const int hour = DigitsValue(t, 11, 2, ok);
  const int minute = DigitsValue(t, 14, 2, ok);
  const int second = DigitsValue(t, 17, 2, ok);
  // A leap second (`:60`) fails here.
  if (!ok || hour > 23 || minute > 59 || second > 59) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // `ok()` rejects month 0 or 13 and days such as February 30.
  if (!ymd.ok()) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the ninth are read and dropped, so the fraction is truncated, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (t[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: `.5` has one digit, giving 5 × 10^8 = 500,000,000
    // ns.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offsetMinutes = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
    const int oh = DigitsValue(t, pos + 1, 2, ok);
    const int om = DigitsValue(t, pos + 4, 2, ok);
    if (!ok || oh > 23 || om > 59) return bad();
    // A `+02:00` offset gives 120, which is subtracted below, so 03:04 at +02:00 becomes 01:04
    // UTC.
    offsetMinutes = (t[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != t.size()) return bad();
  const auto days = std::chrono::sys_days(ymd);
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; a day's
  // margin keeps the offset and the time of day inside.
  if (std::abs(days.time_since_epoch().count()) > 106'750) {
    return Fail(fmt::format("time \"{}\" out of range", t));
  }
  return TimePoint(days) + std::chrono::hours(hour) + std::chrono::minutes(minute - offsetMinutes) +
         std::chrono::seconds(second) + std::chrono::nanoseconds(nanos);
}

Result<Frame> ParseFrameJSON(std::string_view text) {
  // Accepts only a single object: an array fails at the object's opening brace.
  Reader r(text);
  Frame f;
  if (auto s = ReadObject(r, f); !s) return Fail("invalid frame JSON", s.error());
  if (!r.AtEnd()) return Fail("invalid frame JSON", r.failHere("text after the object").error());
  return f;
}

Status AppendFramesFromJSON(std::string_view text, std::vector<FramePtr>& out) {
  Reader r(text);
  // Frames are gathered locally and moved into `out` only once the whole text has read, so a
  // failure leaves `out` unchanged.
  std::vector<FramePtr> frames;
  auto one = [&]() -> Status {
    auto f = std::make_shared<Frame>();
    if (auto s = ReadObject(r, *f); !s) return s;
    frames.push_back(std::move(f));
    return {};
  };
  Status read;
  // `Peek` has just seen '[', so `Expect` cannot fail here.
  if (r.Peek() == '[') {
    (void)r.Expect('[');
    if (!r.Consume(']')) {
      do {
        read = one();
      } while (read && r.Consume(','));
      if (read) read = r.Expect(']');
    }
  } else {
    // Empty text fails here, because `ReadObject` finds no '{'.
    read = one();
  }
  if (read && !r.AtEnd()) read = r.failHere("text after the frames");
  if (!read) return Fail("invalid frame JSON", read.error());
  out.insert(out.end(), std::make_move_iterator(frames.begin()),
             std::make_move_iterator(frames.end()));
  return {};
}

}  // namespace torvi::telemetry
