#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/Util/DateFormatter.hpp"
#include "Platform/UI/SystemSounds.hpp"
#include "tests/GXLocationManager/GeofenceManagerTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using testing::GeofenceManagerTest;

constexpr double kHome = 1000;  // metres east of the origin
constexpr double kHomeRadius = 200;

// A started manager at the origin with geofence "home" registered.
class GeofenceEventsTest : public GeofenceManagerTest {
 protected:
  void SetUp() override {
    GeofenceManagerTest::SetUp();
    platform::SystemSounds::shared().resetForTesting();
  }

  void addHome(bool entry, bool exit, bool dwell, double loiteringDelay = 0) {
    auto home = circle("home", kHome, kHomeRadius, entry, exit, dwell, loiteringDelay);
    home->setExtras(Dictionary{{"kind", "depot"}});
    ASSERT_EQ(create({home}), "");
  }
  void startOutside() { startAt(here(0)); }
  // The device crosses into home; the crossing's fix request is answered by
  // the next fix.
  void enterHome(double east = kHome) {
    feed(here(east));
    feed(here(east + 5));
  }
  void leaveHome() {
    feed(here(0));
    feed(here(5));
  }
  size_t stored() { return static_cast<size_t>(LocationDAO::sharedInstance().getCount()); }
  std::vector<uint32_t> sounds() { return platform::SystemSounds::shared().played(); }
};

TEST_F(GeofenceEventsTest, ACrossingConfirmedByAFixBecomesAnEvent) {
  addHome(true, true, false);
  startOutside();
  feed(here(kHome));
  EXPECT_TRUE(events_.empty()) << "waits for a fresh fix";
  EXPECT_EQ(manager().pendingEventCount(), 1u);
  EXPECT_TRUE(manager().isRequestingLocation());
  platform::LocationFix confirming = here(kHome + 7);
  feed(confirming);

  ASSERT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  const auto& event = events_[0];
  ASSERT_TRUE(event->location());
  EXPECT_EQ(event->location()->type(), GXLocationTypeGeofence);
  EXPECT_DOUBLE_EQ(event->location()->latitude(), confirming.latitude);
  EXPECT_DOUBLE_EQ(event->location()->longitude(), confirming.longitude);
  Dictionary geofence = *event->location()->geofence();
  EXPECT_EQ(geofence["action"], "ENTER");
  EXPECT_EQ(geofence["identifier"], "home");
  EXPECT_EQ(geofence["extras"], (Dictionary{{"kind", "depot"}}));
  EXPECT_EQ(stored(), 1u);
  EXPECT_FALSE(manager().isRequestingLocation());

  // Resolved events select again a second later.
  EXPECT_TRUE(manager().willEvaluateProximity());
  advance(GXGeofenceManager::kReevaluationDelay);
  EXPECT_FALSE(manager().willEvaluateProximity());
  EXPECT_EQ(linesContaining("Re-evaluation timer fired"), 1u);

  leaveHome();
  EXPECT_EQ(actions(), (std::vector<std::string>{"ENTER home", "EXIT home"}));
}

// Every location manager of the app hears every crossing.
TEST_F(GeofenceEventsTest, RegionsOfOthersAreIgnored) {
  addHome(true, true, false);
  startOutside();
  registerRegion("Elsewhere:home", kHome, kHomeRadius);
  registerRegion(GXEngineNames::kStationaryRegionIdentifier, kHome, kHomeRadius);
  enterHome();
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
}

struct PersistCase {
  int64_t persistMode;
  int64_t maxRecordsToPersist;
  bool plugin;
  size_t stored;
  int posted;
};

class GeofencePersistTest : public GeofenceEventsTest,
                            public ::testing::WithParamInterface<PersistCase> {};

