#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/UI/BackgroundFetch.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {
namespace {

using FixRef = GXLocationManager::FixRef;

platform::MotionActivity activity(bool automotive, bool walking = false) {
  platform::MotionActivity a;
  a.automotive = automotive;
  a.walking = walking;
  a.stationary = !automotive && !walking;
  a.confidence = platform::MotionActivityConfidence::High;
  return a;
}

// Moving and stationary: transitions, stop detection with its timers, the
// stationary region and start detection, on the virtual clock.
class EngineMotionTest : public EngineTest {
 protected:
  // Started and stationary at the depot, with its region monitored.
  void startStationary(const platform::Dictionary& settings = platform::Dictionary::object()) {
    configureAndReady(settings);
    listen();
    engine().start();
    loop().runUntilIdle();
    feed(fixAt(0));
    ASSERT_TRUE(engine().stationaryRegion());
    ASSERT_FALSE(config().isMoving());
  }

  // Started and driving east at 15 m/s, the motionchange delivered.
  double startDriving(const platform::Dictionary& settings = platform::Dictionary::object()) {
    configureAndReady(settings);
    listen();
    config().setIsMoving(true);
    engine().start();
    loop().runUntilIdle();
    feed(fixAt(0, 5, 15));
    EXPECT_FALSE(engine().isAcquiringSpeed());
    return drive(0, 15, 5);
  }

  // Standing still at `east` for `seconds`, a fix every second.
  void standStill(double east, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      advance(1);
      feed(fixAt(east, 5, 0));
    }
  }

  // Stands still at `east`, a fix a second, until the motion activity turns
  // stationary (the device measures its speed over a few seconds and holds
  // a new activity a few more). Answers the seconds that took.
  int standUntilStill(double east) {
    for (int waited = 1; waited <= 30; ++waited) {
      standStill(east, 1);
      if (detector().motionType() == GXMotionDetector::kMotionTypeStill) {
        return waited;
      }
    }
    ADD_FAILURE() << "the activity never turned stationary";
    return 30;
  }

  bool hasMonitoredRegionAt(double latitude, double longitude) {
    for (const auto& region : engine().locationManager()->monitoredRegions()) {
      if (region.latitude() == latitude && region.longitude() == longitude) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(EngineMotionTest, StationaryRegionRadius) {
  configureAndReady({{"stationaryRadius", 25}});
  engine().start();
  loop().runUntilIdle();
  struct Case {
    double accuracy;
    double passed;
    double expected;
  };
  for (const Case& c : {Case{10, 25, 200}, Case{199.9, 25, 200}, Case{200, 25, 400},
                        Case{250, 25, 450}, Case{10, 300, 300}}) {
    engine().startMonitoringStationaryRegion(ref(fixAt(0, c.accuracy)), c.passed);
    ASSERT_TRUE(engine().stationaryRegion());
    EXPECT_DOUBLE_EQ(engine().stationaryRegion()->radius(), c.expected) << c.accuracy;
    EXPECT_FALSE(engine().stationaryRegion()->notifyOnEntry());
  }
  // Geofences only: half the proximity radius, whatever is passed.
  engine().startGeofences();
  loop().runUntilIdle();
  engine().startMonitoringStationaryRegion(ref(fixAt(0, 10)), 25);
  EXPECT_DOUBLE_EQ(engine().stationaryRegion()->radius(), 1000);
  engine().changePace(true);
  loop().runUntilIdle();
  EXPECT_FALSE(config().isMoving()) << "geofences-only mode is never moving";
}

TEST_F(EngineMotionTest, LeavingTheStationaryRegionStartsMoving) {
  startStationary();
  const platform::CircularRegion region = *engine().stationaryRegion();
  EXPECT_TRUE(hasMonitoredRegionAt(region.latitude(), region.longitude()));
  advance(30);
  feed(fixAt(400, 5, 15));
  EXPECT_TRUE(config().isMoving());
  EXPECT_TRUE(engine().isAcquiringSpeed());
  EXPECT_FALSE(engine().stationaryRegion());
  EXPECT_FALSE(hasMonitoredRegionAt(region.latitude(), region.longitude()));
}

TEST_F(EngineMotionTest, ATriggerActivityMissingReCentresTheRegion) {
  startStationary({{"triggerActivities", "in_vehicle"}});
  world().setActivity(activity(false, true));
  loop().runUntilIdle();
  advance(30);
  feed(fixAt(400, 5, 1.5));
  EXPECT_FALSE(config().isMoving());
  ASSERT_TRUE(engine().stationaryRegion());
  EXPECT_NEAR(engine().stationaryRegion()->longitude(), fixAt(400).longitude, 1e-9);
  EXPECT_EQ(countLines("Motion trigger denied"), 1u);
}

// An exit the platform queued before the engine began moving comes after
// the motion change: a moving engine stays moving and updating, with no
// region, whether the trigger activities would have denied the exit or not.
class EngineLateExitTest : public EngineMotionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineLateExitTest, AnExitAfterTheEngineMovesKeepsItUpdating) {
  const bool triggerDenies = GetParam();
  startStationary(triggerDenies ? platform::Dictionary{{"triggerActivities", "in_vehicle"}}
                                : platform::Dictionary::object());
  world().setActivity(activity(false, true));
  loop().runUntilIdle();
  const platform::CircularRegion region = *engine().stationaryRegion();
  engine().changePace(true);
  loop().runUntilIdle();
  advance(1);
  feed(fixAt(300, 5, 15));
  ASSERT_FALSE(engine().isAcquiringSpeed());

  engine().didExitRegion(*engine().locationManager(), region);
  loop().runUntilIdle();
  EXPECT_TRUE(config().isMoving());
  EXPECT_TRUE(engine().isUpdatingLocation());
  EXPECT_FALSE(engine().isAcquiringSpeed()) << "the drive's acquisition is not begun again";
  EXPECT_FALSE(engine().stationaryRegion());
  EXPECT_FALSE(hasMonitoredRegionAt(region.latitude(), region.longitude()));
  EXPECT_EQ(countLines("Motion trigger denied"), 0u);
  drive(300, 15, 5);
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{false, true}));
}

