// The sink against a real nats-server with JetStream: what the stream ends up
// holding, on which subjects, in which shape.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "nats/client.hpp"
#include "nats/nats_test_support.hpp"
#include "telemetry/frame_json.hpp"

namespace torvi::nats {
namespace {

using namespace std::chrono_literals;
using telemetry::FramePtr;
using testing::LogCapture;
using testing::MakeFrame;
using testing::Session;
using testing::StoredMessage;
using testing::StreamReader;
using testing::TestServer;

// Builds the expected payload of a single-frame message; the sink's bytes are compared with it
// exactly, so they must match MarshalFrame's output byte for byte. `.value()` assumes that
// marshaling succeeds.
std::string Json(const FramePtr& f) { return telemetry::MarshalFrame(*f).value(); }
// Builds the expected payload of a batch message: the frames encoded as one JSON array in the
// order given.
std::string JsonArray(std::vector<FramePtr> frames) {
  return telemetry::MarshalFrames(frames).value();
}

// Each test gets a fresh server, stream reader and log capture. Members are built in declaration
// order, so `server_` already exists when `reader_` connects to its URL.
class SinkTest : public ::testing::Test {
 protected:
  // An ASSERT failing in SetUp skips the test body, so no test runs against a server that failed
  // to start or a reader that could not connect.
  void SetUp() override {
    ASSERT_EQ(server_.StartError(), "");
    ASSERT_TRUE(reader_.Ok());
  }

  // Only the URL is set. The test below shows the defaults: stream IRACING_TELEMETRY, subject
  // telemetry.iracing, file storage.
  Config Base() const {
    Config cfg;
    cfg.URL = server_.URL();
    return cfg;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns nullptr, which is why every caller follows it with ASSERT_TRUE(client).
  std::unique_ptr<Client> Open(const Config& cfg) {
    auto client = Client::NewClient(cfg, log_.Log());
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message());
    return client ? std::move(*client) : nullptr;
  }

  // Waits until the client has had `n` messages acknowledged.
  static bool Published(const Client& c, int64_t n) {
    // Counts acknowledged messages, not frames, so one batch of four frames counts as 1.
    return testing::Eventually([&] { return c.Stats().msgsPublished >= n; });
  }

  TestServer server_;
  // Depends on `server_` being declared above it; swapping the two lines would read the URL of an
  // unconstructed server.
  StreamReader reader_{server_.URL()};
  LogCapture log_;
};

// With no session, the first frame shows each subject's fallback: the default subject stays bare,
// and the template's placeholder becomes "default". With a session, the default gains
// ".session.<id>", the template is filled in, and a fixed subject is left unchanged.
TEST_F(SinkTest, SingleFramesLandOnTheSessionSubjectAsTheirJSON) {
  struct Case {
    std::string subject;
    std::string before, after;  // subjects without a session and with one
  } cases[] = {
      {"", "telemetry.iracing", "telemetry.iracing.session.42_0a1b2c3d"},
      {"telemetry.session.{{session_id}}", "telemetry.session.default",
       "telemetry.session.42_0a1b2c3d"},
      {"telemetry.42_0a1b2c3d", "telemetry.42_0a1b2c3d", "telemetry.42_0a1b2c3d"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    Config cfg = Base();
    // Each case gets its own stream, so messages left by earlier cases are not read back.
    cfg.Stream = "S" + std::to_string(n++);
    cfg.Subject = c.subject;
    auto client = Open(cfg);
    ASSERT_TRUE(client);
    client->Start();
    const FramePtr first = MakeFrame(1), second = MakeFrame(2);
    ASSERT_TRUE(client->Push(first, Session()));
    // Waiting for the first acknowledgement before pushing the second keeps the two frames in
    // separate messages, in a known order.
    ASSERT_TRUE(Published(*client, 1));
    ASSERT_TRUE(client->Push(second, Session("42_0a1b2c3d")));
    ASSERT_TRUE(Published(*client, 2));
    // Captured before Close so that the counters reflect only the two pushes.
    const Counters stats = client->Stats();
    ASSERT_TRUE(client->Close());

    const auto msgs = reader_.Messages(cfg.Stream);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].subject, c.before);
    EXPECT_EQ(msgs[0].data, Json(first));
    EXPECT_EQ(msgs[1].subject, c.after);
    EXPECT_EQ(msgs[1].data, Json(second));
    // bytesStreamed counts payload bytes only; the header carrying the message identifier is not
    // included.
    EXPECT_EQ(stats.bytesStreamed, static_cast<int64_t>(msgs[0].data.size() + msgs[1].data.size()));
  }
  // None of the three cases may log anything.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

// The stream is created by NewClient itself, before Start, which is why Info succeeds here
// already.
TEST_F(SinkTest, CreatesTheStreamWithItsSubjectsAndLeavesAnExistingOneAlone) {
  auto client = Open(Base());
  ASSERT_TRUE(client);
  auto info = reader_.Info("IRACING_TELEMETRY");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subjects, (std::vector<std::string>{"telemetry.iracing", "telemetry.iracing.>",
                                                      "IRACING_TELEMETRY.>"}));
  // The maximum message size checked next is the default payload limit of 1048576 plus 256 bytes
  // of header room.
  EXPECT_EQ(info->storage, js_FileStorage);
  // The payload limit, and room for the header with the message identifier.
  EXPECT_EQ(info->maxMsgSize, 1048576 + 256);
  ASSERT_TRUE(client->Close());

