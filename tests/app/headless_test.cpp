#include "app/headless.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "app/dashboard.hpp"

namespace torvi::app {
namespace {

using telemetry::Frame;
using telemetry::FramePtr;

// What the fakes and the logger saw, in order. Shutdown closes the sinks on
// threads of their own, so recording takes a lock.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// One scripted read: a frame, an error, or nothing new.
struct Step {
  Step(FramePtr f) : frame(std::move(f)) {}  // NOLINT: scripts read as lists of frames
  Step(std::nullptr_t, Error e) : error(std::move(e)) {}
  FramePtr frame;
  std::optional<Error> error;
};

class ScriptReader final : public irsdk::Reader {
 public:
  explicit ScriptReader(std::deque<Step> steps, Events* events)
      : steps_(std::move(steps)), events_(events) {}
  Status Close() override {
    events_->Add("reader.Close");
    return {};
  }
  Status Connect(const Context&) override { return {}; }
  bool IsConnected() const override { return true; }
  irsdk::SessionMetadata Metadata() const override { return meta; }
  Result<FramePtr> ReadFrame(const Context& ctx) override {
    if (steps_.empty()) {
      // The script is over: ask the loop to stop, once.
      if (!raised_) SignalQueue::Instance().Raise(SignalQueue::kInterrupt);
      raised_ = true;
      ctx.WaitFor(std::chrono::milliseconds(5));
      return FramePtr{};
    }
    Step s = steps_.front();
    steps_.pop_front();
    if (s.error) return std::unexpected(*s.error);
    return s.frame;
  }
  irsdk::SessionMetadata meta;

 private:
  std::deque<Step> steps_;
  Events* events_;
  bool raised_ = false;
};

struct FakeMetrics final : MetricsOutput {
  Events* events;
  void SetConnected(bool c) override { events->Add(c ? "metrics.up" : "metrics.down"); }
  void UpdateFromFrame(const FramePtr& f) override {
    events->Add("metrics.frame " + std::to_string(f->SessionTick));
  }
  Status Stop(const Context& ctx) override {
    events->Add(ctx.Deadline() ? "metrics.Stop(deadline)" : "metrics.Stop");
    return {};
  }
};

// The fakes note the session a frame comes with when it is another than
// the previous frame's.
struct FakeClickHouse final : telemetry::Output {
  Events* events;
  telemetry::SessionPtr session;
  bool Push(FramePtr f, const telemetry::SessionPtr& s) override {
    if (s != session) events->Add("ch.table " + s->table);
    session = s;
    events->Add("ch.Push " + std::to_string(f->SessionTick));
    return true;
  }
  size_t Pending() const override { return 0; }
  Status Close(const Context& ctx) override {
    events->Add(ctx.Deadline() ? "ch.Close(deadline)" : "ch.Close");
    return {};
  }
};

struct FakeNats final : telemetry::Output {
  Events* events;
  telemetry::SessionPtr session;
  bool Push(FramePtr f, const telemetry::SessionPtr& s) override {
    if (s != session) events->Add("nats.session " + s->id);
    session = s;
    events->Add("nats.Push " + std::to_string(f->SessionTick));
    return true;
  }
  size_t Pending() const override { return 0; }
  Status Close(const Context& ctx) override {
    events->Add(ctx.Deadline() ? "nats.Close(deadline)" : "nats.Close");
    return {};
  }
};

FramePtr MakeFrame(int32_t tick, uint32_t flags, std::function<void(Frame&)> edit = {}) {
  auto f = std::make_shared<Frame>();
  f->SessionTick = tick;
  f->SessionFlags = flags;
  f->Lap = 2;
  f->SessionTime = 12.34;
  if (edit) edit(*f);
  f->ComputeDerived();
  return f;
}

struct Harness {
  Events events;
  std::vector<std::string> lines;  // pipeline thread only
  Logger log{[this](std::string_view line) {
    // Drop the date and time prefix and the line break.
    std::string text(line.substr(20));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
    events.Add("log " + text);
  }};
  config::Config cfg;
  bool replayEnds = false;
  bool live = false;

