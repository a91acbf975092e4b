#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Geofence/PolygonGeofencingService.hpp"
#include "GXLocationManager/Geofence/StateChange.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "tests/GXLocationManager/LocationManagerTestFixture.hpp"
#include "tests/GXLocationManager/RecordsTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using platform::LocationFix;

// The polygon service on a simulated device with always permission, over a
// real geofence store; its events recorded. Positions are metres north and
// east of a fixed origin as the probe ring measures them (the same angular
// offset on both axes), so a probe's place relative to an edge is exact.
class PolygonServiceTest : public testing::RecordsTest {
 protected:
  static constexpr double kLatitude = 45.5;
  static constexpr double kLongitude = -73.6;
  // Half the side of the square polygon "sq" around the origin.
  static constexpr double kHalfSide = 500;

  void SetUp() override {
    RecordsTest::SetUp();
    testing::setUpAuthorizedDevice();
    openDatabase();
    config().updateWithDictionary({{"autoSync", false}});
    StateChange::clear();
    GXGeofencing::resetForTesting();
    makeService();
  }

  void TearDown() override {
    service_.reset();
    StateChange::clear();
    GXGeofencing::resetForTesting();
    BackgroundTaskManager::resetForTesting();
    LocationAuthorization::resetForTesting();
    loop().runUntilIdle();
    platform::NotificationCenter::shared().removeAllObservers();
    RecordsTest::TearDown();
  }

  void makeService() {
    service_.reset();
    service_ = std::make_unique<PolygonGeofencingService>();
    service_->setOnGeofence([this](const GXGeofenceEventRef& event) { events_.push_back(event); });
  }
  PolygonGeofencingService& service() { return *service_; }
  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }

  static double degrees(double metres) {
    return GXGeofencing::toDeg(metres / GXGeofencing::kEarthRadiusMeters);
  }
  static Dictionary vertex(double north, double east) {
    return Dictionary::array({kLatitude + degrees(north), kLongitude + degrees(east)});
  }
  static Dictionary square(double half, double north = 0) {
    return Dictionary::array({vertex(north - half, -half), vertex(north - half, half),
                              vertex(north + half, half), vertex(north + half, -half)});
  }
  // A star around the origin that holds the centre and, of the 16 probes of a
  // ring of `radius`, exactly the first `spikes`: a spike reaches past each
  // of those, the rest of the star stays within half the radius.
  static Dictionary star(double radius, int spikes) {
    Dictionary vertices = Dictionary::array();
    for (int k = 0; k < GXGeofencing::kProbeCount; ++k) {
      double a = k * GXGeofencing::kPi / 8;
      double reach = k < spikes ? 2 * radius : radius / 2;
      vertices.push_back(vertex(reach * std::sin(a), reach * std::cos(a)));
      double between = a + GXGeofencing::kPi / 16;
      vertices.push_back(vertex(radius / 2 * std::sin(between), radius / 2 * std::cos(between)));
    }
    return vertices;
  }

  // Stores a polygon geofence and answers it as the store reads it back.
  std::shared_ptr<const GXGeofence> store(const std::string& id, const Dictionary& vertices,
                                          bool dwell = false, double loiteringDelay = 0) {
    auto geofence = std::make_shared<GXGeofence>(id, 0, 0, 0, true, true, dwell, loiteringDelay,
                                                 std::nullopt, vertices);
    EXPECT_EQ(GeofenceDAO::sharedInstance().createAll({geofence}), 1);
    return GeofenceDAO::sharedInstance().find(id);
  }
  std::shared_ptr<const GXGeofence> underTest(const std::string& id, const Dictionary& vertices,
                                              bool dwell = false, double loiteringDelay = 0) {
    auto geofence = store(id, vertices, dwell, loiteringDelay);
    service().didEnterRegion(geofence);
    loop().runUntilIdle();
    return geofence;
  }

  LocationFix at(double north, double east = 0, double accuracy = 10, double speed = 5) {
    LocationFix fix;
    fix.latitude = kLatitude + degrees(north);
    fix.longitude = kLongitude + degrees(east);
    fix.horizontalAccuracy = accuracy;
    fix.verticalAccuracy = 5;
    fix.speed = speed;
    fix.course = 0;
    fix.timestamp = now();
    return fix;
  }
  // The device obtains `fix`; the service's own updates hear it.
  void feed(const LocationFix& fix) {
    world().feedFix(fix);
    loop().runUntilIdle();
  }
  void enter(const std::string& id = "sq") {
    for (int i = 0; i < 3; ++i) {
      feed(at(0, 10 * i));
    }
    ASSERT_TRUE(service().getPolygonState(id));
  }

  std::string actions() const {
    std::string out;
    for (const auto& event : events_) {
      out += (out.empty() ? "" : " ") + event->action() + " " + event->identifier();
    }
    return out;
  }
  static void expectSamePlace(const std::optional<LocationFix>& actual, const LocationFix& fix) {
    ASSERT_TRUE(actual.has_value());
    EXPECT_DOUBLE_EQ(actual->latitude, fix.latitude);
    EXPECT_DOUBLE_EQ(actual->longitude, fix.longitude);
  }
  Dictionary persisted() {
    return GXConfig::userDefaults()
        .dictionaryForKey(PolygonGeofencingService::kMonitoredPolygonsKey)
        .value_or(Dictionary());
  }

  std::unique_ptr<PolygonGeofencingService> service_;
  std::vector<GXGeofenceEventRef> events_;
};