INSTANTIATE_TEST_SUITE_P(TriggerActivities, EngineLateExitTest, ::testing::Bool());

TEST_F(EngineMotionTest, AnExitWithoutACurrentFixNeverWatchesARegionAtZero) {
  startStationary({{"triggerActivities", "in_vehicle"}});
  world().setActivity(activity(false));
  loop().runUntilIdle();
  const FixRef stationary = engine().stationaryLocation();
  // Without permission the platform has no current fix to give.
  world().setAuthorization(platform::LocationAuthorizationStatus::Denied);
  loop().runUntilIdle();
  ASSERT_FALSE(engine().locationManager()->location());
  engine().didExitRegion(*engine().locationManager(), *engine().stationaryRegion());
  ASSERT_TRUE(engine().stationaryRegion());
  EXPECT_DOUBLE_EQ(engine().stationaryRegion()->latitude(), stationary->latitude);
  EXPECT_FALSE(hasMonitoredRegionAt(0, 0));

  // With no stationary position either, a new one is acquired.
  engine().setPace(false);
  ASSERT_FALSE(engine().stationaryLocation());
  platform::CircularRegion planted(0, 0, 200, GXEngineNames::kStationaryRegionIdentifier);
  engine().didExitRegion(*engine().locationManager(), planted);
  EXPECT_TRUE(engine().isAcquiringStationaryLocation());
  EXPECT_FALSE(engine().locationIsBeyondStationaryRegion(ref(fixAt(5000))));
  EXPECT_FALSE(hasMonitoredRegionAt(0, 0));
}

TEST_F(EngineMotionTest, BeyondTheRegionNeedsAValidFixAndACentre) {
  startStationary({{"stationaryRadius", 25}});
  EXPECT_FALSE(engine().locationIsBeyondStationaryRegion(ref(fixAt(20))));
  EXPECT_FALSE(engine().locationIsBeyondStationaryRegion(ref(fixAt(40, 20))))
      << "40 m away with 20 m accuracy is 20 m";
  EXPECT_TRUE(engine().locationIsBeyondStationaryRegion(ref(fixAt(40, 5))));
  EXPECT_FALSE(engine().locationIsBeyondStationaryRegion(ref(fixAt(4000, -1))));
  EXPECT_FALSE(engine().locationIsBeyondStationaryRegion(nullptr));
}

