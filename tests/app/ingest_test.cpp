#include <gtest/gtest.h>

#include "app/ingest_command.hpp"
#include "nats/client.hpp"
#include "nats/consumer.hpp"

namespace torvi::app {
namespace {

// The session a subject carries is the one the sink put there, for every
// form of the subject option; one without a session carries none.
TEST(IngestTest, SubjectsGiveBackTheSessionTheSinkPutThere) {
  struct Case {
    std::string configured;
    std::string session;
  } cases[] = {
      {"telemetry.iracing", "42_0a1b2c3d"},
      {"telemetry.iracing", ""},
      {"telemetry.session.{{session_id}}", "42_0a1b2c3d"},
      {"telemetry.session.{{session_id}}", ""},
      {"t.{{session_id}}.frames", "7_00ff00ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " / " + c.session);
    const std::string subject = nats::SubjectFor(c.configured, c.session);
    EXPECT_EQ(nats::SessionIDFromSubject(c.configured, subject), c.session) << subject;
  }
  EXPECT_EQ(nats::SessionIDFromSubject("telemetry.iracing", "other.session.1_2"), "");
  EXPECT_EQ(nats::SessionIDFromSubject("t.{{session_id}}.frames", "t.x.other"), "");
}

// Frames go where the direct sink puts them: the configured table, else
// the session table of the subject's session and the frame's driver.
TEST(IngestTest, FramesGoToTheTableTheDirectSinkNames) {
  config::Config cfg;
  telemetry::Frame f;
  f.DriverName = "Ada Quill Jr.";
  f.SessionUniqueID = 77;
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.iracing.session.42_0a1b2c3d", f),
            "session_42_0a1b2c3d_quill_iracing_telemetry");
  // Published before the client knew its session: the frame's own number.
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.iracing", f), "session_77_quill_iracing_telemetry");
  f.DriverName.clear();
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.iracing.session.42_0a1b2c3d", f),
            "session_42_0a1b2c3d_iracing_telemetry");
  cfg.NATSSubject = "telemetry.session.{{session_id}}";
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.session.9_aa", f), "session_9_aa_iracing_telemetry");
  cfg.ClickHouseTable = "laps";
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.session.9_aa", f), "laps");
}

}  // namespace
}  // namespace torvi::app