// --- Confirmations ---------------------------------------------------------

struct ConfirmationCase {
  // One letter per fix: I well inside, O well outside, N outside but within
  // its ring of the edge, X inside without a valid coordinate.
  std::string fixes;
  // Each transition with the index of the fix it reports.
  std::string expected;
};

class PolygonConfirmationTest : public PolygonServiceTest,
                                public ::testing::WithParamInterface<ConfirmationCase> {};

TEST_P(PolygonConfirmationTest, ThreeConsecutiveFixesDecideAndReportTheFirst) {
  const ConfirmationCase& c = GetParam();
  underTest("sq", square(kHalfSide));
  std::vector<LocationFix> fed;
  for (char kind : c.fixes) {
    LocationFix fix = at(0, 5.0 * fed.size());
    if (kind == 'O') {
      fix = at(kHalfSide + 1000, 5.0 * fed.size());
    } else if (kind == 'N') {
      fix = at(kHalfSide + 15, 5.0 * fed.size());
    } else if (kind == 'X') {
      fix.horizontalAccuracy = -1;
    }
    fed.push_back(fix);
    feed(fix);
  }
  std::string got;
  for (const auto& event : events_) {
    size_t index = fed.size();
    for (size_t i = 0; i < fed.size(); ++i) {
      if (event->triggerLocation()->latitude == fed[i].latitude &&
          event->triggerLocation()->longitude == fed[i].longitude) {
        index = i;
        break;
      }
    }
    got += (got.empty() ? "" : " ") + event->action() + "@" + std::to_string(index);
  }
  EXPECT_EQ(got, c.expected) << c.fixes;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PolygonConfirmationTest,
    ::testing::Values(ConfirmationCase{"II", ""}, ConfirmationCase{"III", "ENTER@0"},
                      // A failing fix starts the count again.
                      ConfirmationCase{"IIOIII", "ENTER@3"},
                      // A fix without a coordinate neither counts nor breaks the run.
                      ConfirmationCase{"IIXI", "ENTER@0"}, ConfirmationCase{"IIIOO", "ENTER@0"},
                      ConfirmationCase{"IIIOOO", "ENTER@0 EXIT@3"},
                      // Outside, but a probe still inside: no exit candidate.
                      ConfirmationCase{"IIIOONOOO", "ENTER@0 EXIT@6"},
                      ConfirmationCase{"IIIOOIOOO", "ENTER@0 EXIT@6"},
                      ConfirmationCase{"IIIOOOIII", "ENTER@0 EXIT@3 ENTER@6"}));