TEST_F(EngineMotionTest, StopDetectionTimeline) {
  const double east = startDriving({{"activityRecognitionInterval", 10000}, {"stopTimeout", 5}});
  ASSERT_TRUE(config().isMoving());
  standUntilStill(east);
  const double stillAt = now();
  EXPECT_TRUE(engine().hasMotionTriggerTimer());
  EXPECT_FALSE(engine().stoppedAt());
  standStill(east, 10);
  EXPECT_FALSE(engine().hasMotionTriggerTimer());
  ASSERT_TRUE(engine().stoppedAt());
  EXPECT_TRUE(engine().hasStopTimeoutTimer());
  EXPECT_NEAR(*engine().stoppedAt() - stillAt, 10, 1) << "the trigger's 10 s";
  standStill(east, 290);
  EXPECT_TRUE(config().isMoving()) << "still within the 300 s stop timeout";
  standStill(east, 12);
  EXPECT_FALSE(config().isMoving());
  EXPECT_TRUE(engine().stationaryRegion());
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{true, false}));
}

// While the stop timeout runs, a fix reaches nobody, not even the motion
// detector: with the background indicator off the engine's own distance
// filter drops it silently, with it on the stop-detection check does.
class EngineStopTimeoutFixTest : public EngineMotionTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(EngineStopTimeoutFixTest, FixesAreHeldBack) {
  const bool indicator = GetParam();
  const double east =
      startDriving({{"stopTimeout", 5}, {"showsBackgroundLocationIndicator", indicator}});
  standUntilStill(east);
  standStill(east, 12);
  ASSERT_TRUE(engine().stoppedAt());
  ASSERT_FALSE(engine().isAcquiringSpeed());
  const size_t locations = locations_.size();
  const double seenAt = detector().location()->timestamp;
  const size_t bailedOut = countLines("stoppedAt is set.  Bailing out");

  advance(1);
  engine().didUpdateLocations(*engine().locationManager(), {fixAt(east + 50, 5, 0)});
  loop().runUntilIdle();
  EXPECT_EQ(locations_.size(), locations);
  EXPECT_DOUBLE_EQ(detector().location()->timestamp, seenAt);
  EXPECT_EQ(countLines("stoppedAt is set.  Bailing out") - bailedOut, indicator ? 1u : 0u);
  EXPECT_TRUE(config().isMoving());
}

INSTANTIATE_TEST_SUITE_P(Indicator, EngineStopTimeoutFixTest, ::testing::Bool());

TEST_F(EngineMotionTest, StopDetectionDelayComesFirst) {
  const double east = startDriving({{"stopDetectionDelay", 2}, {"stopTimeout", 1}});
  standUntilStill(east);
  EXPECT_TRUE(engine().hasStopDetectionDelayTimer());
  EXPECT_FALSE(engine().hasMotionTriggerTimer());
  standStill(east, 119);
  EXPECT_FALSE(engine().stoppedAt());
  standStill(east, 2);
  EXPECT_FALSE(engine().hasStopDetectionDelayTimer());
  EXPECT_TRUE(engine().hasStopTimeoutTimer());
  standStill(east, 61);
  EXPECT_FALSE(config().isMoving());
}

TEST_F(EngineMotionTest, MovingAgainEndsTheStopTimeout) {
  const double east = startDriving({{"stopTimeout", 5}});
  standUntilStill(east);
  standStill(east, 12);
  ASSERT_TRUE(engine().stoppedAt());
  // Moving again: the activity follows once the device has kept it up.
  drive(east, 15, 12);
  EXPECT_FALSE(engine().stoppedAt());
  EXPECT_FALSE(engine().hasStopTimeoutTimer());
  EXPECT_TRUE(config().isMoving());
  EXPECT_TRUE(engine().isUpdatingLocation());
}

TEST_F(EngineMotionTest, NoStopTimeoutTurnsStationaryWhenStopDetectionBegins) {
  const double east = startDriving({{"stopTimeout", 0}});
  standUntilStill(east);
  standStill(east, 12);
  EXPECT_FALSE(config().isMoving());
}

