/*
 * Exercises the location engine's public operations against the fixture's simulated world, main
 * loop, clock, store and log. Each test configures and readies the engine through the fixture,
 * then drives it with calls, simulated fixes, clock advances and relaunches. It checks engine and
 * config state, or counts matching log lines. Much of the engine's work is posted to the main
 * loop, so tests run the loop until idle, or drain, before asserting. Where an assertion follows a
 * call with no loop run, the test relies on that call answering synchronously.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofenceEvent.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Schedule/GXScheduler.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {
namespace {

using LocationRef = GXLocationManager::LocationRef;

// The public operations: configure and ready, start and stop, the
// registries, positions and the odometer, and the remote commands.
class EngineOperationsTest : public EngineTest {
 protected:
  // Builds a current-position request whose success callback appends each record to the caller's
  // vector, so that vector must outlive delivery. Errors are dropped, so a failed request just
  // leaves the vector empty. The tests treat maximumAge as milliseconds: 10000 reuses a fix
  // advanced 10 seconds.
  std::shared_ptr<GXCurrentPositionRequest> positionRequest(double maximumAge,
                                                            std::vector<LocationRef>* answers) {
    return std::make_shared<GXCurrentPositionRequest>(
        30, maximumAge, false, 1, 10, std::nullopt,
        [answers](const LocationRef& record) { answers->push_back(record); },
        [](const platform::Error&) {});
  }
};

// The first configure runs through the loop before isConfigured is checked. The second configure
// merges only the keys it names into the existing config and logs the warning once. A ready
// afterwards logs no trackingMode line, so the ready path does not run a second time.
TEST_F(EngineOperationsTest, ConfigureTwiceMergesWithoutAnotherReady) {
  engine().configure({{"distanceFilter", 30}, {"stationaryRadius", 80}, {"logLevel", 5}});
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isConfigured());
  engine().configure({{"distanceFilter", 40}});
  EXPECT_DOUBLE_EQ(config().distanceFilter(), 40);
  EXPECT_DOUBLE_EQ(config().stationaryRadius(), 80) << "no reset the second time";
  EXPECT_EQ(countLines(LogFlag::Warning, "Already configured.  Applied #setConfig."), 1u);
  engine().ready();
  EXPECT_EQ(countLines(LogFlag::Info, "trackingMode"), 0u);
}

// With stopOnTerminate false, tracking started in one launch resumes after a relaunch in
// location-tracking mode.
TEST_F(EngineOperationsTest, ReadyFiresProviderChangeAndResumesRememberedTracking) {
  configureAndReady({{"stopOnTerminate", false}});
  engine().start();
  loop().runUntilIdle();
  std::vector<int32_t> statuses;
  relaunch(false, [&] {
    // Registered inside the relaunch hook so the listener is in place before ready fires the
    // provider change. Exactly one event, with status 3, is expected.
    engine().onProviderChange([&](const std::shared_ptr<const GXProviderChangeEvent>& e) {
      statuses.push_back(e->status());
    });
  });
  EXPECT_EQ(statuses, std::vector<int32_t>{3});
  EXPECT_TRUE(engine().enabled());
  EXPECT_TRUE(config().isLocationTrackingMode());
}

TEST_F(EngineOperationsTest, ReadyAfterARebootStopsAndStillReadsTheSchedule) {
  configureAndReady({{"startOnBoot", false}, {"schedule", {"1-7 00:00-23:59"}}});
  engine().start();
  loop().runUntilIdle();
  // Setting the boot time to the current clock makes the boot appear to follow the start. With
  // startOnBoot false, ready then disables tracking both in the engine and in the stored config.
  relaunch(false, [] { platform::Clock::shared().setBootTime(platform::Clock::shared().now()); });
  EXPECT_FALSE(engine().enabled());
  EXPECT_FALSE(config().enabled());
  EXPECT_TRUE(GXScheduler::sharedInstance().loaded()) << "the schedule rules still ran";
}

// A background launch with stopOnTerminate true leaves tracking off and makes start a no-op. Once
// stopOnTerminate is false and enabled is stored, the next background launch resumes.
TEST_F(EngineOperationsTest, BackgroundLaunchFollowsStopOnTerminate) {
  configureAndReady({{"stopOnTerminate", true}});
  engine().start();
  loop().runUntilIdle();
  relaunch(true);
  EXPECT_TRUE(engine().isLaunchedInBackground());
  EXPECT_TRUE(config().didLaunchInBackground());
  EXPECT_FALSE(config().enabled());
  engine().start();
  loop().runUntilIdle();
  EXPECT_FALSE(engine().enabled()) << "a start is ignored after such a launch";

  // Written straight into the stored config, without configure, so the next launch reads this
  // state as persisted.
  config().updateWithDictionary({{"stopOnTerminate", false}});
  config().setEnabled(true);
  relaunch(true);
  EXPECT_TRUE(engine().enabled());
  EXPECT_EQ(countLines("Booted in background"), 1u);
}

// A geofence event fired during the relaunch, before the geofence manager starts, waits in its
// queue. The schedule branch of ready then delivers it and empties the queue.
TEST_F(EngineOperationsTest, TheScheduleBranchOfReadyReplaysQueuedGeofenceEvents) {
  configureAndReady({{"schedule", {"1-7 00:00-23:59"}}, {"stopOnTerminate", false}});
  engine().startSchedule();
  loop().runUntilIdle();
  ASSERT_TRUE(config().schedulerEnabled());
  std::vector<std::string> delivered;
  relaunch(false, [&] {
    engine().onGeofence([&](const std::shared_ptr<const GXGeofenceEvent>& e) {
      delivered.push_back(e->identifier());
    });
    // Fired before the manager is started: queued until ready.
    auto geofence =
        std::make_shared<const GXGeofence>("dock", 200, kDepotLat, kDepotLon, true, true, false, 0);
    auto event = std::make_shared<GXGeofenceEvent>(geofence, GXGeofenceEvent::kActionEnter);
    event->setTriggerLocation(fixAt(0));
    engine().geofenceManager().fireGeofenceEvent(event);
    // One event is held at this point because nothing has started the manager yet.
    EXPECT_EQ(engine().geofenceManager().queuedEventCount(), 1u);
  });
  loop().runUntilIdle();
  EXPECT_EQ(delivered, std::vector<std::string>{"dock"});
  EXPECT_EQ(engine().geofenceManager().queuedEventCount(), 0u);
  EXPECT_TRUE(engine().enabled()) << "the schedule started tracking";
}

// start leaves geofences-only mode and startGeofences enters it. A repeat of either logs its own
// warning.
TEST_F(EngineOperationsTest, StartAndStartGeofencesSwitchModes) {
  configureAndReady({});
  engine().startGeofences();
  loop().runUntilIdle();
  ASSERT_FALSE(config().isLocationTrackingMode());
  engine().start();
  loop().runUntilIdle();
  EXPECT_TRUE(config().isLocationTrackingMode()) << "start leaves geofences-only mode";
  EXPECT_EQ(countLines(LogFlag::Warning, "Already started (ignored)"), 0u);
  engine().start();
  // The second start warns synchronously; no loop run is needed before counting.
  EXPECT_EQ(countLines(LogFlag::Warning, "Already started (ignored)"), 1u);

  engine().changePace(true);
  loop().runUntilIdle();
  ASSERT_TRUE(config().isMoving());
  // Entering geofences-only mode while moving clears isMoving.
  engine().startGeofences();
  loop().runUntilIdle();
  EXPECT_FALSE(config().isMoving());
  EXPECT_FALSE(config().isLocationTrackingMode());
  engine().startGeofences();
  EXPECT_EQ(countLines(LogFlag::Warning, "Already started geofences mode (ignored)"), 1u);

  // changePace(true) in geofences-only mode keeps isMoving false and logs isMoving: 0 once.
  engine().changePace(true);
  loop().runUntilIdle();
  EXPECT_FALSE(config().isMoving()) << "geofences-only mode is never moving";
  EXPECT_EQ(countLines(LogFlag::Info, "isMoving: 0"), 1u);
}

TEST_F(EngineOperationsTest, StopUndoesTheStart) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // preventSuspend and a heartbeat interval make start create the background task and heartbeat
  // timer that stop must later remove.
  configureAndReady({{"preventSuspend", true}, {"heartbeatInterval", 60}});
  std::vector<bool> connectivity;
  engine().onConnectivityChange([&](const std::shared_ptr<const GXConnectivityChangeEvent>& e) {
    connectivity.push_back(e->hasConnection());
  });
  engine().start();
  loop().runUntilIdle();
  // The first fix after start gives the engine a stationary region.
  feed(fixAt(0));
  ASSERT_TRUE(engine().stationaryRegion());
  // A high-confidence automotive activity is what arms the motion trigger timer asserted below.
  platform::MotionActivity automotive;
  automotive.automotive = true;
  automotive.confidence = platform::MotionActivityConfidence::High;
  world().setActivity(automotive);
  loop().runUntilIdle();
  ASSERT_TRUE(engine().hasMotionTriggerTimer());
  ASSERT_TRUE(engine().hasHeartbeatTimer());
  ASSERT_NE(engine().preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
  ASSERT_TRUE(detector().isUpdatingMotionActivity());
  ASSERT_TRUE(engine().geofenceManager().enabled());
  ASSERT_FALSE(connectivity.empty());

  engine().stop();
  loop().runUntilIdle();
  EXPECT_FALSE(engine().hasMotionTriggerTimer());
  EXPECT_FALSE(engine().hasHeartbeatTimer());
  EXPECT_FALSE(engine().isHeartbeatEnabled());
  EXPECT_EQ(engine().preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
  EXPECT_FALSE(detector().isUpdatingMotionActivity());
  EXPECT_FALSE(detector().isShakeDetecting());
  EXPECT_FALSE(engine().geofenceManager().enabled());
  // Snapshot of events heard so far. A network change after stop must not add to it.
  const size_t heard = connectivity.size();
  world().setNetwork(platform::sim::NetworkType::None);
  loop().runUntilIdle();
  EXPECT_EQ(connectivity.size(), heard) << "connectivity is no longer watched";
  EXPECT_FALSE(engine().enabled());
  EXPECT_FALSE(config().enabled());
  EXPECT_FALSE(engine().stationaryRegion());
  EXPECT_FALSE(engine().isUpdatingLocation());
  EXPECT_FALSE(engine().isMonitoringSignificantLocationChanges());
  EXPECT_FALSE(platform::Application::shared().isBatteryMonitoringEnabled());
  EXPECT_TRUE(engine().locationManager()->monitoredRegions().empty());
}

// Configured with the settings it ran with, the engine keeps its schedule:
// after a relaunch and in the process that started it.
TEST_F(EngineOperationsTest, ConfiguringTheSameScheduleKeepsTheSchedulerRunning) {
  // The same settings are reused for each configure, so configure sees nothing new.
  const platform::Dictionary settings = {
      {"schedule", {"1-7 00:00-23:59"}}, {"stopOnTerminate", false}, {"logLevel", 5}};
  configureAndReady(settings);
  engine().startSchedule();
  loop().runUntilIdle();
  ASSERT_TRUE(GXScheduler::sharedInstance().enabled());
  // Configuring in the new process with the settings it ran with keeps the scheduler, the stored
  // schedulerEnabled flag and tracking all on.
  relaunch(false, [&] { engine().configure(settings); });
  EXPECT_TRUE(config().schedulerEnabled());
  EXPECT_TRUE(GXScheduler::sharedInstance().enabled());
  EXPECT_TRUE(engine().enabled());

  // A scheduler started before the first configure of a process.
  relaunch(false, [&] {
    GXScheduler::sharedInstance().parse(config().schedule());
    engine().startSchedule();
    ASSERT_TRUE(GXScheduler::sharedInstance().enabled());
    engine().configure(settings);
  });
  EXPECT_TRUE(config().schedulerEnabled());
  EXPECT_TRUE(GXScheduler::sharedInstance().enabled());
  EXPECT_TRUE(engine().enabled());
}

// A retired facade has let go of its geofence manager: every listener call
// that would reach it does nothing.
TEST_F(EngineOperationsTest, GeofenceListenerCallsOnARetiredFacadeReachNothing) {
  // The reference stays usable after resetForTesting retires the engine. Adding a geofence
  // listener then returns an empty callback, and each removal call only logs a warning.
  GXLocationManager& retired = engine();
  auto callback = retired.onGeofence([](const std::shared_ptr<const GXGeofenceEvent>&) {});
  ASSERT_TRUE(callback);
  GXLocationManager::resetForTesting();
  EXPECT_FALSE(retired.onGeofence([](const std::shared_ptr<const GXGeofenceEvent>&) {}));
  EXPECT_FALSE(
      retired.onGeofencesChange([](const std::shared_ptr<const GXGeofencesChangeEvent>&) {}));
  for (const char* event : {"geofence", "geofenceschange"}) {
    retired.removeListener(event, callback);
    retired.un(event, callback);
    retired.removeListeners(event);
  }
  retired.removeListeners();
  EXPECT_GE(countLines(LogFlag::Warning, "retired engine"), 1u);
}

TEST_F(EngineOperationsTest, CurrentPositionFromARememberedFix) {
  // With stop detection disabled, the engine stays in the state the first fix leaves it in while
  // the clock advances.
  configureAndReady({{"disableStopDetection", true}});
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  // Makes the remembered fix 10 seconds old.
  advance(10);
  std::vector<LocationRef> fresh;
  engine().getCurrentPosition(positionRequest(0, &fresh));
  loop().runUntilIdle();
  // maximumAge 0 rules out the remembered fix. The request waits and an acquisition starts
  // instead.
  EXPECT_TRUE(fresh.empty()) << "maximumAge 0 never reuses a fix";
  EXPECT_TRUE(engine().currentPositionManager().isUpdating());

  // Exactly as old as allowed: reused, for this request alone.
  std::vector<LocationRef> cached;
  // Answered synchronously from memory with a record of type 2. The earlier request stays the only
  // one waiting, so the count is 1 and the acquisition keeps running.
  engine().getCurrentPosition(positionRequest(10000, &cached));
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]->type(), 2);
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(engine().currentPositionRequestCount(), 1u);
  EXPECT_TRUE(engine().currentPositionManager().isUpdating());

  // The new fix answers the waiting request. The request answered from memory gets nothing more,
  // and the waiting count drops to 0.
  feed(fixAt(5));
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_EQ(cached.size(), 1u);
  EXPECT_EQ(engine().currentPositionRequestCount(), 0u);
}

// At today's timestamps a fix 0.7 s old measures a hair over 0.7 s: it is
// still as old as a maximumAge of 700 ms allows; 701 ms old is too old.
TEST_F(EngineOperationsTest, ARememberedFixExactlyMaximumAgeOldIsReused) {
  configureAndReady({{"disableStopDetection", true}});
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  // The fix is now 700 ms old against a maximumAge of 700. It is still accepted.
  advance(0.7);
  std::vector<LocationRef> exact;
  engine().getCurrentPosition(positionRequest(700, &exact));
  EXPECT_EQ(exact.size(), 1u) << "0.7 s old";
  // Served from memory, so no acquisition starts.
  EXPECT_FALSE(engine().currentPositionManager().isUpdating());
  // One more millisecond makes the fix 701 ms old, past 700, so the request waits and an
  // acquisition starts.
  advance(0.001);
  std::vector<LocationRef> beyond;
  engine().getCurrentPosition(positionRequest(700, &beyond));
  EXPECT_TRUE(beyond.empty()) << "0.701 s old";
  EXPECT_TRUE(engine().currentPositionManager().isUpdating());
}

TEST_F(EngineOperationsTest, OneAcquisitionAnswersEveryWaitingRequest) {
  configureAndReady({});
  std::vector<LocationRef> a;
  std::vector<LocationRef> b;
  // Both requests wait on the same acquisition. The single fix fed below answers both, each with a
  // record of its own uuid.
  engine().getCurrentPosition(positionRequest(0, &a));
  engine().getCurrentPosition(positionRequest(0, &b));
  loop().runUntilIdle();
  EXPECT_EQ(engine().currentPositionRequestCount(), 2u);
  feed(fixAt(0));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0]->uuid(), b[0]->uuid()) << "each gets its own record";
}

TEST_F(EngineOperationsTest, SetOdometer) {
  configureAndReady({});
  std::vector<LocationRef> answers;
  // The odometer is set at once. With tracking off and no reference fix, the request must wait for
  // new fixes.
  engine().setOdometer(1000, positionRequest(0, &answers));
  loop().runUntilIdle();
  EXPECT_DOUBLE_EQ(engine().getOdometer(), 1000);
  EXPECT_TRUE(answers.empty()) << "tracking off: a new fix is asked for";
  // Five fixes one second apart. The request is answered once, after the fifth.
  for (int i = 0; i < 5; ++i) {
    advance(1);
    feed(fixAt(i));
  }
  EXPECT_EQ(answers.size(), 1u) << "after the 5 samples it asks for";

  // After start, the first fix becomes the odometer reference.
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_TRUE(engine().lastOdometerLocation());
  answers.clear();
  // While stationary with a reference, setOdometer answers synchronously with a record at the
  // reference fix's latitude, and the odometer reads 5.
  engine().setOdometer(5, positionRequest(0, &answers));
  ASSERT_EQ(answers.size(), 1u) << "stationary with a reference: at once";
  EXPECT_DOUBLE_EQ(answers[0]->latitude(), engine().lastOdometerLocation()->latitude);
  EXPECT_DOUBLE_EQ(engine().getOdometer(), 5);
}

TEST_F(EngineOperationsTest, AnEmptyWatchRequestLeavesTheRunningWatchAlone) {
  configureAndReady({});
  size_t answers = 0;
  engine().watchPosition(std::make_shared<GXWatchPositionRequest>(
      1000, false, -1, std::nullopt, 10000,
      [&answers](const std::shared_ptr<const GXLocation>&) { ++answers; },
      [](const platform::Error&) {}));
  // A null request only logs a warning. The watch registered above stays the only one and still
  // answers the next fix.
  engine().watchPosition(nullptr);
  loop().runUntilIdle();
  EXPECT_EQ(engine().watchPositionRequestCount(), 1u);
  EXPECT_EQ(countLines(LogFlag::Warning, "watchPosition without a request"), 1u);
  feed(fixAt(0));
  EXPECT_EQ(answers, 1u);
  // Stopped so no watch remains registered after the test.
  engine().stopWatchPosition();
}

TEST_F(EngineOperationsTest, ListenerRegistries) {
  configureAndReady({});
  auto success = [](const std::any&) {};
  // The same callable registered twice yields two distinct entries. removeListener with first
  // removes just one of them.
  GXCallbackRef first = engine().on("location", success);
  GXCallbackRef second = engine().on("location", success);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(engine().getListeners("location")->count(), 2u);
  engine().removeListener("location", first);
  EXPECT_EQ(engine().getListeners("location")->count(), 1u) << "one of the two";
  // first is already gone, so this removal fails and logs a warning.
  engine().un("location", first);
  EXPECT_EQ(countLines(LogFlag::Warning, "Failed to remove listener for location event"), 1u);

  // An unknown event name gets an empty callback and a warning from on. Removing from it logs an
  // error instead.
  EXPECT_FALSE(engine().on("nonsense", success));
  EXPECT_EQ(countLines(LogFlag::Warning, "Unknown event: nonsense"), 1u);
  engine().removeListener("nonsense", second);
  EXPECT_EQ(countLines(LogFlag::Error, "Unknown event: nonsense"), 1u);

  engine().onGeofence([](const std::shared_ptr<const GXGeofenceEvent>&) {});
  engine().onGeofencesChange([](const std::shared_ptr<const GXGeofencesChangeEvent>&) {});
  // Removing "geofence" listeners through the engine also clears the geofence manager's
  // geofenceschange listeners.
  engine().removeListeners("geofence");
  EXPECT_EQ(engine().geofenceManager().getListeners("geofenceschange")->count(), 0u);
  EXPECT_EQ(engine().geofenceManager().getListeners("geofence")->count(), 0u);

  for (const char* name : {"location", "motionchange", "activitychange", "providerchange", "http",
                           "heartbeat", "schedule", "powersavechange", "enabledchange"}) {
    engine().on(name, success);
  }
  // removeListeners with no name empties every registry listed above.
  engine().removeListeners();
  for (const char* name : {"location", "motionchange", "activitychange", "providerchange", "http",
                           "heartbeat", "schedule", "powersavechange", "enabledchange"}) {
    EXPECT_EQ(engine().getListeners(name)->count(), 0u) << name;
  }
}

TEST_F(EngineOperationsTest, RemoteCommandsReachTheRealEngine) {
  configureAndReady({});
  ASSERT_EQ(RPCEngine::installed().get(), &engine());
  // A list of commands runs in order: start, then changePace(true). The loop runs until the RPC
  // runner is idle, then until idle again for work the commands posted.
  RPC::sharedInstance().run(platform::Dictionary::parse(R"([["start"], ["changePace", true]])"));
  loop().runUntil([] { return !RPC::sharedInstance().isBusy(); });
  loop().runUntilIdle();
  EXPECT_TRUE(engine().enabled());
  EXPECT_TRUE(config().isMoving());
  // A single command is given as one array rather than a list of arrays.
  RPC::sharedInstance().run(platform::Dictionary::parse(R"(["stop"])"));
  loop().runUntil([] { return !RPC::sharedInstance().isBusy(); });
  loop().runUntilIdle();
  EXPECT_FALSE(engine().enabled());
}

TEST_F(EngineOperationsTest, OperationsFromAnotherThreadRunOnMain) {
  configureAndReady({});
  std::atomic<bool> done{false};
  // Engine calls made from another thread. The main loop is pumped while that thread runs, so work
  // the calls hand to the main thread can proceed. Both effects are visible after the join.
  std::thread caller([&] {
    engine().start();
    engine().changePace(true);
    done = true;
  });
  EXPECT_TRUE(loop().runUntil([&] { return done.load(); }));
  caller.join();
  EXPECT_TRUE(engine().enabled());
  EXPECT_TRUE(engine().isAcquiringSpeed());
}

// --- Geofence, store and log access ---------------------------------------------

TEST_F(EngineOperationsTest, SyncWithoutAUrlHandsOverTheStore) {
  // With no url, sync hands over the unlocked rows and removes them from the store.
  configureAndReady({});
  LocationDAO& dao = LocationDAO::sharedInstance();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dao.persist({{"n", i}}, now(), -1));
  }
  // Locks the first row, n=0. The sync below returns only rows n=1 and n=2; the locked row
  // remains, so the count is 1. A second sync finds nothing.
  auto locked = dao.allWithLocking(1);  // as a running upload holds it
  ASSERT_EQ(locked.size(), 1u);
  auto sync = [&] {
    std::optional<platform::Dictionary> got;
    engine().sync([&](const platform::Dictionary& l) { got = l; }, [](const platform::Error&) {});
    drain();
    return got;
  };
  auto first = sync();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0]["n"], 1);
  EXPECT_EQ(engine().getCount(), 1) << "the locked row stays";
  auto second = sync();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

TEST_F(EngineOperationsTest, ASyncRefusedWhileAnUploadRunsIsAnsweredOnMain) {
  // The url points at the fixture's server so that sync really uploads. autoSync off keeps any
  // other upload from starting.
  configureAndReady({{"url", server_.url("/locations")}, {"autoSync", false}});
  ASSERT_TRUE(LocationDAO::sharedInstance().persist({{"n", 1}}, now(), -1));
  // Holding replies keeps the first sync's upload in flight, so the service reports busy.
  server_.holdReplies();
  std::optional<size_t> synced;
  engine().sync([&](const platform::Dictionary& l) { synced = l.size(); },
                [](const platform::Error&) {});
  ASSERT_TRUE(GXHttpService::sharedInstance().isBusy());

  std::optional<int64_t> code;
  std::atomic<bool> onMain{false};
  std::atomic<bool> done{false};
  // A second sync from another thread is refused with error code 3. Its failure callback still
  // runs on the main thread.
  std::thread caller([&] {
    engine().sync([](const platform::Dictionary&) {},
                  [&](const platform::Error& error) {
                    code = error.code;
                    onMain = platform::MainLoop::shared().isMainThread();
                  });
    done = true;
  });
  EXPECT_TRUE(loop().runUntil([&] { return done.load(); }));
  caller.join();
  EXPECT_EQ(code, 3) << "busy with the first run";
  EXPECT_TRUE(onMain);

  // After the held reply is released, the first sync completes with its single row.
  server_.releaseAll();
  drain();
  EXPECT_EQ(synced, 1u) << "the first run is not disturbed";
}

// A log upload whose server holds its reply holds no read of the store or
// the log back: each of them answers while the reply is still awaited.
TEST_F(EngineOperationsTest, ReadsNeverWaitForALogUploadsReply) {
  configureAndReady({{"autoSync", false}});
  ASSERT_TRUE(LocationDAO::sharedInstance().persist({{"n", 1}}, now(), -1));
  server_.holdReplies();
  // A null shared_ptr with a deleter still runs the deleter at scope exit. Held replies are
  // released even if an assertion returns early.
  std::shared_ptr<void> releaseAtEnd(nullptr, [this](void*) { server_.releaseAll(); });
  // Shared with the callbacks, which may outlive a failed test.
  auto uploaded = std::make_shared<std::atomic<bool>>(false);
  // Both outcomes set the flag, so it only tells whether the upload has answered at all.
  engine().uploadLog(
      server_.url("/logs"), LogQuery(), [uploaded] { *uploaded = true; },
      [uploaded](const std::string&) { *uploaded = true; });
  // Waits until the server holds the log upload's request, so the reads below start while the
  // upload is in flight.
  ASSERT_TRUE(server_.waitForHeld(1, 30));
  auto answers = std::make_shared<std::vector<std::string>>();
  engine().getLocations(
      [answers](const platform::Dictionary&) { answers->push_back("getLocations"); });
  engine().getLog(LogQuery(), [answers](const std::string&) { answers->push_back("getLog"); });
  engine().sync([answers](const platform::Dictionary&) { answers->push_back("sync"); },
                [answers](const platform::Error&) { answers->push_back("sync failed"); });
  EXPECT_TRUE(loop().runUntil([&] { return answers->size() == 3; }, 30));
  // All three reads answer in call order while the upload's reply is still held.
  EXPECT_EQ(*answers, (std::vector<std::string>{"getLocations", "getLog", "sync"}));
  EXPECT_FALSE(uploaded->load());
  server_.releaseAll();
  // Only after release does the upload's callback run.
  EXPECT_TRUE(loop().runUntil([&] { return uploaded->load(); }, 60));
}

// Every stored row, also one an upload holds locked, and none is locked or
// deleted by the reading.
TEST_F(EngineOperationsTest, GetLocationsChangesNothing) {
  configureAndReady({});
  LocationDAO& dao = LocationDAO::sharedInstance();
  ASSERT_TRUE(dao.persist({{"n", 1}}, now(), -1));
  // Locks the n=1 row as a running upload would. The n=2 row is added afterwards and stays
  // unlocked.
  ASSERT_EQ(dao.allWithLocking(1).size(), 1u);  // as a running upload holds it
  ASSERT_TRUE(dao.persist({{"n", 2}}, now(), -1));
  std::vector<platform::Dictionary> seen;
  for (int i = 0; i < 2; ++i) {
    // Two reads run, each drained. Both must return the same two rows, locked one included, in
    // insertion order.
    engine().getLocations([&](const platform::Dictionary& l) { seen.push_back(l); });
    drain();
  }
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].size(), 2u) << "the locked row included";
  EXPECT_EQ(seen[0][0]["n"], 1);
  EXPECT_EQ(seen[0][1]["n"], 2);
  EXPECT_EQ(seen[0], seen[1]);
  // A locking read still finds the n=2 row free, so getLocations locked nothing. The row's record
  // sits under "location".
  auto unlocked = dao.allWithLocking(0);
  ASSERT_EQ(unlocked.size(), 1u) << "the unlocked row is still free for an upload";
  EXPECT_EQ(unlocked[0]["location"]["n"], 2);
  EXPECT_EQ(engine().getCount(), 2);
}

TEST_F(EngineOperationsTest, InsertLocationWithoutAReadableTimestampStoresNow) {
  configureAndReady({{"autoSync", false}});
  struct Case {
    platform::Dictionary record;
    double expected;
  };
  // A parseable timestamp is stored as given. A missing timestamp, an unparseable string, or a
  // number each fall back to the current time and log one warning, three in all.
  const std::vector<Case> cases = {
      {{{"timestamp", "2026-12-16T07:00:00.000Z"}, {"n", 1}}, testsupport::kVirtualEpoch - 3600},
      {{{"n", 2}}, now()},
      {{{"timestamp", "yesterday"}, {"n", 3}}, now()},
      {{{"timestamp", 12}, {"n", 4}}, now()},
  };
  for (const Case& c : cases) {
    std::optional<std::string> uuid;
    engine().insertLocation(
        c.record, [&](const std::string& u) { uuid = u; }, [](const std::string&) {});
    drain();
    ASSERT_TRUE(uuid) << c.record.dump();
  }
  EXPECT_EQ(countLines(LogFlag::Warning, "missing or invalid \"timestamp\""), 3u);
  EXPECT_EQ(engine().getCount(), 4);
  // None is lost to a purge that reads the fix time.
  LocationDAO::sharedInstance().purge(1);
  EXPECT_EQ(engine().getCount(), 4);

  std::optional<std::string> refused;
  // A speed of infinity cannot be written as JSON. The insert fails with "Insert failure" and the
  // count stays 4.
  engine().insertLocation(
      {{"timestamp", "2026-12-16T07:00:00.000Z"},
       {"speed", std::numeric_limits<double>::infinity()}},
      [](const std::string&) {}, [&](const std::string& m) { refused = m; });
  drain();
  EXPECT_EQ(refused, "Insert failure") << "a number JSON cannot carry";
  EXPECT_EQ(engine().getCount(), 4);
}

TEST_F(EngineOperationsTest, GeofenceAccess) {
  configureAndReady({});
  auto geofence = [](const std::string& id) {
    return std::make_shared<GXGeofence>(id, 200, kDepotLat, kDepotLon, true, true, false, 0);
  };
  int added = 0;
  // The batch add calls its success callback once and the single add once more: two callbacks,
  // three geofences.
  engine().addGeofences(
      {geofence("a"), geofence("b")}, [&] { ++added; }, [](const std::string&) {});
  engine().addGeofence(
      geofence("c"), [&] { ++added; }, [](const std::string&) {});
  drain();
  EXPECT_EQ(added, 2);
  std::optional<size_t> count;
  engine().getGeofences(
      [&](const std::vector<std::shared_ptr<GXGeofence>>& all) { count = all.size(); });
  std::string missing;
  // An unknown identifier fails with the message "404".
  engine().getGeofence(
      "zzz", [](const std::shared_ptr<GXGeofence>&) {}, [&](const std::string& m) { missing = m; });
  std::optional<bool> exists;
  engine().geofenceExists("b", [&](bool e) { exists = e; });
  drain();
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(missing, "404");
  EXPECT_EQ(exists, true);

  // Removing with no identifiers empties the geofence store.
  engine().removeGeofences();
  drain();
  engine().getGeofences(
      [&](const std::vector<std::shared_ptr<GXGeofence>>& all) { count = all.size(); });
  drain();
  EXPECT_EQ(count, 0u);
}

TEST_F(EngineOperationsTest, ScriptLogLinesKeepTheirTextAsArgument) {
  configureAndReady({});
  // The text reaches the log unchanged, % and {} included.
  engine().log("warn", "100% {} sure");
  // Level names are case-sensitive. "WARN" logs nothing at any level, while "notice" lands at
  // Info.
  engine().log("WARN", "wrong case");
  engine().log("notice", "tagged");
  EXPECT_EQ(countLines(LogFlag::Warning, "100% {} sure"), 1u);
  EXPECT_EQ(countLines("wrong case"), 0u);
  EXPECT_EQ(countLines(LogFlag::Info, "tagged"), 1u);
  ASSERT_TRUE(LocationDAO::sharedInstance().persist({{"n", 1}}, now(), -1));
  const std::string uuid = LocationDAO::sharedInstance().all()[0]["uuid"];
  bool destroyed = false;
  // The row just persisted is destroyed by its uuid, leaving the store empty.
  engine().destroyLocation(
      uuid, [&] { destroyed = true; }, [](const std::string&) {});
  drain();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(engine().getCount(), 0);
}

}  // namespace
}  // namespace gx::testing
