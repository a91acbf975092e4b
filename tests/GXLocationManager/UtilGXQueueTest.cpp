#include "GXLocationManager/Util/GXQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/VirtualTimeTest.hpp"

namespace {

using gx::GXQueue;

class UtilGXQueueTest : public testsupport::VirtualTimeTest {
 protected:
  GXQueue& queue = GXQueue::sharedInstance();
};

TEST_F(UtilGXQueueTest, WithoutDeadlockingOnMainRunsInlineBeforeReturning) {
  std::vector<int> order;
  queue.runOnMainQueueWithoutDeadlocking([&] {
    order.push_back(1);
    // Nested from inside: still inline, no deadlock.
    queue.runOnMainQueueWithoutDeadlocking([&] { order.push_back(2); });
  });
  order.push_back(3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop().pendingWork(), 0u);
}

TEST_F(UtilGXQueueTest, RunInMainOnMainRunsOnALaterTurn) {
  bool ran = false;
  queue.runInMain([&] { ran = true; });
  EXPECT_FALSE(ran);
  loop().runUntilIdle();
  EXPECT_TRUE(ran);
}

TEST_F(UtilGXQueueTest, WithoutDeadlockingFromAWorkerWaitsForMain) {
  std::atomic<bool> returned{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    queue.runOnMainQueueWithoutDeadlocking([&] { ranOn = std::this_thread::get_id(); });
    returned = true;
  });
  EXPECT_TRUE(loop().runUntil([&] { return returned.load(); }, 10));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(UtilGXQueueTest, BackgroundWorkRunsInOrderOneAtATime) {
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<bool> onQueue{true};
  auto record = [&](const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  };
  queue.runInBackground([&] {
    record("A starts");
    onQueue = onQueue && queue.isBackgroundQueue();
    // Work long enough that a parallel B would show up in between.
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::yield();
    }
    record("A ends");
  });
  queue.runInBackground([&] {
    record("B starts");
    record("B ends");
  });
  queue.waitBackgroundIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"A starts", "A ends", "B starts", "B ends"}));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isBackgroundQueue());
}

}  // namespace
