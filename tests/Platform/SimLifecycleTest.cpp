/*
 * Drives the simulated application lifecycle through the shared Application, BackgroundFetch and
 * NotificationCenter, using the world and main loop that SimTest supplies. Each test changes the
 * world (background, foreground, suspend, terminate, relaunch, battery, wake-ups) and then runs
 * the loop until idle or advances virtual time. It has to, because notifications, handlers and
 * answers arrive on later loop turns, never inside the call that caused them. The fixture's
 * observers record notification names in posting order, so tests compare whole sequences. Location
 * managers with recording delegates show how lifecycle changes reach location services.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/UI/Application.hpp"
#include "Platform/UI/BackgroundFetch.hpp"
#include "tests/Platform/SimTestSupport.hpp"

namespace {

using platform::Application;
using platform::ApplicationState;
using platform::BackgroundFetch;
using platform::CircularRegion;
using platform::NotificationCenter;
using platform::PlatformLocationManager;
using platform::sim::AppLifecycle;
using platform::sim::LaunchOptions;
using simtest::RecordingDelegate;

// Adds notice recording on top of the shared simulation fixture; only tests that call
// observeLifecycle collect notices, so the others run without observers.
class SimLifecycleTest : public simtest::SimTest {
 protected:
  // Records the lifecycle notifications in order.
  void observeLifecycle() {
    // Seven names: the four state transitions, termination, and the power and battery changes; a
    // notification outside this list is never recorded.
    for (const char* name : {platform::kApplicationWillResignActiveNotification,
                             platform::kApplicationDidEnterBackgroundNotification,
                             platform::kApplicationWillEnterForegroundNotification,
                             platform::kApplicationDidBecomeActiveNotification,
                             platform::kApplicationWillTerminateNotification,
                             platform::kPowerStateDidChangeNotification,
                             platform::kBatteryLevelDidChangeNotification}) {
      // The tokens are kept in the fixture, yet termination still leaves the center with no
      // will-terminate observers (see the termination test), so a test that relaunches must call
      // this again to hear the new process.
      tokens_.push_back(NotificationCenter::shared().addObserver(
          name, [this](const platform::Notification& n) { notices.push_back(n.name); }));
    }
  }
  // Names in the order the observers ran; a test may clear it to look only at what follows.
  std::vector<std::string> notices;

 private:
  std::vector<NotificationCenter::Token> tokens_;
};

// Each transition is only requested by the world; state, background time and notices all change
// when the loop runs.
TEST_F(SimLifecycleTest, BackgroundAndForegroundPostTheNotificationsInOrderOnLaterTurns) {
  observeLifecycle();
  // Until the loop turns, the app still reports Active with unlimited background time.
  world().sendToBackground();
  EXPECT_EQ(Application::shared().applicationState(), ApplicationState::Active);
  EXPECT_EQ(Application::shared().backgroundTimeRemaining(), platform::kBackgroundTimeUnlimited);
  loop().runUntilIdle();
  EXPECT_EQ(Application::shared().applicationState(), ApplicationState::Background);
  // Once in the background the budget starts at 180 seconds and counts down with virtual time:
  // after advance(30), 150 remain.
  EXPECT_DOUBLE_EQ(Application::shared().backgroundTimeRemaining(), 180);
  advance(30);
  EXPECT_DOUBLE_EQ(Application::shared().backgroundTimeRemaining(), 150);
  world().bringToForeground();
  loop().runUntilIdle();
  // Each transition posts two notices: resign before enter-background, and will-enter-foreground
  // before become-active.
  EXPECT_EQ(notices, (std::vector<std::string>{"ApplicationWillResignActiveNotification",
                                               "ApplicationDidEnterBackgroundNotification",
                                               "ApplicationWillEnterForegroundNotification",
                                               "ApplicationDidBecomeActiveNotification"}));
  EXPECT_EQ(Application::shared().applicationState(), ApplicationState::Active);
}

TEST_F(SimLifecycleTest, BackgroundTasksExpireWithTheirHandlersAndAreEndedAfterwards) {
  auto& app = Application::shared();
  std::vector<uint64_t> expired;
  uint64_t first = 0;
  // The handler captures first by reference, and first is assigned before any handler can run, so
  // it records the task's own identifier.
  first = app.beginBackgroundTask([&] { expired.push_back(first); });
  uint64_t second = app.beginBackgroundTask("sync", [&] { expired.push_back(999); });
  EXPECT_NE(first, platform::kInvalidBackgroundTask);
  EXPECT_NE(first, second);
  // Forcing expiry returns true for an open task but runs its handler only on a later turn; the
  // task is then closed, so forcing it again returns false.
  EXPECT_TRUE(app.expireBackgroundTaskForTesting(first));
  EXPECT_TRUE(expired.empty());
  loop().runUntilIdle();
  EXPECT_EQ(expired, std::vector<uint64_t>{first});
  // Expiry ends the task, leaving only second open.
  EXPECT_EQ(app.openBackgroundTasks(), std::vector<uint64_t>{second});
  EXPECT_FALSE(app.expireBackgroundTaskForTesting(first));
  // Ending a task twice, or ending the invalid identifier, is accepted; the open list is simply
  // empty afterwards.
  app.endBackgroundTask(second);
  app.endBackgroundTask(second);
  app.endBackgroundTask(platform::kInvalidBackgroundTask);
  EXPECT_TRUE(app.openBackgroundTasks().empty());

  // Running out of background time expires every open task.
  uint64_t third = app.beginBackgroundTask([&] { expired.push_back(3); });
  // third was opened in the foreground; its budget starts with the background transition, so after
  // 179 seconds only first's expiry is recorded and at 180 third's handler runs.
  world().sendToBackground();
  loop().runUntilIdle();
  advance(179);
  EXPECT_EQ(expired.size(), 1u);
  advance(1);
  EXPECT_EQ(expired.back(), 3u);
  EXPECT_TRUE(app.openBackgroundTasks().empty());
  // A fresh task gets an identifier different from the expired first one.
  EXPECT_NE(third, first);
}

TEST_F(SimLifecycleTest, AutoSuspendStopsTheLoopUnlessBackgroundUpdatesRunAndCrossingsWakeIt) {
  // With auto-suspend on, a background app is suspended once its background time is gone, unless
  // something keeps it awake.
  world().setAutoSuspend(true);
  RecordingDelegate delegate;
  PlatformLocationManager manager(&delegate);
  // Allowed background updates that are actually running keep the app in Background past the
  // 180-second budget, here at 200 seconds.
  manager.setAllowsBackgroundLocationUpdates(true);
  manager.startUpdatingLocation();
  // The track starts 300 m from the depot, outside the 100 m region, so the later drive to the
  // depot is a crossing.
  drive(-300, 0);
  manager.startMonitoringForRegion(
      CircularRegion(simtest::kDepotLat, simtest::kDepotLon, 100, "stop"));
  world().sendToBackground();
  loop().runUntilIdle();
  advance(200);
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Background) << "background updates keep it awake";
  manager.stopUpdatingLocation();
  // Sending to the background again restarts the budget; start and stop below renew it once more,
  // then nothing holds the app.
  world().sendToBackground();
  // Starting updates in the background renews the time; stopping lets it lapse.
  manager.startUpdatingLocation();
  manager.stopUpdatingLocation();
  // 181 seconds is one past the 180-second budget, so auto-suspend takes hold.
  advance(181);
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Suspended);
  bool timerFired = false;
  // A suspended app's loop is stopped, so this one-second timer cannot fire while the app stays
  // suspended.
  auto timer = loop().scheduleTimer(1, false, [&] { timerFired = true; });
  // 200 m out is still outside the 100 m region: no crossing, no wake, timer still pending.
  drive(-200, 0);
  EXPECT_FALSE(timerFired);
  // Reaching the depot is an entry crossing; it resumes the app in Background, delivers the entry
  // and lets the overdue timer fire.
  drive(0, 0);
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Background);
  EXPECT_EQ(delegate.events.back(), "enter stop");
  EXPECT_TRUE(timerFired);
  // The crossing grants only a short window: 11 seconds later the app is suspended again.
  advance(11);
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Suspended);
}

TEST_F(SimLifecycleTest, TerminationKeepsRegionsAndACrossingRelaunchesIntoTheBackground) {
  observeLifecycle();
  RecordingDelegate before;
  auto manager = std::make_unique<PlatformLocationManager>(&before);
  drive(0, 0);
  manager->startMonitoringForRegion(
      CircularRegion(simtest::kDepotLat, simtest::kDepotLon, 100, "depot"));
  loop().runUntilIdle();
  bool timerFired = false;
  // Scheduled in the old process, due 5 seconds later; used below to show termination discards it.
  auto timer = loop().scheduleTimer(5, false, [&] { timerFired = true; });
  // Termination posts will-terminate only and leaves no observer of it, as the zero count shows.
  world().terminate();
  loop().runUntilIdle();
  EXPECT_EQ(notices, std::vector<std::string>{"ApplicationWillTerminateNotification"});
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Terminated);
  EXPECT_EQ(
      NotificationCenter::shared().observerCount(platform::kApplicationWillTerminateNotification),
      0u);

  RecordingDelegate after;
  std::unique_ptr<PlatformLocationManager> relaunched;
  std::vector<LaunchOptions> launches;
  // The handler runs the new process's startup; the manager it builds is the one that receives the
  // region event that caused the launch.
  world().setRelaunchHandler([&](const LaunchOptions& options) {
    launches.push_back(options);
    relaunched = std::make_unique<PlatformLocationManager>(&after);
  });
  // Moving 500 m away exits the depot region, which survived termination; that exit relaunches the
  // app in the background with the location option set.
  drive(500, 0);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(launches[0].inBackground);
  EXPECT_TRUE(launches[0].location);
  EXPECT_TRUE(Application::shared().launchedInBackground());
  EXPECT_EQ(Application::shared().applicationState(), ApplicationState::Background);
  EXPECT_EQ(after.events, std::vector<std::string>{"exit depot"});
  // The new manager sees the depot without registering it, because monitored regions outlive the
  // process.
  EXPECT_EQ(relaunched->monitoredRegions().size(), 1u);
  // before keeps only the single event it had before termination.
  EXPECT_TRUE(before.events.size() == 1u) << "the old process hears nothing";
  // Ten seconds passes the 5-second timer's due time, so it would have fired had it survived.
  advance(10);
  EXPECT_FALSE(timerFired) << "the old process's timers died with it";
}

TEST_F(SimLifecycleTest, SuspendedAppIsKilledSilentlyAndRelaunchInForegroundBecomesActive) {
  observeLifecycle();
  // Suspending is asynchronous like the other transitions, hence the loop turn before checking.
  world().suspend();
  loop().runUntilIdle();
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Suspended);
  // Clearing here means anything termination posted would still show up in notices below.
  notices.clear();
  // A suspended app is killed at once, without a loop turn, and the check below shows it posts
  // nothing: notices ends up holding only the relaunch's become-active.
  world().terminate();
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Terminated);
  // A terminated app refuses background tasks with the invalid identifier; after relaunch it hands
  // out real ones again.
  EXPECT_EQ(Application::shared().beginBackgroundTask([] {}), platform::kInvalidBackgroundTask);
  // Needed because termination dropped the observers registered above.
  observeLifecycle();
  // Both options false: a foreground launch, which goes straight to become-active without a
  // background notice.
  world().relaunch(LaunchOptions{false, false});
  loop().runUntilIdle();
  EXPECT_EQ(notices, std::vector<std::string>{"ApplicationDidBecomeActiveNotification"});
  EXPECT_FALSE(Application::shared().launchedInBackground());
  EXPECT_NE(Application::shared().beginBackgroundTask([] {}), platform::kInvalidBackgroundTask);
}

TEST_F(SimLifecycleTest, BatteryNeedsMonitoringAndPowerSaveChangesAreNotified) {
  observeLifecycle();
  auto& app = Application::shared();
  world().setBattery(0.5f, platform::BatteryState::Charging);
  // Until monitoring is enabled the level reads -1 and the state Unknown, whatever the world
  // holds.
  EXPECT_EQ(app.batteryLevel(), -1.0f);
  EXPECT_EQ(app.batteryState(), platform::BatteryState::Unknown);
  app.setBatteryMonitoringEnabled(true);
  EXPECT_EQ(app.batteryLevel(), 0.5f);
  EXPECT_EQ(app.batteryState(), platform::BatteryState::Charging);
  // One level change and low-power mode set twice; the repeat adds no second notice, and both
  // notices wait for the loop.
  world().setBattery(0.4f, platform::BatteryState::Charging);
  world().setLowPowerMode(true);
  world().setLowPowerMode(true);
  EXPECT_TRUE(notices.empty());
  loop().runUntilIdle();
  // The notices come in the order of the changes: battery level first, then power state.
  EXPECT_EQ(notices, (std::vector<std::string>{"BatteryLevelDidChangeNotification",
                                               "PowerStateDidChangeNotification"}));
  EXPECT_TRUE(app.isLowPowerModeEnabled());
}

TEST_F(SimLifecycleTest, InfoDictionarySettingsURLAndNotificationPermission) {
  auto& app = Application::shared();
  // The default info dictionary declares the location background mode; replacing it with fetch
  // alone removes it.
  EXPECT_TRUE(app.hasBackgroundMode("location"));
  world().setInfoDictionary({{"UIBackgroundModes", {"fetch"}}});
  EXPECT_FALSE(app.hasBackgroundMode("location"));
  EXPECT_EQ(app.backgroundModes(), std::vector<std::string>{"fetch"});

  std::vector<bool> opened;
  // Both openURL answers come on a later turn: the settings URL opens and is recorded by the
  // world, the other URL answers false and is not recorded.
  app.openURL(platform::kOpenSettingsURLString, [&](bool ok) { opened.push_back(ok); });
  app.openURL("mailto:ops@example.com", [&](bool ok) { opened.push_back(ok); });
  EXPECT_TRUE(opened.empty());
  loop().runUntilIdle();
  EXPECT_EQ(opened, (std::vector<bool>{true, false}));
  EXPECT_EQ(world().openedURLs(), std::vector<std::string>{platform::kOpenSettingsURLString});

  // The first request settles on false before the answer is changed to true; the second finds the
  // question already decided and also gets false.
  world().setNotificationPromptAnswer(false);
  std::vector<bool> granted;
  app.requestNotificationAuthorization([&](bool ok) { granted.push_back(ok); });
  world().setNotificationPromptAnswer(true);
  app.requestNotificationAuthorization([&](bool ok) { granted.push_back(ok); });
  loop().runUntilIdle();
  EXPECT_EQ(granted, (std::vector<bool>{false, false})) << "the first answer sticks";
  EXPECT_EQ(app.notificationAuthorizationStatus(),
            platform::NotificationAuthorizationStatus::Denied);
}

TEST_F(SimLifecycleTest, WakeUpListenersAreReplacedByNameFinishedOrTimedOut) {
  auto& fetch = BackgroundFetch::shared();
  std::vector<std::string> calls;
  fetch.addListener(
      "engine", [&](const std::string& id) { calls.push_back("old " + id); },
      [&](const std::string& id) { calls.push_back("old timeout " + id); });
  // Adding under a name already in use replaces the earlier pair, so the "old" callbacks never
  // run.
  fetch.addListener(
      "engine", [&](const std::string& id) { calls.push_back("fire " + id); },
      [&](const std::string& id) { calls.push_back("timeout " + id); });
  fetch.addListener(
      "other", [&](const std::string& id) { calls.push_back("other " + id); },
      [&](const std::string&) {});
  // Before configure, forcing a wake-up starts no tasks.
  EXPECT_TRUE(fetch.fireForTesting().empty()) << "not configured yet";
  std::vector<bool> configured;
  // configure answers true the first time and false after; the interval still reads 0 after the
  // 900 call, so the second call left the first one's interval in place.
  fetch.configure(BackgroundFetch::kMinimumInterval,
                  [&](bool first) { configured.push_back(first); });
  fetch.configure(900, [&](bool first) { configured.push_back(first); });
  loop().runUntilIdle();
  EXPECT_EQ(configured, (std::vector<bool>{true, false}));
  EXPECT_EQ(fetch.minimumInterval(), 0);
  // The replaced engine listener appears once, not twice.
  EXPECT_EQ(fetch.listenerNames(), (std::vector<std::string>{"engine", "other"}));

  // One task per listener, ids[0] for engine and ids[1] for other as the calls show; the fire
  // callbacks wait for the loop.
  auto ids = fetch.fireForTesting();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(calls.empty());
  loop().runUntilIdle();
  EXPECT_EQ(calls, (std::vector<std::string>{"fire " + ids[0], "other " + ids[1]}));
  // Finishing engine's task and an unknown id; 30 seconds later no timeout has been recorded,
  // since engine finished and other's timeout callback records nothing, and no task is left
  // pending.
  fetch.finish(ids[0]);
  fetch.finish("unknown");
  advance(30);
  EXPECT_EQ(calls.size(), 2u) << "finished and the other listener has no timeout output";
  EXPECT_TRUE(fetch.pendingTasks().empty());

  fetch.removeListener("other");
  ids = fetch.fireForTesting();
  ASSERT_EQ(ids.size(), 1u);
  // A forced time-out runs the timeout callback on a later turn; finishing afterwards and waiting
  // 60 seconds adds no second timeout.
  fetch.timeOutForTesting();
  loop().runUntilIdle();
  EXPECT_EQ(calls.back(), "timeout " + ids[0]);
  fetch.finish(ids[0]);
  advance(60);
  EXPECT_EQ(calls.back(), "timeout " + ids[0]);
}

TEST_F(SimLifecycleTest, AWakeUpWakesASuspendedApp) {
  auto& fetch = BackgroundFetch::shared();
  fetch.configure(0);
  std::vector<std::string> calls;
  fetch.addListener(
      "engine", [&](const std::string& id) { calls.push_back(id); }, [&](const std::string&) {});
  world().suspend();
  loop().runUntilIdle();
  // A wake-up sent to a suspended app resumes it in Background and runs the listener once.
  world().backgroundWakeUp();
  loop().runUntilIdle();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Background);
}

TEST_F(SimLifecycleTest, WakeUpsComeOnlyToABackgroundAppOutsideLowPowerModeUnlessForced) {
  auto& fetch = BackgroundFetch::shared();
  fetch.configure(0);
  std::vector<std::string> calls;
  fetch.addListener(
      "engine", [&](const std::string& id) { calls.push_back(id); }, [&](const std::string&) {});
  // An active app is not woken, so no listener runs.
  world().backgroundWakeUp();
  loop().runUntilIdle();
  EXPECT_TRUE(calls.empty()) << "an active app is not woken";
  world().sendToBackground();
  loop().runUntilIdle();
  // In the background, low-power mode drops the wake-up entirely: no call and no pending task.
  world().setLowPowerMode(true);
  world().backgroundWakeUp();
  loop().runUntilIdle();
  EXPECT_TRUE(calls.empty()) << "low-power mode holds wake-ups back";
  EXPECT_TRUE(fetch.pendingTasks().empty());
  world().setLowPowerMode(false);
  world().backgroundWakeUp();
  loop().runUntilIdle();
  EXPECT_EQ(calls.size(), 1u);
  world().bringToForeground();
  loop().runUntilIdle();
  // fireForTesting skips the state and power checks, starting a task even in the foreground.
  EXPECT_EQ(fetch.fireForTesting().size(), 1u) << "a test may force one whatever the state";
  loop().runUntilIdle();
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(SimLifecycleTest, DroppingCallbacksThatOwnServicesDoesNotReenterALockedWorld) {
  // Each callback owns a service whose destructor talks to the world.
  auto owning = [] {
    // Each callback's capture owns a PlatformLocationManager, so destroying the callback runs that
    // manager's destructor, which reaches into the world.
    return [manager = std::make_shared<PlatformLocationManager>()](const std::string&) {};
  };
  auto& fetch = BackgroundFetch::shared();
  fetch.addListener("engine", owning(), owning());
  fetch.addListener("engine", owning(), owning());
  // Replacing and removing listeners, ending a task and terminating with a task and listener still
  // held all destroy such callbacks; the test passes if none of these drops runs into the world
  // while it is locked, and the world still ends Terminated.
  fetch.removeListener("engine");
  auto& app = Application::shared();
  auto task = app.beginBackgroundTask([manager = std::make_shared<PlatformLocationManager>()] {});
  app.endBackgroundTask(task);
  app.beginBackgroundTask([manager = std::make_shared<PlatformLocationManager>()] {});
  fetch.addListener("engine", owning(), owning());
  world().terminate();
  loop().runUntilIdle();
  EXPECT_EQ(world().lifecycle(), AppLifecycle::Terminated);
  platform::sim::SimWorld::resetForTesting();
}

}  // namespace