struct ThresholdCase {
  int probesInside;
  bool enters;
};

class PolygonConfidenceTest : public PolygonServiceTest,
                              public ::testing::WithParamInterface<ThresholdCase> {};

// Fixes of 20 m: the centre inside and 7 of 16 probes (0.4375) enter; 6 of 16
// (0.375) do not.
TEST_P(PolygonConfidenceTest, EntryNeedsFortyPercentOfTheProbes) {
  underTest("star", star(20, GetParam().probesInside));
  for (int i = 0; i < 3; ++i) {
    feed(at(0, 0, 20));
  }
  EXPECT_EQ(service().getPolygonState("star"), GetParam().enters);
  EXPECT_EQ(actions(), GetParam().enters ? "ENTER star" : "");
}

INSTANTIATE_TEST_SUITE_P(Probes, PolygonConfidenceTest,
                         ::testing::Values(ThresholdCase{6, false}, ThresholdCase{7, true},
                                           ThresholdCase{16, true}));

struct ToleranceCase {
  double accuracy;
  // Metres north of the polygon's northern edge.
  double beyond;
  bool exits;
};

class PolygonToleranceTest : public PolygonServiceTest,
                             public ::testing::WithParamInterface<ToleranceCase> {};

// Inside, the ring is twice the accuracy but at most 50 m: a fix is an exit
// candidate only when the whole ring is past the edge.
TEST_P(PolygonToleranceTest, InsideTheRingIsTwiceTheAccuracyAtMostFiftyMetres) {
  const ToleranceCase& c = GetParam();
  underTest("sq", square(kHalfSide));
  enter();
  for (int i = 0; i < 3; ++i) {
    feed(at(kHalfSide + c.beyond, 5.0 * i, c.accuracy));
  }
  EXPECT_EQ(service().getPolygonState("sq"), !c.exits)
      << c.accuracy << " m at " << c.beyond << " m";
}

INSTANTIATE_TEST_SUITE_P(Rings, PolygonToleranceTest,
                         ::testing::Values(ToleranceCase{40, 45, false},
                                           ToleranceCase{40, 60, true},
                                           ToleranceCase{10, 15, false},
                                           ToleranceCase{10, 25, true},
                                           ToleranceCase{30, 55, true}));

TEST_F(PolygonServiceTest, OutsideTheRingIsTheAccuracy) {
  underTest("sq", square(kHalfSide));
  clearLines();
  // 30 m inside the northern edge with 40 m accuracy: the three northernmost
  // probes lie beyond it (with 80 m it would be seven).
  feed(at(kHalfSide - 30, 0, 40));
  EXPECT_EQ(countLines(LogFlag::Debug, "--> sq: 81."), 1u);
}

// --- Leaving the circle ----------------------------------------------------

TEST_F(PolygonServiceTest, LeavingTheCircleInsideQueuesTheExitForTheNextFix) {
  auto geofence = underTest("sq", square(kHalfSide), true, 60000);
  enter();
  service().didExitRegion(geofence);
  loop().runUntilIdle();
  EXPECT_EQ(actions(), "ENTER sq");
  EXPECT_TRUE(service().isUnderTest("sq"));
  // Even a fix inside the polygon completes the queued exit, and the dwell
  // of the earlier entry ends with it.
  LocationFix next = at(0, 40);
  feed(next);
  EXPECT_EQ(actions(), "ENTER sq EXIT sq");
  expectSamePlace(events_.back()->triggerLocation(), next);
  EXPECT_FALSE(service().isUnderTest("sq"));
  EXPECT_FALSE(GXGeofencing::hasPolygon("sq"));
  EXPECT_FALSE(service().isUpdatingLocation());
  advance(120);
  EXPECT_EQ(actions(), "ENTER sq EXIT sq");
}

