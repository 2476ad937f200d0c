/*
 * Tests BoundedQueue. TryPush refuses without blocking once the queue reaches capacity, and items
 * come out in push order through PopFor and DrainTo. Close refuses new pushes but leaves queued
 * items to pop, and PopFor wakes for a late producer.
 */
#include "base/queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace torvi {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, RefusesWhenFullWithoutBlocking) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.PopFor(0ms), 1);
  EXPECT_TRUE(q.TryPush(4));
  std::vector<int> rest;
  q.DrainTo(rest);
  EXPECT_EQ(rest, (std::vector<int>{2, 4}));
}

TEST(BoundedQueueTest, CloseWakesConsumerAndKeepsItemsToDrain) {
  BoundedQueue<int> q(4);
  q.TryPush(7);
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_EQ(q.PopFor(1s), 7);
  auto start = std::chrono::steady_clock::now();
  // Once the closed queue is empty, PopFor returns nullopt well before its 10 s limit.
  EXPECT_EQ(q.PopFor(10s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(BoundedQueueTest, PopWaitsForProducer) {
  BoundedQueue<int> q(1);
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    q.TryPush(42);
  });
  EXPECT_EQ(q.PopFor(10s), 42);
  producer.join();
}

}  // namespace
}  // namespace torvi
