#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Geofence/GXGeofenceEvent.hpp"
#include "GXLocationManager/Location/GXWatchPositionRequest.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {
namespace {

// Which fix the engine believes, whichever door it came by and whatever came
// before it: no stale, far or glitched fix becomes a record, an odometer
// step, the last location, a region or a motion change.
class EngineFixJudgementTest : public EngineTest {
 protected:
  // Tracking, moving east at `speed`, the motionchange delivered.
  void startMoving(double speed = 10,
                   platform::Dictionary settings = platform::Dictionary::object()) {
    settings["disableStopDetection"] = true;
    startTracking(settings, true);
    feed(fixAt(0, 5, speed));
    ASSERT_EQ(motionChanges_.size(), 1u);
  }

  // Tracking, standing at the depot in the stationary region.
  void startStanding() {
    configureAndReady({{"stopTimeout", 1}});
    listen();
    engine().start();
    loop().runUntilIdle();
    feed(fixAt(0));
    ASSERT_TRUE(engine().stationaryRegion());
  }

  // Stopped, a new process an hour later: the next row starts afresh at the
  // depot, where the device may have got back to by then.
  void nextRow() {
    engine().stop();
    GXLocationManager::endProcessForRelaunch();
    locations_.clear();
    motionChanges_.clear();
    advance(3600);
  }

  // `fix` moved `metres` north.
  static platform::LocationFix north(platform::LocationFix fix, double metres) {
    platform::Geodesy::destination(fix.latitude, fix.longitude, 0, metres, fix.latitude,
                                   fix.longitude);
    return fix;
  }

  // Records, last location and motion changes farther than `metres` north of
  // the road the fixes follow.
  size_t recordsOffTheRoad(double metres = 1000) const {
    size_t n = 0;
    for (const auto& record : locations_) {
      n += platform::Geodesy::distance(kDepotLat, record->longitude(), record->latitude(),
                                       record->longitude()) > metres
               ? 1
               : 0;
    }
    return n;
  }
  bool lastLocationOnTheRoad() {
    const auto& last = engine().lastLocation();
    return last && std::fabs(last->latitude - kDepotLat) < 0.001;
  }
};

// The platform's cached fix at a launch, hours old and kilometres from the
// device, comes first; the fresh fixes after it are less accurate. It is not
// the motionchange, the region's centre or the odometer's reference.
TEST_F(EngineFixJudgementTest, AStaleFixFromElsewhereYieldsToTheFreshOnes) {
  struct Row {
    double ageHours;
    double east;
    bool moving;
  };
  for (const Row& row :
       {Row{1, 5000, false}, Row{12, 20000, false}, Row{1, 5000, true}, Row{12, 20000, true}}) {
    SCOPED_TRACE(::testing::Message() << row.ageHours << " h, moving " << row.moving);
    world().offerCachedFix(fixAt(row.east, 5, 0, row.ageHours * 3600));
    startTracking({{"disableStopDetection", true}}, row.moving);
    advance(1);
    feed(fixAt(0, 10, row.moving ? 10 : 0));
    ASSERT_EQ(motionChanges_.size(), 1u);
    EXPECT_NEAR(motionChanges_[0]->longitude(), fixAt(0).longitude, 1e-9);
    if (row.moving) {
      for (int i = 1; i <= 50; ++i) {
        advance(1);
        feed(fixAt(10.0 * i, 10, 10));
      }
      EXPECT_NEAR(config().odometer(), 500, 25) << "a 500 m drive";
    } else {
      ASSERT_TRUE(engine().stationaryRegion());
      EXPECT_LT(
          platform::Geodesy::distance(kDepotLat, kDepotLon, engine().stationaryRegion()->latitude(),
                                      engine().stationaryRegion()->longitude()),
          20);
    }
    nextRow();
  }
}

// A far fix that a running watch and a pending current-position request
// receive as well as the engine: the same one judgement refuses it on each.
TEST_F(EngineFixJudgementTest, TheRequestManagersFixesPassTheJudgement) {
  world().setNetwork(platform::sim::NetworkType::None);
  startMoving();
  std::vector<GXLocationManager::LocationRef> watched;
  engine().watchPosition(std::make_shared<GXWatchPositionRequest>(
      1000, true, platform::kLocationAccuracyBest, std::nullopt, 10000,
      [&](const GXLocationManager::LocationRef& record) { watched.push_back(record); },
      [](const platform::Error&) {}));
  loop().runUntilIdle();
  double east = 0;
  for (int i = 1; i <= 60; ++i) {
    advance(1);
    east += 10;
    feed(i % 15 == 0 ? north(fixAt(east, 5, 10), 55600) : fixAt(east, 5, 10));
  }
  ASSERT_FALSE(watched.empty());
  for (const auto& record : watched) {
    EXPECT_LT(std::fabs(record->latitude() - kDepotLat), 0.001) << "no watch answer far off";
  }
  EXPECT_EQ(recordsOffTheRoad(), 0u);
  EXPECT_NEAR(config().odometer(), 600, 30);
  EXPECT_TRUE(lastLocationOnTheRoad());
}

// A current-position request whose answer is a glitch fails as one that
// found no fix, and a later request answered from a remembered fix gets
// the engine's own, not the glitch.
TEST_F(EngineFixJudgementTest, ACurrentPositionIsNoGlitch) {
  world().setNetwork(platform::sim::NetworkType::None);
  startMoving(10, {{"distanceFilter", 0}});
  double east = drive(0, 10, 5);
  std::vector<GXLocationManager::LocationRef> answers;
  std::vector<platform::Error> failures;
  auto request = [&](double maximumAge) {
    return std::make_shared<GXCurrentPositionRequest>(
        30, maximumAge, true, 1, -1, std::nullopt,
        [&](const GXLocationManager::LocationRef& record) { answers.push_back(record); },
        [&](const platform::Error& error) { failures.push_back(error); });
  };
  engine().getCurrentPosition(request(0));
  loop().runUntilIdle();
  advance(1);
  east += 10;
  feed(north(fixAt(east, 5, 10), 55600));
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, 408);
  engine().getCurrentPosition(request(60000));
  loop().runUntilIdle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_LT(std::fabs(answers[0]->latitude() - kDepotLat), 0.001);
  EXPECT_EQ(recordsOffTheRoad(), 0u);
}