TEST_F(PolygonServiceTest, LeavingTheCircleDuringAnExitRunReportsItAtOnce) {
  auto geofence = underTest("sq", square(kHalfSide));
  enter();
  LocationFix first = at(kHalfSide + 1000);
  feed(first);
  feed(at(kHalfSide + 1100));
  service().didExitRegion(geofence);
  EXPECT_EQ(actions(), "ENTER sq EXIT sq");
  expectSamePlace(events_.back()->triggerLocation(), first);
  EXPECT_FALSE(service().isUnderTest("sq"));
  EXPECT_FALSE(StateChange::exists("sq"));
}

TEST_F(PolygonServiceTest, LeavingTheCircleOutsideEndsTheTestQuietly) {
  auto geofence = underTest("sq", square(kHalfSide));
  feed(at(0));
  service().didExitRegion(geofence);
  EXPECT_EQ(actions(), "");
  EXPECT_FALSE(service().isUnderTest("sq"));
  EXPECT_FALSE(StateChange::exists("sq"));
}

// --- Dwell -----------------------------------------------------------------

TEST_F(PolygonServiceTest, DwellFiresAfterTheDelayWithTheLatestFix) {
  underTest("sq", square(kHalfSide), true, 30000);
  enter();
  EXPECT_TRUE(service().hasLoiteringEvent("sq"));
  advance(10);
  LocationFix latest = at(100, 100);
  feed(latest);
  advance(19);
  EXPECT_EQ(actions(), "ENTER sq");
  advance(1.5);
  EXPECT_EQ(actions(), "ENTER sq DWELL sq");
  expectSamePlace(events_.back()->triggerLocation(), latest);
  ASSERT_TRUE(events_.back()->location());
  EXPECT_FALSE(service().hasLoiteringEvent("sq"));
}

TEST_F(PolygonServiceTest, DwellWithoutADeviceFixReportsTheLastFixTested) {
  underTest("sq", square(kHalfSide), true, 30000);
  enter();
  LocationFix latest = at(100, 100);
  feed(latest);
  // Without permission the device answers no fix.
  world().setAuthorization(platform::LocationAuthorizationStatus::Denied);
  loop().runUntilIdle();
  ASSERT_FALSE(service().locationManager()->location());
  advance(31);
  EXPECT_EQ(actions(), "ENTER sq DWELL sq");
  expectSamePlace(events_.back()->triggerLocation(), latest);
}

TEST_F(PolygonServiceTest, ExitBeforeTheDelayCancelsTheDwell) {
  underTest("sq", square(kHalfSide), true, 30000);
  enter();
  for (int i = 0; i < 3; ++i) {
    feed(at(kHalfSide + 1000, 10 * i));
  }
  EXPECT_FALSE(service().hasLoiteringEvent("sq"));
  advance(60);
  EXPECT_EQ(actions(), "ENTER sq EXIT sq");
}

// A removed geofence leaves no run and no dwell behind: brought under test
// again it needs three fresh fixes, and its old dwell never fires.
TEST_F(PolygonServiceTest, StopMonitoringDropsTheRunAndTheDwell) {
  auto geofence = underTest("sq", square(kHalfSide), true, 30000);
  feed(at(0));
  feed(at(0, 10));
  service().stopMonitoring("sq");
  EXPECT_FALSE(StateChange::exists("sq"));
  service().didEnterRegion(geofence);
  feed(at(0, 20));
  EXPECT_EQ(actions(), "");
  feed(at(0, 30));
  feed(at(0, 40));
  EXPECT_EQ(actions(), "ENTER sq");

  service().stopMonitoring("sq");
  EXPECT_FALSE(service().hasLoiteringEvent("sq"));
  clearLines();
  advance(60);
  EXPECT_EQ(actions(), "ENTER sq");
  EXPECT_EQ(countLines(LogFlag::Error, "Failed to find loitering-event"), 0u);
}

