#include "base/batch_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace torvi {
namespace {

using namespace std::chrono_literals;
using Clock = BatchQueue<int>::Clock;

// Batches of at most maxBatch in queue order; without a tick (an hour away)
// only full batches go out until Close drains the rest.
TEST(BatchQueueTest, FullBatchesThenTheRestAtClose) {
  BatchQueue<int> q(100, 4, 1h);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.TryPush(int{i}));
  std::vector<std::vector<int>> batches;
  size_t abandoned = 99;
  std::thread worker([&] {
    q.Run(
        [&](std::vector<int>& b) {
          batches.push_back(b);
          return FlushResult::Done();
        },
        [&](size_t n) { abandoned = n; });
  });
  q.Close(Clock::now() + 1h);
  worker.join();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(batches[2], (std::vector<int>{8, 9}));
  EXPECT_EQ(abandoned, 0u);
  EXPECT_FALSE(q.TryPush(11));  // closed
}

// A kept batch is offered again, whole, before anything newer; while it
// waits the queue bound holds and a producer that may wait waits for room;
// at the drain deadline what is left is given up and counted.
TEST(BatchQueueTest, RetriedBatchesAndTheDrainDeadline) {
  BatchQueue<int> q(3, 2, 1h);  // full batches only: no tick in the test's time
  int calls = 0;
  std::vector<std::vector<int>> offered;
  size_t abandoned = 0;
  std::promise<void> stuck;  // the third batch: the server is gone for good
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  std::thread worker([&] {
    q.Run(
        [&](std::vector<int>& b) {
          offered.push_back(b);
          ++calls;
          if (calls == 1) return FlushResult::RetryAfter(1ms);
          if (calls == 3) stuck.set_value();
          return calls >= 3 ? FlushResult::RetryAfter(1h) : FlushResult::Done();
        },
        [&](size_t n) { abandoned = n; });
  });
  for (int i = 3; i <= 7; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    ASSERT_TRUE(q.PushWait(int{i}, ctx)) << i;  // waits for room rather than failing
    cancel();
  }
  stuck.get_future().wait();
  q.Close(Clock::now());  // nothing more is waited for
  worker.join();
  ASSERT_EQ(calls, 3);
  EXPECT_EQ(offered[0], (std::vector<int>{1, 2}));
  EXPECT_EQ(offered[1], (std::vector<int>{1, 2}));  // the same batch again
  EXPECT_EQ(offered[2], (std::vector<int>{3, 4}));
  EXPECT_EQ(abandoned, 5u);  // [3, 4] kept, 5, 6, 7 queued
}

// A producer that may wait gives up when its context ends.
TEST(BatchQueueTest, PushWaitEndsWithItsContext) {
  BatchQueue<int> q(1, 1, 0ms);
  ASSERT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(q.PushWait(2, ctx));
  EXPECT_EQ(q.Size(), 1u);
}

// Behind, batches take what waits, up to growTo; keeping up, maxBatch.
TEST(BatchQueueTest, BatchesGrowWhileBehindAndShrinkBack) {
  BatchQueue<int> q(1000, 4, 1h, 50);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(q.TryPush(int{i}));
  std::vector<size_t> sizes;
  std::promise<void> caughtUp;
  std::thread worker([&] {
    q.Run(
        [&](std::vector<int>& b) {
          sizes.push_back(b.size());
          if (sizes.size() == 3) caughtUp.set_value();
          return FlushResult::Done();
        },
        [](size_t) {});
  });
  caughtUp.get_future().wait();
  // At the live rate: one batch of maxBatch, taken when full although its
  // items came one by one.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.TryPush(1000 + i));
  q.Close(Clock::now() + 1h);
  worker.join();
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20, 4}));
}

}  // namespace
}  // namespace torvi
