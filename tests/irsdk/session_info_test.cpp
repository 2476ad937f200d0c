/*
 * Tests session-text parsing and session identity. ParseSessionInfo pulls track, driver and car
 * fields from indented key: value text, takes the driver and car from the Drivers entry whose
 * CarIdx equals DriverCarIdx, and keeps defaults for anything absent. SessionTracker joins a
 * sub-session id, start date or current time to an eight-hex-digit GUID, and keeps that identifier
 * until the frame's session changes or Reset is called. The last test requires the plain matcher
 * to agree with the RE2 patterns for every key.
 */
#include "irsdk/session_info.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "irsdk/session_patterns.hpp"

namespace torvi::irsdk {
namespace {

// DriverCarIdx 3 selects the second entry, after a pace-car entry at index 0. A blank line sits
// inside the list, and a UserName under SplitTimeInfo lies outside it.
constexpr const char* kSession = R"(---
WeekendInfo:
 TrackName: spielberg gp
 TrackDisplayName: Red Bull Ring
 TrackCity: Spielberg
 TrackCountry: Austria
 TrackLength: 4.28 km
 SessionID: 123
 SubSessionID: 45678901
DriverInfo:
 DriverCarIdx: 3
 Drivers:
 - CarIdx: 0
   UserName: Pace Car
   CarNumber: "0"
   CarScreenName: Safety Car
 - CarIdx: 3
   UserName: "Ada Quill Jr."
   TeamName: Quill Racing
   CarNumber: "12"
   CarScreenName: Ferrari 296 GT3
   IRating: 2345
   LicString: A 4.99

 - CarIdx: 4
   UserName: Someone Else
SplitTimeInfo:
 Sectors:
 UserName: Not In List
)";

TEST(SessionInfoTest, ParsesTrackCarDriverAndSession) {
  SessionMetadata m = ParseSessionInfo(kSession);
  EXPECT_EQ(m.TrackDisplayName, "Red Bull Ring");
  EXPECT_EQ(m.TrackCity, "Spielberg");
  EXPECT_EQ(m.TrackCountry, "Austria");
  EXPECT_EQ(m.TrackLength, "4.28 km");
  EXPECT_EQ(m.SessionID, 123);
  EXPECT_EQ(m.SubSessionID, 45678901);
  EXPECT_EQ(m.DriverCarIdx, 3);
  EXPECT_EQ(m.DriverUserName, "Ada Quill Jr.");
  EXPECT_EQ(m.DriverTeamName, "Quill Racing");
  EXPECT_EQ(m.DriverLicString, "A 4.99");
  EXPECT_EQ(m.DriverIRating, 2345);
  // The local driver's own car (index 3), not the first listed, the pace car.
  EXPECT_EQ(m.CarNumber, "#12");
  EXPECT_EQ(m.CarScreenName, "Ferrari 296 GT3");
  EXPECT_EQ(m.CarSummary(), "#12 Ferrari 296 GT3");
  EXPECT_EQ(m.DriverSummary(), "Ada Quill Jr.");
  // The expected last name is lower-cased and skips the trailing suffix.
  EXPECT_EQ(m.DriverLastName(), "quill");
}

TEST(SessionInfoTest, EmptyTextKeepsDefaults) {
  SessionMetadata m = ParseSessionInfo("");
  // With no text, names fall back to defaults and the car number to #0, while the car summary
  // leaves the #0 out.
  EXPECT_EQ(m.TrackDisplayName, "Unknown Track");
  EXPECT_EQ(m.CarScreenName, "iRacing Vehicle");
  EXPECT_EQ(m.CarNumber, "#0");
  EXPECT_EQ(m.DriverCarIdx, 0);
  EXPECT_EQ(m.SubSessionID, 0);
  EXPECT_EQ(m.DriverSummary(), "Driver");
  EXPECT_EQ(m.CarSummary(), "iRacing Vehicle");
}

TEST(SessionInfoTest, CarNumberForms) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"CarNumber: 7\n", "#7"},
      {"CarNumber: \"#7\"\n", "#7"},
      {"CarNumber: \"0\"\n", "#0"},
      {"  CarNumber:   42  \n", "#42"},
  };
  // Quoted or bare, with or without a leading #, and with surrounding spaces, the number always
  // gets exactly one # prefix.
  for (const auto& c : cases) EXPECT_EQ(ParseSessionInfo(c.text).CarNumber, c.want) << c.text;
}