TEST_F(EngineMotionTest, StopOnStationaryStoresAndUploadsTheLastStopBeforeStopping) {
  server_.setDefaultReply({200, {}, "{}", "application/json"});
  const double east = startDriving({{"stopTimeout", 1},
                                    {"stopOnStationary", true},
                                    {"desiredAccuracy", 100},
                                    {"url", server_.url("/locations")}});
  drain();
  server_.clearRequests();
  standUntilStill(east);
  standStill(east, 75);
  drain();
  EXPECT_FALSE(engine().enabled());
  EXPECT_FALSE(config().enabled());
  EXPECT_DOUBLE_EQ(engine().locationManager()->desiredAccuracy(), 100)
      << "the acquisition's accuracy is not left behind";
  ASSERT_EQ(motionChangeStates(), (std::vector<bool>{true, false}));
  // The final stationary motionchange reached the server.
  bool uploaded = false;
  for (const auto& request : server_.requests()) {
    uploaded = uploaded || request.body.find(motionChanges_.back()->uuid()) != std::string::npos;
  }
  EXPECT_TRUE(uploaded);
  EXPECT_EQ(engine().getCount(), 0);
}

TEST_F(EngineMotionTest, StopOnStationaryHoldsWhenTheTimeoutIsNoticedByAClassification) {
  const double east = startDriving({{"stopTimeout", 1}, {"stopOnStationary", true}});
  standUntilStill(east);
  standStill(east, 12);
  ASSERT_TRUE(engine().stoppedAt());
  // Suspended, the stop timeout's timer cannot fire; the next still
  // classification notices the expiry.
  loop().suspend();
  advance(120);
  engine().detectStopMotion(GXMotionDetector::kMotionTypeStill, -1);
  EXPECT_TRUE(engine().stopOnNextStationary());
  EXPECT_TRUE(engine().isAcquiringStationaryLocation());
  loop().resume();
  loop().runUntilIdle();
  // The stationary position, once acquired, ends tracking.
  feed(fixAt(east, 5, 0));
  EXPECT_FALSE(engine().enabled());
  EXPECT_FALSE(config().enabled());
  EXPECT_FALSE(engine().isUpdatingLocation());
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{true, false}));
}

// A stop without fixes: the recorder pauses at the stop, or an outage hides
// it. The stop timeout ends while nothing comes; the stationary position is
// the first fix of the acquisition, which then leaves the region as any
// stationary engine does: stationary and moving alternate, each at its place.
struct StopWithoutFixes {
  const char* name;
  bool outage;
  // Metres past the stop of the first fix that comes back.
  double backAt;
};

class EngineStopWithoutFixesTest : public EngineMotionTest,
                                   public ::testing::WithParamInterface<StopWithoutFixes> {
 protected:
  // A fix of a device on the move: its speed known to half a metre a second.
  platform::LocationFix movingFix(double east) {
    platform::LocationFix fix = fixAt(east, 5, 15);
    fix.speedAccuracy = 0.5;
    return fix;
  }
};

TEST_P(EngineStopWithoutFixesTest, TheStopIsReportedAndTheMovementAfterIt) {
  const StopWithoutFixes row = GetParam();
  double east = startDriving({{"stopTimeout", 1}});
  standStill(east, 3);
  if (row.outage) {
    world().setReception(false);
  }
  // Truly at the stop, with no fix, until the stop timeout has ended.
  double lat = 0;
  double lon = 0;
  platform::Geodesy::destination(kDepotLat, kDepotLon, 90, east, lat, lon);
  for (int i = 0; i < 120 && !engine().isAcquiringStationaryLocation(); ++i) {
    advance(1);
    world().feedTruth(lat, lon);
    loop().runUntilIdle();
  }
  ASSERT_TRUE(engine().isAcquiringStationaryLocation()) << "the stop timeout ended";
  advance(30);
  world().feedTruth(lat, lon);
  world().setReception(true);
  loop().runUntilIdle();

  const double stop = east;
  const double back = east + row.backAt;
  east = back;
  for (int i = 0; i < 60; ++i) {
    advance(1);
    feed(movingFix(east));
    east += 15;
  }
  ASSERT_EQ(motionChangeStates(), (std::vector<bool>{true, false, true})) << row.name;
  EXPECT_NEAR(motionChanges_[1]->longitude(), fixAt(back).longitude, 1e-9)
      << "the acquisition's first fix";
  EXPECT_EQ(std::fabs(motionChanges_[1]->longitude() - fixAt(stop).longitude) < 1e-9,
            row.backAt == 0);
  EXPECT_TRUE(config().isMoving());
  EXPECT_TRUE(engine().isUpdatingLocation());
}

