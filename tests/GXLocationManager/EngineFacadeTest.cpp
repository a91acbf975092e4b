/*
 * Tests the engine facade: how its shared instance is created and guarded across threads, where
 * its private folder lives, and how configuration changes, app lifecycle events, low power mode
 * and background wake-ups act on a configured or started engine. Each test drives the simulated
 * world, the main loop and the test server through the fixture. It then checks engine state,
 * stored row counts, requests received or logged lines. Most tests call configureAndReady before
 * start, and run or drain the loop before asserting, because the hooks and events they test post
 * their work to main instead of running it at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Schedule/GXScheduler.hpp"
#include "GXLocationManager/Util/RPCEngine.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/PrivateFile.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/UI/Application.hpp"
#include "Platform/UI/BackgroundFetch.hpp"
#include "Platform/UI/LocalNotifications.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {
namespace {

using platform::LocationAuthorizationStatus;

class EngineFacadeTest : public EngineTest {};

// Creation alone wires the facade as its location manager's delegate and as the installed RPC
// target, and creates the database file, yet leaves tracking, significant changes and the
// suspend-prevention task off; a second engine() call yields the same object.
TEST_F(EngineFacadeTest, CreationWiresTheEngineOnceAndStartsNothing) {
  GXLocationManager& first = engine();
  EXPECT_EQ(&first, &engine());
  EXPECT_FALSE(first.enabled());
  EXPECT_FALSE(first.isConfigured());
  EXPECT_FALSE(first.isUpdatingLocation());
  EXPECT_FALSE(first.isMonitoringSignificantLocationChanges());
  EXPECT_EQ(first.preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
  EXPECT_EQ(first.dateFormat(), "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'");
  EXPECT_EQ(first.currentPositionManager().maxLocationAttempts(), 3);
  // The one-off position request allows three attempts and the watch allows INT64_MAX, which never
  // runs out.
  EXPECT_EQ(first.watchPositionManager().maxLocationAttempts(), INT64_MAX);
  EXPECT_EQ(first.stateManager().maxLocationAttempts(), -1);
  EXPECT_EQ(first.locationManager()->delegate(), &first);
  EXPECT_FALSE(first.locationManager()->isUpdatingLocation());
  // Exactly one banner line shows the build ran once, despite two engine() calls.
  EXPECT_EQ(countLines(LogFlag::Debug, "GXLocationManager (build 388)"), 1u);

  // The remote commands, the alert and the store reach this facade.
  EXPECT_EQ(RPCEngine::installed().get(), &first);
  auto controller = std::make_shared<platform::ViewController>("root");
  first.setViewController(controller);
  EXPECT_EQ(first.viewController(), controller);

  // The database lives in the engine folder under application support.
  const auto folder = dir_.path() / "root/Library/Application Support/GXLocationManager";
  EXPECT_TRUE(std::filesystem::exists(folder / DatabaseQueue::kDatabaseFileName));
  EXPECT_EQ(first.getCount(), 0);
}

// While the first call builds the facade, a call from another thread waits
// for it instead of answering it half-built; a call from inside the build,
// on the building thread, answers the facade being built.
TEST_F(EngineFacadeTest, NoOtherThreadSeesTheFacadeBeforeItsCreationEnds) {
  // Seconds the main loop may run while waiting for the other thread's answer.
  constexpr double kLimit = 30;
  std::atomic<bool> answered{false};
  std::atomic<GXLocationManager*> answer{nullptr};
  std::atomic<bool> answerWasWired{false};
  std::atomic<bool> started{false};
  GXLocationManager* reentrant = nullptr;
  std::thread other;
  auto& loop = platform::MainLoop::shared();
  // The banner is written early in the build, before any platform manager.
  auto sink = GXLog::sharedInstance().addSink([&](const LogMessage& line) {
    // The sink reacts only to the banner; exchange makes only the first banner act, since started
    // is true after it.
    if (line.message.find("GXLocationManager (build") == std::string::npos ||
        started.exchange(true)) {
      return;
    }
    // A call from inside the build, on the building thread, must answer the facade still being
    // built rather than block; it is checked against created below.
    reentrant = &GXLocationManager::sharedInstance();
    // Main's queue length before the other call: a rise means that call posted its work to main
    // and is waiting its turn.
    const size_t queued = loop.pendingWork();
    other = std::thread([&] {
      GXLocationManager& facade = GXLocationManager::sharedInstance();
      answerWasWired = facade.locationManager() != nullptr;
      answer = &facade;
      answered = true;
    });
    // Until the other call either answers or waits its turn on main.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Wait until the other thread either answers (a failure) or shows up on main, bounded by 10 s
    // so a hang fails instead of blocking the test.
    while (!answered && loop.pendingWork() == queued &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Still inside the build here, so any answer now came from a half-built facade.
    EXPECT_FALSE(answered) << "answered while the facade was being built";
  });
  GXLocationManager& created = engine();
  GXLog::sharedInstance().removeSink(sink);
  ASSERT_TRUE(started);
  // The waiting call is answered through main, so the loop must run before join or the other
  // thread never finishes.
  EXPECT_TRUE(loop.runUntil([&] { return answered.load(); }, kLimit));
  other.join();
  EXPECT_EQ(reentrant, &created);
  EXPECT_EQ(answer.load(), &created);
  // A non-null location manager in the answer shows the build had finished when the other thread
  // got it.
  EXPECT_TRUE(answerWasWired);
}

// Threads racing the first call all get the one facade, fully built.
TEST_F(EngineFacadeTest, RacingFirstCallsCreateOneWiredFacade) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  auto& loop = platform::MainLoop::shared();
  for (int round = 0; round < kRounds; ++round) {
    // Ends the shared instance so every round races a fresh first creation.
    GXLocationManager::endProcessForRelaunch();
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::vector<GXLocationManager*> answers(kThreads, nullptr);
    std::vector<char> wired(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Every thread spins on go so their first calls start as close together as possible.
        while (!go) {
          std::this_thread::yield();
        }
        GXLocationManager& facade = GXLocationManager::sharedInstance();
        answers[i] = &facade;
        wired[i] = facade.locationManager() != nullptr ? 1 : 0;
        ++done;
      });
    }
    go = true;
    // Callers that lose the race wait on main, so the loop runs until all eight report done, for
    // at most 30 s.
    const bool finished = loop.runUntil([&] { return done == kThreads; }, 30);
    for (auto& thread : threads) {
      thread.join();
    }
    ASSERT_TRUE(finished) << "round " << round;
    GXLocationManager* created = &engine();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(answers[i], created) << "round " << round << " thread " << i;
      EXPECT_TRUE(wired[i]) << "round " << round << " thread " << i;
    }
  }
}

TEST_F(EngineFacadeTest, WithoutApplicationSupportTheEngineFolderIsPrivateAndOurs) {
  // Without application support the folder falls back under tmp, created with owner-only
  // permissions.
  platform::Paths::shared().setApplicationSupportAvailable(false);
  std::optional<std::filesystem::path> folder = GXLog::engineFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir_.path() / "root/tmp/GXLocationManager");
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  // Only the permission bits are compared: 0700 is read, write and search for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link planted in place of the folder is refused, never followed.
  std::filesystem::remove_all(*folder);
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // A symlink to another directory stands where the folder was; both the engine's lookup and
  // ensureOwnFolder must reject it.
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", *folder);
  EXPECT_FALSE(GXLog::engineFolder());
  EXPECT_FALSE(platform::PrivateFile::ensureOwnFolder(*folder));
  struct stat target {};
  ASSERT_EQ(::stat((dir_.path() / "elsewhere").c_str(), &target), 0);
  // Had the permission change followed the link, the target would now be 0700.
  EXPECT_NE(target.st_mode & 0777, 0700u) << "the link's target was not touched";
}

TEST_F(EngineFacadeTest, BeforeInsertBlockReachesTheStore) {
  // The block runs per record before insert; the extra key it returns must appear in the stored
  // row's location, set before configuring so the first fix uses it.
  engine().setBeforeInsertBlock(
      [](const GXLocation& record) -> std::optional<platform::Dictionary> {
        return platform::Dictionary{{"mine", record.uuid()}};
      });
  configureAndReady({{"persistMode", 2}});
  engine().start();
  loop().runUntilIdle();
  // One fix is fed; drain lets the background insert finish before the store is read.
  feed(fixAt(0));
  drain();
  auto rows = LocationDAO::sharedInstance().all();
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows[0]["location"].contains("mine"));
}

// What one configuration change does at once.
struct HookCase {
  // Names the case in a failure message.
  const char* name;
  platform::Dictionary change;
  // Checked after the change is applied and the main loop is idle.
  std::function<bool(GXLocationManager&)> holds;
};

TEST_F(EngineFacadeTest, ConfigurationHooksActOnChange) {
  // The cases run in order on one engine, so later ones rely on earlier ones: the indicator-on
  // case expects the distanceFilter of 42 set two cases before.
  configureAndReady({});
  const std::vector<HookCase> cases = {
      {"desiredAccuracy",
       {{"desiredAccuracy", 100}},
       [](GXLocationManager& e) { return e.locationManager()->desiredAccuracy() == 100; }},
      {"activityType",
       {{"activityType", 3}},
       [](GXLocationManager& e) {
         return e.locationManager()->activityType() == platform::ActivityType::Fitness;
       }},
      {"distanceFilter while not updating",
       {{"distanceFilter", 42}},
       [](GXLocationManager& e) { return e.distanceFilter() == 42; }},
      {"indicator off: the engine filters",
       {{"showsBackgroundLocationIndicator", false}},
       [](GXLocationManager& e) {
         // With the indicator off, the platform manager gets kDistanceFilterNone and the engine's
         // own distanceFilter does the filtering.
         return e.locationManager()->distanceFilter() == platform::kDistanceFilterNone &&
                !e.locationManager()->showsBackgroundLocationIndicator();
       }},
      {"indicator on: the platform filters",
       {{"showsBackgroundLocationIndicator", true}},
       [](GXLocationManager& e) {
         return e.locationManager()->distanceFilter() == 42 &&
                e.locationManager()->showsBackgroundLocationIndicator();
       }},
      {"disableElasticity",
       {{"distanceFilter", 15}, {"disableElasticity", true}},
       [](GXLocationManager& e) { return e.distanceFilter() == 15; }},
      {"geofenceProximityRadius",
       {{"geofenceProximityRadius", 3000}},
       [](GXLocationManager& e) { return e.geofenceManager().proximityRadius() == 3000; }},
      {"logLevel",
       {{"logLevel", 1}},
       [](GXLocationManager&) { return GXLog::mask() == GXLog::maskForLevel(1); }},
      {"logLevel back",
       {{"logLevel", 5}},
       [](GXLocationManager&) { return GXLog::mask() == GXLog::maskForLevel(5); }},
      {"schedule",
       {{"schedule", {"1-7 09:00-17:00"}}},
       [](GXLocationManager&)
           REQUIRES_MAIN { return GXScheduler::sharedInstance().schedules().size() == 1; }},
      {"logMaxDays",
       {{"logMaxDays", 3}},
       [](GXLocationManager&) {
         // logMaxDays is in days and the logger keeps seconds: 3 days is 3 × 86400 = 259200 s.
         return GXLog::sharedInstance().dbLogger()->maxAge() == 3 * 86400.0;
       }},
      {"pauses automatically (with stop detection off)",
       {{"disableStopDetection", true}, {"pausesLocationUpdatesAutomatically", false}},
       [](GXLocationManager& e) {
         return !e.locationManager()->pausesLocationUpdatesAutomatically();
       }},
  };
  for (const HookCase& c : cases) {
    // The loop is run after each change because some hooks post their work to main.
    config().updateWithDictionary(c.change);
    loop().runUntilIdle();
    EXPECT_TRUE(c.holds(engine())) << c.name;
  }
}

TEST_F(EngineFacadeTest, ActivityRecognitionIntervalReachesTheDetectorOnlyWhileMoving) {
  configureAndReady({{"activityRecognitionInterval", 10000}});
  engine().start();
  loop().runUntilIdle();
  ASSERT_FALSE(config().isMoving());
  const int32_t before = detector().motionDetectionInterval();
  config().updateWithDictionary({{"activityRecognitionInterval", 4000}});
  // While stationary the new interval is kept but not passed on to the detector.
  EXPECT_EQ(detector().motionDetectionInterval(), before);

  engine().changePace(true);
  loop().runUntilIdle();
  ASSERT_TRUE(config().isMoving());
  config().updateWithDictionary({{"activityRecognitionInterval", 7000}});
  // The setting is in milliseconds and the detector takes whole seconds: 7000 ms becomes 7.
  EXPECT_EQ(detector().motionDetectionInterval(), 7) << "whole seconds";
}

// Stored rows wait for the next upload until automatic sync is turned on, or
// its threshold lowered to what is waiting.
TEST_F(EngineFacadeTest, TurningAutoSyncOnOrLoweringItsThresholdUploadsWhatWaits) {
  server_.setDefaultReply({200, {}, "{}", "application/json"});
  configureAndReady({{"url", server_.url("/locations")},
                     {"autoSync", false},
                     {"batchSync", true},
                     {"autoSyncThreshold", 0}});
  // Three rows wait with automatic sync off, so lowering the threshold to 1, below those three,
  // still sends nothing.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(LocationDAO::sharedInstance().persist({{"n", i}}, now(), -1));
  }
  config().updateWithDictionary({{"autoSyncThreshold", 1}});
  drain();
  EXPECT_EQ(server_.requestCount(), 0u) << "automatic sync is off";

  config().updateWithDictionary({{"autoSync", true}});
  // The hook only posts the flush; nothing is sent until the loop drains.
  EXPECT_EQ(server_.requestCount(), 0u) << "the flush is posted, not run in the hook";
  drain();
  // With batchSync the three rows go in one request, and each is deleted after the 200 reply.
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(engine().getCount(), 0);

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(LocationDAO::sharedInstance().persist({{"n", i}}, now(), -1));
  }
  // Two new rows now meet a threshold of 2, so one more batched request follows and empties the
  // store.
  config().updateWithDictionary({{"autoSyncThreshold", 2}});
  drain();
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(engine().getCount(), 0);
}

TEST_F(EngineFacadeTest, EnabledChangeReachesItsListeners) {
  configureAndReady({});
  std::vector<bool> seen;
  engine().onEnabledChange(
      [&](const std::shared_ptr<const GXEnabledChangeEvent>& e) { seen.push_back(e->enabled()); });
  engine().start();
  engine().stop();
  loop().runUntilIdle();
  // Start and stop each reach the listener once, in that order.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(EngineFacadeTest, MaxRecordsToPersistTrimsTheStore) {
  configureAndReady({});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(LocationDAO::sharedInstance().persist({{"n", i}}, now(), -1));
  }
  // -1 leaves the five rows; 2 trims them to two; 0 deletes them all.
  config().updateWithDictionary({{"maxRecordsToPersist", -1}});
  EXPECT_EQ(engine().getCount(), 5);
  config().updateWithDictionary({{"maxRecordsToPersist", 2}});
  EXPECT_EQ(engine().getCount(), 2);
  config().updateWithDictionary({{"maxRecordsToPersist", 0}});
  EXPECT_EQ(engine().getCount(), 0);
}

TEST_F(EngineFacadeTest, MotionActivityUpdatesSwitchIsDebounced) {
  configureAndReady({});
  // The detector starts with motion activity updates on.
  ASSERT_TRUE(detector().useM7IfAvailable());
  config().updateWithDictionary({{"disableMotionActivityUpdates", true}});
  advance(0.3);
  // Reversed 0.3 s after the first change, so that change never acts.
  config().updateWithDictionary({{"disableMotionActivityUpdates", false}});
  advance(0.3);
  EXPECT_TRUE(detector().useM7IfAvailable()) << "the first change never acted";
  config().updateWithDictionary({{"disableMotionActivityUpdates", true}});
  advance(0.4);
  EXPECT_TRUE(detector().useM7IfAvailable());
  advance(0.2);
  // Set at 0.6 s, still on at 1.0 s and off by 1.2 s, so the switch acts between 0.4 and 0.6 s
  // after the last change.
  EXPECT_FALSE(detector().useM7IfAvailable());
}

TEST_F(EngineFacadeTest, SignificantChangesOnlyRestartsOnlyARunningLocationTracking) {
  configureAndReady({});
  // On a stopped engine the change must not start tracking.
  config().updateWithDictionary({{"useSignificantChangesOnly", true}});
  loop().runUntilIdle();
  EXPECT_FALSE(engine().enabled()) << "a stopped engine stays stopped";

  // In geofences-only mode, turning significant changes off must not switch back to location
  // tracking mode.
  engine().startGeofences();
  loop().runUntilIdle();
  clearLines();
  config().updateWithDictionary({{"useSignificantChangesOnly", false}});
  loop().runUntilIdle();
  EXPECT_FALSE(config().isLocationTrackingMode()) << "geofences-only mode is not restarted";

  engine().start();
  loop().runUntilIdle();
  clearLines();
  config().updateWithDictionary({{"useSignificantChangesOnly", true}});
  loop().runUntilIdle();
  EXPECT_TRUE(engine().enabled());
  // After clearLines, exactly one trackingMode line shows the running engine stopped and started
  // once.
  EXPECT_EQ(countLines("trackingMode: 1"), 1u) << "stopped and started again";
}

TEST_F(EngineFacadeTest, ForegroundBeforeReadyChangesNothing) {
  // The facade is created but never made ready, so both lifecycle transitions only log the
  // remembered enabled flag and start nothing.
  engine();
  config().setEnabled(true);
  world().sendToBackground();
  loop().runUntilIdle();
  world().bringToForeground();
  loop().runUntilIdle();
  EXPECT_FALSE(engine().enabled());
  EXPECT_EQ(countLines(LogFlag::Info, "enabled? 1"), 2u);
}

TEST_F(EngineFacadeTest, ForegroundRestartsRememberedTrackingAndPurges) {
  configureAndReady({{"maxDaysToPersist", 1}});
  // A row three days old outlives maxDaysToPersist of 1, so the foreground purge deletes it.
  ASSERT_TRUE(LocationDAO::sharedInstance().persist({{"old", true}}, now() - 3 * 86400, -1));
  // The flag is set in configuration without a start; the foreground after ready restarts tracking
  // from it.
  config().setEnabled(true);
  world().sendToBackground();
  loop().runUntilIdle();
  world().bringToForeground();
  loop().runUntilIdle();
  EXPECT_TRUE(engine().enabled());
  EXPECT_EQ(engine().getCount(), 0);
}

TEST_F(EngineFacadeTest, BackgroundWhileStationaryWithoutRegionAcquiresOneUnlessDenied) {
  configureAndReady({});
  engine().start();
  loop().runUntilIdle();
  // A started engine is stationary and acquires a location; the fed fix yields the stationary
  // region.
  ASSERT_TRUE(engine().isAcquiringStationaryLocation());
  feed(fixAt(0));
  ASSERT_TRUE(engine().stationaryRegion());

  // Stationary with a region: moving to the background keeps it.
  clearLines();
  world().sendToBackground();
  loop().runUntilIdle();
  // With a region already in place, the background transition starts no new acquisition.
  EXPECT_FALSE(engine().isAcquiringStationaryLocation());

  world().bringToForeground();
  loop().runUntilIdle();
  engine().stop();
  engine().start();
  loop().runUntilIdle();
  // After a restart, denied authorization must leave the acquisition flag as the background
  // transition found it.
  world().setAuthorization(LocationAuthorizationStatus::Denied);
  loop().runUntilIdle();
  const bool acquiringBefore = engine().isAcquiringStationaryLocation();
  world().sendToBackground();
  loop().runUntilIdle();
  EXPECT_EQ(engine().isAcquiringStationaryLocation(), acquiringBefore);
}

TEST_F(EngineFacadeTest, PowerSaveChangesReachListenersWhileStarted) {
  configureAndReady({});
  std::vector<bool> seen;
  engine().onPowerSaveChange([&](const std::shared_ptr<const GXPowerSaveChangeEvent>& e) {
    seen.push_back(e->isPowerSaveMode());
  });
  // A low power change before start is not observed.
  world().setLowPowerMode(true);
  loop().runUntilIdle();
  EXPECT_TRUE(seen.empty()) << "not observed before a start";
  engine().start();
  // The second start is ignored, so one change yields one event.
  engine().start();  // ignored, and never a second observer
  loop().runUntilIdle();
  world().setLowPowerMode(false);
  loop().runUntilIdle();
  EXPECT_EQ(seen, std::vector<bool>{false});
  engine().stop();
  world().setLowPowerMode(true);
  loop().runUntilIdle();
  // After stop the observer is gone, so the later change adds nothing.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EngineFacadeTest, WakeUpsAreAnsweredOnceAndFollowTheStartedEngine) {
  auto& fetch = platform::BackgroundFetch::shared();
  configureAndReady({});
  // The wake-up listener is added by start and removed by stop.
  EXPECT_FALSE(fetch.hasListener(GXLocationManager::kWakeUpListenerName));
  engine().start();
  loop().runUntilIdle();
  ASSERT_TRUE(fetch.hasListener(GXLocationManager::kWakeUpListenerName));
  EXPECT_TRUE(fetch.isConfigured());

  // The repeat registration replaces the first, so one fetch gives one task and one logged line.
  engine().startMonitoringBackgroundFetch();  // a second registration replaces the first
  world().sendToBackground();
  loop().runUntilIdle();
  const auto tasks = fetch.fireForTesting();
  EXPECT_EQ(tasks.size(), 1u);
  loop().runUntilIdle();
  EXPECT_TRUE(fetch.pendingTasks().empty());
  EXPECT_EQ(countLines("Background fetch received"), 1u);
  // A stationary engine without the suspension guard listens for motion
  // while the wake-up keeps it running.
  EXPECT_TRUE(engine().hasStartDetectionTimer());
  // The start detection timer lasts exactly kStartDetectionWindow.
  advance(GXLocationManager::kStartDetectionWindow);
  EXPECT_FALSE(engine().hasStartDetectionTimer());

  engine().stop();
  loop().runUntilIdle();
  EXPECT_FALSE(fetch.hasListener(GXLocationManager::kWakeUpListenerName));
}

TEST_F(EngineFacadeTest, ARunningScheduleKeepsWakeUpsAfterStop) {
  // A schedule covering the whole day keeps the scheduler enabled, so stop leaves wake-ups and
  // significant location changes running.
  configureAndReady({{"schedule", {"1-7 00:00-23:59"}}});
  engine().startSchedule();
  loop().runUntilIdle();
  ASSERT_TRUE(config().schedulerEnabled());
  engine().stop();
  loop().runUntilIdle();
  EXPECT_TRUE(
      platform::BackgroundFetch::shared().hasListener(GXLocationManager::kWakeUpListenerName));
  EXPECT_TRUE(engine().isMonitoringSignificantLocationChanges());
}

}  // namespace
}  // namespace gx::testing
