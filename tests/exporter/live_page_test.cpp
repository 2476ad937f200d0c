// The live page's events: one per new frame, the map and the traces sent
// once, and the rate a stream may ask for.
#include "exporter/live_page.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>

namespace torvi::exporter {
namespace {

using telemetry::Frame;

// One slot, handed out again whenever it is free: a frame made after the
// last one was freed lies at its address, as freed and new frames often do.
template <class T>
struct OneSlot {
  using value_type = T;
  alignas(std::max_align_t) static inline unsigned char slot[4096];
  static inline bool taken = false;
  OneSlot() = default;
  template <class U>
  OneSlot(const OneSlot<U>&) {}
  T* allocate(size_t n) {
    if (taken || n * sizeof(T) > sizeof(slot)) return std::allocator<T>().allocate(n);
    taken = true;
    return reinterpret_cast<T*>(slot);
  }
  void deallocate(T* p, size_t n) {
    if (reinterpret_cast<unsigned char*>(p) == slot) {
      taken = false;
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const OneSlot<U>&) const {
    return true;
  }
};

TEST(LivePage, EveryNewFrameIsAnEventEvenAtAFreedOnesAddress) {
  LiveCursor cursor;
  EXPECT_EQ(RenderLiveEvent(nullptr, nullptr, {}, cursor), "") << "nothing before a frame";
  auto first = std::allocate_shared<Frame>(OneSlot<Frame>());
  first->Speed = 10;
  const std::string one = RenderLiveEvent(first, nullptr, {}, cursor);
  EXPECT_TRUE(one.starts_with("data: {\"kmh\":36.0,")) << one;
  EXPECT_TRUE(one.ends_with("}\n\n"));
  EXPECT_EQ(RenderLiveEvent(first, nullptr, {}, cursor), "") << "the same frame again";
  first.reset();
  auto second = std::allocate_shared<Frame>(OneSlot<Frame>());
  second->Speed = 20;
  EXPECT_TRUE(RenderLiveEvent(second, nullptr, {}, cursor).starts_with("data: {\"kmh\":72.0,"));
}

TEST(LivePage, TheMapGoesOnceAndTheTraceInSteps) {
  auto timing = std::make_shared<telemetry::LapTimingState>();
  auto map = std::make_shared<telemetry::LapTrace>();
  map->Pct = {0, 0.5f};
  map->Speed = {10, 20};
  map->X = {0, 1};
  map->Y = {0, 1};
  timing->MapTrace = map;
  timing->MapVersion = 1;
  auto trace = std::make_shared<telemetry::LapTrace>(*map);
  timing->CurrentTrace = trace;
  timing->Lap = 4;
  LiveCursor cursor;
  auto event = [&] {
    return RenderLiveEvent(std::make_shared<Frame>(), timing, {1, 2, 3, 4, 5}, cursor);
  };
  const std::string first = event();
  EXPECT_NE(first.find("\"map\":{\"from\":0,\"p\":[0.0000,0.5000],\"v\":[36.0,72.0]"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("\"tr\":{\"from\":0,"), std::string::npos);
  EXPECT_NE(first.find("\"health\":[1,2,3,4,5]"), std::string::npos);
  const std::string second = event();
  EXPECT_EQ(second.find("\"map\""), std::string::npos) << "sent once per version";
  EXPECT_EQ(second.find("\"tr\""), std::string::npos) << "no new points";
  trace->Pct.push_back(0.75f);
  trace->Speed.push_back(30);
  trace->X.push_back(2);
  trace->Y.push_back(2);
  EXPECT_NE(event().find("\"tr\":{\"from\":2,\"p\":[0.7500],\"v\":[108.0]"), std::string::npos);
  timing->Lap = 5;  // a new lap starts its trace over
  EXPECT_NE(event().find("\"tr\":{\"from\":0,"), std::string::npos);
}

// The simulator's time for a lap not seen whole is not called invalid, the
// page is told when there is no reference lap for the delta, and each lap
// listed says which pass of a looped replay it was driven in.
TEST(LivePage, TheSimulatorsLapAndNoReference) {
  auto timing = std::make_shared<telemetry::LapTimingState>();
  auto last = std::make_shared<telemetry::TimedLap>();
  last->Time = 131.644;
  last->FromSim = true;
  timing->Last = last;
  timing->NoReference = true;
  telemetry::TimedLap again;
  again.Number = 2;
  again.Pass = 3;
  again.Time = 23.98;
  again.Valid = true;
  timing->Recent = std::make_shared<const std::vector<telemetry::TimedLap>>(1, again);
  LiveCursor cursor;
  const std::string event = RenderLiveEvent(std::make_shared<Frame>(), timing, {}, cursor);
  EXPECT_NE(event.find("\"last\":{\"t\":131.644,\"v\":true},\"ref\":false,"), std::string::npos)
      << event;
  EXPECT_NE(event.find("\"laps\":[{\"n\":2,\"p\":3,\"t\":23.980,\"v\":true}]"), std::string::npos)
      << "the pass a lap was driven in: " << event;
}

TEST(LivePage, RateAskedFor) {
  const std::pair<const char*, int> cases[] = {
      {"", 10},    {"hz=5", 5},  {"hz=30", 30},  {"hz=31", 30},     {"hz=1000", 30},
      {"hz=0", 1}, {"hz=-4", 1}, {"hz=abc", 10}, {"x=1&hz=20", 20}, {"hz=12x", 10},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(LiveRateHz(query), want) << query;
}

}  // namespace
}  // namespace torvi::exporter
