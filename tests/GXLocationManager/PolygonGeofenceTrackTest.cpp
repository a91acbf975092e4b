#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Geofence/PolygonGeofencingService.hpp"
#include "GXLocationManager/Geofence/StateChange.hpp"
#include "GXLocationManager/Util/DateFormatter.hpp"
#include "Platform/Sim/GpxTrack.hpp"
#include "Platform/Sim/Scenario.hpp"
#include "Platform/Sim/ScenarioEvents.hpp"
#include "Platform/Sim/ScenarioPlayer.hpp"
#include "tests/GXLocationManager/GeofenceManagerTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using testing::GeofenceManagerTest;

// Polygon geofences added through the geofence manager, decided by its
// polygon service on the simulated device.
class PolygonGeofenceTrackTest : public GeofenceManagerTest {
 protected:
  // A square of `half` metres around the point `east` metres east of the origin.
  static Dictionary square(double east, double half) {
    Dictionary vertices = Dictionary::array();
    for (auto [dx, dy] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
      platform::LocationFix corner = fixAt(east + dx * half, dy * half, 0, 0);
      vertices.push_back(Dictionary::array({corner.latitude, corner.longitude}));
    }
    return vertices;
  }
  static std::shared_ptr<GXGeofence> polygon(const std::string& id, const Dictionary& vertices,
                                             bool dwell = false, double loiteringDelay = 0) {
    return std::make_shared<GXGeofence>(id, 0, 0, 0, true, true, dwell, loiteringDelay,
                                        std::nullopt, vertices);
  }
  PolygonGeofencingService& service() { return manager().polygonGeofencingService(); }
  static Dictionary persisted() {
    return GXConfig::userDefaults()
        .dictionaryForKey(PolygonGeofencingService::kMonitoredPolygonsKey)
        .value_or(Dictionary::object());
  }
  // Nineteen circles of `radius` a few metres apart from `east` metres east
  // of the origin on: with a polygon beside them, more than the manager
  // registers, and all holding the device there deeper than the polygon's
  // circle.
  static std::vector<std::shared_ptr<GXGeofence>> crowdAt(double east, double north,
                                                          double radius = 100) {
    std::vector<std::shared_ptr<GXGeofence>> crowd;
    for (int k = 0; k < 19; ++k) {
      platform::LocationFix centre = fixAt(east + 3 * k, north, 0, 0);
      crowd.push_back(std::make_shared<GXGeofence>(fmt::format("c{}", k), radius, centre.latitude,
                                                   centre.longitude, true, true, false, 0));
    }
    return crowd;
  }

  // The process ends by a kill, a termination or a reboot; the next one
  // starts the manager over the same files and the script is ready.
  enum class End { Killed, Terminated, Rebooted };
  void newProcess(End end) {
    manager_.reset();
    if (end == End::Rebooted) {
      platform::Clock::shared().setBootTime(now());
    }
    relaunch(end == End::Killed);
    StateChange::clear();
    GXGeofencing::resetForTesting();
    events_.clear();
    makeManager();
    manager().start();
    manager().ready();
    loop().runUntilIdle();
  }

  // A track point `east` metres east of the origin, `seconds` after it starts.
  static std::string trackPoint(double east, double seconds) {
    platform::LocationFix at = fixAt(east, 0, 0, 0);
    return fmt::format("<trkpt lat=\"{:.8f}\" lon=\"{:.8f}\"><time>{}</time></trkpt>\n",
                       at.latitude, at.longitude,
                       DateFormatter::format(testsupport::kVirtualEpoch + seconds));
  }
};