INSTANTIATE_TEST_SUITE_P(Stops, EngineStopWithoutFixesTest,
                         ::testing::Values(StopWithoutFixes{"recorder paused", false, 0},
                                           StopWithoutFixes{"outage over the stop", true, 0},
                                           StopWithoutFixes{"outage past the stop", true, 300}),
                         [](const ::testing::TestParamInfo<StopWithoutFixes>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// While the device stands, a far fix (55.6 km away, 1 s after the last)
// is the first fix of the stationary acquisition: it is dropped, and the
// stationary position, the region and the odometer are those of the stop.
TEST_F(EngineMotionTest, AFarFixAtAStopIsNoStationaryPosition) {
  const double east = startDriving({{"stopTimeout", 1}});
  standUntilStill(east);
  const double odometer = config().odometer();
  bool glitched = false;
  for (int i = 0; i < 120 && config().isMoving(); ++i) {
    advance(1);
    platform::LocationFix fix = fixAt(east, 5, 0);
    if (engine().isAcquiringStationaryLocation() && !glitched) {
      platform::Geodesy::destination(fix.latitude, fix.longitude, 0, 55600, fix.latitude,
                                     fix.longitude);
      glitched = true;
    }
    feed(fix);
  }
  ASSERT_TRUE(glitched);
  standStill(east, 2);
  ASSERT_EQ(motionChangeStates(), (std::vector<bool>{true, false}));
  EXPECT_NEAR(motionChanges_[1]->latitude(), kDepotLat, 1e-6);
  ASSERT_TRUE(engine().stationaryRegion());
  EXPECT_NEAR(engine().stationaryRegion()->latitude(), kDepotLat, 1e-6);
  EXPECT_LT(config().odometer() - odometer, 50) << "the last metres to the stop alone";
}

// Set moving while it stands (here a region exit; as well a fix that got
// through or drift): the detector reported stillness before and tells only
// changes, so the end of the speed acquisition begins stop detection, and
// the engine is stationary again within the stop timeout and a minute.
TEST_F(EngineMotionTest, AStandingDeviceSetMovingTurnsStationaryAgain) {
  startStationary({{"stopTimeout", 1}});
  standStill(0, 30);
  ASSERT_EQ(detector().motionType(), GXMotionDetector::kMotionTypeStill);
  engine().didExitRegion(*engine().locationManager(), *engine().stationaryRegion());
  loop().runUntilIdle();
  standStill(0, 1);
  ASSERT_EQ(motionChangeStates(), (std::vector<bool>{false, true}));
  const double movingAt = now();
  while (config().isMoving() && now() - movingAt < 600) {
    standStill(0, 1);
  }
  EXPECT_LE(now() - movingAt, 60 + 60);
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{false, true, false}));
}

// Asked for, a stationary pace holds whatever the next fix's speed.
TEST_F(EngineMotionTest, AStationaryPaceAskedForHoldsOnAMovingFix) {
  const double east = startDriving();
  engine().changePace(false);
  loop().runUntilIdle();
  advance(1);
  platform::LocationFix fix = fixAt(east + 15, 5, 15);
  fix.speedAccuracy = 0.5;
  feed(fix);
  EXPECT_FALSE(config().isMoving());
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{true, false}));
}

// A stop timeout under way when tracking stops belongs to that tracking: a
// start in significant-changes-only mode (which keeps the pace as it is)
// must not hold back its fixes as the stop timeout's.
TEST_F(EngineMotionTest, AStopTimeoutEndedByStopHoldsBackNoFixOfTheNextStart) {
  const double east = startDriving({{"stopTimeout", 5}});
  standUntilStill(east);
  standStill(east, 12);
  ASSERT_TRUE(engine().stoppedAt());
  engine().stop();
  loop().runUntilIdle();
  EXPECT_FALSE(engine().stoppedAt());

  // Driving again when tracking starts.
  world().setActivity(activity(true));
  loop().runUntilIdle();
  config().updateWithDictionary({{"useSignificantChangesOnly", true}});
  config().setIsMoving(true);
  engine().start();
  loop().runUntilIdle();
  locations_.clear();
  for (int i = 1; i <= 5; ++i) {
    advance(60);
    feed(fixAt(east + 900 * i, 5, 15));
  }
  drain();
  EXPECT_GE(locations_.size(), 5u);
  EXPECT_EQ(countLines("stoppedAt is set"), 0u);
}