// After a gap without fixes (an outage, a sparse filter), a fix at a wrong
// place is no faster drive: one, two or three there, followed by fixes back
// on the road, leave no record and no odometer step; four that agree are
// the device truly being there, taken at once.
TEST_F(EngineFixJudgementTest, AGlitchAfterAGapIsDroppedAndARelocationTaken) {
  struct Row {
    double gap;
    double off;
    int glitches;
  };
  for (const Row& row :
       {Row{300, 55600, 1}, Row{300, 55600, 3}, Row{5, 756, 1}, Row{5, 756, 3}, Row{60, 6500, 2}}) {
    SCOPED_TRACE(::testing::Message()
                 << row.gap << " s gap, " << row.off << " m off, " << row.glitches << " glitches");
    startMoving(10, {{"distanceFilter", 0}});
    double east = drive(0, 10, 10);
    const double before = config().odometer();
    // The gap: the device goes on along the road, unseen.
    advance(row.gap);
    east += 10 * row.gap;
    for (int i = 0; i < row.glitches; ++i) {
      feed(north(fixAt(east, 5, 10), row.off));
      advance(1);
      east += 10;
    }
    east = drive(east - 10, 10, 20);
    EXPECT_EQ(recordsOffTheRoad(row.off / 2), 0u);
    EXPECT_NEAR(config().odometer() - before, 10 * row.gap + 10 * (row.glitches + 19), 60)
        << "the gap as its chord, the glitches as nothing";
    EXPECT_TRUE(lastLocationOnTheRoad());
    nextRow();
  }
}

// A relocation is taken within a few fixes, but a step that no vehicle could
// make is no distance: the odometer moves its reference, out and back.
TEST_F(EngineFixJudgementTest, AJumpToANewPlaceCountsNoDistance) {
  startMoving(10, {{"distanceFilter", 0}});
  double east = drive(0, 10, 10);
  const double before = config().odometer();
  size_t records = locations_.size();
  for (int i = 0; i < 6; ++i) {
    advance(1);
    east += 10;
    feed(north(fixAt(east, 5, 10), 68538));
    EXPECT_EQ(locations_.size() - records, i < 3 ? 0u : static_cast<size_t>(i - 2)) << i;
  }
  EXPECT_FALSE(lastLocationOnTheRoad()) << "taken at the fourth fix";
  records = locations_.size();
  for (int i = 0; i < 6; ++i) {
    advance(1);
    east += 10;
    feed(fixAt(east, 5, 10));
  }
  EXPECT_TRUE(lastLocationOnTheRoad()) << "and back";
  EXPECT_EQ(locations_.size() - records, 3u);
  EXPECT_NEAR(config().odometer() - before, 2 * 20, 15) << "the road at each place, no jump";
}