  // A stream prepared beforehand with other subjects and memory storage must come through with
  // both unchanged once a client has opened on it.
  ASSERT_TRUE(reader_.AddMemoryStream("PREPARED", {"elsewhere.>"}));
  Config cfg = Base();
  cfg.Stream = "PREPARED";
  cfg.Subject = "elsewhere.cars";
  client = Open(cfg);
  ASSERT_TRUE(client);
  info = reader_.Info("PREPARED");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subjects, std::vector<std::string>{"elsewhere.>"});
  EXPECT_EQ(info->storage, js_MemoryStorage);
  client->Start();
  ASSERT_TRUE(client->Push(MakeFrame(1), Session()));
  ASSERT_TRUE(client->Close());
  EXPECT_EQ(reader_.Messages("PREPARED").size(), 1u);
}

TEST_F(SinkTest, StreamThatCannotBeCreatedLeavesTheSinkPublishing) {
  // Another stream already owns the subjects, so neither storage works; the
  // frames still reach that stream.
  ASSERT_TRUE(reader_.AddMemoryStream("OWNER", {"telemetry.>"}));
  auto client = Open(Base());
  ASSERT_TRUE(client);
  // Exactly one notice must be logged, and its wording must say that publishing goes ahead without
  // a stream of the sink's own.
  const auto notices = log_.Matching("[NATS] Stream check notice: ");
  ASSERT_EQ(notices.size(), 1u) << log_.All();
  EXPECT_NE(notices[0].find(" (will publish to subjects)"), std::string::npos);
  // The sink's own stream must not exist, because it failed with both storages.
  EXPECT_FALSE(reader_.Info("IRACING_TELEMETRY"));
  client->Start();
  ASSERT_TRUE(client->Push(MakeFrame(1), Session()));
  ASSERT_TRUE(client->Close());
  EXPECT_EQ(reader_.Messages("OWNER").size(), 1u);
}

// The trailing dot is trimmed before the session suffix is added, giving
// "telemetry.iracing.session.<id>" rather than a subject with an empty token.
TEST_F(SinkTest, ASubjectEndingInADotIsRepairedAtStartUp) {
  Config cfg = Base();
  cfg.Subject = "telemetry.iracing.";
  auto client = Open(cfg);
  ASSERT_TRUE(client);
  EXPECT_EQ(log_.Matching("[NATS] Subject \"telemetry.iracing.\" ends with \".\"; publishing on "
                          "\"telemetry.iracing\" instead")
                .size(),
            1u)
      << log_.All();
  client->Start();
  ASSERT_TRUE(client->Push(MakeFrame(1), Session("7_0000beef")));
  ASSERT_TRUE(client->Close());
  const auto msgs = reader_.Messages("IRACING_TELEMETRY");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subject, "telemetry.iracing.session.7_0000beef");
}

