/*
 * Tests the main run loop under virtual time. VirtualTimeTest supplies loop(), now() and
 * advance(), and advancing the clock runs the work that falls due in order of due time. Timers are
 * held through TimerRef handles and stop when their last reference goes. Posted work runs on a
 * later turn in the order it was posted. runSync runs inline on the main thread and otherwise
 * blocks its caller until the main thread pumps. The file also covers suspension, a wait that
 * serves only synchronous calls, shutdown releasing blocked callers, a reset that drops delayed
 * work, and a serial worker queue.
 */
#include "Platform/Foundation/MainLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {

using platform::MainLoop;
using platform::TimerRef;

class MainLoopTest : public testsupport::VirtualTimeTest {};

TEST_F(MainLoopTest, TimersFireInDateOrderAcrossAnHourJump) {
  std::vector<std::pair<int, double>> fired;
  double start = now();
  // The timers are scheduled out of order, so firing must follow due time, not creation order.
  auto late = loop().scheduleTimer(3000, false, [&] { fired.emplace_back(3, now() - start); });
  auto early = loop().scheduleTimer(10, false, [&] { fired.emplace_back(1, now() - start); });
  auto middle = loop().scheduleTimer(600, false, [&] { fired.emplace_back(2, now() - start); });
  // During the one-hour jump, each callback must see the clock at its own due time, not at the end
  // of the jump.
  advance(3600);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(1, 10.0));
  EXPECT_EQ(fired[1], std::make_pair(2, 600.0));
  EXPECT_EQ(fired[2], std::make_pair(3, 3000.0));
  EXPECT_DOUBLE_EQ(now() - start, 3600);
  // A one-shot timer is invalid once it has fired.
  EXPECT_FALSE(early->isValid());
}

TEST_F(MainLoopTest, RepeatingTimerFiresEveryIntervalUntilInvalidated) {
  int count = 0;
  TimerRef timer;
  timer = loop().scheduleTimer(1, true, [&] {
    if (++count == 5) {
      // Invalidating from inside its own callback stops the repeat, so the rest of the hour adds
      // nothing.
      timer->invalidate();
    }
  });
  advance(3600);
  EXPECT_EQ(count, 5);
}

TEST_F(MainLoopTest, DroppingTheLastReferenceStopsTheTimer) {
  int count = 0;
  {
    // The handle is the only reference. Leaving the block drops it after three firings, at 1, 2
    // and 3 seconds.
    auto timer = loop().scheduleTimer(1, true, [&] { ++count; });
    advance(3);
  }
  advance(10);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(loop().liveTimers(), 0u);
}

TEST_F(MainLoopTest, InvalidateFromAnotherThread) {
  int count = 0;
  auto timer = loop().scheduleTimer(5, false, [&] { ++count; });
  // The invalidation is made on another thread before the timer is due, and the main loop must see
  // it.
  std::thread([&] { timer->invalidate(); }).join();
  advance(10);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(timer->isValid());
}

TEST_F(MainLoopTest, SuspensionHoldsTimersUntilResume) {
  std::vector<double> firedAt;
  double start = now();
  auto timer = loop().scheduleTimer(10, true, [&] { firedAt.push_back(now() - start); });
  // The timer fires at 10 and 20. Suspension from 25 to 125 then holds back the firings that fall
  // due.
  advance(25);
  loop().suspend();
  advance(100);
  EXPECT_EQ(firedAt.size(), 2u);
  loop().resume();
  loop().runUntilIdle();
  // One catch-up firing on resume, then the regular rhythm continues.
  ASSERT_EQ(firedAt.size(), 3u);
  advance(10);
  EXPECT_EQ(firedAt.size(), 4u);
  // The original phase is kept: after the catch-up at 125, the next firing is at 130, not 135.
  EXPECT_DOUBLE_EQ(firedAt.back(), 130);
}