// A standing device carried far off, its fixes there coming slowly: the
// step is as fast as the first of them, no distance driven then or at the
// stationary place after it.
TEST_F(EngineFixJudgementTest, AJumpConfirmedSlowlyCountsNoDistance) {
  startStanding();
  // Significant changes while standing: one each 600 m the device goes.
  for (int i = 0; i < 4; ++i) {
    advance(i == 0 ? 1 : 40);
    feed(north(fixAt(600.0 * i, 5, 15), 30000));
  }
  for (int i = 1; i <= 30; ++i) {
    advance(1);
    feed(north(fixAt(1800 + 15.0 * i, 5, 15), 30000));
  }
  EXPECT_LT(config().odometer(), 1000) << "the jump is no drive";
}

// A coarse fix is plausible on its own, but lends its accuracy to no other:
// a fine fix 30 km off a second later is still a glitch.
TEST_F(EngineFixJudgementTest, ACoarseFixMakesNoFarFixPlausible) {
  startMoving(10, {{"distanceFilter", 0}});
  double east = drive(0, 10, 10);
  advance(1);
  east += 10;
  feed(fixAt(east, 50000, 10));
  advance(1);
  east += 10;
  feed(north(fixAt(east, 5, 10), 30000));
  east = drive(east, 10, 20);
  EXPECT_EQ(recordsOffTheRoad(), 0u);
  EXPECT_NEAR(config().odometer(), east, 40);
}

// Fixes that agree on a steady path are taken whatever its speed: an
// airliner's, beyond the bound one fix judges a far fix by.
TEST_F(EngineFixJudgementTest, ASteadyPathAboveTheBoundIsTaken) {
  for (const double speed : {346.0, 360.0, 400.0}) {
    SCOPED_TRACE(speed);
    world().setNetwork(platform::sim::NetworkType::None);
    startTracking({{"disableStopDetection", true}, {"distanceFilter", 0}}, true);
    const double east = drive(-speed, speed, 60);
    EXPECT_GE(locations_.size(), 59u);
    EXPECT_NEAR(config().odometer(), east, east * 0.03);
    nextRow();
  }
}

// The first fix after a stop and start, or of a relaunched process, is judged
// against what the engine last knew: a glitch there is no motionchange, and
// the fixes after it are the drive.
TEST_F(EngineFixJudgementTest, TheFirstFixAfterAStartOrARelaunchIsJudged) {
  for (const bool relaunched : {false, true}) {
    SCOPED_TRACE(relaunched ? "relaunch" : "stop and start");
    startMoving(10, {{"distanceFilter", 0}, {"stopOnTerminate", false}});
    double east = drive(0, 10, 10);
    if (relaunched) {
      relaunch(false);
    } else {
      engine().stop();
      loop().runUntilIdle();
      config().setIsMoving(true);
      engine().start();
      loop().runUntilIdle();
    }
    motionChanges_.clear();
    const double before = config().odometer();
    advance(5);
    east += 50;
    feed(north(fixAt(east, 5, 10), 55600));
    ASSERT_TRUE(engine().isAcquiringSpeed()) << "the glitch is no motionchange";
    east = drive(east, 10, 20);
    ASSERT_FALSE(motionChanges_.empty());
    EXPECT_LT(std::fabs(motionChanges_[0]->latitude() - kDepotLat), 0.001);
    EXPECT_EQ(recordsOffTheRoad(), 0u);
    EXPECT_LT(config().odometer() - before, 300);
    nextRow();
  }
}

