#include "app/headless.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace torvi::app {
namespace {

using telemetry::Frame;
using telemetry::FramePtr;

// One scripted read: a frame, an error, or nothing new.
struct Step {
  Step(FramePtr f) : frame(std::move(f)) {}  // NOLINT: scripts read as lists of frames
  Step(std::nullptr_t, std::string e) : error(std::move(e)) {}
  FramePtr frame;
  std::optional<std::string> error;
};

class ScriptReader final : public irsdk::Reader {
 public:
  explicit ScriptReader(std::deque<Step> steps, std::vector<std::string>* events)
      : steps_(std::move(steps)), events_(events) {}
  Status Close() override {
    events_->push_back("reader.Close");
    return {};
  }
  Status Connect(const Context&) override { return {}; }
  bool IsConnected() const override { return true; }
  irsdk::SessionMetadata Metadata() const override { return meta; }
  Result<FramePtr> ReadFrame(const Context&) override {
    if (steps_.empty()) {
      // The script is over: ask the loop to stop.
      SignalQueue::Instance().Raise(SignalQueue::kInterrupt);
      return FramePtr{};
    }
    Step s = steps_.front();
    steps_.pop_front();
    if (s.error) return Fail(*s.error);
    return s.frame;
  }
  irsdk::SessionMetadata meta;

 private:
  std::deque<Step> steps_;
  std::vector<std::string>* events_;
};

struct FakeMetrics final : MetricsOutput {
  std::vector<std::string>* events;
  void SetConnected(bool c) override { events->push_back(c ? "metrics.up" : "metrics.down"); }
  void UpdateFromFrame(const FramePtr& f) override {
    events->push_back("metrics.frame " + std::to_string(f->SessionTick));
  }
  Status Stop(const Context& ctx) override {
    events->push_back(ctx.Deadline() ? "metrics.Stop(deadline)" : "metrics.Stop");
    return {};
  }
};

struct FakeClickHouse final : ClickHouseOutput {
  std::vector<std::string>* events;
  std::string table;
  int failuresLeft = 0;
  std::string CurrentTable() override { return table; }
  Status EnsureTable(const Context& ctx, const std::string& name) override {
    events->push_back("ch.EnsureTable " + name + (ctx.Deadline() ? " (5s)" : ""));
    if (failuresLeft > 0) {
      --failuresLeft;
      return Fail("server down");
    }
    table = name;
    return {};
  }
  bool Push(FramePtr f) override {
    events->push_back("ch.Push " + std::to_string(f->SessionTick));
    return true;
  }
  Status Close() override {
    events->push_back("ch.Close");
    return {};
  }
};

struct FakeNats final : NatsOutput {
  std::vector<std::string>* events;
  void SetSessionID(const std::string& id) override { events->push_back("nats.session " + id); }
  bool Push(FramePtr f) override {
    events->push_back("nats.Push " + std::to_string(f->SessionTick));
    return true;
  }
  Status Close() override {
    events->push_back("nats.Close");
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
  std::vector<std::string> events;
  std::vector<std::string> lines;
  Logger log{[this](std::string_view line) {
    // Drop the date and time prefix and the line break.
    std::string text(line.substr(20));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
    events.push_back("log " + text);
  }};
  config::Config cfg;

  int Run(std::deque<Step> steps, Outputs outputs, irsdk::SessionMetadata meta = {}) {
    (void)SignalQueue::Instance().TryTake();
    irsdk::ResetSessionTracker();
    ScriptReader reader(std::move(steps), &events);
    reader.meta = meta;
    auto [root, cancel] = Context::WithCancel(Context::Background());
    return runHeadless(root, cancel, SignalQueue::Instance(), cfg, reader, outputs, log);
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

  ASSERT_GE(h.events.size(), 14u);
  EXPECT_EQ(h.events[0], "log [Torvi] Entering telemetry stream loop. Polling simulator...");
  EXPECT_TRUE(h.events[1].starts_with("nats.session 5555_")) << h.events[1];
  const std::string id = h.events[1].substr(std::string("nats.session ").size());
  EXPECT_EQ(h.events[2], "ch.EnsureTable session_" + id + "_quill_iracing_telemetry (5s)");
  EXPECT_EQ(h.events[3], "log [ClickHouse] Created session table: default.session_" + id +
                             "_quill_iracing_telemetry");
  EXPECT_EQ(h.events[4], "metrics.frame 0");
  EXPECT_EQ(h.events[5], "ch.Push 0");
  EXPECT_EQ(h.events[6], "nats.Push 0");
  EXPECT_EQ(h.events[7], "log [Flags Change] Lap 2 | Time: 12.3s | Flags: Green");
  // The second frame: same session, table already there, flags unchanged.
  EXPECT_EQ(h.events[8], "nats.session " + id);
  EXPECT_EQ(h.events[9], "metrics.frame 1");
  EXPECT_EQ(h.events[10], "ch.Push 1");
  EXPECT_EQ(h.events[11], "nats.Push 1");
  std::vector<std::string> tail(h.events.begin() + 12, h.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "log \n[Signal] Received interrupt, gracefully shutting down...",
                      "log [ClickHouse] Flushing remaining buffered frames and disconnecting...",
                      "ch.Close",
                      "log [NATS] Draining JetStream message buffer and disconnecting...",
                      "nats.Close",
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
  h.Run({{MakeFrame(0, 0)}, Step(nullptr, "simulator disconnected"), {MakeFrame(1, 0)}},
        {metrics, nullptr, nats}, meta);
  std::vector<std::string> sessions;
  bool sawDown = false;
  for (const auto& e : h.events) {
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

TEST(HeadlessTest, FailedSessionTableIsRetriedOnTheNextFrame) {
  Harness h;
  h.cfg.LogInterval = std::chrono::hours(1);
  auto ch = std::make_shared<FakeClickHouse>();
  ch->events = &h.events;
  ch->failuresLeft = 1;
  h.Run({{MakeFrame(0, 0)}, {MakeFrame(1, 0)}, {MakeFrame(2, 0)}}, {nullptr, ch, nullptr});
  int attempts = 0, created = 0;
  for (const auto& e : h.events) {
    attempts += e.starts_with("ch.EnsureTable");
    created += e.starts_with("log [ClickHouse] Created session table");
  }
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(created, 1);
}

TEST(HeadlessTest, CancelledRootReturnsWithoutCleanUp) {
  std::vector<std::string> events;
  Logger log([&](std::string_view line) { events.emplace_back(line); });
  (void)SignalQueue::Instance().TryTake();
  ScriptReader reader({}, &events);
  auto [root, cancel] = Context::WithCancel(Context::Background());
  cancel();
  config::Config cfg;
  EXPECT_EQ(runHeadless(root, cancel, SignalQueue::Instance(), cfg, reader, {}, log), 0);
  EXPECT_EQ(events.size(), 1u);  // the entering line only
  (void)SignalQueue::Instance().TryTake();
}

}  // namespace
}  // namespace torvi::app
