#include "dplane/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/testutil.h"

namespace dplane {
namespace {

using namespace std::chrono_literals;

// Several producers against one consumer through a small queue: every item arrives once,
// each producer's items in the order it pushed them, whether the sides spin or sleep.
TEST(BoundedQueue, ManyProducersLoseNothingAndKeepOrder) {
  BoundedQueue<int, 4> q;
  constexpr int kProducers = 3, kItems = 5000;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p) {
    ps.emplace_back([&q, p] {
      for (int i = 0; i < kItems; ++i) {
        int v = p * kItems + i;
        ASSERT_TRUE(q.Push(v));
        // Now and then the producer pauses so that the consumer runs dry and sleeps.
        if (i % 1000 == 999) std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::vector<int> last(kProducers, -1);
  for (int n = 0; n < kProducers * kItems; ++n) {
    std::optional<int> v = q.Pop();
    ASSERT_TRUE(v.has_value());
    int p = *v / kItems, i = *v % kItems;
    ASSERT_EQ(i, last[p] + 1) << "producer " << p;
    last[p] = i;
  }
  for (auto& t : ps) t.join();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.TryPop().has_value());
}

// Close wakes a consumer asleep on an empty queue and a producer asleep on a full one; the
// consumer still gets what was queued before the close.
TEST(BoundedQueue, CloseWakesSleepersOnBothSides) {
  BoundedQueue<int, 2> empty;
  std::atomic<bool> popped{false};
  std::thread consumer([&] {
    EXPECT_FALSE(empty.Pop().has_value());
    popped = true;
  });
  BoundedQueue<int, 2> full;
  int a = 1, b = 2, c = 3;
  ASSERT_TRUE(full.Push(a));
  ASSERT_TRUE(full.Push(b));
  std::thread producer([&] { EXPECT_FALSE(full.Push(c)); });
  util::testing::WaitUntil([&] { return full.BlockedProducers() != 0; });
  EXPECT_EQ(full.BlockedProducers(), 1);
  EXPECT_FALSE(popped);
  empty.Close();
  full.Close();
  consumer.join();
  producer.join();
  EXPECT_TRUE(popped);
  EXPECT_EQ(full.Pop(), 1);
  EXPECT_EQ(full.Pop(), 2);
  EXPECT_FALSE(full.Pop().has_value());
}

}  // namespace
}  // namespace dplane
