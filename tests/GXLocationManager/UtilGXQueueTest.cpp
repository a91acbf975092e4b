#include "GXLocationManager/Util/GXQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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
  std::condition_variable changed;
  std::vector<std::string> events;
  int running = 0;
  bool overlapped = false;
  std::atomic<bool> onQueue{true};
  auto enter = [&](const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    overlapped = overlapped || running > 0;
    ++running;
    changed.notify_all();
  };
  auto leave = [&](const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    --running;
  };
  queue.runInBackground([&] {
    enter("A starts");
    onQueue = onQueue && queue.isBackgroundQueue();
    // A stays inside until B starts: a queue that ran B alongside would show
    // it here at once. One that does not never lets B in, so A gives up after
    // a while; how long only bounds how long a faulty queue gets to show.
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return events.size() > 1; });
    }
    leave("A ends");
  });
  queue.runInBackground([&] {
    enter("B starts");
    leave("B ends");
  });
  queue.waitBackgroundIdle();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(events, (std::vector<std::string>{"A starts", "A ends", "B starts", "B ends"}));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isBackgroundQueue());
}

}  // namespace