// A heartbeat setting changed while moving, with no heartbeat running, leaves
// stop detection (accelerometer sampling, the stop timeout's task) alone.
TEST_F(EngineMotionTest, AHeartbeatSettingChangedWhileMovingKeepsStopDetection) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  const double east = startDriving({{"disableMotionActivityUpdates", true}, {"stopTimeout", 5}});
  ASSERT_FALSE(detector().isUsingM7());
  ASSERT_FALSE(engine().isHeartbeatEnabled());
  for (const platform::Dictionary& change : {platform::Dictionary{{"heartbeatInterval", 120}},
                                             platform::Dictionary{{"preventSuspend", true}},
                                             platform::Dictionary{{"preventSuspend", false}}}) {
    config().updateWithDictionary(change);
    loop().runUntilIdle();
    EXPECT_TRUE(detector().isShakeDetecting()) << change.dump();
  }
  standStill(east, 900);
  EXPECT_FALSE(config().isMoving());
  EXPECT_TRUE(engine().stationaryRegion());
}

// An activity at exactly the minimum confidence counts; one below does not.
TEST_F(EngineMotionTest, AMovingActivityNeedsTheMinimumConfidence) {
  startStationary({{"activityRecognitionInterval", 10000}});
  ASSERT_TRUE(detector().isUsingM7());
  platform::MotionActivity medium = activity(true);
  medium.confidence = platform::MotionActivityConfidence::Medium;
  struct Case {
    int64_t minimum;
    bool triggers;
  };
  for (const Case& c : {Case{66, true}, Case{67, false}}) {
    config().updateWithDictionary({{"minimumActivityRecognitionConfidence", c.minimum}});
    world().setActivity(medium);
    loop().runUntilIdle();
    ASSERT_EQ(detector().motionActivityConfidence(), 66);
    EXPECT_EQ(engine().hasMotionTriggerTimer(), c.triggers) << c.minimum;
    world().setActivity(activity(false));
    loop().runUntilIdle();
    ASSERT_FALSE(engine().hasMotionTriggerTimer());
  }
}

TEST_F(EngineMotionTest, AStateAnswerThatBeginsStopDetectionForgetsTheDelay) {
  const double east = startDriving({{"stopDetectionDelay", 2}, {"stopTimeout", 5}});
  standUntilStill(east);
  ASSERT_TRUE(engine().hasStopDetectionDelayTimer());
  engine().updateCurrentState();
  loop().runUntilIdle();
  standStill(east, 1);
  ASSERT_TRUE(engine().stoppedAt());
  EXPECT_FALSE(engine().hasStopDetectionDelayTimer());
  clearLines();
  standStill(east, 130);
  EXPECT_EQ(countLines("Stop-timeout engaged"), 0u) << "the delay never begins it again";
}

TEST_F(EngineMotionTest, StartDetectionWindowIsOwnedAndEndedByANewState) {
  startStationary();
  world().sendToBackground();
  loop().runUntilIdle();
  platform::BackgroundFetch::shared().fireForTesting();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().hasStartDetectionTimer());
  ASSERT_TRUE(engine().stoppedAt());
  engine().changePace(true);
  loop().runUntilIdle();
  EXPECT_FALSE(engine().hasStartDetectionTimer());

  engine().changePace(false);
  loop().runUntilIdle();
  platform::BackgroundFetch::shared().fireForTesting();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().hasStartDetectionTimer());
  engine().stop();
  EXPECT_FALSE(engine().hasStartDetectionTimer());
}

TEST_F(EngineMotionTest, TheStartDetectionWindowEndsAfterThirtySeconds) {
  startStationary();
  world().sendToBackground();
  loop().runUntilIdle();
  platform::BackgroundFetch::shared().fireForTesting();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().stoppedAt());
  advance(29);
  EXPECT_TRUE(engine().stoppedAt());
  advance(2);
  EXPECT_FALSE(engine().stoppedAt());
  EXPECT_EQ(engine().preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
}

