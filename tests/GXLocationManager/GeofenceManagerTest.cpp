#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/GXLocationManager/GeofenceManagerTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using testing::GeofenceManagerTest;

// --- Selection ----------------------------------------------------------------

struct SelectionCase {
  int stored;
  // Metres east of the origin of the first geofence, and between geofences.
  double first;
  double step;
  double proximityRadius;
  size_t registered;
  bool infinite;
  double accuracy = 10;
};

class GeofenceSelectionTest : public GeofenceManagerTest,
                              public ::testing::WithParamInterface<SelectionCase> {};

// Up to 18 stored are all registered however far; from 19 on only the nearest
// 19 within the proximity radius plus the fix's accuracy.
TEST_P(GeofenceSelectionTest, RegistersAllOrTheNearest) {
  const SelectionCase& c = GetParam();
  config().updateWithDictionary({{"geofenceProximityRadius", c.proximityRadius}});
  std::vector<std::shared_ptr<GXGeofence>> geofences;
  for (int i = 0; i < c.stored; ++i) {
    geofences.push_back(circle(fmt::format("g{}", 100 + i), c.first + i * c.step, 50));
  }
  ASSERT_EQ(create(geofences), "");
  startAt(here(0, 0, c.accuracy));

  std::vector<std::string> expected;
  for (size_t i = 0; i < c.registered; ++i) {
    expected.push_back(fmt::format("g{}", 100 + i));
  }
  EXPECT_EQ(registered(), expected);
  EXPECT_EQ(manager().isInfiniteMonitoring(), c.infinite);
}

INSTANTIATE_TEST_SUITE_P(StoredCounts, GeofenceSelectionTest,
                         ::testing::Values(
                             // Far beyond the radius: registered all the same while 18 or fewer.
                             SelectionCase{17, 50000, 10, 2000, 17, false},
                             SelectionCase{18, 50000, 10, 2000, 18, true},
                             SelectionCase{19, 50000, 10, 2000, 0, true},
                             // 19 within reach: all of them.
                             SelectionCase{19, 100, 100, 2000, 19, true},
                             // Every 200 m: ten lie within 2000 m plus 10 m of accuracy.
                             SelectionCase{40, 200, 200, 2000, 10, true},
                             // All within reach: the nearest 19.
                             SelectionCase{40, 200, 200, 20000, 19, true},
                             // A fix of 300 m accuracy reaches 300 m farther: up to
                             // 2350 m, with 50 m and more to spare on either side.
                             SelectionCase{40, 100, 200, 2050, 12, true, 300},
                             SelectionCase{40, 100, 200, 2050, 10, true, 10}));

TEST_F(GeofenceManagerTest, GeofencesOnlyModeWatchesSignificantChangesOnlyAbove18) {
  config().setTrackingMode(0);
  int stopped = 0;
  auto token = platform::NotificationCenter::shared().addObserver(
      GXEngineNames::kStopMonitoringSignificantLocationChangesNotification,
      [&](const platform::Notification&) { ++stopped; });
  std::vector<std::shared_ptr<GXGeofence>> geofences;
  for (int i = 0; i < 19; ++i) {
    geofences.push_back(circle("g" + std::to_string(i), 100 + i * 50, 30));
  }
  geofences.pop_back();
  ASSERT_EQ(create(geofences), "");
  startAt(here(0));
  EXPECT_FALSE(manager().isMonitoringSignificantChanges());
  EXPECT_FALSE(manager().locationManager()->isMonitoringSignificantLocationChanges());

  ASSERT_EQ(create({circle("g18", 2000, 30)}), "");
  afterBuffer();
  EXPECT_TRUE(manager().isMonitoringSignificantChanges());
  EXPECT_TRUE(manager().locationManager()->isMonitoringSignificantLocationChanges());
  EXPECT_EQ(stopped, 0);

  ASSERT_EQ(destroy({"g18"}), "");
  afterBuffer();
  EXPECT_FALSE(manager().isMonitoringSignificantChanges());
  EXPECT_FALSE(manager().locationManager()->isMonitoringSignificantLocationChanges());
  EXPECT_EQ(stopped, 1);

  // Geofences-only: every location evaluates, without waiting 10 s.
  size_t evaluations = linesContaining("Found ");
  moveTo(here(5));
  EXPECT_EQ(linesContaining("Found "), evaluations + 1);
}

