/*
 * Exercises BackgroundTaskManager against the simulated platform. The manager opens and ends
 * platform background tasks on the main thread. It keeps a list of held (prevent-suspend) tasks
 * and, once in the background, plans a timer from the remaining background time. When the timer
 * fires it renews that time by starting updates on its own location manager and stopping them on
 * the first fix or error. Every test begins from freshly reset singletons. The manager has to
 * exist before the app moves to the background, because it reacts to that move.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/UI/Application.hpp"
#include "tests/GXLocationManager/ConfigTestFixture.hpp"

namespace gx {
namespace {

using TaskId = BackgroundTaskManager::TaskId;
// Returned by createBackgroundTask and startPreventSuspend when the platform grants no task.
// stopPreventSuspend returns it every time.
constexpr TaskId kInvalid = BackgroundTaskManager::kInvalidTask;

// A device whose app may update in the background with always permission,
// the configuration over private files and a fresh task manager.
class BackgroundTaskManagerTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    platform::sim::SimWorld::resetForTesting();
    platform::NotificationCenter::shared().removeAllObservers();
    LocationAuthorization::resetForTesting();
    // Listing the location mode is what lets the renewal manager allow background updates. With
    // only fetch it does not, as CreatesOwnManagerForRenewal shows.
    world().setInfoDictionary({{"UIBackgroundModes", {"location", "fetch"}}});
    world().setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
    // Runs the loop dry before the manager is reset, so the authorization change queued above has
    // been handled first.
    loop().runUntilIdle();
    BackgroundTaskManager::resetForTesting();
  }

  void TearDown() override {
    // The manager and authorization are reset while the configuration fixture still exists. The
    // loop then drains posted main-thread work before ConfigTest tears down.
    BackgroundTaskManager::resetForTesting();
    LocationAuthorization::resetForTesting();
    loop().runUntilIdle();
    ConfigTest::TearDown();
    platform::sim::SimWorld::resetForTesting();
  }

  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }
  BackgroundTaskManager& tasks() { return BackgroundTaskManager::sharedInstance(); }
  platform::Application& app() { return platform::Application::shared(); }

  bool isOpen(TaskId id) {
    // Asks the platform application rather than the manager, so this sees whether the platform
    // task is really still open, whatever the manager's lists say.
    auto open = app().openBackgroundTasks();
    return std::find(open.begin(), open.end(), id) != open.end();
  }

  // The manager exists first, so that it hears the move.
  void toBackground(double allowance = 180) {
    tasks();
    // The allowance becomes the app's remaining background time. A held task plans its timer from
    // this value.
    world().setBackgroundTimeAllowance(allowance);
    world().sendToBackground();
    loop().runUntilIdle();
  }

  void setTracking(bool enabled, bool preventSuspend) {
    // Prevent-suspend goes through a configuration update and tracking through setEnabled. The
    // manager reacts to both settings when it decides on a suspend task.
    config().updateWithBlock([&](GXConfigBuilder& b) { b.setPreventSuspend(preventSuspend); });
    config().setEnabled(enabled);
  }

  // Feeds a fix whenever the renewal's manager is updating, once a second.
  void driveFor(double seconds) {
    for (double t = 0; t < seconds; t += 1) {
      advance(1);
      if (tasks().locationManager()->isUpdatingLocation()) {
        platform::LocationFix fix;
        fix.latitude = 52.52;
        fix.longitude = 13.405;
        fix.horizontalAccuracy = 20;
        fix.speed = 0;
        fix.timestamp = now();
        world().feedFix(fix);
      }
      // Draining after each second lets the fix stop the renewal, and lets the next timer be
      // planned, before time moves on.
      loop().runUntilIdle();
    }
  }
};

TEST_F(BackgroundTaskManagerTest, CreatesOwnManagerForRenewal) {
  const auto& manager = tasks().locationManager();
  ASSERT_TRUE(manager);
  // The renewal manager asks for hundred-metre accuracy, and its delegate is the task manager
  // itself.
  EXPECT_EQ(manager->desiredAccuracy(), platform::kLocationAccuracyHundredMeters);
  EXPECT_TRUE(manager->allowsBackgroundLocationUpdates());
  EXPECT_EQ(manager->delegate(), &tasks());

  // After a reset the next tasks() call builds a new manager, which reads the changed background
  // modes.
  BackgroundTaskManager::resetForTesting();
  world().setInfoDictionary({{"UIBackgroundModes", {"fetch"}}});
  EXPECT_FALSE(tasks().locationManager()->allowsBackgroundLocationUpdates());
}

TEST_F(BackgroundTaskManagerTest, BeginsAndEndsTasksOnMain) {
  const TaskId id = tasks().createBackgroundTask();
  ASSERT_NE(id, kInvalid);
  EXPECT_EQ(tasks().backgroundTasks(), std::vector<TaskId>{id});
  EXPECT_TRUE(isOpen(id));
  // Creating a task logs its identifier exactly once.
  EXPECT_EQ(countLines(LogFlag::Info, std::to_string(id)), 1u);

  // The end is posted to the main loop, so the platform task stays open until the loop runs.
  tasks().stopBackgroundTask(id);
  // Ends on a later turn of the main thread.
  EXPECT_TRUE(isOpen(id));
  loop().runUntilIdle();
  EXPECT_FALSE(isOpen(id));
  EXPECT_TRUE(tasks().backgroundTasks().empty());
  // The end is logged with the identifier followed by a bracketed list holding that same
  // identifier.
  EXPECT_EQ(countLines(LogFlag::Info, std::to_string(id) + " OF [" + std::to_string(id) + "]"), 1u);

  // A second end and an invalid identifier are harmless.
  tasks().stopBackgroundTask(id);
  // Only the repeated stop of the known id warns. Stopping kInvalid adds no warning, so the total
  // count stays at one.
  tasks().stopBackgroundTask(kInvalid);
  loop().runUntilIdle();
  EXPECT_EQ(countLines(LogFlag::Warning,
                       "Failed to find backgroundTask: " + std::to_string(id) + ".  Ignoring."),
            1u);
  EXPECT_EQ(countLines(LogFlag::Warning, "Failed to find backgroundTask"), 1u);
}

TEST_F(BackgroundTaskManagerTest, OperationsFromAnotherThreadHopToMain) {
  std::atomic<TaskId> plain{kInvalid};
  std::atomic<TaskId> held{kInvalid};
  std::atomic<bool> done{false};
  // The worker's calls are carried out on the main loop, so this thread keeps running the loop
  // until the worker reports done.
  std::thread worker([&] {
    plain = tasks().createBackgroundTask();
    held = tasks().startPreventSuspend(kInvalid);
    done = true;
  });
  EXPECT_TRUE(loop().runUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_NE(plain.load(), kInvalid);
  EXPECT_NE(held.load(), kInvalid);
  EXPECT_EQ(tasks().preventSuspendTasks(), std::vector<TaskId>{held.load()});
  // The held task also appears among the plain background tasks, which makes two in all.
  EXPECT_EQ(tasks().backgroundTasks().size(), 2u);
}

TEST_F(BackgroundTaskManagerTest, AnInvalidTaskIsNeverRecorded) {
  // After termination the platform grants no task. Neither list records kInvalid, and each refused
  // request logs one warning.
  world().terminate();
  loop().runUntilIdle();
  EXPECT_EQ(tasks().createBackgroundTask(), kInvalid);
  EXPECT_EQ(tasks().startPreventSuspend(kInvalid), kInvalid);
  EXPECT_TRUE(tasks().backgroundTasks().empty());
  EXPECT_TRUE(tasks().preventSuspendTasks().empty());
  EXPECT_EQ(countLines(LogFlag::Warning, "The platform granted no background task"), 2u);
}

TEST_F(BackgroundTaskManagerTest, ExpiringTasksAreEndedInTheirHandler) {
  const TaskId plain = tasks().createBackgroundTask();
  const TaskId held = tasks().startPreventSuspend(kInvalid);
  toBackground();
  ASSERT_TRUE(tasks().hasPreventSuspendTimer());

  ASSERT_TRUE(app().expireBackgroundTaskForTesting(plain));
  ASSERT_TRUE(app().expireBackgroundTaskForTesting(held));
  // Runs right after the expirations' turns: the tasks are gone by then, not
  // left for a later turn.
  std::vector<TaskId> leftAfterHandlers = {kInvalid};
  // This closure is posted after both expirations have run. It sees an empty list, which shows
  // each expiration handler ended its own task.
  loop().post([&] { leftAfterHandlers = tasks().backgroundTasks(); });
  loop().runUntilIdle();
  EXPECT_TRUE(leftAfterHandlers.empty());
  EXPECT_EQ(countLines(LogFlag::Warning, "FORCE KILL BACKGROUND TASK: " + std::to_string(plain) +
                                             ", remaining time: "),
            1u);
  EXPECT_TRUE(tasks().backgroundTasks().empty());
  EXPECT_TRUE(tasks().preventSuspendTasks().empty());
  // Losing the last held task also cancels the prevent-suspend timer.
  EXPECT_FALSE(tasks().hasPreventSuspendTimer());
  // The handlers do not end their tasks a second time, so no lookup warning appears.
  EXPECT_EQ(countLines(LogFlag::Warning, "Failed to find backgroundTask"), 0u);

  // A holder of the expired identifier gets a new task.
  const TaskId renewed = tasks().startPreventSuspend(held);
  EXPECT_NE(renewed, held);
  EXPECT_NE(renewed, kInvalid);
}

TEST_F(BackgroundTaskManagerTest, AHeldTaskIsKeptAndStoppingAnswersInvalid) {
  const TaskId held = tasks().startPreventSuspend(kInvalid);
  ASSERT_NE(held, kInvalid);
  // Passing an id that is already held returns it unchanged and opens no second task.
  EXPECT_EQ(tasks().startPreventSuspend(held), held);
  EXPECT_EQ(tasks().backgroundTasks().size(), 1u);
  EXPECT_EQ(tasks().preventSuspendTasks(), std::vector<TaskId>{held});

  // stopPreventSuspend returns kInvalid whatever it is given, so a holder can store the result as
  // its cleared id. Given kInvalid, the list is left untouched.
  EXPECT_EQ(tasks().stopPreventSuspend(kInvalid), kInvalid);
  EXPECT_EQ(tasks().preventSuspendTasks().size(), 1u);
  EXPECT_EQ(tasks().stopPreventSuspend(held), kInvalid);
  // The platform task is ended on a later turn of the loop.
  loop().runUntilIdle();
  EXPECT_TRUE(tasks().preventSuspendTasks().empty());
  EXPECT_FALSE(isOpen(held));
}

TEST_F(BackgroundTaskManagerTest, PleaseStayAwakePlansFromTheRemainingTime) {
  struct Case {
    double remaining;
    bool timer;
    double firesIn;
    bool renewsAtOnce;
  };
  // At 200 s remaining nothing is planned. From 180 down to 20 s a timer fires 10 s before the
  // time runs out: 180 gives 170, 25 gives 15, 20 gives 10. At 15 s renewal starts at once, with
  // location updates.
  const std::vector<Case> cases = {
      {200, false, 0, false}, {180, true, 170, false}, {25, true, 15, false},
      {20, true, 10, false},  {15, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    // Each case rebuilds the manager and the world. The world reset also clears the background
    // modes, so they are set again below.
    BackgroundTaskManager::resetForTesting();
    platform::sim::SimWorld::resetForTesting();
    world().setInfoDictionary({{"UIBackgroundModes", {"location"}}});
    world().setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
    toBackground(c.remaining);
    ASSERT_NE(tasks().startPreventSuspend(kInvalid), kInvalid);
    tasks().pleaseStayAwake();
    EXPECT_EQ(tasks().hasPreventSuspendTimer(), c.timer);
    if (c.timer) {
      EXPECT_NEAR(tasks().preventSuspendTimerFireDate() - now(), c.firesIn, 1e-3);
    }
    EXPECT_EQ(tasks().isAcquiringBackgroundTime(), c.renewsAtOnce);
    EXPECT_EQ(tasks().locationManager()->isUpdatingLocation(), c.renewsAtOnce);
  }
}

TEST_F(BackgroundTaskManagerTest, NothingIsPlannedWithoutAHeldTask) {
  toBackground(100);
  // A plain task does not count as held, so no timer is planned.
  tasks().createBackgroundTask();
  tasks().pleaseStayAwake();
  EXPECT_FALSE(tasks().hasPreventSuspendTimer());
}

TEST_F(BackgroundTaskManagerTest, RenewedTimeDropsATimerPlannedTooEarly) {
  toBackground(180);
  tasks().startPreventSuspend(kInvalid);
  tasks().pleaseStayAwake();
  ASSERT_TRUE(tasks().hasPreventSuspendTimer());

  // Another component's background updates renew the time to 400 s.
  world().setBackgroundTimeAllowance(400);
  platform::PlatformLocationManager other;
  other.setAllowsBackgroundLocationUpdates(true);
  other.startUpdatingLocation();
  ASSERT_GT(app().backgroundTimeRemaining(), 180);
  // With more than 180 s left, the timer planned earlier is dropped.
  tasks().pleaseStayAwake();
  EXPECT_FALSE(tasks().hasPreventSuspendTimer());
}

TEST_F(BackgroundTaskManagerTest, MovingToTheBackgroundWithHeldTasksFiresAfterTenSeconds) {
  tasks().startPreventSuspend(kInvalid);
  toBackground();
  ASSERT_TRUE(tasks().hasPreventSuspendTimer());
  // Moving to the background with a held task plans the timer 10 s ahead.
  EXPECT_NEAR(tasks().preventSuspendTimerFireDate() - now(), 10, 1e-3);
  EXPECT_EQ(countLines(LogFlag::Info, "BG time remaining: 20 | Total tasks: 1"), 1u);
  // At 9.9 s the timer has not fired. At 10.1 s it has, and the renewal updates are running.
  advance(9.9);
  EXPECT_FALSE(tasks().locationManager()->isUpdatingLocation());
  advance(0.2);
  loop().runUntilIdle();
  EXPECT_TRUE(tasks().isAcquiringBackgroundTime());
  EXPECT_TRUE(tasks().locationManager()->isUpdatingLocation());
  EXPECT_EQ(countLines(LogFlag::Info, "Prevent-suspend timer fired! (bg time remaining: "), 1u);
}

TEST_F(BackgroundTaskManagerTest, TheRenewalCycleKeepsTheAppAwake) {
  const TaskId held = tasks().startPreventSuspend(kInvalid);
  toBackground();
  // Ten minutes in the background: each renewal starts updates, the first
  // fix stops them, and 3 s later the next renewal is planned.
  driveFor(600);
  EXPECT_EQ(countLines(LogFlag::Warning, "FORCE KILL BACKGROUND TASK"), 0u);
  EXPECT_EQ(tasks().preventSuspendTasks(), std::vector<TaskId>{held});
  EXPECT_TRUE(isOpen(held));
  // Ten minutes of driving gives at least four timer firings. No task is force-ended, and the held
  // task stays open.
  EXPECT_GE(countLines(LogFlag::Info, "Prevent-suspend timer fired!"), 4u);
  EXPECT_GT(app().backgroundTimeRemaining(), 0);

  // Without the renewal the time runs out and the task is force-ended.
  tasks().stopPreventSuspend(held);
  const TaskId plain = tasks().createBackgroundTask();
  // 200 s outlasts the 180 s allowance. With no held task to trigger renewal, the expiration
  // handler force-ends the plain task.
  advance(200);
  loop().runUntilIdle();
  EXPECT_EQ(countLines(LogFlag::Warning, "FORCE KILL BACKGROUND TASK: " + std::to_string(plain)),
            1u);
  EXPECT_TRUE(tasks().backgroundTasks().empty());
}

TEST_F(BackgroundTaskManagerTest, ARenewalErrorContinuesTheCycle) {
  tasks().startPreventSuspend(kInvalid);
  toBackground();
  advance(10.1);
  loop().runUntilIdle();
  ASSERT_TRUE(tasks().isAcquiringBackgroundTime());
  platform::Error error{platform::kLocationErrorDomain, platform::kLocationErrorLocationUnknown,
                        "no fix"};
  // An error during renewal stops the updates and ends acquisition, and the error text is logged
  // as a warning.
  tasks().didFailWithError(*tasks().locationManager(), error);
  EXPECT_FALSE(tasks().isAcquiringBackgroundTime());
  EXPECT_FALSE(tasks().locationManager()->isUpdatingLocation());
  EXPECT_EQ(countLines(LogFlag::Warning, "no fix"), 1u);
  // About 3 s after the error the timer is planned again, as it is after a fix.
  advance(3.1);
  loop().runUntilIdle();
  EXPECT_TRUE(tasks().hasPreventSuspendTimer());

  // An error while not renewing is ignored.
  tasks().didFailWithError(*tasks().locationManager(), error);
  EXPECT_EQ(countLines(LogFlag::Info, "<IGNORED>"), 1u);
}

TEST_F(BackgroundTaskManagerTest, ResumingStopsTheTimerButKeepsTheTasks) {
  const TaskId held = tasks().startPreventSuspend(kInvalid);
  toBackground();
  ASSERT_TRUE(tasks().hasPreventSuspendTimer());
  // Returning to the foreground cancels the timer but keeps the held tasks. Their count is logged.
  world().bringToForeground();
  loop().runUntilIdle();
  EXPECT_FALSE(tasks().hasPreventSuspendTimer());
  EXPECT_EQ(tasks().preventSuspendTasks(), std::vector<TaskId>{held});
  EXPECT_EQ(countLines(LogFlag::Info, "Current preventSuspend tasks: 1"), 1u);
}

TEST_F(BackgroundTaskManagerTest, KeepAwakeTaskOnSuspendIsReleasedWhenTrackingStops) {
  struct Case {
    const char* name;
    bool enabled;
    bool preventSuspend;
    bool begins;
  };
  // A suspend task begins on moving to the background only when tracking is enabled and
  // prevent-suspend is on. It is then counted among the held tasks.
  const std::vector<Case> cases = {
      {"tracking with prevent-suspend", true, true, true},
      {"tracking without prevent-suspend", true, false, false},
      {"prevent-suspend without tracking", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundTaskManager::resetForTesting();
    platform::sim::SimWorld::resetForTesting();
    setTracking(c.enabled, c.preventSuspend);
    toBackground();
    EXPECT_EQ(tasks().suspendTask() != kInvalid, c.begins);
    EXPECT_EQ(tasks().preventSuspendTasks().size(), c.begins ? 1u : 0u);
  }

  // Released when tracking stops...
  const TaskId first = [&] {
    BackgroundTaskManager::resetForTesting();
    platform::sim::SimWorld::resetForTesting();
    setTracking(true, true);
    toBackground();
    return tasks().suspendTask();
  }();
  ASSERT_NE(first, kInvalid);
  // Disabling tracking ends the suspend task without running the loop, so the platform task is
  // already closed when checked.
  config().setEnabled(false);
  EXPECT_EQ(tasks().suspendTask(), kInvalid);
  EXPECT_TRUE(tasks().preventSuspendTasks().empty());
  EXPECT_FALSE(isOpen(first));

  // ...and when prevent-suspend is turned off.
  world().bringToForeground();
  loop().runUntilIdle();
  setTracking(true, true);
  toBackground();
  const TaskId second = tasks().suspendTask();
  ASSERT_NE(second, kInvalid);
  config().updateWithBlock([](GXConfigBuilder& b) { b.setPreventSuspend(false); });
  EXPECT_EQ(tasks().suspendTask(), kInvalid);
  EXPECT_FALSE(isOpen(second));
}

TEST_F(BackgroundTaskManagerTest, EndingAHeldTaskByItsIdReleasesItAndTheRenewal) {
  const TaskId held = tasks().startPreventSuspend(kInvalid);
  toBackground();
  ASSERT_TRUE(tasks().hasPreventSuspendTimer());
  // Ending a held id through the plain stop also removes it from the held list and cancels the
  // timer.
  tasks().stopBackgroundTask(held);
  loop().runUntilIdle();
  EXPECT_TRUE(tasks().preventSuspendTasks().empty());
  EXPECT_FALSE(tasks().hasPreventSuspendTimer());
  // The holder's later stop is then only a warning.
  EXPECT_EQ(tasks().stopPreventSuspend(held), kInvalid);
  EXPECT_EQ(countLines(LogFlag::Warning, "Failed to find backgroundTask"), 1u);
}

}  // namespace
}  // namespace gx