  int Run(std::deque<Step> steps, Outputs outputs, irsdk::SessionMetadata meta = {}) {
    (void)SignalQueue::Instance().TryTake();
    ScriptReader reader(std::move(steps), &events);
    reader.meta = meta;
    auto [root, cancel] = Context::WithCancel(Context::Background());
    PipelineOptions options;
    options.endAtEndOfStream = replayEnds;
    options.live = live;
    options.readErrorPause = std::chrono::milliseconds(1);
    Pipeline pipeline(reader, std::move(outputs), options, log);
    return runHeadless(root, cancel, SignalQueue::Instance(), cfg, pipeline, log);
  }
};

TEST(HeadlessTest, FansOutInOrderAndShutsDownOnSignal) {
  Harness h;
  h.cfg.LogInterval = std::chrono::hours(1);
  auto metrics = std::make_shared<FakeMetrics>();
  metrics->events = &h.events;
  auto ch = std::make_shared<FakeClickHouse>();
  ch->events = &h.events;
  auto nats = std::make_shared<FakeNats>();
  nats->events = &h.events;
  irsdk::SessionMetadata meta;
  meta.SubSessionID = 5555;
  meta.DriverUserName = "Ada Quill Jr.";
  int status = h.Run({{MakeFrame(0, 0x4)}, {MakeFrame(1, 0x4)}}, {metrics, ch, nats}, meta);
  EXPECT_EQ(status, 0);

  const std::vector<std::string> events = h.events.All();
  ASSERT_GE(events.size(), 11u);
  EXPECT_EQ(events[0], "log [Torvi] Entering telemetry stream loop. Polling simulator...");
  // The session comes with its first frame, the same value for both sinks.
  EXPECT_EQ(events[1], "metrics.frame 0");
  EXPECT_TRUE(events[2].starts_with("ch.table session_5555_")) << events[2];
  EXPECT_TRUE(events[4].starts_with("nats.session 5555_")) << events[4];
  const std::string id = events[4].substr(std::string("nats.session ").size());
  EXPECT_EQ(events[2], "ch.table session_" + id + "_quill_iracing_telemetry");
  EXPECT_EQ(ch->session, nats->session);
  std::vector<std::string> frames(events.begin() + 3, events.begin() + 10);
  EXPECT_EQ(frames,
            (std::vector<std::string>{"ch.Push 0", "nats.session " + id, "nats.Push 0",
                                      "log [Flags Change] Lap 2 | Time: 12.3s | Flags: Green",
                                      // The second frame: same session, flags unchanged.
                                      "metrics.frame 1", "ch.Push 1", "nats.Push 1"}));
  std::vector<std::string> tail(events.begin() + 10, events.end());
  // The sinks close side by side on threads of their own, each within the
  // shutdown's deadline: their closes may come before or after the NATS
  // line, the lines in their order.
  ASSERT_EQ(tail.size(), 8u);
  std::stable_partition(tail.begin() + 1, tail.begin() + 5,
                        [](const std::string& e) { return e.starts_with("log "); });
  std::sort(tail.begin() + 3, tail.begin() + 5);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "log \n[Signal] Received interrupt, gracefully shutting down...",
                      "log [ClickHouse] Flushing remaining buffered frames and disconnecting...",
                      "log [NATS] Draining JetStream message buffer and disconnecting...",
                      "ch.Close(deadline)",
                      "nats.Close(deadline)",
                      "metrics.Stop(deadline)",
                      "reader.Close",
                      "log [Shutdown] Clean exit complete.",
                  }));
}

TEST(HeadlessTest, ReadErrorsMarkDisconnectedAndStartANewSession) {
  Harness h;
  h.cfg.LogInterval = std::chrono::hours(1);
  auto metrics = std::make_shared<FakeMetrics>();
  metrics->events = &h.events;
  auto nats = std::make_shared<FakeNats>();
  nats->events = &h.events;
  irsdk::SessionMetadata meta;
  meta.SubSessionID = 42;
  h.Run({{MakeFrame(0, 0)}, Step(nullptr, Error("simulator disconnected")), {MakeFrame(1, 0)}},
        {metrics, nullptr, nats}, meta);
  std::vector<std::string> sessions;
  bool sawDown = false;
  for (const auto& e : h.events.All()) {
    if (e.starts_with("nats.session ")) sessions.push_back(e);
    if (e == "metrics.down") sawDown = true;
  }
  EXPECT_TRUE(sawDown);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0], sessions[1]);  // a new random suffix after the reset
  // Nothing is logged for the error, and flags 0 are still "changed" once.
  int flagLines = 0;
  for (const auto& l : h.lines) flagLines += l.starts_with("[Flags Change]");
  EXPECT_EQ(flagLines, 1);
}