// A standing engine, a watch keeping it informed: a far fix that leaves the
// stationary region (the platform fires the exit for it) reaches no listener
// and starts no motion.
TEST_F(EngineFixJudgementTest, ADroppedFixStartsNoMotion) {
  startStanding();
  engine().watchPosition(std::make_shared<GXWatchPositionRequest>(
      1000, false, platform::kLocationAccuracyBest, std::nullopt, 10000,
      [](const GXLocationManager::LocationRef&) {}, [](const platform::Error&) {}));
  loop().runUntilIdle();
  for (int second = 1; second <= 600; ++second) {
    advance(1);
    feed(second == 300 ? north(fixAt(0), 55600) : fixAt(0));
  }
  EXPECT_FALSE(config().isMoving());
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{false}));
  EXPECT_EQ(recordsOffTheRoad(), 0u);
  EXPECT_LT(config().odometer(), 1);
}

// Geofences only: the fix the geofence manager asks for at a crossing is a
// glitch at another geofence; it is neither the crossing's place nor decides
// any geofence's presence.
TEST_F(EngineFixJudgementTest, AGlitchDecidesNoGeofence) {
  configureAndReady({});
  std::vector<std::string> events;
  engine().onGeofence([&](const std::shared_ptr<const GXGeofenceEvent>& event) {
    events.push_back(event->identifier() + " " + event->action());
    if (event->location()) {
      EXPECT_LT(std::fabs(event->location()->latitude() - kDepotLat), 0.001) << "at the glitch";
    }
  });
  const platform::LocationFix far = north(fixAt(0), 20000);
  for (const auto& [identifier, fix] : {std::pair{"dock", fixAt(0)}, std::pair{"far", far}}) {
    engine().addGeofence(
        std::make_shared<GXGeofence>(identifier, 200, fix.latitude, fix.longitude, true, true,
                                     false, 0),
        [] {}, [](const std::string&) {});
  }
  engine().startGeofences();
  loop().runUntilIdle();
  for (int second = 1; second <= 10; ++second) {
    advance(1);
    feed(fixAt(0));
  }
  // Out of the dock; the answer to the manager's request is the glitch,
  // while the device (which the platform's regions follow) is on the road.
  advance(1);
  feed(fixAt(1000));
  advance(1);
  const platform::LocationFix road = fixAt(1000);
  world().feedFix(north(fixAt(1000), 20000), road.latitude, road.longitude);
  loop().runUntilIdle();
  for (int second = 1; second <= 10; ++second) {
    advance(1);
    feed(fixAt(1000));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"dock ENTER", "dock EXIT"}));
}

// With one clock for fixes and device, a fix delivered late and one on time
// after it are no clock skew: an older fix after them is no last location.
TEST_F(EngineFixJudgementTest, AnOlderFixAfterALateOneIsNoLastLocation) {
  for (const double late : {0.6, 0.9}) {
    for (const double older : {2.0, 10.0}) {
      SCOPED_TRACE(::testing::Message() << late << " s late, " << older << " s older");
      startMoving(10, {{"distanceFilter", 0}});
      double east = drive(0, 10, 5);
      advance(1);
      east += 10;
      feed(fixAt(east - 10 * late, 5, 10, late));
      east = drive(east, 10, 1);
      const auto last = engine().lastLocation();
      const double odometer = config().odometer();
      advance(0.5);
      feed(fixAt(east - 10 * older, 5, 10, older));
      EXPECT_EQ(engine().lastLocation(), last);
      EXPECT_DOUBLE_EQ(config().odometer(), odometer);
      nextRow();
    }
  }
}

// The lead on the clock re-anchors the last location only when it dropped
// by more than half a second: by exactly that, the older fix waits.
TEST_F(EngineFixJudgementTest, TheLeadMustDropByMoreThanHalfASecond) {
  struct Row {
    double nextAhead;
    bool nextBecomesLast;
  };
  for (const Row& row : {Row{1.5, false}, Row{1.25, true}}) {
    startMoving(10, {{"distanceFilter", 0}});
    double east = drive(0, 10, 3);
    advance(1);
    east += 10;
    feed(fixAt(east, 5, 10, -2));
    advance(0.25);
    east += 2.5;
    feed(fixAt(east, 5, 10, -row.nextAhead));
    EXPECT_EQ(engine().lastLocation()->timestamp == now() + row.nextAhead, row.nextBecomesLast)
        << row.nextAhead;
    nextRow();
  }
}

}  // namespace
}  // namespace gx::testing