TEST_F(GeofenceManagerTest, TrackingModeEvaluatesEveryTenSecondsOrOnChange) {
  ASSERT_EQ(create({circle("a", 300, 50)}), "");
  startAt(here(0, 0, 150));
  advance(5);  // the buffer after adding evaluates once more
  size_t evaluations = linesContaining("Found ");
  moveTo(here(5, 0, 150));  // nothing new
  EXPECT_EQ(linesContaining("Found "), evaluations);
  moveTo(here(5, 0, 20));  // better than a poor fix
  EXPECT_EQ(linesContaining("Found "), ++evaluations);
  moveTo(here(6, 0, 20), false);  // moving state changed
  EXPECT_EQ(linesContaining("Found "), ++evaluations);
  advance(10);
  moveTo(here(7, 0, 20), false);  // 10 s since the last evaluation
  EXPECT_EQ(linesContaining("Found "), ++evaluations);
  EXPECT_FALSE(manager().isMonitoringSignificantChanges());
}

TEST_F(GeofenceManagerTest, ProximityRadiusReachesPastTheLargestStoredRadius) {
  ASSERT_EQ(create({circle("wide", 0, 800)}), "");
  manager().setProximityRadius(500);
  loop().runUntilIdle();
  EXPECT_EQ(manager().proximityRadius(), 1000);
  // Exactly the largest radius does not reach past it.
  manager().setProximityRadius(800);
  loop().runUntilIdle();
  EXPECT_EQ(manager().proximityRadius(), 1000);
  manager().setProximityRadius(800.5);
  loop().runUntilIdle();
  EXPECT_EQ(manager().proximityRadius(), 800.5);
  manager().setProximityRadius(2000);
  loop().runUntilIdle();
  EXPECT_EQ(manager().proximityRadius(), 2000);

  // Adding: the configured 2000 m, unless a stored radius reaches past it.
  ASSERT_EQ(create({circle("wide", 0, 2500)}), "");
  EXPECT_EQ(manager().proximityRadius(), 2700);
  // Replacing the largest with a smaller one must not fall back below it.
  ASSERT_EQ(create({circle("wide", 0, 2100)}), "");
  EXPECT_EQ(manager().proximityRadius(), 2300);
  ASSERT_EQ(create({circle("wide", 0, 100)}), "");
  EXPECT_EQ(manager().proximityRadius(), 2000);
}

// --- The "geofenceschange" lists ---------------------------------------------------