TEST_F(PolygonGeofenceTrackTest, AReplayedDriveThroughAPolygonEntersDwellsAndExits) {
  // 300 m square 1 km east of the depot; its enclosing circle has a radius of
  // about 212 m. The drive stands, drives through at 10 m/s, stops two
  // minutes in the middle, and drives on 1.3 km past it.
  ASSERT_EQ(create({polygon("yard", square(1000, 150), true, 60000)}), "");
  // A point at least every minute, as a recorder writes them.
  std::string points = trackPoint(0, 0) + trackPoint(0, 20) + trackPoint(500, 70) +
                       trackPoint(1000, 120) + trackPoint(1000, 180) + trackPoint(1000, 240) +
                       trackPoint(1500, 290) + trackPoint(2000, 340) + trackPoint(2500, 390) +
                       trackPoint(2500, 420);
  platform::Error error;
  auto track = platform::sim::GpxTrack::parse(
      "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
      "\n<trk><trkseg>\n" +
          points + "</trkseg></trk>\n</gpx>\n",
      "yard.gpx", error);
  ASSERT_TRUE(track) << error.message;
  auto events = platform::sim::ScenarioEvents::parse("[]", "yard.json", error);
  ASSERT_TRUE(events) << error.message;

  manager().start();
  platform::sim::ScenarioPlayer player(platform::sim::Scenario(*track, *events));
  // The engine's location pipeline hands every fix to the manager.
  player.setFixObserver([this](const platform::LocationFix& fix, double, double) {
    manager().setLocation(fix, fix.speed > 1);
  });
  player.start();

  player.advanceBy(90);
  EXPECT_EQ(registered(), std::vector<std::string>{"yard"});
  EXPECT_FALSE(service().isMonitoringPolygons());
  player.advanceBy(60);
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER yard"});
  EXPECT_TRUE(service().getPolygonState("yard"));
  player.advanceBy(80);
  EXPECT_EQ(actions(), (std::vector<std::string>{"ENTER yard", "DWELL yard"}));
  player.runToEnd();
  EXPECT_EQ(actions(), (std::vector<std::string>{"ENTER yard", "DWELL yard", "EXIT yard"}));

  // The events carry the polygon's record and a location each.
  for (const auto& event : events_) {
    EXPECT_TRUE(event->geofence()->isPolygon());
    ASSERT_TRUE(event->location());
    EXPECT_EQ(event->location()->toDictionary()["geofence"]["action"], event->action());
  }
  // The test ended with the circle.
  EXPECT_FALSE(service().isMonitoringPolygons());
  EXPECT_FALSE(service().isUpdatingLocation());
  EXPECT_FALSE(GXGeofencing::hasPolygon("yard"));
}

TEST_F(PolygonGeofenceTrackTest, ReplacingOrRemovingAPolygonUnderTestReachesTheService) {
  ASSERT_EQ(create({polygon("yard", square(1000, 150))}), "");
  startAt(here(0));
  service().didEnterRegion(GeofenceDAO::sharedInstance().find("yard"));
  ASSERT_TRUE(service().isUnderTest("yard"));
  platform::LocationFix farEast = fixAt(1400, 0, 0, 0);
  EXPECT_FALSE(GXGeofencing::pointInPolygon("yard", farEast.latitude, farEast.longitude));

  ASSERT_EQ(create({polygon("yard", square(1300, 150))}), "");
  EXPECT_TRUE(service().isUnderTest("yard"));
  EXPECT_TRUE(GXGeofencing::pointInPolygon("yard", farEast.latitude, farEast.longitude));

  ASSERT_EQ(destroy({"yard"}), "");
  EXPECT_FALSE(service().isUnderTest("yard"));
  EXPECT_FALSE(GXGeofencing::hasPolygon("yard"));
}

// Inside "a" when the process ended; the device then moved out of it, into
// "b" that overlaps it, and the crossing into b's circle woke the app. The
// manager is not started yet, so the events wait for `ready`: a's EXIT is
// among them, decided from the state the last process saved.
TEST_F(PolygonGeofenceTrackTest, ARelaunchByAnotherPolygonsCrossingStillReportsTheExit) {
  ASSERT_EQ(create({polygon("a", square(1000, 150)), polygon("b", square(1300, 150))}), "");
  startAt(here(1000));
  service().didEnterRegion(GeofenceDAO::sharedInstance().find("a"));
  for (int i = 0; i < 3; ++i) {
    feed(here(1000, 10 * i));
  }
  ASSERT_EQ(actionsOf("a"), std::vector<std::string>{"ENTER"});
  ASSERT_EQ(persisted(), (Dictionary{{"a", true}}));

  // A new process; the app's regions stay with the platform.
  StateChange::clear();
  GXGeofencing::resetForTesting();
  events_.clear();
  makeManager();
  // 30 m east of a, still within its circle of about 212 m; 30 m into b.
  for (int i = 0; i < 4; ++i) {
    feed(here(1180, 10 * i));
  }
  EXPECT_TRUE(events_.empty()) << "held until the script is ready";
  EXPECT_EQ(persisted(), (Dictionary{{"a", false}, {"b", true}}));
  manager().start();
  manager().ready();
  loop().runUntilIdle();
  EXPECT_EQ(actionsOf("a"), std::vector<std::string>{"EXIT"});
  EXPECT_EQ(actionsOf("b"), std::vector<std::string>{"ENTER"});
}

