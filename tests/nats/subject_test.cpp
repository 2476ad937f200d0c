// Subjects, stream subject lists, URL redaction, defaults and nkeys: the
// sink's pure functions.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "base/strings.hpp"
#include "nats/client.hpp"
#include "nats/nkey.hpp"
#include "nats/tls_trust.hpp"
#include "support/temp_dir.hpp"

namespace torvi::nats {
namespace {

TEST(SubjectFor, FollowsTheSessionIdentifier) {
  struct Case {
    std::string subject, session, want;
  } cases[] = {
      {"telemetry.iracing", "", "telemetry.iracing"},
      {"telemetry.iracing", "42_0a1b2c3d", "telemetry.iracing.session.42_0a1b2c3d"},
      {"telemetry.session.{{session_id}}", "", "telemetry.session.default"},
      {"telemetry.session.{{session_id}}", "42_0a1b2c3d", "telemetry.session.42_0a1b2c3d"},
      {"t.{{session_id}}.x.{{session_id}}", "7_ab", "t.7_ab.x.7_ab"},
      // A subject that already names the session is used as it is.
      {"telemetry.42_0a1b2c3d", "42_0a1b2c3d", "telemetry.42_0a1b2c3d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubjectFor(c.subject, c.session), c.want) << c.subject << " / " << c.session;
  }
}

// Message identifiers decide what the stream takes for a copy: the same
// frame always gets the same one, any other frame (another tick, session
// number, car or driver) another, and a batch's says how many frames it has.
TEST(MessageID, SameFrameSameIDOtherFramesOthers) {
  auto frame = [](int tick, int sessionNum, std::string driver, std::string car,
                  int64_t readAt = 1714568400123456789) {
    telemetry::Frame f;
    f.Timestamp = telemetry::TimePoint(std::chrono::nanoseconds(readAt));
    f.SessionTick = tick;
    f.SessionNum = sessionNum;
    f.DriverName = std::move(driver);
    f.CarNumber = std::move(car);
    return f;
  };
  auto id = [](std::string_view session, const telemetry::Frame& f, int64_t frames) {
    std::string out = "left over";
    AppendMessageID(out, session, f, frames);
    return out;
  };
  const telemetry::Frame base = frame(1200, 2, "Alex Driver", "42");
  const std::string one = id("42_0a1b", base, 1);
  EXPECT_EQ(one, id("42_0a1b", frame(1200, 2, "Alex Driver", "42"), 1));
  EXPECT_TRUE(one.starts_with("42_0a1b.")) << one;
  EXPECT_NE(one.find(".2.1200."), std::string::npos) << one;
  const std::vector<std::string> others = {
      id("42_0a1b", frame(1201, 2, "Alex Driver", "42"), 1),
      id("42_0a1b", frame(1200, 3, "Alex Driver", "42"), 1),
      id("42_0a1b", frame(1200, 2, "Sam Driver", "42"), 1),
      id("42_0a1b", frame(1200, 2, "Alex Driver", "7"), 1),
      // Name and number are kept apart: "Alex Driver4" + "2" is another car.
      id("42_0a1b", frame(1200, 2, "Alex Driver4", "2"), 1),
      // The same tick read again (a replay played twice).
      id("42_0a1b", frame(1200, 2, "Alex Driver", "42", 1714568500123456789), 1),
      id("43_0a1b", base, 1),
      id("", base, 1),
      id("42_0a1b", base, 60),
  };
  for (const std::string& other : others) EXPECT_NE(other, one);
  // No characters of a name reach the header; a session too long is cut.
  const std::string odd = id(std::string(500, 's'), frame(1, 0, "Zoë\r\nX: y", "#1"), 1);
  EXPECT_EQ(odd.find_first_of("\r\n:"), std::string::npos) << odd;
  EXPECT_LT(odd.size(), 200u);
  EXPECT_TRUE(id("", base, 1).starts_with("-.")) << id("", base, 1);

  struct Case {
    std::string id;
    int64_t frames;
  } cases[] = {
      {one, 1},
      {id("42_0a1b", base, 60), 60},
      {"s.0123.1.5+", 1},
      {"s.0123.1.5+x", 1},
      {"s.0123.1.5+0", 1},
      {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(FramesOfMessageID(c.id), c.frames) << c.id;
}

TEST(StreamSubjects, CaptureWhatIsPublished) {
  struct Case {
    std::string subject, stream;
    std::vector<std::string> want;
  } cases[] = {
      {"telemetry.iracing",
       "IRACING_TELEMETRY",
       {"telemetry.iracing", "telemetry.iracing.>", "IRACING_TELEMETRY.>"}},
      // Listed once: the server refuses a stream that names a subject twice.
      {"telemetry.>", "IRACING_TELEMETRY", {"telemetry.>", "IRACING_TELEMETRY.>"}},
      {"telemetry.*", "S", {"telemetry.*", "S.>"}},
      // The placeholder's token becomes a wildcard, so every session's
      // subject lands in the stream.
      {"telemetry.session.{{session_id}}", "S", {"telemetry.session.*", "S.>"}},
      {"t.s_{{session_id}}.frames", "S", {"t.*.frames", "t.*.frames.>", "S.>"}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Subject = c.subject;
    cfg.Stream = c.stream;
    EXPECT_EQ(StreamSubjects(cfg), c.want) << c.subject;
  }
}

TEST(RedactURL, HidesPasswordsAndTokens) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:s3cret@host:4222", "nats://alice:xxxxx@host:4222"},
      {"nats://t0ken@host:4222", "nats://xxxxx@host:4222"},
      {"nats://a:p@h1:4222,nats://tok@h2:4222", "nats://a:xxxxx@h1:4222,nats://xxxxx@h2:4222"},
      {"tls://host:4222/path@x", "tls://host:4222/path@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(ApplyDefaults, FillsZeroAndNegativeSettings) {
  Config cfg;
  cfg.MaxPayloadBytes = -1;
  cfg.BatchSize = -5;
  cfg.FlushInterval = Duration(-1);
  const Config got = ApplyDefaults(cfg);
  EXPECT_EQ(got.URL, "nats://127.0.0.1:4222");
  EXPECT_EQ(got.Stream, "IRACING_TELEMETRY");
  EXPECT_EQ(got.Subject, "telemetry.iracing");
  EXPECT_EQ(got.MaxPayloadBytes, 1048576);
  EXPECT_EQ(got.BatchSize, 1);
  EXPECT_EQ(got.FlushInterval, std::chrono::milliseconds(50));
  EXPECT_EQ(got.BufferSize, 5000);
}

// Seeds generated once for these tests (tests/nats/servers/*.nk), with the
// public keys an independent nkeys implementation gave for them.
TEST(UserPublicKey, DerivesTheKeyOfAUserSeed) {
  EXPECT_EQ(UserPublicKey("SUAEF4LWC2APN3MGM7IGMPN57C5NJHQJHC2RRIXSZ4O5UED3VWF6PNMB54").value(),
            "UCMOLD3VZCDCLEWBERHMNWCKQW3J2EOP45PM4A3LDYTZO2ZPW42GJ5E2");
  EXPECT_EQ(UserPublicKey("SUAE236UWK5LRS6OSYJ6TT3JUFL4CMDLY2C3HPKVUKACCVWAD7CFNTECPI").value(),
            "UCXALL452AJ2CRAPR5SKVA52VHV44FESULUNZSCDW5BTCMAKHOF46UKU");
}

TEST(UserPublicKey, RefusesWhatIsNotAUserSeed) {
  const std::string good = "SUAEF4LWC2APN3MGM7IGMPN57C5NJHQJHC2RRIXSZ4O5UED3VWF6PNMB54";
  std::string flipped = good;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string seed, want;
  } cases[] = {
      {"", "invalid nkey seed: not an encoded seed"},
      {"not-base32!", "invalid nkey seed: not an encoded seed"},
      {good.substr(0, 40), "invalid nkey seed: not an encoded seed"},
      {flipped, "invalid nkey seed: check sum mismatch"},
      // A public key is not a seed.
      {"UCMOLD3VZCDCLEWBERHMNWCKQW3J2EOP45PM4A3LDYTZO2ZPW42GJ5E2",
       "invalid nkey seed: not an encoded seed"},
  };
  for (const auto& c : cases) {
    auto got = UserPublicKey(c.seed);
    ASSERT_FALSE(got.has_value()) << c.seed;
    EXPECT_EQ(got.error().Message(), c.want) << c.seed;
  }
}

TEST(UserPublicKeyFromFile, ReadsTheSeedLineAndKeepsItOutOfErrors) {
  torvi::testing::TempDir dir;
  const std::string seed = "SUAEF4LWC2APN3MGM7IGMPN57C5NJHQJHC2RRIXSZ4O5UED3VWF6PNMB54";
  const std::string path = dir.File("user.nk");
  std::ofstream(path) << "# comment\n  " << seed << "  \n";
  EXPECT_EQ(UserPublicKeyFromFile(path).value(),
            "UCMOLD3VZCDCLEWBERHMNWCKQW3J2EOP45PM4A3LDYTZO2ZPW42GJ5E2");

  std::string broken = seed;
  broken[30] = broken[30] == 'A' ? 'B' : 'A';
  std::ofstream(path) << broken << "\n";
  auto bad = UserPublicKeyFromFile(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "nkey seed file " + path + ": invalid nkey seed: check sum mismatch");
  EXPECT_EQ(bad.error().Message().find(broken), std::string::npos);

  EXPECT_EQ(UserPublicKeyFromFile(dir.File("missing.nk")).error().Message(),
            "cannot read nkey seed file " + dir.File("missing.nk"));
}

TEST(NewClient, RefusesAnUnpublishableSubjectBeforeConnecting) {
  Config cfg;
  cfg.URL = "nats://127.0.0.1:1";
  for (std::string subject : {"telemetry..iracing", "tele metry", ".telemetry"}) {
    cfg.Subject = subject;
    auto client = Client::NewClient(cfg);
    ASSERT_FALSE(client.has_value()) << subject;
    EXPECT_TRUE(client.error().Message().starts_with("invalid NATS subject \"" + subject + "\": "))
        << client.error().Message();
  }
}

TEST(NewClient, NamesTheServerItCouldNotReachWithoutItsSecrets) {
  Config cfg;
  cfg.URL = "nats://alice:hunter2@127.0.0.1:1";
  std::vector<std::string> lines;
  Logger log([&](std::string_view line) { lines.emplace_back(line); });
  // No server there yet: the sink keeps trying in the background, and says
  // so without the password.
  auto client = Client::NewClient(cfg, log);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[NATS] No server reachable at nats://alice:xxxxx@127.0.0.1:1 yet: "
                          "connecting in the background"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
  EXPECT_TRUE(
      (*client)->Close(Context::WithTimeout(Context::Background(), std::chrono::seconds(1)).first));
}

// The library's words for a failed certificate check become one line that
// says which check failed and what to do; other errors pass unchanged.
TEST(ExplainTlsError, TellsWhichCheckFailedAndWhatToDo) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"SSL handshake error: 20:unable to get local issuer certificate:depth=0:/CN=srv",
       "TLS handshake: certificate verify failed: unable to get local issuer certificate (the "
       "server's certificate does not chain to a CA this machine trusts: give the CA's "
       "certificate with -nats.ca-file)"},
      {"SSL handshake error: 62:hostname mismatch:expected=db.example.org:cert=/CN=srv",
       "TLS handshake: certificate verify failed: hostname mismatch (the server's certificate is "
       "not for db.example.org: connect by a name the certificate carries, or give the server a "
       "certificate for this name)"},
      {"SSL handshake error: 10:certificate has expired:depth=0:/CN=srv",
       "TLS handshake: certificate verify failed: certificate has expired (check the server's "
       "certificate and this machine's clock)"},
      {"SSL handshake error: error:0A000086:SSL routines::certificate verify failed",
       "TLS handshake: certificate verify failed (the server's certificate does not chain to a CA "
       "this machine trusts: give the CA's certificate with -nats.ca-file)"},
      {"SSL handshake error: error:0A00010B:SSL routines::wrong version number",
       "SSL handshake error: error:0A00010B:SSL routines::wrong version number"},
      {"No server available for connection", "No server available for connection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExplainTlsError(c.in, "db.example.org"), c.want) << c.in;
  }
}

TEST(FirstURLHost, TakesTheHostOfTheFirstServer) {
  const struct {
    std::string urls, want;
  } cases[] = {
      {"tls://127.0.0.1:4222", "127.0.0.1"},
      {"tls://bob:s3cret@db.example.org:4222,tls://other:4222", "db.example.org"},
      {"nats://[::1]:4222", "::1"},
      {" tls://host", "host"},
      {"host:4222", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstURLHost(c.urls), c.want) << c.urls;
}

}  // namespace
}  // namespace torvi::nats