TEST_F(GeofenceManagerTest, FirstEvaluationListsEachSelectedGeofenceOnce) {
  ASSERT_EQ(create({circle("a", 300, 50), circle("b", 400, 50), circle("c", 500, 50)}), "");
  EXPECT_TRUE(changes_.empty()) << "not started";
  startAt(here(0));
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(ids(changes_[0]->on()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(changes_[0]->off().empty());
  EXPECT_EQ(registered(), (std::vector<std::string>{"a", "b", "c"}));

  // Nothing changed: no change event.
  advance(11);
  moveTo(here(10));
  EXPECT_EQ(changes_.size(), 1u);
}

TEST_F(GeofenceManagerTest, RegionsLeftByAnEarlierRunAreListedButNotRegisteredAgain) {
  ASSERT_EQ(create({circle("a", 300, 50), circle("b", 400, 50), circle("c", 500, 50)}), "");
  for (const char* id : {"a", "b", "c"}) {
    registerRegion(GXGeofenceManager::regionIdentifier(id), 300, 50);
  }
  // And one whose geofence is gone since.
  registerRegion(GXGeofenceManager::regionIdentifier("gone"), 300, 50);
  startAt(here(0));
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(ids(changes_[0]->on()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(changes_[0]->off(), std::vector<std::string>{"gone"});
  EXPECT_EQ(linesFrom("startMonitoringGeofence", "a"), 0u);
  EXPECT_EQ(registered(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(GeofenceManagerTest, AnEmptyStoreReportsEmptyListsOnEveryEvaluation) {
  startAt(here(0));
  // With nothing stored, fixes only update the last location.
  EXPECT_TRUE(changes_.empty());
  manager().setProximityRadius(2000);
  loop().runUntilIdle();
  ASSERT_EQ(destroy({}), "");
  afterBuffer();
  ASSERT_EQ(changes_.size(), 2u);
  for (const auto& change : changes_) {
    EXPECT_TRUE(change->on().empty());
    EXPECT_TRUE(change->off().empty());
  }
}

TEST_F(GeofenceManagerTest, RemovalTakesEffectAfterTheBuffer) {
  ASSERT_EQ(create({circle("a", 300, 50), circle("b", 400, 50)}), "");
  startAt(here(0));
  changes_.clear();
  ASSERT_EQ(destroy({"b"}), "");
  EXPECT_EQ(registered(), (std::vector<std::string>{"a", "b"}));
  advance(GXGeofenceManager::kBufferInterval / 2);
  EXPECT_TRUE(changes_.empty());
  afterBuffer();
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_TRUE(changes_[0]->on().empty());
  EXPECT_EQ(changes_[0]->off(), std::vector<std::string>{"b"});
  EXPECT_EQ(registered(), std::vector<std::string>{"a"});

  // A burst of changes is evaluated once, after the last.
  changes_.clear();
  create({circle("c", 500, 50)});
  advance(0.1);
  create({circle("d", 600, 50)});
  advance(0.15);
  EXPECT_TRUE(changes_.empty());
  advance(0.1);
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(ids(changes_[0]->on()), (std::vector<std::string>{"c", "d"}));
}

TEST_F(GeofenceManagerTest, StopUnregistersOnlyItsOwnRegionsAndReportsEmptyLists) {
  registerRegion(GXEngineNames::kStationaryRegionIdentifier, 0, 100);
  registerRegion("OtherManager:x", 0, 100);
  ASSERT_EQ(create({circle("a", 300, 50)}), "");
  startAt(here(0));
  changes_.clear();

  manager().stop();
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_TRUE(changes_[0]->on().empty() && changes_[0]->off().empty());
  EXPECT_TRUE(registered().empty());
  EXPECT_EQ(regions().size(), 2u);
  EXPECT_FALSE(manager().enabled());
  EXPECT_FALSE(manager().lastLocation());

  // Stopped: fixes do nothing.
  moveTo(here(10));
  EXPECT_TRUE(registered().empty());
}

TEST_F(GeofenceManagerTest, StopFromAnotherThreadRunsOnMain) {
  ASSERT_EQ(create({circle("a", 300, 50)}), "");
  startAt(here(0));
  changes_.clear();
  std::thread caller([this] { manager().stop(); });
  caller.join();
  EXPECT_TRUE(manager().enabled()) << "not before main ran it";
  loop().runUntilIdle();
  EXPECT_FALSE(manager().enabled());
  ASSERT_EQ(changes_.size(), 1u);  // the listener checks it runs on main
  EXPECT_TRUE(registered().empty());
}

// The platform's 20 regions are shared with the engine's stationary region:
// as the device drives through a dense field the manager never asks for
// more, and every geofence on the way reports its entry and exit once.
TEST_F(GeofenceManagerTest, NeverExceedsThePlatformLimitBesideTheStationaryRegion) {
  registerRegion(GXEngineNames::kStationaryRegionIdentifier, 0, 150);
  constexpr int kCount = 60;
  std::vector<std::shared_ptr<GXGeofence>> geofences;
  for (int i = 0; i < kCount; ++i) {
    geofences.push_back(circle(fmt::format("g{:02}", i), i * 100, 40));
  }
  ASSERT_EQ(create(geofences), "");
  manager().start();
  // 10 m/s, a fix every 25 m: three fixes inside each geofence, none on a
  // boundary.
  for (double x = -200; x <= kCount * 100 + 100; x += 25) {
    moveTo(here(x));
    advance(2.5);
    ASSERT_LE(regions().size(), 20u) << x;
    auto ours = registered();
    if (x >= 1000 && x <= (kCount - 11) * 100) {
      // All 19 asked for are there: the platform refused none.
      ASSERT_EQ(ours.size(), 19u) << x;
    }
    // The nearest 19: the geofence under the device is among them.
    std::string nearest =
        fmt::format("g{:02}", std::clamp(static_cast<int>(std::lround(x / 100)), 0, kCount - 1));
    EXPECT_NE(std::find(ours.begin(), ours.end(), nearest), ours.end()) << x;
  }
  EXPECT_EQ(regions().front().identifier(), GXEngineNames::kStationaryRegionIdentifier);

  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    expected.push_back(fmt::format("ENTER g{:02}", i));
    expected.push_back(fmt::format("EXIT g{:02}", i));
  }
  EXPECT_EQ(actions(), expected);
}

// --- Adding and removing -----------------------------------------------------------

TEST_F(GeofenceManagerTest, CreateAndDestroyAnswers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto unstorable = [&](const std::string& id) {
    auto geofence = circle(id, 300, 50);
    geofence->setExtras(Dictionary{{"bad", nan}});
    return geofence;
  };
  bool answeredAtOnce = false;
  manager().create(
      {}, [] {},
      [&](const std::string& message) {
        EXPECT_EQ(message, "No geofences provided");
        answeredAtOnce = true;
      });
  EXPECT_TRUE(answeredAtOnce);

  struct Case {
    std::vector<std::shared_ptr<GXGeofence>> geofences;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{circle("a", 300, 50)}, ""},
      {{unstorable("bad-one")}, "bad-one"},
      // Identifiers are never read as a format.
      {{unstorable("{} %s %@")}, "{} %s %@"},
      {{unstorable("x"), unstorable("y")}, "Created 0 of 2 geofences"},
      {{circle("b", 400, 50), unstorable("z")}, "Created 1 of 2 geofences"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.geofences), c.answer) << c.answer;
  }
  // Refused for its empty identifier, a geofence fails with that identifier.
  std::optional<bool> failed;
  manager().create(
      {circle("", 300, 50)}, [&] { failed = false; },
      [&](const std::string& message) {
        failed = true;
        EXPECT_EQ(message, "");
      });
  loop().runUntilIdle();
  EXPECT_EQ(failed, true);
  EXPECT_EQ(manager().count(), 2);

  // What a partial create stored is monitored all the same.
  startAt(here(0));
  EXPECT_EQ(registered(), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(destroy({"a", "never-stored"}), "");
  EXPECT_EQ(manager().count(), 1);
  ASSERT_EQ(create({circle("c", 500, 50)}), "");
  EXPECT_EQ(destroy({}), "");
  EXPECT_EQ(manager().count(), 0);
  afterBuffer();
  EXPECT_TRUE(registered().empty());

  // Without a store every delete fails.
  resetStores();
  EXPECT_EQ(destroy({"b", "c"}), "deleted 0 of 2 geofences");
  EXPECT_EQ(destroy({}), "Unknown error");
}

TEST_F(GeofenceManagerTest, ReplacingAGeofenceRegistersItsNewCircle) {
  ASSERT_EQ(create({circle("a", 300, 50)}), "");
  startAt(here(0));
  ASSERT_EQ(create({circle("a", 900, 120)}), "");
  EXPECT_TRUE(registered().empty()) << "stopped until the next evaluation";
  afterBuffer();
  ASSERT_EQ(registered(), std::vector<std::string>{"a"});
  EXPECT_EQ(regions().back().radius(), 120);
}

TEST_F(GeofenceManagerTest, CreateFromAnotherThreadAnswersOnMain) {
  std::thread::id answeredOn;
  bool answered = false;
  std::thread caller([&] {
    manager().create(
        {circle("a", 300, 50)},
        [&] {
          answeredOn = std::this_thread::get_id();
          answered = true;
        },
        [](const std::string&) {});
  });
  caller.join();
  EXPECT_EQ(manager().count(), 1) << "stored on the calling thread";
  loop().runUntilIdle();
  EXPECT_TRUE(answered);
  EXPECT_EQ(answeredOn, mainThread_);
}

TEST_F(GeofenceManagerTest, ListenerRegistry) {
  auto token = manager().onGeofence([](const auto&) {});
  ASSERT_NE(manager().getListeners("geofence"), nullptr);
  EXPECT_EQ(manager().getListeners("geofence")->count(), 2u);
  EXPECT_EQ(manager().getListeners("location"), nullptr);
  manager().un("geofence", token);
  EXPECT_EQ(manager().getListeners("geofence")->count(), 1u);
  manager().un("geofence", token);
  EXPECT_EQ(linesContaining("Failed to remove listener for geofence event (NOT FOUND)"), 1u);
  manager().un("nonsense", token);
  EXPECT_EQ(linesContaining("Unknown event nonsense"), 1u);
  manager().removeListeners();
  EXPECT_EQ(manager().getListeners("geofenceschange")->count(), 0u);
}

TEST_F(GeofenceManagerTest, RegionIdentifiers) {
  EXPECT_EQ(GXGeofenceManager::regionIdentifier("home"), "GXGeofenceManager:home");
  EXPECT_EQ(GXGeofenceManager::geofenceIdentifier("GXGeofenceManager:home"), "home");
  // The prefix is removed once, and only at the start.
  EXPECT_EQ(GXGeofenceManager::geofenceIdentifier("GXGeofenceManager:GXGeofenceManager:x"),
            "GXGeofenceManager:x");
  EXPECT_FALSE(GXGeofenceManager::geofenceIdentifier("Other:GXGeofenceManager:x"));
  EXPECT_FALSE(GXGeofenceManager::geofenceIdentifier(GXEngineNames::kStationaryRegionIdentifier));
}

}  // namespace
}  // namespace gx