// The car is the local driver's (the entry whose CarIdx is DriverCarIdx),
// whatever the first entry holds; a local entry without a number or name
// leaves the first car's.
TEST(SessionInfoTest, CarComesFromTheLocalDriversEntry) {
  struct Case {
    const char* name;
    std::string local;  // the local entry's lines
    const char* number;
    const char* car;
  };
  const Case cases[] = {
      {"own number and car", "   CarNumber: \"218\"\n   CarScreenName: Mercedes AMG GT4\n", "#218",
       "Mercedes AMG GT4"},
      {"own number only", "   CarNumber: \"218\"\n", "#218", "safety pcbmwm2csr"},
      {"neither", "   UserName: Ada\n", "#5", "safety pcbmwm2csr"},
      {"empty values", "   CarNumber: \"\"\n   CarScreenName: \n", "#5", "safety pcbmwm2csr"},
  };
  for (const Case& c : cases) {
    // DriverCarIdx 4 selects the middle of three entries, and only its lines vary between cases.
    // Entry 7 comes after it, so reading past the local entry would show 99 or Other.
    const std::string text =
        "DriverInfo:\n DriverCarIdx: 4\n Drivers:\n - CarIdx: 0\n   CarNumber: 5\n"
        "   CarScreenName: safety pcbmwm2csr\n - CarIdx: 4\n" +
        c.local + " - CarIdx: 7\n   CarNumber: 99\n   CarScreenName: Other\n";
    const SessionMetadata m = ParseSessionInfo(text);
    EXPECT_EQ(m.CarNumber, c.number) << c.name;
    EXPECT_EQ(m.CarScreenName, c.car) << c.name;
  }
}

TEST(SessionInfoTest, DriverScanEdges) {
  // Without a drivers list the first UserName line anywhere is used.
  EXPECT_EQ(ParseSessionInfo("Foo:\n UserName: \"Bob Stone\"\n").DriverUserName, "Bob Stone");
  // A top-level key ends the list; an empty line inside it does not.
  std::string text =
      "DriverCarIdx: 1\nDrivers:\n - CarIdx: 0\n\n - CarIdx: 1\n   UserName: Late\nNext:\n"
      " - CarIdx: 1\n   TeamName: Ignored\n";
  auto m = ParseSessionInfo(text);
  EXPECT_EQ(m.DriverUserName, "Late");
  EXPECT_EQ(m.DriverTeamName, "");
  // A non-numeric IRating leaves it at 0.
  auto r = ParseSessionInfo("Drivers:\n - CarIdx: 0\n   IRating: abc\n   UserName: X\n");
  EXPECT_EQ(r.DriverIRating, 0);
  EXPECT_EQ(r.DriverUserName, "X");
  // The default car name is replaced by the local driver's.
  auto c = ParseSessionInfo("Drivers:\n - CarIdx: 0\n   CarScreenName: Mazda MX-5\n");
  // Without DriverCarIdx, the local index is 0, so entry 0's car name replaces the default.
  EXPECT_EQ(c.CarScreenName, "Mazda MX-5");
}

TEST(SessionInfoTest, KeyWithoutValueTakesTheNextLine) {
  // "\s" crosses the line break, so the next line, key and all, is the value.
  auto m = ParseSessionInfo("TrackCity:\n  Next: value\n");
  EXPECT_EQ(m.TrackCity, "Next: value");
}

