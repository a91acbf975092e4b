#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "GXLocationManager/Data/LocationDAO.hpp"
#include "tests/GXLocationManager/GeofenceManagerTestFixture.hpp"

namespace gx {
namespace {

using testing::GeofenceManagerTest;

struct DriveCase {
  const char* name;
  bool initialTriggerEntry;
  bool geofencesOnly;
};

// The device walks through 30 geofences of 600 m radius, one every 40 m on a
// line: inside as many as 30 at once while the platform monitors only the
// nearest 19, so regions the device is inside are dropped and registered
// again as it moves. Every geofence must report what the true path did.
class GeofenceDriveTest : public GeofenceManagerTest,
                          public ::testing::WithParamInterface<DriveCase> {
 protected:
  static constexpr int kCount = 30;
  static constexpr double kSpacing = 40;
  static constexpr double kRadius = 600;
  static constexpr double kStep = 20;

  static std::string name(int i) { return fmt::format("g{:02}", i); }

  // Positions every 20 m through the turning points, each turning point
  // included; with turning points at 10 m past a multiple of 20 no position
  // lies on a boundary.
  static std::vector<double> path(const std::vector<double>& turns) {
    std::vector<double> out{turns.front()};
    for (size_t i = 1; i < turns.size(); ++i) {
      const double from = turns[i - 1];
      const double to = turns[i];
      const double direction = to > from ? 1 : -1;
      for (double x = from + direction * kStep; direction * (to - x) > 0; x += direction * kStep) {
        out.push_back(x);
      }
      out.push_back(to);
    }
    return out;
  }

  // Each geofence's crossings along the positions, from outside all of them.
  std::map<std::string, std::vector<std::string>> truth(const std::vector<double>& positions) {
    std::map<std::string, std::vector<std::string>> out;
    for (int i = 0; i < kCount; ++i) {
      auto g = circle(name(i), i * kSpacing, kRadius);
      platform::CircularRegion region(g->latitude(), g->longitude(), g->radius(), g->identifier());
      bool inside = false;
      for (double x : positions) {
        platform::LocationFix at = fixAt(x, 0, 10, 0);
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
  std::vector<std::shared_ptr<GXGeofence>> geofences;
  for (int i = 0; i < kCount; ++i) {
    geofences.push_back(circle(name(i), i * kSpacing, kRadius));
  }
  ASSERT_EQ(create(geofences), "");

  // In from the west and out past the east end, back to turn inside all of
  // the western ones, east again to turn where the western ones are left,
  // and out to the west. Every stretch between two crossings of a geofence
  // comes within its nearest-19 reach, so nothing of the path is unseeable.
  const std::vector<double> positions = path({-710, 1850, 290, 870, -710});
  manager().start();
  for (double x : positions) {
    moveTo(here(x));
    advance(GXGeofenceManager::kEvaluationInterval);
    ASSERT_LE(regions().size(), 20u);
  }

  const auto expected = truth(positions);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(expected.at("g00"),
            (std::vector<std::string>{"ENTER", "EXIT", "ENTER", "EXIT", "ENTER", "EXIT"}));
  EXPECT_EQ(expected.at("g29"),
            (std::vector<std::string>{"ENTER", "EXIT", "ENTER", "EXIT", "ENTER", "EXIT"}));
  EXPECT_EQ(reported(), expected);
  EXPECT_EQ(static_cast<int64_t>(events_.size()), LocationDAO::sharedInstance().getCount());
}

INSTANTIATE_TEST_SUITE_P(Modes, GeofenceDriveTest,
                         ::testing::Values(DriveCase{"Tracking", true, false},
                                           DriveCase{"TrackingNoInitialEntry", false, false},
                                           DriveCase{"GeofencesOnly", true, true},
                                           DriveCase{"GeofencesOnlyNoInitialEntry", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gx