TEST_F(SinkTest, BatchesAreArraysInQueueOrderSplitInHalvesToFitTheLimit) {
  std::vector<FramePtr> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(MakeFrame(100 + i));
  auto slice = [&](size_t from, size_t n) {
    return std::vector<FramePtr>(frames.begin() + from, frames.begin() + from + n);
  };
  // The limits in the cases below are built from these measured sizes, so the cases do not depend
  // on exact frame encodings.
  const int64_t four = static_cast<int64_t>(JsonArray(slice(0, 4)).size());
  const int64_t three = static_cast<int64_t>(JsonArray(slice(0, 3)).size());
  // The second group of four must be the same size as the first; otherwise a limit of `four` would
  // not fit both halves of eight.
  ASSERT_EQ(static_cast<int64_t>(JsonArray(slice(4, 4)).size()), four);

  // Trace of "5 into 2 + 3": the first full batch, frames 0 to 4, is larger than `three`. It
  // splits into a first half of 2 and a second half of 3, and 3 fits exactly. Close then sends the
  // remaining frames 5 to 7 as one array. That gives parts {2, 3, 3}, of which 2 messages come
  // before Close. For "one byte under", neither 8 nor 4 fits, so each half splits again into
  // arrays of 2.
  struct Case {
    const char* name;
    int64_t batch, limit;
    std::vector<size_t> parts;  // frames per message
    int64_t full;               // messages from full batches, sent before Close
  } cases[] = {
      {"fits", 4, 1048576, {4, 4}, 2},
      // An array of exactly the limit is published, so 8 split into 4 + 4.
      {"8 at the limit of 4", 8, four, {4, 4}, 2},
      {"8 one byte under", 8, four - 1, {2, 2, 2, 2}, 4},
      {"5 into 2 + 3", 5, three, {2, 3, 3}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Base();
    cfg.Stream = "B" + std::to_string(n);
    cfg.Subject = "batch" + std::to_string(n++);
    cfg.BatchSize = c.batch;
    cfg.MaxPayloadBytes = c.limit;
    // An hour-long interval keeps any tick out of the test, so the message split depends only on
    // the batch size and the limit.
    cfg.FlushInterval = 1h;  // only full batches and Close publish
    auto client = Open(cfg);
    ASSERT_TRUE(client);
    client->Start();
    for (auto& f : frames) ASSERT_TRUE(client->Push(f, Session()));
    // Full batches go out by themselves; Close then sends the rest.
    ASSERT_TRUE(Published(*client, c.full));
    ASSERT_TRUE(client->Close());

    const auto msgs = reader_.Messages(cfg.Stream);
    ASSERT_EQ(msgs.size(), c.parts.size());
    size_t from = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
      // The expected parts are consecutive slices, which also checks that queue order is kept
      // across splits.
      EXPECT_EQ(msgs[i].data, JsonArray(slice(from, c.parts[i]))) << "message " << i;
      from += c.parts[i];
    }
    EXPECT_EQ(from, frames.size());
    // Splitting loses nothing when every single frame fits.
    EXPECT_EQ(client->Stats().oversizedMsgs, 0);
  }
  EXPECT_TRUE(log_.Matching("[NATS]").empty()) << log_.All();
}

TEST_F(SinkTest, PayloadLimitForSingleFrames) {
  const FramePtr plain = MakeFrame(1);
  const FramePtr next = MakeFrame(5);
  // `plain` and `next` encode to the same size, so one `limit` decides the fate of both.
  const int64_t size = static_cast<int64_t>(Json(plain).size());
  ASSERT_EQ(Json(next).size(), Json(plain).size());
  const FramePtr withRaw = MakeFrame(2, 0, 50);
  // `slim` is the same frame with its raw variables removed. Its size is the limit at which the
  // sink must fall back to dropping them.
  telemetry::Frame slim = *withRaw;
  slim.RawVars.clear();
  const std::string slimJson = telemetry::MarshalFrame(slim).value();
  const FramePtr huge = MakeFrame(3, 4096);

  struct Case {
    const char* name;
    int64_t limit;
    FramePtr frame;
    std::string want;  // payload, or empty when dropped
  } cases[] = {
      {"exactly the limit", size, plain, Json(plain)},
      {"one byte more", size - 1, plain, ""},
      {"raw variables dropped to fit", static_cast<int64_t>(slimJson.size()), withRaw, slimJson},
      {"too large even without them", size + 100, huge, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A per-case capture, so each case counts only its own warning.
    LogCapture log;
    Config cfg = Base();
    cfg.Stream = "P" + std::to_string(n);
    cfg.Subject = "limit" + std::to_string(n++);
    cfg.MaxPayloadBytes = c.limit;
    auto client = Client::NewClient(cfg, log.Log());
    ASSERT_TRUE(client.has_value());
    (*client)->Start();
    ASSERT_TRUE((*client)->Push(c.frame, Session()));
    // The next frame goes out whatever became of this one (the same size
    // as `plain`; another tick, or the stream would take it for a copy).
    const bool plainFits = size <= c.limit;
    if (plainFits) {
      ASSERT_TRUE((*client)->Push(next, Session()));
    }
    // Handled by the worker, not by Close's drain (which sends arrays).
    ASSERT_TRUE(testing::Eventually([&] {
      const Counters s = (*client)->Stats();
      return s.msgsPublished + s.oversizedMsgs == 1 + (plainFits ? 1 : 0);
    }));
    ASSERT_TRUE((*client)->Close());
    const Counters stats = (*client)->Stats();
    const auto msgs = reader_.Messages(cfg.Stream);
    if (plainFits) {
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.back().data, Json(next));
    }
    // Leaves out the trailing `next` message, leaving only what became of `c.frame`.
    const size_t got = msgs.size() - (plainFits ? 1 : 0);
    if (c.want.empty()) {
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(stats.oversizedMsgs, 1);
      const auto warnings = log.Matching("[NATS] Warning: single frame payload (");
      ASSERT_EQ(warnings.size(), 1u) << log.All();
      // The warning reports the size of the frame's full JSON, raw variables included, next to the
      // configured limit.
      EXPECT_NE(warnings[0].find(fmt::format(
                    "single frame payload ({} bytes) exceeds MaxPayloadBytes ({}), dropping",
                    Json(c.frame).size(), c.limit)),
                std::string::npos)
          << warnings[0];
    } else {
      ASSERT_EQ(got, 1u);
      EXPECT_EQ(msgs[0].data, c.want);
      EXPECT_EQ(stats.oversizedMsgs, 0);
    }
  }
}

