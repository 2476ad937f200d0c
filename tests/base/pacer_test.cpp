#include "base/pacer.hpp"

#include <gtest/gtest.h>

namespace torvi {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

// A fake clock: each case says when the reader asks, and when the frame is
// due is checked against the schedule.
TEST(PacerTest, AbsoluteScheduleKeepsTheRateAndSkipsAfterAStall) {
  const Clock::time_point t0{};
  Pacer pacer(10ms);
  EXPECT_EQ(pacer.Due(t0), t0);  // the first frame at once
  // A reader that comes back late (work between frames) is not charged for
  // it: frames stay on the 10 ms grid.
  EXPECT_EQ(pacer.Due(t0 + 3ms), t0 + 10ms);
  EXPECT_EQ(pacer.Due(t0 + 14ms), t0 + 20ms);
  EXPECT_EQ(pacer.Due(t0 + 29ms), t0 + 30ms);
  // Late by less than the lag bound: the missed slot is made up at once.
  EXPECT_EQ(pacer.Due(t0 + 45ms), t0 + 40ms);
  EXPECT_EQ(pacer.Due(t0 + 46ms), t0 + 50ms);
  // A stall of more than a second starts the schedule again from now: no
  // burst of a hundred frames.
  const Clock::time_point late = t0 + 2s;
  EXPECT_EQ(pacer.Due(late), late);
  EXPECT_EQ(pacer.Due(late + 1ms), late + 10ms);
  pacer.Reset();
  EXPECT_EQ(pacer.Due(late + 5ms), late + 5ms);

  // 600 frames at 60 Hz take ten seconds whatever the reader does between.
  Pacer sixty(std::chrono::nanoseconds(16'666'667));
  Clock::time_point now = t0;
  Clock::time_point due{};
  for (int i = 0; i < 601; ++i) {
    due = sixty.Due(now);
    now = std::max(now, due) + 2ms;  // each frame costs the reader 2 ms
  }
  EXPECT_EQ(due - t0, std::chrono::nanoseconds(600 * 16'666'667LL));

  Pacer unpaced(0ms);
  EXPECT_EQ(unpaced.Due(t0 + 7ms), t0 + 7ms);
}

}  // namespace
}  // namespace torvi