// Live, the simulator lost and found again is said once each way, however
// many reads fail meanwhile; failures before it was ever read say nothing
// (it is not running yet).
TEST(HeadlessTest, ALiveSimulatorLostAndBackIsSaidOnceEachWay) {
  Harness h;
  h.cfg.LogInterval = std::chrono::hours(1);
  h.live = true;
  const Error gone("no new data for 3 s, and its shared memory is gone");
  h.Run({Step(nullptr, Error("not running")),
         {MakeFrame(0, 0)},
         Step(nullptr, gone),
         Step(nullptr, Error("iRacing memory map not available")),
         {MakeFrame(1, 0)},
         {MakeFrame(2, 0)}},
        {});
  std::vector<std::string> reader;
  for (const auto& l : h.lines) {
    if (l.starts_with("[Reader]")) reader.push_back(l);
  }
  EXPECT_EQ(reader, (std::vector<std::string>{
                        "[Reader] Simulator lost: no new data for 3 s, and its shared memory is "
                        "gone; waiting for it to come back",
                        "[Reader] Simulator back: reading its telemetry again"}));
}

TEST(HeadlessTest, FlagChangesAndSummaries) {
  Harness h;
  h.cfg.LogInterval = std::chrono::nanoseconds(0);  // a summary after every frame
  h.Run({{MakeFrame(0, 0xFFFFFFFF)},
         FramePtr{},
         {MakeFrame(1, 0x8,
                    [](Frame& f) {
                      f.Speed = 20;
                      f.LapDistPct = 0.5f;
                      f.RPM = 6543.6f;
                      f.Gear = 3;
                      f.Throttle = 0.755f;
                    })}},
        {});
  std::vector<std::string> logged;
  for (const auto& l : h.lines) {
    if (l.starts_with("[Flags") || l.starts_with("[Telemetry]")) logged.push_back(l);
  }
  ASSERT_EQ(logged.size(), 3u);
  // Flags of exactly 0xFFFFFFFF at the start are no change.
  EXPECT_TRUE(logged[0].starts_with("[Telemetry] Tick: 0 | Lap: 2 (0.0%) | Speed: 0.0 MPH"))
      << logged[0];
  EXPECT_EQ(logged[1], "[Flags Change] Lap 2 | Time: 12.3s | Flags: Yellow");
  EXPECT_TRUE(
      logged[2].starts_with("[Telemetry] Tick: 1 | Lap: 2 (50.0%) | Speed: 44.7 MPH | "
                            "RPM: 6544 | Gear: 3 | Throttle: 76% | Flags: Yellow | ("))
      << logged[2];
}

TEST(HeadlessTest, SummaryFallsBackToSpeedInMilesPerHour) {
  Frame f;
  f.Speed = 20;
  f.SpeedMPHVal = 0;
  f.SessionTick = 9;
  EXPECT_EQ(TelemetrySummaryLine(f, 59.94),
            "[Telemetry] Tick: 9 | Lap: 0 (0.0%) | Speed: 44.7 MPH | RPM: 0 | Gear: 0 | "
            "Throttle: 0% | Flags: Clear | (59.9 FPS)");
  f.SpeedMPHVal = 10;
  EXPECT_NE(TelemetrySummaryLine(f, 1).find("Speed: 10.0 MPH"), std::string::npos);
}