TEST_F(EngineMotionTest, AMovingActivityWhileStationaryQueriesTheState) {
  startStationary({{"activityRecognitionInterval", 10000}});
  world().setActivity(activity(true));
  loop().runUntilIdle();
  EXPECT_TRUE(engine().hasMotionTriggerTimer());
  advance(10);
  EXPECT_TRUE(engine().isAcquiringState());
  feed(fixAt(20, 5, 1));  // still within the radius: the trigger starts again
  EXPECT_FALSE(engine().isAcquiringState());
  EXPECT_EQ(countLines("Location still within stationaryRadius"), 1u);
  EXPECT_TRUE(engine().hasMotionTriggerTimer());
  advance(10);
  feed(fixAt(300, 5, 15));
  EXPECT_TRUE(config().isMoving());
}

TEST_F(EngineMotionTest, AStateAnswerBeyondTheRadiusWhileStillTakesANewStationaryPosition) {
  startStationary({{"stationaryRadius", 25}});
  engine().updateCurrentState();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isAcquiringState());
  advance(1);
  feed(fixAt(100, 5, 0));  // 95 m beyond, yet inside the monitored 200 m
  EXPECT_FALSE(engine().isAcquiringState());
  EXPECT_FALSE(config().isMoving());
  ASSERT_TRUE(engine().isAcquiringStationaryLocation());
  advance(1);
  feed(fixAt(100, 5, 0));
  ASSERT_TRUE(engine().stationaryRegion());
  EXPECT_NEAR(engine().stationaryRegion()->longitude(), fixAt(100).longitude, 1e-9);
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{false, false}));
}

TEST_F(EngineMotionTest, AGeofencesOnlyExitWhileMonitoringManyReCentresAndAnnouncesIt) {
  configureAndReady({{"geofenceProximityRadius", 2000}});
  listen();
  std::vector<std::shared_ptr<GXGeofence>> geofences;
  for (int i = 0; i < 18; ++i) {
    geofences.push_back(std::make_shared<GXGeofence>(
        fmt::format("g{}", i), 100, kDepotLat + 0.01 * (i + 1), kDepotLon, true, true, false, 0));
  }
  engine().addGeofences(
      geofences, [] {}, [](const std::string&) {});
  drain();
  engine().startGeofences();
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_TRUE(engine().geofenceManager().isInfiniteMonitoring());
  ASSERT_TRUE(engine().stationaryRegion());
  ASSERT_DOUBLE_EQ(engine().stationaryRegion()->radius(), 1000);
  const size_t announced = motionChanges_.size();

  advance(60);
  feed(fixAt(1500, 5, 15));
  ASSERT_TRUE(engine().stationaryRegion());
  EXPECT_NEAR(engine().stationaryRegion()->longitude(), fixAt(1500).longitude, 1e-9);
  EXPECT_DOUBLE_EQ(engine().stationaryRegion()->radius(), 1000);
  EXPECT_FALSE(config().isMoving());
  ASSERT_EQ(motionChanges_.size(), announced + 1);
  EXPECT_FALSE(motionChanges_.back()->isMoving());
  EXPECT_EQ(engine().getCount(), 0) << "announced, not stored";
}

TEST_F(EngineMotionTest, SignificantChangesOnlyPaceKeepsTheStateAndAsksForThreeSamples) {
  configureAndReady({{"useSignificantChangesOnly", true}, {"stationaryRadius", 40}});
  engine().start();
  loop().runUntilIdle();
  engine().setPace(true);
  EXPECT_FALSE(config().isMoving());
  EXPECT_FALSE(engine().isAcquiringSpeed());
  EXPECT_TRUE(engine().currentPositionManager().isUpdating());
  EXPECT_EQ(engine().currentPositionManager().maxLocationAttempts(), 3);
  EXPECT_DOUBLE_EQ(engine().currentPositionManager().desiredAccuracy(), 40);
  EXPECT_TRUE(engine().isMonitoringSignificantLocationChanges());
}