TEST(SessionInfoTest, PopulateFrameFillsOnlyEmptyFields) {
  SessionMetadata m = ParseSessionInfo(kSession);
  telemetry::Frame f;
  f.CarName = "Kept";
  m.PopulateFrame(&f);
  // A null frame must be accepted and leave nothing changed.
  m.PopulateFrame(nullptr);
  EXPECT_EQ(f.DriverName, "Ada Quill Jr.");
  EXPECT_EQ(f.CarNumber, "#12");
  EXPECT_EQ(f.CarName, "Kept");
  EXPECT_EQ(f.TrackName, "Red Bull Ring");
  EXPECT_EQ(f.TrackCity, "Spielberg");
  EXPECT_EQ(f.TrackCountry, "Austria");
  EXPECT_EQ(f.TrackLength, "4.28 km");
}

TEST(SessionIdentityTest, GuidIsEightLowerHexDigitsAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Twenty draws must give more than 15 distinct values, which allows a few chance repeats.
    std::string g = newSessionGUID();
    EXPECT_TRUE(RE2::FullMatch(g, "[0-9a-f]{8}")) << g;
    seen.insert(g);
  }
  EXPECT_GT(seen.size(), 15u);
}

TEST(SessionIdentityTest, SubSessionIdentifierIsStableUntilTheSessionChanges) {
  SessionTracker t;
  SessionMetadata m;
  m.SubSessionID = 45678901;
  telemetry::Frame f;
  f.SessionUniqueID = 5;
  // With a sub-session id above 1, the identifier is that id, an underscore and a GUID.
  std::string id = t.DetermineSessionID(&f, m);
  EXPECT_TRUE(RE2::FullMatch(id, "45678901_[0-9a-f]{8}")) << id;
  // The same frame session returns the same identifier, so the GUID is kept.
  EXPECT_EQ(t.DetermineSessionID(&f, m), id);
  f.SessionUniqueID = 6;
  // A new SessionUniqueID keeps the prefix but draws a new GUID.
  std::string next = t.DetermineSessionID(&f, m);
  EXPECT_NE(next, id);
  EXPECT_TRUE(next.starts_with("45678901_"));
  // A changed SubSessionID changes the prefix.
  m.SubSessionID = 45678902;
  EXPECT_TRUE(t.DetermineSessionID(&f, m).starts_with("45678902_"));
  t.Reset();
  std::string afterReset = t.DetermineSessionID(&f, m);
  EXPECT_TRUE(afterReset.starts_with("45678902_"));
}

TEST(SessionIdentityTest, UniqueSessionFromZeroIsNotAChange) {
  SessionTracker t;
  SessionMetadata m;
  m.SubSessionID = 99;
  telemetry::Frame f;
  f.SessionUniqueID = 0;
  std::string id = t.DetermineSessionID(&f, m);
  f.SessionUniqueID = 6;
  // Moving from SessionUniqueID 0 to 6 keeps the identifier, so 0 is not counted as a previous
  // session.
  EXPECT_EQ(t.DetermineSessionID(&f, m), id);
}

TEST(SessionIdentityTest, StartDateAndTimeFallBacks) {
  SessionTracker t;
  SessionMetadata m;
  m.SubSessionID = 1;  // 1 or less counts as absent
  m.SessionStartDate = 1714568400;
  // A null frame is accepted. With no usable sub-session id, the start date forms the prefix.
  std::string id = t.DetermineSessionID(nullptr, m);
  EXPECT_TRUE(RE2::FullMatch(id, "1714568400_[0-9a-f]{8}")) << id;
  EXPECT_EQ(t.DetermineSessionID(nullptr, m), id);

  SessionTracker u;
  SessionMetadata none;
  none.SubSessionID = 1;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // With neither available, the prefix is the current Unix time in seconds, checked to within 5
  // seconds.
  std::string timeId = u.DetermineSessionID(nullptr, none);
  int64_t secs = 0;
  ASSERT_TRUE(RE2::FullMatch(timeId, "(\\d+)_[0-9a-f]{8}", &secs)) << timeId;
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(now), 5);
  u.Reset();
  // After Reset a fresh identifier is made, so it differs from the earlier one.
  EXPECT_NE(u.DetermineSessionID(nullptr, none), timeId);
}