TEST_F(PolygonServiceTest, ATransitionOfAGeofenceNoLongerStoredIsNotReported) {
  underTest("sq", square(kHalfSide), true, 30000);
  ASSERT_TRUE(GeofenceDAO::sharedInstance().destroy(std::string("sq")));
  enter();
  EXPECT_EQ(actions(), "");
  EXPECT_TRUE(service().getPolygonState("sq"));
  EXPECT_FALSE(service().hasLoiteringEvent("sq"));
  EXPECT_EQ(countLines(LogFlag::Warning, "ENTER of sq not reported"), 1u);
}

TEST_F(PolygonServiceTest, AListenerRemovingTheGeofenceOnItsEntryLeavesNoDwell) {
  service().setOnGeofence([this](const GXGeofenceEventRef& event) {
    events_.push_back(event);
    service().stopMonitoring(event->identifier());
  });
  underTest("sq", square(kHalfSide), true, 30000);
  for (int i = 0; i < 3; ++i) {
    feed(at(0, 10 * i));
  }
  EXPECT_FALSE(service().hasLoiteringEvent("sq"));
  advance(60);
  EXPECT_EQ(actions(), "ENTER sq");
}

// --- Persistence -----------------------------------------------------------

struct RelaunchCase {
  // What the new process does, in order: S start; E the circle of "b" entered
  // (the crossing that woke it); X the circle of "sq" left; R "b" removed;
  // F three fixes at a place inside "b" and well outside "sq".
  std::string steps;
  std::string expected;
  Dictionary persisted;
};

class PolygonRelaunchTest : public PolygonServiceTest,
                            public ::testing::WithParamInterface<RelaunchCase> {};

// Inside "sq" when the process ended, the device has since moved into "b",
// which overlaps it to the north. Whatever comes first in the new process,
// the saved inside flag is kept until the EXIT it calls for is reported.
TEST_P(PolygonRelaunchTest, SavedInsideFlagsSurviveAnyOrderOfCrossingAndStart) {
  const RelaunchCase& c = GetParam();
  underTest("sq", square(kHalfSide));
  enter();
  std::shared_ptr<const GXGeofence> b = store("b", square(kHalfSide, 800));
  underTest("gone", square(100, -5000));
  ASSERT_EQ(persisted(), (Dictionary{{"gone", false}, {"sq", true}}));
  ASSERT_TRUE(GeofenceDAO::sharedInstance().destroy(std::string("gone")));

  // A new process over the same files: nothing was stopped.
  service_.reset();
  relaunch();
  StateChange::clear();
  GXGeofencing::resetForTesting();
  events_.clear();
  makeService();
  for (char step : c.steps) {
    if (step == 'S') {
      service().start();
    } else if (step == 'E') {
      service().didEnterRegion(b);
    } else if (step == 'X') {
      service().didExitRegion(GeofenceDAO::sharedInstance().find("sq"));
    } else if (step == 'R') {
      service().stopMonitoring("b");
    } else if (step == 'F') {
      for (int i = 0; i < 3; ++i) {
        feed(at(900, 10 * i));
      }
    }
    loop().runUntilIdle();
  }
  EXPECT_EQ(actions(), c.expected) << c.steps;
  EXPECT_EQ(persisted(), c.persisted) << c.steps;
  EXPECT_FALSE(service().isUnderTest("gone")) << "its geofence is no longer stored";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, PolygonRelaunchTest,
    ::testing::Values(
        RelaunchCase{"SEF", "ENTER b EXIT sq", Dictionary{{"b", true}, {"sq", false}}},
        RelaunchCase{"EFS", "ENTER b EXIT sq", Dictionary{{"b", true}, {"sq", false}}},
        RelaunchCase{"ESF", "ENTER b EXIT sq", Dictionary{{"b", true}, {"sq", false}}},
        // Removing another geofence first writes the flags too.
        RelaunchCase{"RSF", "EXIT sq", Dictionary{{"sq", false}}},
        // Its circle left before start: the next fix reports the exit.
        RelaunchCase{"XF", "EXIT sq", Dictionary::object()},
        RelaunchCase{"S", "", Dictionary{{"sq", true}}}),
    [](const ::testing::TestParamInfo<RelaunchCase>& info) { return info.param.steps; });