// Without motion activity the accelerometer decides. Standing still, the
// device stops delivering fixes, so a state query finds the speed; movement
// seen while the stop timeout runs is checked against the last location.
TEST_F(EngineMotionTest, InAccelerometerModeTheStopTimeoutEndsOnlyForADistantStateAnswer) {
  const double east = startDriving(
      {{"disableMotionActivityUpdates", true}, {"stopTimeout", 5}, {"stationaryRadius", 25}});
  ASSERT_FALSE(detector().isUsingM7());
  standStill(east, 100);
  EXPECT_EQ(countLines("Stop-detector force location update"), 1u);
  ASSERT_TRUE(engine().stoppedAt());
  ASSERT_TRUE(engine().lastLocation());
  const double lastEast = platform::Geodesy::distance(
      kDepotLat, kDepotLon, engine().lastLocation()->latitude, engine().lastLocation()->longitude);

  world().setShaking(true);
  advance(11);
  ASSERT_TRUE(engine().isAcquiringState()) << "the shaking asks where the device is";
  feed(fixAt(lastEast + 10, 5, 0));
  EXPECT_FALSE(engine().isAcquiringState());
  EXPECT_TRUE(engine().stoppedAt()) << "10 m is within the stationary radius";

  advance(11);
  ASSERT_TRUE(engine().isAcquiringState());
  feed(fixAt(lastEast + 100, 5, 15));
  EXPECT_FALSE(engine().stoppedAt());
  EXPECT_FALSE(engine().hasStopTimeoutTimer());
  EXPECT_TRUE(config().isMoving());
  EXPECT_TRUE(engine().isUpdatingLocation());
}

TEST_F(EngineMotionTest, InAccelerometerModeAStartDetectionWindowAnswersByPosition) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  startStationary({{"disableMotionActivityUpdates", true}, {"stationaryRadius", 25}});
  ASSERT_FALSE(detector().isUsingM7());
  engine().detectStartMotion(GXMotionDetector::kMotionTypeShaking, 3);
  ASSERT_TRUE(engine().stoppedAt());
  ASSERT_TRUE(engine().isAcquiringState());
  EXPECT_NE(engine().preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
  EXPECT_TRUE(detector().isShakeDetecting());

  advance(2);
  feed(fixAt(10, 5, 0));
  EXPECT_FALSE(engine().isAcquiringState());
  ASSERT_TRUE(engine().stoppedAt());
  EXPECT_DOUBLE_EQ(*engine().stoppedAt(), now()) << "not beyond: the window starts over";
  EXPECT_FALSE(config().isMoving());

  engine().updateCurrentState();
  loop().runUntilIdle();
  advance(1);
  feed(fixAt(150, 5, 0));  // beyond the radius, inside the monitored 200 m
  EXPECT_TRUE(config().isMoving());
  EXPECT_TRUE(engine().isAcquiringSpeed());
}

TEST_F(EngineMotionTest, LocationGoodEnoughForAStateAnswer) {
  configureAndReady({{"distanceFilter", 10}});
  EXPECT_FALSE(engine().locationIsGoodEnough(ref(fixAt(0, 5, 0, 1.5))));
  EXPECT_TRUE(engine().locationIsGoodEnough(ref(fixAt(0, 10))));
  EXPECT_FALSE(engine().locationIsGoodEnough(ref(fixAt(0, -1)))) << "invalid accuracy";
  engine().setLastLocation(ref(fixAt(0, 30, 0, 0.5)));
  EXPECT_TRUE(engine().locationIsGoodEnough(ref(fixAt(15, 20))));
  engine().setLastLocation(ref(fixAt(0, 20, 0, 0.2)));
  EXPECT_FALSE(engine().locationIsGoodEnough(ref(fixAt(15, 20))));
}

TEST_F(EngineMotionTest, PlatformPauseAndResume) {
  const double east = startDriving();
  (void)east;
  engine().didPauseLocationUpdates(*engine().locationManager());
  EXPECT_FALSE(config().isMoving());
  EXPECT_TRUE(engine().isAcquiringStationaryLocation());
  engine().didResumeLocationUpdates(*engine().locationManager());
  EXPECT_FALSE(config().isMoving()) << "resumes only a moving engine";
  config().setIsMoving(true);
  engine().didResumeLocationUpdates(*engine().locationManager());
  EXPECT_TRUE(engine().isAcquiringSpeed());
}

TEST_F(EngineMotionTest, SetPaceIsRefusedWhileDisabled) {
  configureAndReady({});
  engine().setPace(true);
  EXPECT_FALSE(config().isMoving());
  EXPECT_EQ(countLines(LogFlag::Warning, "Attempt to setPace while disabled.  IGNORED"), 1u);
}

}  // namespace
}  // namespace gx::testing