TEST(SessionIdentityTest, ProcessWideTrackerResets) {
  // The process-wide tracker is reset before and after so that no other test sees its state.
  ResetSessionTracker();
  SessionMetadata m;
  m.SubSessionID = 777;
  std::string a = DetermineSessionID(nullptr, m);
  EXPECT_EQ(DetermineSessionID(nullptr, m), a);
  ResetSessionTracker();
  EXPECT_NE(DetermineSessionID(nullptr, m), a);
  ResetSessionTracker();
}

}  // namespace
}  // namespace torvi::irsdk

namespace torvi::irsdk {
namespace {

// The hand matcher (Windows build) must agree with RE2 on every input.
TEST(SessionPatternsTest, PlainMatcherAgreesWithTheRegexEngine) {
  // Hand-picked edge cases: missing values, empty quotes, CR LF, tabs and form feeds, a key
  // preceded by other text, numbers with trailing letters or too large for 64 bits, an embedded
  // zero byte, and raw high bytes.
  std::vector<std::string> texts = {
      "",
      "TrackCity: Spa\n",
      "TrackCity:\n  Next: value\n",
      "TrackCity:  \"\"\n",
      "TrackCity: \"\" x\n",
      "TrackCity:\"\n",
      "TrackCity: \t \"q\"\r\n",
      "  \n TrackCity:\r\n\"a\"",
      "xTrackCity: no\nTrackCity: yes",
      "TrackCity:",
      "TrackCity: \"",
      "TrackCity:\t\f \n\n  ",
      "DriverCarIdx: 12abc\n",
      "DriverCarIdx:\n\n 7\n",
      "DriverCarIdx: x\nDriverCarIdx: 3\n",
      "SubSessionID: -5\nSubSessionID: 99999999999999999999\n",
      "UserName: \"Ada \"Q\" Quill\"\n",
      std::string("TrackCity: a\0b\n", 15),
      "UserName:TcTaTry k\xFF\xFF",
      "UserName: \xFF",
      "UserName: a\xC3\xA9\xED\xA0\x80\xE0\x80\xAF\xF4\x90\x80\x80\xC0\xAF"
      "b",
      "UserName: \xF0\x8F\xBF\xBFz\xF5\x80\x80\x80",
      "UserName: \xE2\x82",
  };
  // Deterministic random texts over the characters that matter.
  const std::string alphabet = " \t\n\r\f\":x7TrackCitySubSessionID\xC3\xA9\xFF\x80\xE0\xF4";
  // A fixed seed makes the 3000 generated texts identical on every run.
  uint32_t seed = 12345;
  for (int n = 0; n < 3000; ++n) {
    std::string t = (n % 2) ? "TrackCity:" : "SubSessionID:";
    // The length, 0 to 11, is taken from the seed before it advances. Each character then uses the
    // bits from 16 upward of the next seed value.
    int len = static_cast<int>(seed % 12);
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245 + 12345;
      t.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    seed = seed * 1103515245 + 12345;
    // The seed's low bit decides whether the key follows a space and a line break or starts the
    // text.
    texts.push_back((seed & 1) ? " \n" + t : t);
  }
  for (const auto& text : texts) {
    // Each SessionKey value from 0 through kSubSessionID is compared on every text.
    for (int k = 0; k <= static_cast<int>(SessionKey::kSubSessionID); ++k) {
      auto key = static_cast<SessionKey>(k);
      EXPECT_EQ(FindSessionValue(text, key), FindSessionValuePlain(text, key))
          << "key " << k << " text [" << text << "]";
    }
  }
}

}  // namespace
}  // namespace torvi::irsdk