// Removing every geofence stops the polygon service and starts it again
// when the manager runs; nothing of the old tests is kept or resumed.
TEST_F(PolygonGeofenceTrackTest, RemovingEveryGeofenceRestartsThePolygonService) {
  ASSERT_EQ(create({polygon("yard", square(1000, 150)), polygon("pen", square(3000, 150))}), "");
  startAt(here(1000));
  service().didEnterRegion(GeofenceDAO::sharedInstance().find("yard"));
  service().didEnterRegion(GeofenceDAO::sharedInstance().find("pen"));
  for (int i = 0; i < 3; ++i) {
    feed(here(1000, 10 * i));
  }
  ASSERT_EQ(persisted(), (Dictionary{{"pen", false}, {"yard", true}}));

  ASSERT_EQ(destroy({}), "");
  EXPECT_TRUE(service().enabled());
  EXPECT_FALSE(service().isMonitoringPolygons());
  EXPECT_FALSE(GXGeofencing::hasPolygon("yard"));
  EXPECT_FALSE(service().isUpdatingLocation());
  EXPECT_EQ(persisted(), Dictionary::object());

  // Stored again, the polygon starts from outside with the next crossing.
  ASSERT_EQ(create({polygon("yard", square(1000, 150))}), "");
  service().didEnterRegion(GeofenceDAO::sharedInstance().find("yard"));
  for (int i = 0; i < 3; ++i) {
    feed(here(1000, 10 * i));
  }
  EXPECT_EQ(actionsOf("yard"), (std::vector<std::string>{"ENTER", "ENTER"}));
  EXPECT_EQ(persisted(), (Dictionary{{"yard", true}}));

  // A stopped manager leaves its service stopped.
  manager().stop();
  loop().runUntilIdle();
  ASSERT_EQ(destroy({}), "");
  EXPECT_FALSE(service().enabled());
  EXPECT_EQ(persisted(), Dictionary::object());
}

// The selection drops the circle of a polygon the device is near but
// outside: no crossing of it will come, so its test ends at once, and stays
// ended when the engine reports moving.
TEST_F(PolygonGeofenceTrackTest, APolygonOutsideWhoseCircleIsDroppedLeavesTheTest) {
  ASSERT_EQ(create({polygon("yard", square(1000, 150))}), "");
  // Within the yard's circle of about 260 m, near its edge, 90 m north of the
  // square.
  startAt(here(1000, 240));
  service().didEnterRegion(GeofenceDAO::sharedInstance().find("yard"));
  loop().runUntilIdle();
  ASSERT_TRUE(service().isUnderTest("yard"));
  ASSERT_TRUE(service().isUpdatingLocation());

  ASSERT_EQ(create(crowdAt(1000, 240)), "");
  afterBuffer();
  const std::vector<std::string> ids = registered();
  ASSERT_EQ(ids.size(), 19u);
  EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), "yard"));
  EXPECT_FALSE(service().isUnderTest("yard"));
  EXPECT_FALSE(GXGeofencing::hasPolygon("yard"));
  EXPECT_EQ(persisted(), Dictionary::object());
  EXPECT_FALSE(service().isUpdatingLocation());
  config().setIsMoving(true);
  loop().runUntilIdle();
  EXPECT_FALSE(service().isUpdatingLocation());
  EXPECT_EQ(actionsOf("yard"), std::vector<std::string>{});
}

// Dropped while the device is inside, the polygon stays under test until the
// fixes confirm its EXIT, which then ends the test.
TEST_F(PolygonGeofenceTrackTest, APolygonInsideWhoseCircleIsDroppedEndsWithItsExit) {
  // 1200 m square; the device 100 m within its eastern side.
  ASSERT_EQ(create({polygon("yard", square(1000, 600))}), "");
  startAt(here(1500));
  service().didEnterRegion(GeofenceDAO::sharedInstance().find("yard"));
  for (int i = 0; i < 3; ++i) {
    feed(here(1500, 10 * i));
  }
  ASSERT_EQ(actionsOf("yard"), std::vector<std::string>{"ENTER"});

  // Circles of 1 km hold the device deeper than the square's circle does.
  ASSERT_EQ(create(crowdAt(1500, 0, 1000)), "");
  afterBuffer();
  const std::vector<std::string> ids = registered();
  EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), "yard"));
  EXPECT_TRUE(service().isUnderTest("yard"));
  EXPECT_EQ(persisted(), (Dictionary{{"yard", true}}));

  // 19 km east: three fixes confirm the exit.
  moveTo(here(20000));
  for (int i = 1; i < 3; ++i) {
    feed(here(20000 + 10 * i));
  }
  EXPECT_EQ(actionsOf("yard"), (std::vector<std::string>{"ENTER", "EXIT"}));
  EXPECT_FALSE(service().isUnderTest("yard"));
  EXPECT_EQ(persisted(), Dictionary::object());
  EXPECT_FALSE(service().isUpdatingLocation());
}

