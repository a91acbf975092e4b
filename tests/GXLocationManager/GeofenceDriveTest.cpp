#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "GXLocationManager/Data/LocationDAO.hpp"
#include "tests/GXLocationManager/GeofenceManagerTestFixture.hpp"

namespace gx {
namespace {
namespace TRAILKEEP_UNITY_ID {

using testing::GeofenceManagerTest;

// Metres east and north of the fixture's origin.
struct Point {
  double east;
  double north;
};

struct Layout {
  struct Geofence {
    Point centre;
    double radius;
  };
  std::vector<Geofence> geofences;
  // The drive's turning points; it starts and ends outside every geofence.
  std::vector<Point> turns;
};

enum class Field { Overlapping, Line, Grid, Cluster };

// Turning points lie 10 m past a multiple of 20 m on the driven axis, and
// every boundary there on a multiple of 20 m: no position of the drive lies
// on a boundary.
Layout layout(Field field) {
  Layout out;
  switch (field) {
    case Field::Overlapping:
      // 30 of 600 m radius, one every 40 m: the device is inside as many as
      // 30 while the platform watches only the nearest 19, so regions it is
      // inside are dropped and registered again as it moves. In from the
      // west and out past the east end, back to turn inside all of the
      // western ones, east again to turn where the western ones are left,
      // and out to the west. Every stretch between two crossings of a
      // geofence comes within its nearest-19 reach.
      for (int i = 0; i < 30; ++i) {
        out.geofences.push_back({{i * 40.0, 0}, 600});
      }
      out.turns = {{-710, 0}, {1850, 0}, {290, 0}, {870, 0}, {-710, 0}};
      break;
    case Field::Line:
      for (int i = 0; i < 40; ++i) {
        out.geofences.push_back({{i * 300.0, 0}, 100});
      }
      out.turns = {{-510, 0}, {12210, 0}};
      break;
    case Field::Grid:
      // 6 x 6, driven row by row, turning outside the grid.
      for (int row = 0; row < 6; ++row) {
        for (int column = 0; column < 6; ++column) {
          out.geofences.push_back({{column * 500.0, row * 500.0}, 160});
        }
      }
      for (int row = 0; row < 6; ++row) {
        const bool eastward = row % 2 == 0;
        out.turns.push_back({eastward ? -510.0 : 3010.0, row * 500.0});
        out.turns.push_back({eastward ? 3010.0 : -510.0, row * 500.0});
      }
      break;
    case Field::Cluster:
      // 18, all registered at once, overlapping.
      for (int i = 0; i < 18; ++i) {
        out.geofences.push_back({{i * 20.0, 0}, 300});
      }
      out.turns = {{-710, 0}, {1050, 0}, {-710, 0}};
      break;
  }
  return out;
}

struct DriveCase {
  const char* name;
  Field field;
  bool initialTriggerEntry;
  bool geofencesOnly;
};

// A drive through a field of geofences, a fix every 20 m and 10 s: every
// geofence must report what the true path did, its ENTER and EXIT
// alternating.
class GeofenceDriveTest : public GeofenceManagerTest,
                          public ::testing::WithParamInterface<DriveCase> {
 protected:
  static constexpr double kStep = 20;

  static std::string name(size_t i) { return fmt::format("g{:02}", i); }

  static std::vector<Point> path(const std::vector<Point>& turns) {
    std::vector<Point> out{turns.front()};
    for (size_t i = 1; i < turns.size(); ++i) {
      const Point from = turns[i - 1];
      const Point to = turns[i];
      const double length = std::hypot(to.east - from.east, to.north - from.north);
      for (double along = kStep; along < length; along += kStep) {
        out.push_back({from.east + (to.east - from.east) * along / length,
                       from.north + (to.north - from.north) * along / length});
      }
      out.push_back(to);
    }
    return out;
  }

  static std::shared_ptr<GXGeofence> geofence(size_t i, const Layout::Geofence& g) {
    platform::LocationFix centre = fixAt(g.centre.east, g.centre.north, 0, 0);
    return std::make_shared<GXGeofence>(name(i), g.radius, centre.latitude, centre.longitude, true,
                                        true, false, 0);
  }

  // Each geofence's crossings along the positions, from outside all of them.
  static std::map<std::string, std::vector<std::string>> truth(
      const Layout& field, const std::vector<Point>& positions) {
    std::map<std::string, std::vector<std::string>> out;
    for (size_t i = 0; i < field.geofences.size(); ++i) {
      auto g = geofence(i, field.geofences[i]);
      platform::CircularRegion region(g->latitude(), g->longitude(), g->radius(), g->identifier());
      bool inside = false;
      for (const Point& p : positions) {
        platform::LocationFix at = fixAt(p.east, p.north, 10, 0);
        bool now = region.containsCoordinate(at.latitude, at.longitude);
        if (now != inside) {
          out[name(i)].push_back(now ? "ENTER" : "EXIT");
          inside = now;
        }
      }
    }
    return out;
  }

  std::map<std::string, std::vector<std::string>> reported() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& event : events_) {
      out[event->identifier()].push_back(event->action());
    }
    return out;
  }
};

TEST_P(GeofenceDriveTest, EveryGeofenceReportsTheTruePath) {
  const DriveCase& c = GetParam();
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", c.initialTriggerEntry}});
  if (c.geofencesOnly) {
    config().setTrackingMode(0);
  }
  const Layout field = layout(c.field);
  std::vector<std::shared_ptr<GXGeofence>> geofences;
  for (size_t i = 0; i < field.geofences.size(); ++i) {
    geofences.push_back(geofence(i, field.geofences[i]));
  }
  ASSERT_EQ(create(geofences), "");

  const std::vector<Point> positions = path(field.turns);
  manager().start();
  for (const Point& p : positions) {
    moveTo(here(p.east, p.north));
    advance(GXGeofenceManager::kEvaluationInterval);
    ASSERT_LE(regions().size(), 20u);
  }

  const auto expected = truth(field, positions);
  ASSERT_EQ(expected.size(), field.geofences.size()) << "the drive enters every geofence";
  if (c.field == Field::Overlapping) {
    ASSERT_EQ(expected.at("g00").size(), 6u) << "the drive leaves the end ones twice on the way";
  }
  EXPECT_EQ(reported(), expected);
  EXPECT_EQ(static_cast<int64_t>(events_.size()), LocationDAO::sharedInstance().getCount());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, GeofenceDriveTest,
    ::testing::Values(DriveCase{"Overlapping", Field::Overlapping, true, false},
                      DriveCase{"OverlappingNoInitialEntry", Field::Overlapping, false, false},
                      DriveCase{"OverlappingGeofencesOnly", Field::Overlapping, true, true},
                      DriveCase{"OverlappingGeofencesOnlyNoInitialEntry", Field::Overlapping, false,
                                true},
                      DriveCase{"Line", Field::Line, true, false},
                      DriveCase{"LineGeofencesOnly", Field::Line, true, true},
                      DriveCase{"Grid", Field::Grid, true, false},
                      DriveCase{"GridGeofencesOnly", Field::Grid, true, true},
                      DriveCase{"Cluster", Field::Cluster, true, false},
                      DriveCase{"ClusterGeofencesOnly", Field::Cluster, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace TRAILKEEP_UNITY_ID
}  // namespace
}  // namespace gx