TEST_F(PolygonServiceTest, StopEndsEveryTestAndEmptiesThePersistedFlags) {
  underTest("sq", square(kHalfSide), true, 30000);
  service().start();
  enter();
  feed(at(kHalfSide + 1000));
  service().stop();
  EXPECT_FALSE(service().enabled());
  EXPECT_FALSE(service().isMonitoringPolygons());
  EXPECT_FALSE(GXGeofencing::hasPolygon("sq"));
  EXPECT_TRUE(StateChange::empty());
  EXPECT_FALSE(service().hasLoiteringEvent("sq"));
  EXPECT_FALSE(service().isUpdatingLocation());
  EXPECT_EQ(persisted(), Dictionary::object());
  advance(60);
  EXPECT_EQ(actions(), "ENTER sq");
}

// --- Own updates -----------------------------------------------------------

TEST_F(PolygonServiceTest, StopTimerRunsFromTheTestUnlessAFastFixCancelsIt) {
  service().start();
  int stoppedSignificant = 0;
  auto token = platform::NotificationCenter::shared().addObserver(
      GXEngineNames::kStopMonitoringSignificantLocationChangesNotification,
      [&](const platform::Notification&) { ++stoppedSignificant; });
  underTest("sq", square(kHalfSide));
  EXPECT_TRUE(service().isUpdatingLocation());
  // Slow fixes while the engine is stationary: the one timer keeps running,
  // and significant changes are watched meanwhile.
  for (int i = 1; i <= 11; ++i) {
    advance(100);
    feed(at(kHalfSide + 1000, i, 10, 0.5));
  }
  EXPECT_TRUE(service().isMonitoringSignificantLocationChanges());
  advance(99);
  EXPECT_TRUE(service().isUpdatingLocation());
  advance(1.5);
  EXPECT_FALSE(service().isUpdatingLocation());
  EXPECT_FALSE(service().locationManager()->isUpdatingLocation());
  EXPECT_FALSE(service().isMonitoringSignificantLocationChanges());
  EXPECT_EQ(stoppedSignificant, 1);

  // The engine's fixes are tested while the own updates are off.
  for (int i = 0; i < 3; ++i) {
    service().setLocation(at(0, 10 * i));
  }
  EXPECT_EQ(actions(), "ENTER sq");
}

struct StopTimerCase {
  double speed;
  bool cancels;
};

class PolygonStopTimerTest : public PolygonServiceTest,
                             public ::testing::WithParamInterface<StopTimerCase> {};

// A fix at 1 m/s or faster cancels the timer begun with the test; the next
// slow fix begins a new one.
TEST_P(PolygonStopTimerTest, AFastFixCancelsTheStopTimerAndASlowOneBeginsItAgain) {
  const StopTimerCase& c = GetParam();
  underTest("sq", square(kHalfSide));
  advance(600);
  feed(at(kHalfSide + 1000, 0, 10, c.speed));
  advance(100);
  feed(at(kHalfSide + 1000, 1, 10, 0.5));
  advance(501);
  EXPECT_EQ(service().isUpdatingLocation(), c.cancels) << c.speed << " m/s";
  advance(698);
  EXPECT_EQ(service().isUpdatingLocation(), c.cancels) << c.speed << " m/s";
  advance(1.5);
  EXPECT_FALSE(service().isUpdatingLocation());
}

