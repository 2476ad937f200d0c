/*
 * Tests Context's cancellation tree and its deadlines. A background context never ends. A cancel
 * spreads from a parent to its child and to a thread blocked in WaitFor. A child made under an
 * already cancelled parent starts cancelled, and a child's deadline is capped by its parent's. Err
 * stays empty until the context ends, then gives the reason by kind and message.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace torvi {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesChildrenAndWaiters) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  // The lambda holds its own copy of child, so WaitFor returning true shows that copies share the
  // cancellation state.
  std::thread waiter([&, c = child] { EXPECT_TRUE(c.WaitFor(10s)); });
  // The sleep gives the waiter a chance to block before the cancel, so that the wake-up path is
  // the one exercised.
  std::this_thread::sleep_for(5ms);
  cancelParent();
  waiter.join();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCanceled));
  cancelChild();  // a second cancel changes nothing
  EXPECT_EQ(child.Err()->Message(), "context canceled");
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineExpiresWaitsAndReportsWhy) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  // At least 15 ms must have passed, so WaitFor returned when the timeout expired and not at once.
  EXPECT_GE(Context::Clock::now() - start, 15ms);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 10ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for an hour, but its deadline equals the parent's 10 ms one, which is the
  // earlier of the two.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

}  // namespace
}  // namespace torvi