TEST_F(SinkTest, OversizedFrameInABatchIsDroppedAndItsNeighboursGoOut) {
  Config cfg = Base();
  cfg.BatchSize = 3;
  cfg.FlushInterval = 1h;
  const FramePtr a = MakeFrame(1), big = MakeFrame(2, 4096), b = MakeFrame(3);
  // The limit is the exact size of the array [a], so [a] fits with no byte to spare.
  cfg.MaxPayloadBytes = static_cast<int64_t>(JsonArray({a}).size());
  auto client = Open(cfg);
  ASSERT_TRUE(client);
  client->Start();
  for (auto& f : {a, big, b}) ASSERT_TRUE(client->Push(f, Session()));
  // The batch of three is full, so the worker publishes [a] and [b] before Close is called.
  ASSERT_TRUE(Published(*client, 2));  // a full batch: sent before Close
  ASSERT_TRUE(client->Close());
  const auto msgs = reader_.Messages("IRACING_TELEMETRY");
  // [a, big, b] splits into [a] and [big, b]; [big, b] into [big] and [b];
  // [big] alone is re-encoded as an object and dropped.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].data, JsonArray({a}));
  EXPECT_EQ(msgs[1].data, JsonArray({b}));
  EXPECT_EQ(client->Stats().oversizedMsgs, 1);
  // Only `big` produces a warning; its neighbours go out without one.
  EXPECT_EQ(log_.Matching("exceeds MaxPayloadBytes").size(), 1u);
}

// A value JSON cannot hold (NaN here) costs no frame: it is written as null
// and the frame is published with the others, alone or in a batch.
TEST_F(SinkTest, AFrameWithANaNIsPublishedWithNull) {
  // A copy of an ordinary frame, with its speed set to NaN.
  auto nan = std::make_shared<telemetry::Frame>(*MakeFrame(1));
  nan->Speed = std::numeric_limits<float>::quiet_NaN();
  const FramePtr odd = nan, good = MakeFrame(2);
  // Batch size 1 sends each frame as its own object; batch size 2 sends both frames in one array.
  for (int64_t batch : {1, 2}) {
    SCOPED_TRACE(batch);
    LogCapture log;
    Config cfg = Base();
    cfg.Stream = "N" + std::to_string(batch);
    cfg.Subject = "nan" + std::to_string(batch);
    cfg.BatchSize = batch;
    cfg.FlushInterval = 1h;
    auto client = Client::NewClient(cfg, log.Log());
    ASSERT_TRUE(client.has_value());
    (*client)->Start();
    ASSERT_TRUE((*client)->Push(odd, Session()));
    ASSERT_TRUE((*client)->Push(good, Session()));
    // This waits for 2 messages with batch size 1, or for 1 array message with batch size 2.
    ASSERT_TRUE(Published(**client, batch == 1 ? 2 : 1));  // messages
    ASSERT_TRUE((*client)->Close());
    std::string all;
    for (const auto& m : reader_.Messages(cfg.Stream)) all += m.data;
    EXPECT_EQ(all, batch == 1 ? Json(odd) + Json(good) : JsonArray({odd, good}));
    EXPECT_NE(all.find("\"speed\":null,"), std::string::npos) << all;
    // Writing NaN as null must not log a marshaling problem.
    EXPECT_EQ(log.All().find("marshaling"), std::string::npos) << log.All();
  }
}

