/*
 * Exercises the position watch on the location manager under virtual time. A watch request sets up
 * a repeating tick, each tick starts a one-shot fix with its own timeout, and a prevent-suspend
 * background task is held while the watch runs. The fixture's feed and advance drive fixes and
 * clock time, and answers_ and errors_ collect what the request reported. The tests cover request
 * defaults, tick timing, per-tick timeouts, skipped ticks, replacing a running watch, releasing
 * the task on stop or destruction, and calls from other threads landing on main.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "GXLocationManager/Location/GXWatchPositionRequest.hpp"
#include "GXLocationManager/Location/LocationManager.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "Platform/UI/Application.hpp"
#include "tests/GXLocationManager/LocationManagerTestFixture.hpp"

namespace gx {
namespace {

using testing::LocationManagerTest;

class WatchPositionTest : public LocationManagerTest {
 protected:
  // Starts a non-persisting watch at best accuracy with the given interval and timeout in
  // milliseconds, then runs the loop until idle so the first tick has started before returning.
  std::shared_ptr<GXWatchPositionRequest> watch(double intervalMs, double timeoutMs) {
    auto request = std::make_shared<GXWatchPositionRequest>(
        intervalMs, false, platform::kLocationAccuracyBest, std::nullopt, timeoutMs,
        [](const std::shared_ptr<const GXLocation>&) {}, [](const platform::Error&) {});
    manager().watchPosition(request);
    loop().runUntilIdle();
    return request;
  }

  // True while a one-shot fix is outstanding on the underlying location manager.
  bool pending() { return manager().locationManager()->hasPendingRequest(); }

  bool holdsPreventSuspend(BackgroundTaskManager::TaskId id) {
    auto held = BackgroundTaskManager::sharedInstance().preventSuspendTasks();
    return std::find(held.begin(), held.end(), id) != held.end();
  }
};

TEST_F(WatchPositionTest, RequestDefaultsAndIntervalMinimum) {
  config().setEnabled(true);
  GXWatchPositionRequest defaults([](const std::shared_ptr<const GXLocation>&) {},
                                  [](const platform::Error&) {});
  // With no arguments, the interval is 60000, persist is on, accuracy is -1, and the timeout is
  // the config's locationTimeout times 1000.
  EXPECT_EQ(defaults.interval(), 60000);
  EXPECT_TRUE(defaults.persist());
  EXPECT_EQ(defaults.desiredAccuracy(), -1);
  EXPECT_FALSE(defaults.extras().has_value());
  EXPECT_EQ(defaults.timeout(), config().locationTimeout() * 1000);

  // setInterval raises anything below 1000 to 1000, while the full constructor keeps 500 as given.
  defaults.setInterval(500);
  EXPECT_EQ(defaults.interval(), 1000);
  defaults.setInterval(2500);
  EXPECT_EQ(defaults.interval(), 2500);

  GXWatchPositionRequest full(500, false, 10, platform::Dictionary{{"a", 1}}, 3000, nullptr,
                              nullptr);
  EXPECT_EQ(full.interval(), 500);
  EXPECT_FALSE(full.persist());
  EXPECT_EQ(full.desiredAccuracy(), 10);
  EXPECT_EQ(full.extras()->at("a"), 1);
  EXPECT_EQ(full.timeout(), 3000);
}

TEST_F(WatchPositionTest, RequestWithoutCallbacksOnlyWarns) {
  GXWatchPositionRequest bare;
  // The default callbacks each log one warning when called, which gives two lines for success plus
  // failure.
  bare.success()(nullptr);
  bare.failure()(platform::Error{"location", 408, "", platform::Dictionary::object()});
  EXPECT_EQ(countLines(LogFlag::Warning, "init without success or failure callback"), 2u);
}

TEST_F(WatchPositionTest, TicksAtTheIntervalWhileHoldingPreventSuspend) {
  watch(60000, 10000);
  EXPECT_TRUE(manager().isWatchingPosition());
  EXPECT_TRUE(pending());
  BackgroundTaskManager::TaskId task = manager().preventSuspendTask();
  EXPECT_NE(task, BackgroundTaskManager::kInvalidTask);
  EXPECT_TRUE(holdsPreventSuspend(task));
  // The manager keeps the timeout scaled down by 1000: the 10000 ms request reads back as 10.
  EXPECT_EQ(manager().locationTimeout(), 10);

  feed(15);
  ASSERT_EQ(answers_.size(), 1u);
  // The first fix is a real answer, not a sample, and it clears the pending fix until the next
  // tick.
  EXPECT_FALSE(answers_[0].isSample);
  EXPECT_FALSE(pending());

  // The next tick starts only once the full interval of 60 has passed.
  advance(59);
  EXPECT_FALSE(pending());
  advance(1);
  EXPECT_TRUE(pending());
  feed(12);
  advance(60);
  feed(9);
  ASSERT_EQ(answers_.size(), 3u);
  EXPECT_TRUE(errors_.empty());

  manager().stopWatchPosition();
  EXPECT_FALSE(manager().isWatchingPosition());
  EXPECT_FALSE(manager().hasWatchPositionTimer());
  // Stopping clears the task id at once, but the task itself is released on a later loop turn,
  // hence runUntilIdle before the check.
  EXPECT_EQ(manager().preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
  loop().runUntilIdle();
  EXPECT_FALSE(holdsPreventSuspend(task));
  advance(300);
  EXPECT_FALSE(pending());
  EXPECT_EQ(answers_.size(), 3u);
}

TEST_F(WatchPositionTest, EachTickTimesOutOnItsOwnAndTheWatchGoesOn) {
  watch(60000, 10000);
  // With a timeout of 10, the first fix fails with 408, yet the watch keeps running, and the tick
  // 50 later starts a fresh fix that succeeds.
  advance(10);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].code, 408);
  EXPECT_TRUE(manager().isWatchingPosition());
  advance(50);
  EXPECT_TRUE(pending());
  feed(20);
  EXPECT_EQ(answers_.size(), 1u);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(WatchPositionTest, TickIsSkippedWhileThePreviousFixIsPending) {
  watch(60000, 100000);
  // ONESHOT log lines count fix attempts. With a timeout of 100 and an interval of 60, the tick at
  // 60 finds a fix still pending and starts none. The fix then times out at 100, and the tick at
  // 120 starts the second attempt.
  EXPECT_EQ(countLines(LogFlag::Info, "ONESHOT"), 1u);
  advance(60);
  EXPECT_EQ(countLines(LogFlag::Info, "ONESHOT"), 1u);
  advance(40);
  ASSERT_EQ(errors_.size(), 1u);
  advance(20);
  EXPECT_EQ(countLines(LogFlag::Info, "ONESHOT"), 2u);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(WatchPositionTest, LateErrorBetweenTicksReportsNothing) {
  watch(60000, 10000);
  feed(15);
  ASSERT_EQ(answers_.size(), 1u);
  // An error that arrives while no fix is pending reaches neither errors_ nor answers_, and the
  // watch keeps running.
  manager().didFailWithError(
      *manager().locationManager(),
      platform::Error{platform::kLocationErrorDomain, platform::kLocationErrorLocationUnknown, "",
                      platform::Dictionary::object()});
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(answers_.size(), 1u);
  EXPECT_TRUE(manager().isWatchingPosition());
}

TEST_F(WatchPositionTest, NewWatchReplacesTheRunningOne) {
  watch(60000, 10000);
  feed(15);
  // The second watch takes the new 5000 ms timeout, starts its own fix at once, ticks at its
  // interval of 30, and still holds just one prevent-suspend task.
  watch(30000, 5000);
  EXPECT_EQ(manager().locationTimeout(), 5);
  EXPECT_TRUE(pending());
  feed(15);
  advance(30);
  EXPECT_TRUE(pending());
  EXPECT_EQ(BackgroundTaskManager::sharedInstance().preventSuspendTasks().size(), 1u);
  EXPECT_NE(manager().preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
}

TEST_F(WatchPositionTest, DestroyingTheManagerReleasesItsPreventSuspendTask) {
  watch(60000, 10000);
  BackgroundTaskManager::TaskId task = manager().preventSuspendTask();
  ASSERT_TRUE(holdsPreventSuspend(task));
  // Dropping the manager must release its task once the loop runs; advancing afterward runs past
  // where ticks would have fallen, with no manager left to serve them.
  manager_.reset();
  loop().runUntilIdle();
  EXPECT_FALSE(holdsPreventSuspend(task));
  advance(120);
}

TEST_F(WatchPositionTest, WatchFromAnotherThreadStartsOnMain) {
  auto request = std::make_shared<GXWatchPositionRequest>(
      60000, false, platform::kLocationAccuracyBest, std::nullopt, 10000, nullptr, nullptr);
  std::thread caller([&] { manager().watchPosition(request); });
  caller.join();
  // A watch started from another thread is handed to the main loop, so it is not active until the
  // loop runs; stopping from another thread works the same way.
  EXPECT_FALSE(manager().isWatchingPosition());
  loop().runUntilIdle();
  EXPECT_TRUE(manager().isWatchingPosition());
  EXPECT_TRUE(pending());
  std::thread stopper([&] { manager().stopWatchPosition(); });
  stopper.join();
  loop().runUntilIdle();
  EXPECT_FALSE(manager().isWatchingPosition());
  EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace gx