TEST_F(MainLoopTest, PostRunsOnALaterTurnAndInOrder) {
  std::vector<int> order;
  loop().post([&] { order.push_back(1); });
  loop().post([&] {
    order.push_back(2);
    // Work posted from inside posted work goes to the end of the queue and still runs within this
    // runUntilIdle.
    loop().post([&] { order.push_back(4); });
  });
  loop().post([&] { order.push_back(3); });
  // post never runs work inline.
  EXPECT_TRUE(order.empty());
  loop().runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(MainLoopTest, RunSyncFromMainRunsInline) {
  bool ran = false;
  // On the main thread, runSync runs the call at once and returns true.
  EXPECT_TRUE(loop().runSync([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(MainLoopTest, RunSyncFromAWorkerWaitsForThePump) {
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    loop().runSync([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
    returned = true;
  });
  // The worker stays blocked in runSync until this pump runs its call. The wait gives up at a
  // limit of 5.
  EXPECT_TRUE(loop().runUntil([&] { return returned.load(); }, 5));
  worker.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Main waiting on a worker that waits on main: the worker's call runs (once,
// on main), nothing else posted and no due timer does, and a wait whose
// condition never comes ends at its limit.
TEST_F(MainLoopTest, WaitServingSyncCallsRunsOnlyTheCallsOthersWaitFor) {
  bool posted = false;
  bool fired = false;
  loop().post([&] { posted = true; });
  // A zero-delay timer is already due, but it must not fire during the wait.
  auto timer = loop().scheduleTimer(0, false, [&] { fired = true; });
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    loop().runSync([&] {
      ranOn = std::this_thread::get_id();
      ++calls;
    });
    finished = true;
  });
  // Only the worker's runSync call is served; the posted work and the timer stay queued.
  EXPECT_TRUE(loop().waitServingSyncCalls([&] { return finished.load(); }, 30));
  worker.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(posted);
  EXPECT_FALSE(fired);
  loop().runUntilIdle();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(fired);
  EXPECT_EQ(calls, 1) << "the call's own post does not run it again";

  // A condition that never holds returns false once the limit passes.
  EXPECT_FALSE(loop().waitServingSyncCalls([] { return false; }, 0.01));
}

// With a caller filter, only the chosen thread's call runs during the wait;
// another thread's call waits until main runs its posted work again.
TEST_F(MainLoopTest, WaitServingSyncCallsCanServeOnlyChosenThreads) {
  std::atomic<bool> servedRan{false};
  std::atomic<bool> otherRan{false};
  std::thread other([&] { loop().runSync([&] { otherRan = true; }); });
  // Waits until the first call is queued, so it is surely pending before the second thread starts.
  while (loop().waitingSyncCalls() == 0) {
    std::this_thread::yield();
  }
  std::thread served([&] { loop().runSync([&] { servedRan = true; }); });
  const std::thread::id servedId = served.get_id();
  EXPECT_TRUE(
      loop().waitServingSyncCalls([&] { return servedRan.load(); }, 30,
                                  [&](std::thread::id caller) { return caller == servedId; }));
  served.join();
  EXPECT_FALSE(otherRan);
  // The other thread's call is still queued after the wait.
  EXPECT_EQ(loop().waitingSyncCalls(), 1u);
  // A normal pump serves the remaining call and unblocks the other thread.
  loop().runUntilIdle();
  other.join();
  EXPECT_TRUE(otherRan);
  EXPECT_EQ(loop().waitingSyncCalls(), 0u);
}

TEST_F(MainLoopTest, ShutdownReleasesWaitingThreads) {
  std::atomic<bool> answered{false};
  std::atomic<bool> result{true};
  std::thread worker([&] {
    result = loop().runSync([] {});
    answered = true;
  });
  // Shutdown must come after the worker's call is queued, so the test really releases a blocked
  // caller.
  while (loop().pendingWork() == 0) {
    std::this_thread::yield();
  }
  loop().shutdown();
  worker.join();
  EXPECT_TRUE(answered);
  // runSync returns false when shutdown comes before its call is served.
  EXPECT_FALSE(result);
}

TEST_F(MainLoopTest, PostAfterRunsOnceAtItsTime) {
  int count = 0;
  loop().postAfter(30, [&] { ++count; });
  // Not yet due at 29 seconds; it fires at 30 and never again.
  advance(29);
  EXPECT_EQ(count, 0);
  advance(1);
  EXPECT_EQ(count, 1);
  advance(100);
  EXPECT_EQ(count, 1);
}

TEST(SerialQueueTest, RunsInSubmissionOrderOneAtATime) {
  platform::SerialQueue queue("test.serial");
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      // Counts tasks inside the block. A nonzero count on entry means two tasks overlapped.
      if (inside.fetch_add(1) != 0) {
        overlapped = true;
      }
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  // Blocks until all 100 tasks have run.
  queue.waitIdle();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[i], i);
  }
}

TEST(SerialQueueTest, NestedSyncRunsInline) {
  platform::SerialQueue queue("test.nested");
  int value = 0;
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    // A nested sync on the queue it is already running on runs inline instead of waiting on
    // itself.
    queue.sync([&] { value = 42; });
  });
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(queue.isCurrent());
}

}  // namespace

namespace {

TEST_F(MainLoopTest, ResetDropsPendingPostAfterWork) {
  int count = 0;
  loop().postAfter(30, [&] { ++count; });
  EXPECT_EQ(loop().liveTimers(), 1u);
  // startAfresh drops pending delayed work together with its timer.
  loop().startAfresh();
  EXPECT_EQ(loop().liveTimers(), 0u);
  advance(60);
  EXPECT_EQ(count, 0);
}

}  // namespace
