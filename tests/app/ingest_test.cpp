#include <gtest/gtest.h>

#include "app/ingest_command.hpp"
#include "app/session_identity.hpp"
#include "config/config.hpp"
#include "irsdk/replay_reader.hpp"
#include "nats/client.hpp"
#include "nats/consumer.hpp"
#include "support/recordings.hpp"
#include "telemetry/frame_json.hpp"
#include "telemetry/frame_json_read.hpp"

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
  // A token that is no identifier of ours keeps what a table name can hold,
  // as the direct path's names do; one with nothing left, the frame's number.
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.iracing.session.1`;DROP_TABLE_y;--", f),
            "session_1DROP_TABLE_y_iracing_telemetry");
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.iracing.session.';--", f),
            "session_77_iracing_telemetry");
  cfg.NATSSubject = "telemetry.session.{{session_id}}";
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.session.9_aa", f), "session_9_aa_iracing_telemetry");
  cfg.ClickHouseTable = "laps";
  EXPECT_EQ(IngestTableFor(cfg, "telemetry.session.9_aa", f), "laps");
}

// A recording streamed to NATS and ingested lands in the table the direct
// sink gives it: the frame that comes back from the message (its JSON) and
// the subject are all the ingest has, for every subject form.
TEST(IngestTest, IngestAndTheDirectSinkNameTheSameTableForARecording) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  for (const std::string subject : {"telemetry.iracing", "t.{{session_id}}.frames"}) {
    for (const char* name : {"disk_short.ibt", "disk_amg_lap.ibt"}) {
      SCOPED_TRACE(subject + " / " + name);
      irsdk::ReplayReader reader(torvi::testing::Recording(name), false,
                                 irsdk::ReplayReader::kUnpaced);
      const auto ctx = Context::Background();
      ASSERT_TRUE(reader.Connect(ctx).has_value());
      SessionIdentity identity("");
      bool changed = false;
      identity.Update(nullptr, reader.Metadata(), changed);  // a replay's session, at start-up
      auto frame = reader.ReadFrame(ctx);
      ASSERT_TRUE(frame.has_value() && *frame != nullptr);
      const telemetry::SessionPtr session =
          identity.Update(frame->get(), reader.Metadata(), changed);

      auto json = telemetry::MarshalFrame(**frame);
      ASSERT_TRUE(json.has_value());
      std::vector<telemetry::FramePtr> back;
      ASSERT_TRUE(telemetry::AppendFramesFromJSON(*json, back).has_value());
      ASSERT_EQ(back.size(), 1u);
      config::Config cfg;
      cfg.NATSSubject = subject;
      EXPECT_EQ(IngestTableFor(cfg, nats::SubjectFor(subject, session->id), *back[0]),
                session->table);
    }
  }
}

}  // namespace
}  // namespace torvi::app
