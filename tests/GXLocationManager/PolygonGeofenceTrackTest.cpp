#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Geofence/PolygonGeofencingService.hpp"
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
  std::string points = trackPoint(0, 0) + trackPoint(0, 20) + trackPoint(1000, 120) +
                       trackPoint(1000, 240) + trackPoint(2500, 390) + trackPoint(2500, 420);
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

}  // namespace
}  // namespace gx