INSTANTIATE_TEST_SUITE_P(Speeds, PolygonStopTimerTest,
                         ::testing::Values(StopTimerCase{1.2, true}, StopTimerCase{1, true},
                                           StopTimerCase{0.99, false}),
                         [](const ::testing::TestParamInfo<StopTimerCase>& info) {
                           return "Speed" + std::to_string(info.index);
                         });

TEST_F(PolygonServiceTest, EngineFixesAreIgnoredWhileTheOwnUpdatesRun) {
  underTest("sq", square(kHalfSide));
  for (int i = 0; i < 3; ++i) {
    service().setLocation(at(0, 10 * i));
  }
  EXPECT_EQ(actions(), "");
  EXPECT_FALSE(StateChange::exists("sq"));
}

TEST_F(PolygonServiceTest, MovingRestartsTheUpdatesWhileAPolygonIsUnderTest) {
  underTest("sq", square(kHalfSide));
  advance(1201);
  ASSERT_FALSE(service().isUpdatingLocation());
  config().setIsMoving(true);
  EXPECT_TRUE(service().isUpdatingLocation());
  EXPECT_TRUE(service().locationManager()->isUpdatingLocation());

  service().stopMonitoring("sq");
  EXPECT_FALSE(service().isUpdatingLocation());
  config().setIsMoving(false);
  config().setIsMoving(true);
  EXPECT_FALSE(service().isUpdatingLocation());
}

TEST_F(PolygonServiceTest, AMotionChangeToldOnAnotherThreadIsHandledOnMain) {
  underTest("sq", square(kHalfSide));
  config().setIsMoving(true);
  advance(1201);
  ASSERT_FALSE(service().isUpdatingLocation());
  std::thread other([&] { config().fireOnChange("isMoving", Dictionary(true)); });
  other.join();
  EXPECT_FALSE(service().isUpdatingLocation());
  loop().runUntilIdle();
  EXPECT_TRUE(service().isUpdatingLocation());
}

TEST_F(PolygonServiceTest, APolygonReplacedUnderTestIsTestedAgainstItsNewVertices) {
  underTest("sq", square(kHalfSide));
  enter();
  store("sq", square(100));
  service().didReplaceGeofence("sq");
  EXPECT_TRUE(service().getPolygonState("sq"));
  for (int i = 0; i < 3; ++i) {
    feed(at(300, 10 * i));
  }
  EXPECT_EQ(actions(), "ENTER sq EXIT sq");

  // No longer a polygon: the test ends.
  auto circle =
      std::make_shared<GXGeofence>("sq", 200, kLatitude, kLongitude, true, true, false, 0);
  ASSERT_EQ(GeofenceDAO::sharedInstance().createAll({circle}), 1);
  service().didReplaceGeofence("sq");
  EXPECT_FALSE(service().isUnderTest("sq"));
  EXPECT_FALSE(GXGeofencing::hasPolygon("sq"));
}

// --- StateChange -----------------------------------------------------------

TEST_F(PolygonServiceTest, StateChangeRegistryKeepsTheFirstFixOfARun) {
  LocationFix first = at(1);
  auto change = StateChange::findOrCreateWithIdentifier("a", first, 3);
  auto again = StateChange::findOrCreateWithIdentifier("a", at(2), 3);
  EXPECT_EQ(change, again);
  expectSamePlace(again->location(), first);
  change->increment();
  change->increment();
  EXPECT_FALSE(change->finished());
  change->increment();
  EXPECT_TRUE(change->finished());
  EXPECT_NE(change->description().find("[StateChange identifier: a, score: 3/3, location:"),
            std::string::npos);
  EXPECT_TRUE(StateChange::exists("a"));
  StateChange::remove("a");
  EXPECT_EQ(StateChange::findByIdentifier("a"), nullptr);
  EXPECT_TRUE(StateChange::empty());
}

}  // namespace
}  // namespace gx