TEST(HeadlessTest, EndOfANonLoopingReplayShutsDownInOrder) {
  Harness h;
  h.cfg.LogInterval = std::chrono::hours(1);
  h.replayEnds = true;
  auto ch = std::make_shared<FakeClickHouse>();
  ch->events = &h.events;
  EXPECT_EQ(h.Run({{MakeFrame(0, 0)}, {MakeFrame(1, 0)}, Step(nullptr, Error::EndOfStream())},
                  {nullptr, ch, nullptr}),
            0);
  const std::vector<std::string> events = h.events.All();
  std::vector<std::string> tail(events.end() - 5, events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "log [Reader] End of replay file reached (2 frames)",
                      "log [ClickHouse] Flushing remaining buffered frames and disconnecting...",
                      "ch.Close(deadline)",
                      "reader.Close",
                      "log [Shutdown] Clean exit complete.",
                  }));
  // Looping or live, the same error is a read error like any other.
  Harness looping;
  looping.cfg.LogInterval = std::chrono::hours(1);
  looping.Run({{MakeFrame(0, 0)}, Step(nullptr, Error::EndOfStream()), {MakeFrame(1, 0)}}, {});
  for (const auto& l : looping.lines) EXPECT_FALSE(l.starts_with("[Reader] End")) << l;
}

// An output whose server never takes a frame: it holds what it is given
// until Close, which gives them up and counts them lost.
struct StuckOutput final : telemetry::Output {
  std::atomic<size_t> held{0};
  std::atomic<int64_t> lost{0};
  bool Push(FramePtr, const telemetry::SessionPtr&) override {
    ++held;
    return true;
  }
  size_t Pending() const override { return held; }
  int64_t FramesLost() const override { return lost; }
  Status Close(const Context&) override {
    lost += static_cast<int64_t>(held.exchange(0));
    return {};
  }
};

// The end of a replay waits for the outputs only while they write: one
// that never does is waited for the shutdown time-out, then the run ends
// and its last line says how many frames were lost, with status 1. An
// interrupt that costs frames says so the same way; its status stays 0.
// Before, the wait had no end, and "Clean exit complete." was said over
// lost frames.
TEST(HeadlessTest, OutputsThatNeverWriteEndTheReplayWithTheLossSaid) {
  for (const bool replayEnds : {true, false}) {
    SCOPED_TRACE(replayEnds ? "replay ends" : "interrupt");
    Harness h;
    h.cfg.LogInterval = std::chrono::hours(1);
    h.cfg.ShutdownTimeout = std::chrono::milliseconds(300);
    h.replayEnds = replayEnds;
    auto stuck = std::make_shared<StuckOutput>();
    std::deque<Step> steps{{MakeFrame(0, 0)}, {MakeFrame(1, 0)}, {MakeFrame(2, 0)}};
    if (replayEnds) steps.push_back(Step(nullptr, Error::EndOfStream()));
    EXPECT_EQ(h.Run(std::move(steps), {nullptr, nullptr, stuck}), replayEnds ? 1 : 0);
    std::vector<std::string> tail;
    for (const auto& l : h.lines) {
      if (l.starts_with("[Torvi] The outputs") || l.starts_with("[Shutdown]")) tail.push_back(l);
    }
    std::vector<std::string> want;
    if (replayEnds)
      want.push_back("[Torvi] The outputs wrote nothing for 300ms: ending with 3 frames unwritten");
    want.push_back("[Shutdown] Exit complete: 3 frames were lost (NATS 3)");
    EXPECT_EQ(tail, want);
  }
}

// A reader as fast as a file read unpaced: frames until told to stop.
class EndlessReader final : public irsdk::Reader {
 public:
  Status Close() override { return {}; }
  Status Connect(const Context&) override { return {}; }
  bool IsConnected() const override { return true; }
  irsdk::SessionMetadata Metadata() const override { return {}; }
  Result<FramePtr> ReadFrame(const Context&) override { return MakeFrame(tick_++, 0); }
  int32_t tick_ = 0;
};

struct CountingFace final : PipelineEvents {
  int64_t frames = 0;
  std::function<void()> onFrame;
  void OnFrame(const FramePtr&) override {
    ++frames;
    if (onFrame) onFrame();
  }
};