// Three frames never fill a batch of 10, so only the 50 ms tick can publish before Close.
TEST_F(SinkTest, TickPublishesAPartialBatch) {
  Config cfg = Base();
  cfg.BatchSize = 10;
  cfg.FlushInterval = 50ms;
  auto client = Open(cfg);
  ASSERT_TRUE(client);
  client->Start();
  const std::vector<FramePtr> frames{MakeFrame(1), MakeFrame(2), MakeFrame(3)};
  for (auto& f : frames) ASSERT_TRUE(client->Push(f, Session()));
  ASSERT_TRUE(Published(*client, 1));  // without Close: only a tick sends it
  ASSERT_TRUE(client->Close());
  const auto msgs = reader_.Messages("IRACING_TELEMETRY");
  ASSERT_GE(msgs.size(), 1u);
  std::string all;
  for (auto& m : msgs) {
    // Even a partial batch sent by a tick is a JSON array.
    ASSERT_EQ(m.data.front(), '[');
    all += m.data;
  }
  // However the ticks fell, the frames arrive once each, in order.
  size_t from = 0;
  for (auto& f : frames) {
    const size_t at = all.find(Json(f), from);
    ASSERT_NE(at, std::string::npos);
    from = at + 1;
  }
  // bytesStreamed equals the total payload bytes across all messages.
  EXPECT_EQ(client->Stats().bytesStreamed, static_cast<int64_t>(all.size()));
}

// Frames still queued when the session changes keep the session they were
// pushed with: each message goes to its own session's subject, with its own
// session's identifier.
TEST_F(SinkTest, CloseDrainsTheQueueOnceAndRefusesLaterFrames) {
  // A buffer of 1000 holds all 300 frames pushed before Start without dropping any.
  Config cfg = Base();
  cfg.BufferSize = 1000;
  auto client = Open(cfg);
  ASSERT_TRUE(client);
  const auto first = Session("8_0000aaaa"), second = Session("9_cafef00d");
  // A null frame is refused, and on the next line a null session is refused.
  EXPECT_FALSE(client->Push(nullptr, first));
  EXPECT_FALSE(client->Push(MakeFrame(0), nullptr));
  std::vector<FramePtr> frames;
  for (int i = 0; i < 300; ++i) frames.push_back(MakeFrame(i));
  auto sessionOf = [&](size_t i) { return i < 150 ? first : second; };
  // Queued before Start. The worker starts and Close follows at once, so most frames are drained
  // by Close.
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(client->Push(frames[i], sessionOf(i)));
  client->Start();
  ASSERT_TRUE(client->Close());
  // A second Close also reports success.
  EXPECT_TRUE(client->Close());
  // After Close, Push refuses new frames.
  EXPECT_FALSE(client->Push(MakeFrame(1000), second));

  const auto msgs = reader_.Messages("IRACING_TELEMETRY");
  ASSERT_EQ(msgs.size(), frames.size());
  // Frames still queued when Close came go out as one-element arrays; how
  // many the worker had sent on its own by then depends on the scheduler.
  std::string id;
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].subject, "telemetry.iracing.session." + sessionOf(i)->id) << i;
    // The expected identifier is built from the frame's session, the frame itself and a count of
    // 1, and is compared with the identifier stored with the message.
    AppendMessageID(id, sessionOf(i)->id, *frames[i], 1);
    EXPECT_EQ(msgs[i].id, id) << i;
    if (msgs[i].data.front() == '[') {
      EXPECT_EQ(msgs[i].data, JsonArray({frames[i]})) << i;
    } else {
      EXPECT_EQ(msgs[i].data, Json(frames[i])) << i;
    }
  }
  // Each of the 300 frames must be acknowledged as one message.
  EXPECT_EQ(client->Stats().msgsPublished, static_cast<int64_t>(frames.size()));
}