// Without initial entry, added while the device stands inside the circle
// but 150 m outside the 1,000 m square: the walk in is an entry.
TEST_F(PolygonGeofenceTrackTest, APolygonAddedAroundTheDeviceIsTestedWithoutInitialEntry) {
  for (bool initialEntry : {false, true}) {
    SCOPED_TRACE(initialEntry);
    config().updateWithDictionary({{"geofenceInitialTriggerEntry", initialEntry}});
    const std::string id = initialEntry ? "yard-initial" : "yard";
    startAt(here(350));
    ASSERT_EQ(create({polygon(id, square(1000, 500))}), "");
    afterBuffer();
    ASSERT_EQ(registered(), std::vector<std::string>{id});
    for (int i = 0; i < 12; ++i) {
      moveTo(here(1000 + i));
      advance(10);
    }
    EXPECT_EQ(actionsOf(id), std::vector<std::string>{"ENTER"});
    manager().stop();
    ASSERT_EQ(destroy({}), "");
  }
}

// Without initial entry, a polygon added around the device is inside from
// the start: no ENTER, but its EXIT; also when the process is killed after
// the polygon came under test and before the fixes confirmed it.
TEST_F(PolygonGeofenceTrackTest, APolygonAddedAroundTheDeviceWithoutInitialEntryReportsNoEnter) {
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
  platform::UserDefaults::standard().synchronize();
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed);
    const std::string id = killed ? "yard-killed" : "yard";
    startAt(here(1000));
    ASSERT_EQ(create({polygon(id, square(1000, 500))}), "");
    afterBuffer();
    if (killed) {
      advance(1);
      moveTo(here(1001));
      ASSERT_TRUE(service().isUnderTest(id));
      newProcess(End::Killed);
    }
    for (int i = 0; i < 6; ++i) {
      moveTo(here(1002 + i));
      advance(10);
    }
    EXPECT_TRUE(actionsOf(id).empty());
    EXPECT_TRUE(service().getPolygonState(id));
    for (int i = 0; i < 4; ++i) {
      moveTo(here(3000 + i));
      advance(10);
    }
    EXPECT_EQ(actionsOf(id), std::vector<std::string>{"EXIT"});
    manager().stop();
    ASSERT_EQ(destroy({}), "");
  }
}

// Inside a 300 m square for about 10 s, then 50 m outside it within its
// circle: the dwell's timer fires before the exit is confirmed.
TEST_F(PolygonGeofenceTrackTest, ADwellFiresOnlyWhileTheLatestFixIsInside) {
  ASSERT_EQ(create({polygon("yard", square(1000, 150), true, 60000)}), "");
  startAt(here(0));
  moveTo(here(1000));
  for (int i = 0; i < 10; ++i) {
    feed(here(1000 + i));
    advance(1);
  }
  ASSERT_EQ(actionsOf("yard"), std::vector<std::string>{"ENTER"});
  feed(here(1200));
  advance(60);
  EXPECT_EQ(actionsOf("yard"), std::vector<std::string>{"ENTER"});
  feed(here(1201));
  feed(here(1202));
  EXPECT_EQ(actionsOf("yard"), (std::vector<std::string>{"ENTER", "EXIT"}));
  advance(120);
  EXPECT_EQ(actionsOf("yard"), (std::vector<std::string>{"ENTER", "EXIT"}));

  // Back inside before the exit is confirmed: the dwell waits for that fix.
  moveTo(here(1000));
  for (int i = 0; i < 10; ++i) {
    feed(here(1000 + i));
    advance(1);
  }
  feed(here(1200));
  advance(60);
  feed(here(1005));
  EXPECT_EQ(actionsOf("yard"), (std::vector<std::string>{"ENTER", "EXIT", "ENTER", "DWELL"}));
}

// A dwell of 60 s runs for 21 s when the process ends: the next process
// reports it with the rest of its delay, not before and only once.
TEST_F(PolygonGeofenceTrackTest, ADwellOutlivesEveryKindOfProcessEnd) {
  for (End end : {End::Killed, End::Terminated, End::Rebooted}) {
    const std::string id = fmt::format("yard{}", static_cast<int>(end));
    SCOPED_TRACE(id);
    ASSERT_EQ(create({polygon(id, square(1000, 150), true, 60000)}), "");
    startAt(here(0));
    moveTo(here(1000));
    for (int i = 0; i < 3; ++i) {
      feed(here(1000 + i));
      advance(1);
    }
    ASSERT_EQ(actionsOf(id), std::vector<std::string>{"ENTER"});
    advance(20);
    newProcess(end);
    feed(here(1005));
    advance(38.5);
    feed(here(1006));
    EXPECT_TRUE(actionsOf(id).empty());
    advance(1);
    feed(here(1007));
    advance(60);
    feed(here(1008));
    EXPECT_EQ(actionsOf(id), std::vector<std::string>{"DWELL"});
    manager().stop();
    ASSERT_EQ(destroy({}), "");
  }
}

}  // namespace
}  // namespace gx