TEST_P(GeofencePersistTest, StoresAsThePersistModeSaysAndAlwaysDelivers) {
  const PersistCase& c = GetParam();
  config().updateWithDictionary({{"persistMode", c.persistMode},
                                 {"maxRecordsToPersist", c.maxRecordsToPersist},
                                 {"params", Dictionary{{"device", "van-7"}}}});
  if (c.plugin) {
    config().registerPlugin("cloudproxy");
  }
  std::vector<Dictionary> posted;
  auto token = platform::NotificationCenter::shared().addObserver(
      GXEngineNames::kPersistEventNotification,
      [&](const platform::Notification& n) { posted.push_back(n.userInfo); });
  addHome(true, true, false);
  startOutside();
  enterHome();

  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  EXPECT_EQ(stored(), c.stored);
  ASSERT_EQ(static_cast<int>(posted.size()), c.posted);
  if (c.posted) {
    EXPECT_EQ(posted[0]["device"], "van-7");
    EXPECT_EQ(posted[0]["location"]["geofence"]["identifier"], "home");
    EXPECT_EQ(posted[0]["location"]["uuid"], events_[0]->location()->uuid());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GeofencePersistTest,
    ::testing::Values(PersistCase{2, -1, false, 1, 0}, PersistCase{-1, -1, false, 1, 0},
                      PersistCase{1, -1, false, 0, 0}, PersistCase{0, -1, false, 0, 0},
                      PersistCase{2, 0, false, 0, 0}, PersistCase{2, -1, true, 0, 1},
                      PersistCase{1, -1, true, 0, 0}));

// --- Dwell ---------------------------------------------------------------------

TEST_F(GeofenceEventsTest, ADwellOnlyGeofenceReportsOnlyTheDwellAfterItsDelay) {
  addHome(false, false, true, 60000);
  startOutside();
  enterHome();
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(manager().isLoitering());
  EXPECT_TRUE(manager().isUpdatingLocation()) << "keeps the app awake while it waits";
  EXPECT_EQ(linesContaining("Geofence DWELL start: home (60 s)"), 1u);

  advance(59);
  EXPECT_TRUE(events_.empty());
  advance(1);
  EXPECT_TRUE(manager().isRequestingLocation()) << "the dwell is confirmed by a fresh fix";
  feed(here(kHome + 20));
  EXPECT_EQ(actions(), std::vector<std::string>{"DWELL home"});
  EXPECT_FALSE(manager().isLoitering());
  EXPECT_FALSE(manager().isUpdatingLocation());

  // Its exit notifies nothing, but does reach the manager: the next entry
  // is a new one and starts a new dwell.
  leaveHome();
  EXPECT_EQ(actions(), std::vector<std::string>{"DWELL home"});
  enterHome();
  EXPECT_EQ(linesContaining("Geofence DWELL start: home (60 s)"), 2u);
}

TEST_F(GeofenceEventsTest, LeavingBeforeTheDelayCancelsTheDwell) {
  config().updateWithDictionary({{"debug", true}});
  addHome(true, false, true, 60000);
  startOutside();
  enterHome();
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  advance(30);
  leaveHome();
  EXPECT_EQ(manager().pendingEventCount(), 0u);
  EXPECT_EQ(linesContaining("Geofence DWELL cancelled: home"), 1u);
  advance(60);
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  EXPECT_EQ(sounds(), (std::vector<uint32_t>{GXGeofenceManager::kEnterSound,
                                             GXGeofenceEvent::kDwellStartSound,
                                             GXGeofenceEvent::kDwellCancelSound}));
}

// A dwell that fires is no cancelled one; one that ends unfired is cancelled once.
TEST_F(GeofenceEventsTest, BecomingStationaryFiresTheDwellAtOnce) {
  config().updateWithDictionary({{"debug", true}});
  addHome(false, false, true, 600000);
  startOutside();
  enterHome();
  advance(10);
  manager().didBecomeStationary(here(kHome + 30));
  loop().runUntilIdle();
  ASSERT_EQ(actions(), std::vector<std::string>{"DWELL home"});
  EXPECT_DOUBLE_EQ(events_[0]->location()->latitude(), here(kHome + 30).latitude);
  EXPECT_EQ(linesContaining("Geofence DWELL cancelled"), 0u);
  EXPECT_EQ(sounds(), (std::vector<uint32_t>{GXGeofenceEvent::kDwellStartSound,
                                             GXGeofenceManager::kEnterSound}));
  advance(600);
  EXPECT_EQ(events_.size(), 1u);

  // Stationary somewhere beyond the dwell's reach: cancelled, not fired.
  leaveHome();
  enterHome();
  platform::SystemSounds::shared().resetForTesting();
  manager().didBecomeStationary(here(kHome + 1000));
  loop().runUntilIdle();
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(manager().pendingEventCount(), 0u);
  EXPECT_EQ(linesContaining("Geofence DWELL cancelled: home"), 1u);
  EXPECT_EQ(sounds(), std::vector<uint32_t>{GXGeofenceEvent::kDwellCancelSound});
}

TEST_F(GeofenceEventsTest, ALoiteringDelayOf1500msWaitsOneAndAHalfSeconds) {
  addHome(false, false, true, 1500);
  startOutside();
  enterHome();
  EXPECT_EQ(linesContaining("Geofence DWELL start: home (1 s)"), 1u);
  advance(1.4);
  EXPECT_FALSE(manager().isRequestingLocation());
  advance(0.2);
  EXPECT_TRUE(manager().isRequestingLocation());
  feed(here(kHome));
  EXPECT_EQ(actions(), std::vector<std::string>{"DWELL home"});
}

// Delays past any count of seconds: the dwell never ends, and its log line
// names the largest count it can.
TEST_F(GeofenceEventsTest, ADelayPastAnyCountOfSecondsNeverEnds) {
  for (const double delay : {1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(::testing::Message() << delay << " ms");
    ASSERT_EQ(destroy({}), "");
    events_.clear();
    clearLines();
    addHome(true, true, true, delay);
    startOutside();
    enterHome();
    EXPECT_EQ(linesContaining("Geofence DWELL start: home (9223372036854775808 s)"), 1u);
    advance(86400);
    EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
    manager().stop();
    loop().runUntilIdle();
  }
}

// --- Repeats ---------------------------------------------------------------------

// An entry-only geofence's exit is not reported, yet the next entry is.
TEST_F(GeofenceEventsTest, AReentryIsNeverTakenForARepeat) {
  addHome(true, false, false);
  startOutside();
  enterHome();
  advance(2);
  leaveHome();
  advance(2);
  enterHome();
  EXPECT_EQ(actions(), (std::vector<std::string>{"ENTER home", "ENTER home"}));
}

TEST_F(GeofenceEventsTest, RepeatedCallbacksOfOneCrossingAreDropped) {
  addHome(true, true, false);
  startOutside();
  feed(here(kHome));
  platform::CircularRegion region = regions().front();
  manager().didEnterRegion(*manager().locationManager(), region);
  EXPECT_EQ(manager().pendingEventCount(), 1u);
  feed(here(kHome + 5));
  manager().didEnterRegion(*manager().locationManager(), region);
  EXPECT_EQ(manager().pendingEventCount(), 0u);
  feed(here(kHome + 10));
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
}

TEST_F(GeofenceEventsTest, ADeviceAlreadyInsideGetsItsEntryWhenMonitoringBegins) {
  addHome(true, true, true, 60000);
  manager().start();
  moveTo(here(kHome));
  EXPECT_EQ(manager().pendingEventCount(), 2u);
  feed(here(kHome + 5));
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  EXPECT_TRUE(manager().isLoitering());
}

TEST_F(GeofenceEventsTest, WithoutInitialTriggerEntryAnInsideDeviceWaitsForACrossing) {
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
  addHome(true, true, false);
  manager().start();
  moveTo(here(kHome));
  feed(here(kHome + 5));
  EXPECT_TRUE(events_.empty());

  // Nor does a geofence added around the device later, although the device
  // was outside it when the manager started.
  manager().stop();
  loop().runUntilIdle();
  startOutside();
  enterHome();
  ASSERT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  advance(2);
  ASSERT_EQ(create({circle("yard", kHome, 2 * kHomeRadius)}), "");
  afterBuffer();
  feed(here(kHome + 10));
  advance(2);
  EXPECT_EQ(registered(), (std::vector<std::string>{"home", "yard"}));
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
}

// --- Fix failures and the queue ----------------------------------------------------

TEST_F(GeofenceEventsTest, AFailedFixIsReplacedByTheLastLocation) {
  addHome(true, true, false);
  startOutside();
  platform::LocationFix last = *manager().lastLocation();
  feed(here(kHome));
  world().setAuthorization(platform::LocationAuthorizationStatus::Denied);
  loop().runUntilIdle();
  ASSERT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  EXPECT_DOUBLE_EQ(events_[0]->location()->longitude(), last.longitude);
  EXPECT_EQ(linesContaining("Evaluating geofence events with last-known location"), 1u);
}

// The app woken in the background by a crossing, before the engine started:
// without any location the event waits for permission to return, is stored
// as soon as it has its fix, and reaches the listeners once the script is
// ready.
TEST_F(GeofenceEventsTest, EventsBeforeStartWaitForAFixAndAreReplayedAtReady) {
  addHome(true, true, false);
  startOutside();
  makeManager();  // a new process: the regions stay, nothing is started
  feed(here(kHome));
  EXPECT_EQ(manager().pendingEventCount(), 1u);

  world().setAuthorization(platform::LocationAuthorizationStatus::Denied);
  loop().runUntilIdle();
  EXPECT_EQ(linesContaining("Well this sucks:  we have 1 outstanding geofence events"), 1u);
  EXPECT_EQ(manager().pendingEventCount(), 1u);

  world().setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
  loop().runUntilIdle();
  EXPECT_EQ(linesContaining("Found outstanding geofence events waiting for a location"), 1u);
  EXPECT_TRUE(manager().isRequestingLocation());
  feed(here(kHome + 5));

  EXPECT_EQ(stored(), 1u) << "stored at once";
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(manager().queuedEventCount(), 1u);
  manager().start();
  loop().runUntilIdle();
  EXPECT_TRUE(events_.empty());
  manager().ready();
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  manager().ready();
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(GeofenceEventsTest, StopDropsPendingDwellsAndQueuedEvents) {
  addHome(true, false, true, 60000);
  startOutside();
  makeManager();  // a new process: the regions stay, nothing is started
  enterHome();
  ASSERT_EQ(manager().queuedEventCount(), 1u) << "the ENTER waits for ready";
  ASSERT_TRUE(manager().isLoitering());
  manager().stop();
  loop().runUntilIdle();
  EXPECT_EQ(manager().pendingEventCount(), 0u);
  EXPECT_EQ(manager().queuedEventCount(), 0u);
  EXPECT_FALSE(manager().isUpdatingLocation());
  EXPECT_EQ(linesContaining("Geofence DWELL cancelled: home"), 1u);
  manager().start();
  manager().ready();
  advance(120);
  EXPECT_TRUE(events_.empty());
}

// --- Replacing and removing --------------------------------------------------------

// The new record is registered again while the device is inside: no second
// entry, and the exit carries the new extras.
TEST_F(GeofenceEventsTest, ReplacingAGeofenceWhileInsideReportsNoSecondEntry) {
  addHome(true, true, false);
  startOutside();
  enterHome();
  auto replacement = circle("home", kHome, kHomeRadius);
  replacement->setExtras(Dictionary{{"kind", "yard"}});
  ASSERT_EQ(create({replacement}), "");
  afterBuffer();
  feed(here(kHome + 10));
  advance(2);
  EXPECT_EQ(registered(), std::vector<std::string>{"home"});
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"});
  leaveHome();
  ASSERT_EQ(actions(), (std::vector<std::string>{"ENTER home", "EXIT home"}));
  EXPECT_EQ((*events_[1]->location()->geofence())["extras"], (Dictionary{{"kind", "yard"}}));
  EXPECT_EQ(stored(), 2u);
}

// Replaced by a circle that no longer holds the device: the platform
// registers it as left already and reports no crossing, so the evaluation
// decides, once a fix's whole accuracy lies outside (here 95 m outside).
TEST_F(GeofenceEventsTest, AnExitThePlatformCannotReportNeedsAFixWhollyOutside) {
  addHome(true, true, false);
  startOutside();
  enterHome();
  advance(GXGeofenceManager::kEvaluationInterval);
  moveTo(here(kHome + 5, 0, 100));
  ASSERT_EQ(create({circle("home", kHome + 300, kHomeRadius)}), "");
  afterBuffer();
  feed(here(kHome + 5, 0, 100));
  advance(2);
  ASSERT_EQ(registered(), std::vector<std::string>{"home"});
  EXPECT_EQ(actions(), std::vector<std::string>{"ENTER home"}) << "100 m accuracy proves nothing";

  advance(GXGeofenceManager::kEvaluationInterval);
  moveTo(here(kHome + 5, 0, 90));
  feed(here(kHome + 5, 0, 90));
  EXPECT_EQ(actions(), (std::vector<std::string>{"ENTER home", "EXIT home"}));
  advance(2);
  leaveHome();
  EXPECT_EQ(actions(), (std::vector<std::string>{"ENTER home", "EXIT home"}));
}

// A new process whose first crossing is still waiting for its fix: no last
// location, so no evaluation follows the removal to clean up after it.
TEST_F(GeofenceEventsTest, RemovingAGeofenceDropsItsEventsAndRegionWithoutALocation) {
  addHome(true, true, true, 60000);
  startOutside();
  makeManager();
  manager().start();
  feed(here(kHome));
  ASSERT_EQ(manager().pendingEventCount(), 2u);
  ASSERT_FALSE(manager().lastLocation());
  ASSERT_EQ(destroy({"home"}), "");
  EXPECT_EQ(manager().pendingEventCount(), 0u);
  EXPECT_TRUE(registered().empty());
  feed(here(kHome + 5));
  advance(120);
  feed(here(kHome + 10));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(stored(), 0u);
}

// Deleted behind the back of a manager that is not started (so no
// evaluation drops the region): the finished dwell does not fire for a
// geofence that is gone.
TEST_F(GeofenceEventsTest, AFinishedDwellFiresOnlyForAStoredGeofence) {
  addHome(true, false, true, 60000);
  startOutside();
  makeManager();
  enterHome();
  ASSERT_EQ(manager().queuedEventCount(), 1u);
  ASSERT_TRUE(manager().isLoitering());
  ASSERT_TRUE(GeofenceDAO::sharedInstance().destroy("home"));
  advance(60);
  ASSERT_TRUE(manager().isRequestingLocation());
  feed(here(kHome + 5));
  EXPECT_EQ(manager().queuedEventCount(), 1u) << "the ENTER only";
  EXPECT_EQ(manager().pendingEventCount(), 0u);
  EXPECT_EQ(linesContaining("Geofence DWELL cancelled: home"), 1u);
}

// The continuous updates serve dwells: they end with the last one removed.
TEST_F(GeofenceEventsTest, RemovingGeofencesDuringTheirDwellsEndsTheUpdatesWithTheLast) {
  addHome(false, false, true, 60000);
  ASSERT_EQ(create({circle("yard", kHome, 2 * kHomeRadius, false, false, true, 60000)}), "");
  startOutside();
  enterHome();
  ASSERT_TRUE(manager().isUpdatingLocation());
  ASSERT_EQ(destroy({"home"}), "");
  EXPECT_TRUE(manager().isLoitering());
  EXPECT_TRUE(manager().isUpdatingLocation()) << "the yard still dwells";
  ASSERT_EQ(destroy({"yard"}), "");
  EXPECT_FALSE(manager().isLoitering());
  EXPECT_FALSE(manager().isUpdatingLocation());
  advance(120);
  EXPECT_TRUE(events_.empty());
}

// --- The event record --------------------------------------------------------------

TEST_F(GeofenceEventsTest, EventRecord) {
  auto geofence = circle("home", kHome, kHomeRadius, true, true, true, 1000);
  GXGeofenceEvent plain(geofence, GXGeofenceEvent::kActionEnter);
  Dictionary dictionary = plain.toDictionary();
  EXPECT_EQ(dictionary, (Dictionary{{"action", "ENTER"},
                                    {"identifier", "home"},
                                    {"timestamp", DateFormatter::format(now())}}));
  EXPECT_FALSE(plain.location());
  EXPECT_TRUE(plain.isLoiteringAt(here(50000))) << "only a dwell loiters";

  // Without a region the geofence's own circle decides.
  struct Case {
    double trigger;
    double at;
    bool loiters;
  };
  for (const Case& c :
       {Case{kHome, kHome + 150, true}, Case{kHome, kHome + 250, false},
        // Within the trigger fix's distance from the centre.
        Case{kHome + 300, kHome - 280, true}, Case{kHome + 300, kHome + 350, false}}) {
    GXGeofenceEvent dwell(geofence, GXGeofenceEvent::kActionDwell);
    dwell.startLoiteringAt(here(c.trigger), [] {});
    advance(1);
    EXPECT_TRUE(dwell.isFinishedLoitering());
    EXPECT_EQ(dwell.isLoiteringAt(here(c.at)), c.loiters) << c.trigger << " " << c.at;
    if (c.loiters) {
      EXPECT_DOUBLE_EQ(dwell.location()->latitude(), here(c.at).latitude);
      EXPECT_EQ(dwell.timestamp(), now());
    }
  }
}

}  // namespace
}  // namespace gx