// A batch taken from the queue across a session change is cut there: no
// message holds frames of two sessions.
TEST_F(SinkTest, ABatchIsCutWhereTheSessionChanges) {
  // The placeholder in the subject makes each message's session visible in its subject.
  Config cfg = Base();
  cfg.Subject = "cars.{{session_id}}";
  cfg.BatchSize = 4;
  cfg.FlushInterval = 1h;  // only full batches and Close publish
  auto client = Open(cfg);
  ASSERT_TRUE(client);
  const auto first = Session("8_0000aaaa"), second = Session("9_cafef00d");
  std::vector<FramePtr> frames;
  for (int i = 0; i < 12; ++i) frames.push_back(MakeFrame(i));
  for (size_t i = 0; i < frames.size(); ++i) {
    // Frames 0 to 5 carry the first session and frames 6 to 11 carry the second. All are queued
    // before Start.
    ASSERT_TRUE(client->Push(frames[i], i < 6 ? first : second));
  }
  client->Start();
  ASSERT_TRUE(client->Close());

  // Batches of four: [A A A A] [A A | B B] [B B B B].
  struct Want {
    // Each expected message is described by its session, its first frame index and its frame
    // count.
    std::string session;
    size_t from, n;
  } want[] = {{first->id, 0, 4}, {first->id, 4, 2}, {second->id, 6, 2}, {second->id, 8, 4}};
  const auto msgs = reader_.Messages("IRACING_TELEMETRY");
  ASSERT_EQ(msgs.size(), std::size(want));
  std::string id;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Want& w = want[i];
    EXPECT_EQ(msgs[i].subject, "cars." + w.session) << i;
    // A batch's identifier is built from its session, its first frame and its frame count.
    AppendMessageID(id, w.session, *frames[w.from], static_cast<int64_t>(w.n));
    EXPECT_EQ(msgs[i].id, id) << i;
    EXPECT_EQ(msgs[i].data, JsonArray(std::vector<FramePtr>(frames.begin() + w.from,
                                                            frames.begin() + w.from + w.n)))
        << i;
  }
}

TEST_F(SinkTest, FullQueueDropsWithoutWaitingAndCloseWithoutStartPublishesNothing) {
  Config cfg = Base();
  // A queue of three with no worker running: the fourth Push returns false at once instead of
  // blocking.
  cfg.BufferSize = 3;
  auto client = Open(cfg);
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client->Push(MakeFrame(i), Session()));
  EXPECT_FALSE(client->Push(MakeFrame(3), Session()));
  ASSERT_TRUE(client->Close());
  // The stream was created by NewClient, but Close without Start published nothing to it.
  EXPECT_EQ(reader_.Info("IRACING_TELEMETRY")->msgs, 0u);
}

TEST(SinkStorage, FallsBackToMemoryWhenTheServerRefusesFileStorage) {
  // The server is started from a config that refuses file storage, so only memory storage can be
  // created.
  TestServer server(testing::ServerConfig("no-file-storage.conf"));
  ASSERT_EQ(server.StartError(), "");
  LogCapture log;
  auto client = testing::OpenOn(server, log);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // The fallback to memory storage is silent: no stream check notice is logged.
  EXPECT_TRUE(log.Matching("Stream check notice").empty()) << log.All();
  StreamReader reader(server.URL());
  auto info = reader.Info("IRACING_TELEMETRY");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->storage, js_MemoryStorage);
  (*client)->Start();
  ASSERT_TRUE((*client)->Push(MakeFrame(1), Session()));
  ASSERT_TRUE((*client)->Close());
  EXPECT_EQ(reader.Messages("IRACING_TELEMETRY").size(), 1u);
}

TEST(SinkStorage, ServerWithoutJetStreamStillGivesASinkThatLogsEachFailure) {
  // JetStream is off, so stream setup fails and every publish fails.
  TestServer server("", /*jetstream=*/false);
  ASSERT_EQ(server.StartError(), "");
  LogCapture log;
  auto client = testing::OpenOn(server, log);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // Setup still succeeds, and the failed stream check is logged once.
  EXPECT_EQ(log.Matching("[NATS] Stream check notice: ").size(), 1u) << log.All();
  (*client)->Start();
  ASSERT_TRUE((*client)->Push(MakeFrame(1), Session()));
  // The failed publish is logged with its subject; the wait is needed because the worker publishes
  // asynchronously.
  EXPECT_TRUE(log.WaitFor("[NATS] Publish error on telemetry.iracing: ", 10s)) << log.All();
  ASSERT_TRUE((*client)->Close());
  // Nothing was acknowledged, so no message counts as published.
  EXPECT_EQ((*client)->Stats().msgsPublished, 0);
}

}  // namespace
}  // namespace torvi::nats