TEST(PipelineTest, RateLimitSkipsFramesBetweenSlots) {
  EndlessReader reader;
  PipelineOptions options;
  options.maxRateHz = 20;
  Pipeline pipeline(reader, {}, options);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  CountingFace face;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end;
  face.onFrame = [&] {
    if (face.frames == 3) {
      end = std::chrono::steady_clock::now();
      cancel();
    }
  };
  pipeline.Run(ctx, face);
  // Three frames went out, one per 50 ms slot at most, while the reader
  // was read as fast as it gives frames: many more were read than shown.
  EXPECT_EQ(face.frames, 3);
  EXPECT_GE(end - start, std::chrono::milliseconds(100));
  EXPECT_GT(pipeline.FramesRead(), 3);
}

// A sink whose Close never returns by itself, like one whose server froze.
struct HungClickHouse final : telemetry::Output {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool Push(FramePtr, const telemetry::SessionPtr&) override { return true; }
  size_t Pending() const override { return 0; }
  Status Close(const Context&) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return {};
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(PipelineTest, ShutdownIsBoundedWhateverAnOutputDoes) {
  Events events;
  ScriptReader reader({}, &events);
  auto hung = std::make_shared<HungClickHouse>();
  auto nats = std::make_shared<FakeNats>();
  nats->events = &events;
  Pipeline pipeline(reader, {nullptr, hung, nats}, {});
  const auto start = std::chrono::steady_clock::now();
  const ShutdownReport report = pipeline.Shutdown(std::chrono::milliseconds(200), nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(report.abandoned);
  // The other sink and the reader were closed all the same.
  const auto all = events.All();
  EXPECT_NE(std::find(all.begin(), all.end(), "nats.Close(deadline)"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "reader.Close"), all.end());
  // Returned (deadline plus grace, with room for a loaded machine): not a
  // timing target, only that it did not wait for the hung sink.
  EXPECT_LT(took, std::chrono::seconds(30));
  hung->Release();  // the left-behind close ends; it holds the sink itself
}

TEST(PipelineTest, SessionIdentityNamesEachSessionOnce) {
  SessionIdentity identity("");
  irsdk::SessionMetadata meta;
  meta.SubSessionID = 77;
  meta.DriverUserName = "Max Power";
  bool changed = false;
  const auto first = identity.Update(nullptr, meta, changed);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(first->id.starts_with("77_"));
  EXPECT_EQ(first->table, "session_" + first->id + "_power_iracing_telemetry");
  auto frame = MakeFrame(1, 0);
  EXPECT_EQ(identity.Update(frame.get(), meta, changed)->table, first->table);
  EXPECT_FALSE(changed);
  meta.SubSessionID = 78;
  EXPECT_NE(identity.Update(frame.get(), meta, changed)->id, first->id);
  EXPECT_TRUE(changed);
  identity.Reset();
  EXPECT_EQ(identity.Current()->id, "");

  SessionIdentity configured("laps");
  EXPECT_EQ(configured.Update(nullptr, meta, changed)->table, "laps");
}

TEST(HeadlessTest, CancelledRootReturnsWithoutCleanUp) {
  Events events;
  Logger log([&](std::string_view line) { events.Add(std::string(line)); });
  (void)SignalQueue::Instance().TryTake();
  ScriptReader reader({}, &events);
  auto [root, cancel] = Context::WithCancel(Context::Background());
  cancel();
  config::Config cfg;
  Pipeline pipeline(reader, {}, {}, log);
  EXPECT_EQ(runHeadless(root, cancel, SignalQueue::Instance(), cfg, pipeline, log), 0);
  EXPECT_EQ(events.All().size(), 1u);  // the entering line only
  (void)SignalQueue::Instance().TryTake();
}

// The dashboard's status lines never show a password or a token.
TEST(DashboardStatusTest, SecretsInAddressesAreHidden) {
  config::Config cfg;
  cfg.ClickHouseAddr = "https://ada:s3cret@db.example:8443";
  cfg.NATSEnabled = true;
  cfg.NATSURL = "nats://bob:hunter2@bus:4222,nats://t0ken@bus2:4222";
  const DashboardStatus status = ComposeDashboardStatus(cfg, {});
  for (const std::string& line : {status.clickhouse, status.nats}) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
  }
  EXPECT_NE(status.clickhouse.find("db.example:8443"), std::string::npos) << status.clickhouse;
  EXPECT_NE(status.nats.find("bus:4222"), std::string::npos) << status.nats;
}

}  // namespace
}  // namespace torvi::app
