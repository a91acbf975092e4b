#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Util/DateFormatter.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/UI/LocalNotifications.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {
namespace {

// The path of a fix: intake filters, the motionchange acquisition, the last
// location, odometer and median, routing, and the persistence gate.
class EnginePipelineTest : public EngineTest {
 protected:
  using FixRef = GXLocationManager::FixRef;

  // Tracking, moving, with the motionchange of the first fix delivered;
  // stop detection off so that the fixes alone decide.
  void startMoving(platform::Dictionary settings = platform::Dictionary::object()) {
    settings["disableStopDetection"] = true;
    configureAndReady(settings);
    listen();
    config().setIsMoving(true);
    engine().start();
    loop().runUntilIdle();
    ASSERT_TRUE(engine().isAcquiringSpeed());
    feed(fixAt(0, 5, 10));
    ASSERT_FALSE(engine().isAcquiringSpeed());
    ASSERT_EQ(motionChanges_.size(), 1u);
  }

  // Hands fixes to the engine as its platform manager would.
  void deliver(const std::vector<platform::LocationFix>& fixes) {
    engine().didUpdateLocations(*engine().locationManager(), fixes);
    loop().runUntilIdle();
  }

  static FixRef ref(const platform::LocationFix& fix) {
    return std::make_shared<const platform::LocationFix>(fix);
  }

  // A request for one fix of any accuracy whose answers land in `answers`.
  static std::shared_ptr<GXCurrentPositionRequest> positionRequest(
      bool persist, std::vector<GXLocationManager::LocationRef>& answers) {
    return std::make_shared<GXCurrentPositionRequest>(
        30, 0, persist, 1, -1, std::nullopt,
        [&answers](const GXLocationManager::LocationRef& r) { answers.push_back(r); },
        [](const platform::Error&) {});
  }

  size_t notifications(const std::string& text) {
    size_t n = 0;
    for (const auto& note : platform::LocalNotifications::shared().scheduled()) {
      n += note.body.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

TEST_F(EnginePipelineTest, IntakeTakesTheNewestFixAndDropsInvalidOnes) {
  startMoving({{"debug", true}, {"distanceFilter", 0}});
  platform::LocalNotifications::shared().resetForTesting();
  const size_t before = locations_.size();

  deliver({});
  EXPECT_EQ(locations_.size(), before) << "an empty batch is nothing";

  advance(1);
  deliver({fixAt(10, 5, 10), fixAt(20, 5, 10), fixAt(30, 7, 10)});
  ASSERT_EQ(locations_.size(), before + 1);
  EXPECT_DOUBLE_EQ(locations_.back()->accuracy(), 7);
  EXPECT_EQ(notifications("Received batch: 3"), 1u);

  advance(1);
  deliver({fixAt(40, -1, 10)});
  EXPECT_EQ(locations_.size(), before + 1);
  EXPECT_EQ(countLines(LogFlag::Warning, "<IGNORED> accuracy"), 1u);
  advance(1);
  deliver({fixAt(50, 0, 10)});
  EXPECT_EQ(locations_.size(), before + 2) << "accuracy 0 is valid";
}

TEST_F(EnginePipelineTest, DuplicateGateDropsOnlyNearlySimultaneousFixes) {
  startMoving({{"distanceFilter", 0}});
  advance(1);
  deliver({fixAt(10, 5, 10)});
  const FixRef last = engine().lastLocation();

  // Seconds after the previous fix, and whether the fix is kept. A kept fix
  // is the next one's reference; a dropped one is not.
  struct Row {
    double after;
    bool kept;
  };
  double east = 10;
  for (const Row& row : {Row{0.05, false}, Row{0.05, true}, Row{0.1, true}, Row{0.099, false},
                         Row{0.001, true}, Row{0.1, true}}) {
    const size_t before = locations_.size();
    advance(row.after);
    east += 10;
    deliver({fixAt(east, 5, 10)});
    EXPECT_EQ(locations_.size(), before + (row.kept ? 1 : 0)) << row.after << " s later";
  }
  EXPECT_EQ(countLines(LogFlag::Info, "<IGNORED> Δt since last"), 2u);

  // An older fix passes the gate and is routed, but is not the last location.
  const size_t before = locations_.size();
  const FixRef newest = engine().lastLocation();
  const double odometer = config().odometer();
  deliver({fixAt(east - 20, 5, 10, 2)});
  EXPECT_EQ(locations_.size(), before + 1);
  EXPECT_EQ(engine().lastLocation(), newest);
  EXPECT_DOUBLE_EQ(config().odometer(), odometer);
  EXPECT_NE(last, newest);
}

TEST_F(EnginePipelineTest, ElasticDistanceFilter) {
  configureAndReady({{"distanceFilter", 10}, {"elasticityMultiplier", 1}});
  const std::vector<std::pair<float, double>> cases = {
      {0, 10}, {2.4f, 10}, {2.5f, 20}, {7.4f, 20}, {7.5f, 30}, {12, 30}, {-1, 10}};
  for (const auto& [speed, expected] : cases) {
    EXPECT_DOUBLE_EQ(engine().calculateDistanceFilter(speed), expected) << speed;
  }
  config().updateWithDictionary({{"disableElasticity", true}});
  for (const auto& [speed, expected] : cases) {
    EXPECT_DOUBLE_EQ(engine().calculateDistanceFilter(speed), 10) << speed;
  }
}

TEST_F(EnginePipelineTest, SoftwareFilterDropsNearFixesWhileTheIndicatorIsOff) {
  startMoving({{"showsBackgroundLocationIndicator", false}, {"distanceFilter", 10}});
  const size_t before = locations_.size();
  advance(1);
  deliver({fixAt(15, 5, 1)});
  EXPECT_EQ(locations_.size(), before) << "elastic filter at 10 m/s is 30 m";
  advance(1);
  deliver({fixAt(31, 5, 1)});
  EXPECT_EQ(locations_.size(), before + 1);
  EXPECT_DOUBLE_EQ(engine().distanceFilter(), 10) << "recomputed from the 1 m/s fix";
}

TEST_F(EnginePipelineTest, OdometerCountsStepsBeyondTheirUncertainty) {
  startMoving({{"distanceFilter", 0}});
  config().setOdometer(0);
  const FixRef reference = ref(fixAt(100, 10, 10));
  engine().incrementOdometer(reference);
  ASSERT_EQ(engine().lastOdometerLocation(), reference);
  const double start = config().odometer();

  engine().incrementOdometer(ref(fixAt(109.9, 10, 10)));
  EXPECT_DOUBLE_EQ(config().odometer(), start) << "9.9 m < (10 + 10) / 2";
  EXPECT_EQ(engine().lastOdometerLocation(), reference);
  engine().incrementOdometer(ref(fixAt(112, 10, 10)));
  EXPECT_NEAR(config().odometer(), start + 12, 0.01) << "counted in full from the reference";

  // Stopping forgets the reference; while stopped nothing counts.
  engine().stop();
  EXPECT_FALSE(GXConfig::userDefaults().hasKey("lastOdometerCoordinate"));
  EXPECT_FALSE(engine().lastOdometerLocation());
  const double stopped = config().odometer();
  engine().incrementOdometer(ref(fixAt(200, 10, 10)));
  EXPECT_DOUBLE_EQ(config().odometer(), stopped);
  EXPECT_FALSE(GXConfig::userDefaults().hasKey("lastOdometerCoordinate"));

  // Started again, the first position is the new reference and adds nothing,
  // however far it lies from where the odometer last counted.
  engine().start();
  loop().runUntilIdle();
  ASSERT_FALSE(engine().lastOdometerLocation()) << "nothing stored to load";
  advance(60);
  feed(fixAt(900, 10, 0));
  ASSERT_TRUE(engine().stationaryRegion());
  EXPECT_DOUBLE_EQ(config().odometer(), stopped);
  ASSERT_TRUE(engine().lastOdometerLocation());
  EXPECT_NEAR(engine().lastOdometerLocation()->longitude, fixAt(900).longitude, 1e-9);
  EXPECT_TRUE(GXConfig::userDefaults().hasKey("lastOdometerCoordinate"));
}

// The coordinate a previous process left is where the next start counts
// from, with an unknown accuracy: the first threshold is (accuracy - 1) / 2.
TEST_F(EnginePipelineTest, OdometerReferenceIsLoadedAtStartWithUnknownAccuracy) {
  configureAndReady({{"disableStopDetection", true}, {"distanceFilter", 0}});
  const platform::LocationFix stored = fixAt(300);
  GXConfig::userDefaults().setObject(
      "lastOdometerCoordinate", {{"latitude", stored.latitude}, {"longitude", stored.longitude}});
  config().setOdometer(0);
  engine().start();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().lastOdometerLocation());
  EXPECT_DOUBLE_EQ(engine().lastOdometerLocation()->horizontalAccuracy, -1);
  EXPECT_NEAR(engine().lastOdometerLocation()->latitude, stored.latitude, 1e-9);
  EXPECT_NEAR(engine().lastOdometerLocation()->longitude, stored.longitude, 1e-9);

  // The stationary position 4 m away with accuracy 10: 4 < 4.5, not counted.
  feed(fixAt(304, 10, 0));
  ASSERT_TRUE(engine().stationaryRegion());
  EXPECT_DOUBLE_EQ(config().odometer(), 0);
  EXPECT_DOUBLE_EQ(engine().lastOdometerLocation()->horizontalAccuracy, -1) << "not moved";
  // A new stationary position 3 m from the stored one with accuracy 5: 3 > 2.
  engine().changePace(false);
  loop().runUntilIdle();
  advance(1);
  feed(fixAt(303, 5, 0));
  EXPECT_NEAR(config().odometer(), 3, 0.01);
  EXPECT_DOUBLE_EQ(engine().lastOdometerLocation()->horizontalAccuracy, 5);
}

TEST_F(EnginePipelineTest, MedianOfTheLastElevenAccuracies) {
  configureAndReady({});
  auto record = [&](double accuracy) {
    advance(1);
    engine().setLastLocation(ref(fixAt(0, accuracy)));
  };
  record(7);
  EXPECT_DOUBLE_EQ(engine().medianLocationAccuracy(), 7);
  record(5);
  record(15);
  EXPECT_DOUBLE_EQ(engine().medianLocationAccuracy(), 7) << "5, 7, 15";
  record(9);
  EXPECT_DOUBLE_EQ(engine().medianLocationAccuracy(), 8) << "mean of 7 and 9";
  for (int i = 0; i < 7; ++i) {
    record(100);
  }
  ASSERT_EQ(engine().locationAccuracyQueue().size(), 11u);
  record(100);  // the twelfth pushes out the oldest, 7
  EXPECT_EQ(engine().locationAccuracyQueue().size(), 11u);
  EXPECT_DOUBLE_EQ(engine().locationAccuracyQueue().front(), 5);
}

TEST_F(EnginePipelineTest, MotionchangeWaitsForAFreshFixOnlyInTheStaleWindow) {
  configureAndReady({{"disableStopDetection", true}});
  listen();
  config().setIsMoving(true);
  engine().start();
  loop().runUntilIdle();
  advance(3);
  deliver({fixAt(0, 5, 10, 5.0015)});
  EXPECT_TRUE(engine().isAcquiringSpeed()) << "5001 ms old, 3 s into the acquisition";
  deliver({fixAt(0, 5, 10, 5.0005)});
  EXPECT_FALSE(engine().isAcquiringSpeed()) << "5000 ms old is fresh enough";

  engine().changePace(true);
  loop().runUntilIdle();
  advance(12);
  deliver({fixAt(0, 5, 10, 5.0015)});
  EXPECT_FALSE(engine().isAcquiringSpeed()) << "12 s into the acquisition, stale is accepted";
}

// The first fix of an acquisition is its best even while stale, and only a
// fix at least as accurate replaces it: on equal accuracy the later one wins.
// The stale fix lies where the fresh ones do: the device has not moved.
TEST_F(EnginePipelineTest, TheFirstFixStaysTheBestAgainstLessAccurateOnes) {
  startMoving({{"distanceFilter", 0}});
  struct Row {
    double staleAccuracy;
    double freshAccuracy;
    bool freshWins;
  };
  for (const Row& row : {Row{5, 8, false}, Row{5, 5, true}, Row{5, 4.99, true}}) {
    engine().changePace(true);
    loop().runUntilIdle();
    ASSERT_TRUE(engine().isAcquiringSpeed());
    const size_t changes = motionChanges_.size();
    feed(fixAt(5, row.staleAccuracy, 10, 60));
    EXPECT_TRUE(engine().isAcquiringSpeed()) << "a stale fix waits for a fresher one";
    ASSERT_TRUE(engine().bestLocation()) << "and is the best so far";
    advance(1);
    feed(fixAt(0, row.freshAccuracy, 10));
    ASSERT_EQ(motionChanges_.size(), changes + 1) << row.freshAccuracy;
    const double expected = fixAt(row.freshWins ? 0 : 5).longitude;
    EXPECT_NEAR(motionChanges_.back()->longitude(), expected, 1e-9)
        << row.staleAccuracy << " m stale, then " << row.freshAccuracy << " m fresh";
    advance(1);
  }
}

// A fix 55.6 km north of its neighbours, each 1 s away (a receiver's
// "teleport"): dropped at intake, so no record, no odometer step and no
// change of the elastic filter, even when it claims a great speed.
platform::LocationFix farFix(const platform::LocationFix& at, double metres = 55600) {
  platform::LocationFix far = at;
  platform::Geodesy::destination(at.latitude, at.longitude, 0, metres, far.latitude, far.longitude);
  return far;
}

TEST_F(EnginePipelineTest, SingleFarFixesAreDroppedWhileMoving) {
  world().setNetwork(platform::sim::NetworkType::None);
  startMoving();
  config().setOdometer(0);
  double east = 0;
  size_t dropped = 0;
  for (int i = 1; i <= 60; ++i) {
    advance(1);
    east += 10;
    const size_t records = locations_.size();
    platform::LocationFix fix = fixAt(east, 4 + i % 21, 10);
    if (i % 10 == 0 && i <= 40) {
      fix = farFix(fix);
      fix.speed = 300;
      feed(fix);
      ++dropped;
      EXPECT_EQ(locations_.size(), records) << "no record of the far fix";
      EXPECT_LE(engine().distanceFilter(), 30) << "the filter follows no far fix";
    } else {
      feed(fix);
    }
  }
  EXPECT_EQ(countLines(LogFlag::Warning, "<IGNORED> implied speed"), dropped);
  EXPECT_NEAR(config().odometer(), 600, 30);
  for (const auto& record : locations_) {
    EXPECT_LT(std::fabs(record->latitude() - kDepotLat), 0.01);
  }
}

// A fix dated ahead of the clock counts from when it came: a far fix a
// second after one dated almost an hour ahead is still a glitch.
TEST_F(EnginePipelineTest, AFarFixAfterOneDatedAheadIsDropped) {
  startMoving();
  const double east = drive(0, 10, 3);
  advance(1);
  feed(fixAt(east + 10, 5, 10, -3000));
  const size_t records = locations_.size();
  advance(1);
  feed(farFix(fixAt(east + 20, 5, 10), 87000));
  EXPECT_EQ(locations_.size(), records);
  EXPECT_EQ(countLines(LogFlag::Warning, "<IGNORED> implied speed"), 1u);
}

// Moved for real (tracking resumed somewhere else): the fixes at the new
// place agree with each other, and the fourth in a row is taken: up to
// three at one place may be a glitch.
TEST_F(EnginePipelineTest, FixesThatAgreeOnANewPlaceAreTaken) {
  startMoving();
  const double east = drive(0, 10, 5);
  const FixRef before = engine().lastLocation();
  struct Row {
    double north;
    bool taken;
  };
  // A far fix that the next one contradicts starts the run afresh. The
  // fixes at the new place lie beyond the platform's distance filter.
  for (const Row& row : {Row{55600, false}, Row{80000, false}, Row{80050, false}, Row{80100, false},
                         Row{80150, true}, Row{80200, true}}) {
    advance(1);
    const size_t records = locations_.size();
    feed(farFix(fixAt(east, 5, 10), row.north));
    EXPECT_EQ(locations_.size(), records + (row.taken ? 1 : 0)) << row.north;
    EXPECT_EQ(engine().lastLocation() != before, row.taken) << row.north;
  }
}

TEST_F(EnginePipelineTest, MotionchangeListenersHearBeforeLocationListeners) {
  configureAndReady({{"disableStopDetection", true}});
  std::vector<std::string> order;
  engine().onLocation([&](const GXLocationManager::LocationRef& r) {
    order.push_back("location " + std::to_string(r->type()));
  });
  engine().onMotionChange(
      [&](const GXLocationManager::LocationRef&) { order.push_back("motionchange"); });
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  EXPECT_EQ(order, (std::vector<std::string>{"motionchange", "location 0"}));
}

TEST_F(EnginePipelineTest, PersistModeDecidesWhatIsStored) {
  world().setNetwork(platform::sim::NetworkType::None);
  startMoving({{"distanceFilter", 0}, {"persistMode", -1}});
  advance(1);
  feed(fixAt(20, 5, 10));
  drain();
  EXPECT_EQ(engine().getCount(), 0) << "neither the motionchange nor the tracking fix";

  bool answered = false;
  auto request = std::make_shared<GXCurrentPositionRequest>(
      30, 0, true, 1, 10, platform::Dictionary{{"why", "asked"}},
      [&](const std::shared_ptr<const GXLocation>& r) { answered = r->type() == 2; },
      [](const platform::Error&) {});
  engine().getCurrentPosition(request);
  loop().runUntilIdle();
  advance(1);
  feed(fixAt(30, 5, 10));
  drain();
  EXPECT_TRUE(answered);
  ASSERT_EQ(engine().getCount(), 1) << "a request that asks to persist is stored";
  EXPECT_EQ(LocationDAO::sharedInstance().all()[0]["location"]["extras"]["why"], "asked");
}

TEST_F(EnginePipelineTest, NoRecordsToPersistStoresAndUploadsNothing) {
  startMoving(
      {{"distanceFilter", 0}, {"maxRecordsToPersist", 0}, {"url", server_.url("/locations")}});
  advance(1);
  feed(fixAt(20, 5, 10));
  drain();
  EXPECT_EQ(engine().getCount(), 0);
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(EnginePipelineTest, APersistPluginGetsTheNotificationInsteadOfTheStore) {
  startMoving({{"distanceFilter", 0}, {"maxRecordsToPersist", 0}, {"params", {{"driver", 7}}}});
  config().registerPlugin("cloudproxy");
  std::vector<platform::Dictionary> posted;
  auto token = platform::NotificationCenter::shared().addObserver(
      GXEngineNames::kPersistEventNotification,
      [&](const platform::Notification& n) { posted.push_back(n.userInfo); });
  advance(1);
  feed(fixAt(20, 5, 10));
  drain();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["driver"], 7);
  EXPECT_EQ(posted[0]["location"]["event"], nullptr);
  EXPECT_TRUE(posted[0]["location"].contains("coords"));
  EXPECT_EQ(engine().getCount(), 0);

  // The before-insert block makes the object; none posts nothing.
  bool keep = true;
  engine().setBeforeInsertBlock([&](const GXLocation&) -> std::optional<platform::Dictionary> {
    if (!keep) {
      return std::nullopt;
    }
    return platform::Dictionary{{"mine", true}};
  });
  advance(1);
  feed(fixAt(60, 5, 10));
  keep = false;
  advance(1);
  feed(fixAt(100, 5, 10));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1], (platform::Dictionary{{"mine", true}}));
}

TEST_F(EnginePipelineTest, AWatchRecordCarriesTheNewestRequestsExtrasToEveryRequest) {
  configureAndReady({});
  listen();
  std::vector<std::string> answers;
  auto make = [&](const std::string& name) {
    return std::make_shared<GXWatchPositionRequest>(
        1000, false, -1, platform::Dictionary{{"name", name}}, 10000,
        [&answers, name](const std::shared_ptr<const GXLocation>& r) {
          answers.push_back(name + ":" + r->extras()->at("name").get<std::string>());
        },
        [](const platform::Error&) {});
  };
  engine().watchPosition(make("a"));
  engine().watchPosition(make("b"));
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers, (std::vector<std::string>{"a:b", "b:b"}));
  ASSERT_EQ(locations_.size(), 1u) << "one record to the location listeners";
  EXPECT_EQ(locations_[0]->type(), 4);
  engine().stopWatchPosition();
  EXPECT_FALSE(engine().watchPositionRequestCount());
}

TEST_F(EnginePipelineTest, ACurrentPositionFixWithoutRequestsIsNotBroadcast) {
  startMoving({{"distanceFilter", 0}});
  const size_t before = locations_.size();
  advance(1);
  const FixRef fix = ref(fixAt(50, 5, 10));
  engine().queue(fix, GXLocationTypeCurrentPosition);
  loop().runUntilIdle();
  EXPECT_EQ(locations_.size(), before);
  EXPECT_EQ(engine().lastLocation(), fix) << "the last location still moves";
  engine().queue(nullptr, GXLocationTypeTracking);
  EXPECT_EQ(countLines(LogFlag::Warning, "Queued a null object 1"), 1u);
  engine().queue(fix, 9);
  EXPECT_EQ(countLines(LogFlag::Warning, "Received unknown location type: 9"), 1u);
}

TEST_F(EnginePipelineTest, ErrorsSkipListenersAndRequestsWithoutAFailureCallback) {
  configureAndReady({});
  int failures = 0;
  engine().onLocation([](const GXLocationManager::LocationRef&) {});
  engine().onLocation([](const GXLocationManager::LocationRef&) {},
                      [&](const platform::Error&) { ++failures; });
  // A request that cannot be answered in time, and has no failure callback.
  auto silent = std::make_shared<GXCurrentPositionRequest>(
      1, 0, false, 3, 10, std::nullopt, [](const std::shared_ptr<const GXLocation>&) {}, nullptr);
  engine().getCurrentPosition(silent);
  loop().runUntilIdle();
  advance(5);
  EXPECT_EQ(failures, 1) << "the timeout reached the listener that has a failure callback";
  EXPECT_EQ(engine().currentPositionRequestCount(), 0u);

  engine().didFailWithError(*engine().locationManager(),
                            {platform::kLocationErrorDomain, 0, "no fix", {}});
  EXPECT_EQ(failures, 2);
  ASSERT_TRUE(engine().locationError());
}

// A platform error during a stationary acquisition reaches the listeners and
// the acquisition goes on with updates restarted; any other but a lost fix
// ends the acquisition, puts the configured accuracy back and is kept.
TEST_F(EnginePipelineTest, PlatformErrorsDuringAndOutsideAStationaryAcquisition) {
  configureAndReady({{"desiredAccuracy", 100}});
  listen();
  engine().start();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isAcquiringStationaryLocation());
  engine().stopUpdatingLocation();
  const platform::Error error{platform::kLocationErrorDomain, 0, "no fix", {}};
  engine().didFailWithError(*engine().locationManager(), error);
  EXPECT_EQ(locationErrors_.size(), 1u);
  EXPECT_TRUE(engine().isAcquiringStationaryLocation());
  EXPECT_TRUE(engine().isUpdatingLocation()) << "updates restarted";
  EXPECT_FALSE(engine().locationError());
  feed(fixAt(0));
  EXPECT_TRUE(engine().stationaryRegion()) << "the acquisition ended with a fix";

  engine().changePace(true);
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isAcquiringSpeed());
  ASSERT_DOUBLE_EQ(engine().locationManager()->desiredAccuracy(),
                   platform::kLocationAccuracyBestForNavigation);
  engine().didFailWithError(*engine().locationManager(),
                            {platform::kLocationErrorDomain, platform::kLocationErrorDenied,
                             "denied", platform::Dictionary::object()});
  EXPECT_EQ(locationErrors_.size(), 2u);
  EXPECT_FALSE(engine().isAcquiringSpeed());
  EXPECT_DOUBLE_EQ(engine().locationManager()->desiredAccuracy(), 100);
  EXPECT_TRUE(engine().locationError());
  advance(1);
  feed(fixAt(30, 5, 10));
  EXPECT_FALSE(engine().locationError()) << "cleared by the next fix";
}

// Reception lost just after the engine turned moving: the device reports
// the fix unknown, then drives on. The drive begins with its moving
// motionchange, at the configured accuracy.
TEST_F(EnginePipelineTest, ASpeedAcquisitionOutlastsALostFix) {
  configureAndReady({{"disableStopDetection", true}, {"desiredAccuracy", 100}});
  listen();
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_TRUE(engine().stationaryRegion());
  engine().changePace(true);
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isAcquiringSpeed());
  world().setReception(false);
  advance(15);
  ASSERT_EQ(locationErrors_.size(), 1u) << "the device said it has no fix";
  EXPECT_EQ(locationErrors_[0].code, platform::kLocationErrorLocationUnknown);
  EXPECT_TRUE(engine().isAcquiringSpeed()) << "still waiting for a usable fix";
  EXPECT_TRUE(engine().isUpdatingLocation());

  world().setReception(true);
  drive(0, 15, 10);
  EXPECT_FALSE(engine().isAcquiringSpeed());
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{false, true}));
  EXPECT_DOUBLE_EQ(engine().locationManager()->desiredAccuracy(), 100);
}

// The same with a position request running when reception goes: the
// device's "location unknown" answers the request, and the engine's own
// acquisition still waits for the drive's first usable fix.
TEST_F(EnginePipelineTest, ARequestsLostFixLeavesTheSpeedAcquisitionWaiting) {
  configureAndReady({{"disableStopDetection", true}});
  listen();
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_TRUE(engine().stationaryRegion());
  world().setReception(false);
  engine().changePace(true);
  std::vector<GXLocationManager::LocationRef> answers;
  std::vector<platform::Error> failures;
  engine().getCurrentPosition(std::make_shared<GXCurrentPositionRequest>(
      30, 0, false, 1, -1, std::nullopt,
      [&answers](const GXLocationManager::LocationRef& r) { answers.push_back(r); },
      [&failures](const platform::Error& e) { failures.push_back(e); }));
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isAcquiringSpeed());
  advance(15);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, platform::kLocationErrorLocationUnknown);
  EXPECT_EQ(engine().currentPositionRequestCount(), 0u);
  EXPECT_TRUE(engine().isAcquiringSpeed());

  world().setReception(true);
  drive(0, 15, 60);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(motionChangeStates(), (std::vector<bool>{false, true}));
}

TEST_F(EnginePipelineTest, StoppingDuringAnAcquisitionPutsTheConfiguredAccuracyBack) {
  configureAndReady({{"desiredAccuracy", 100}});
  for (bool moving : {false, true}) {
    config().setIsMoving(moving);
    engine().start();
    loop().runUntilIdle();
    ASSERT_TRUE(moving ? engine().isAcquiringSpeed() : engine().isAcquiringStationaryLocation());
    ASSERT_DOUBLE_EQ(engine().locationManager()->desiredAccuracy(),
                     platform::kLocationAccuracyBestForNavigation);
    engine().stop();
    loop().runUntilIdle();
    EXPECT_DOUBLE_EQ(engine().locationManager()->desiredAccuracy(), 100) << moving;
  }
}

// A state query and a current-position request hear a fix of invalid
// accuracy 3 km off, then a good one: only the good one answers them, and
// the invalid one becomes no last location, odometer step or record.
TEST_F(EnginePipelineTest, InvalidFixesAnswerNoRequest) {
  world().setNetwork(platform::sim::NetworkType::None);
  startMoving({{"distanceFilter", 0}});
  const double east = drive(0, 10, 3);
  drain();
  const FixRef last = engine().lastLocation();
  const double odometer = config().odometer();
  const int64_t stored = engine().getCount();

  std::vector<GXLocationManager::LocationRef> answers;
  engine().getCurrentPosition(positionRequest(true, answers));
  engine().updateCurrentState();
  loop().runUntilIdle();
  advance(1);
  feed(fixAt(east + 3000, -1, 10));
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(engine().isAcquiringState());
  EXPECT_EQ(engine().lastLocation(), last);
  EXPECT_DOUBLE_EQ(config().odometer(), odometer);
  EXPECT_FALSE(engine().getLastLocation()->horizontalAccuracy < 0);

  advance(1);
  feed(fixAt(east + 10, 5, 10));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_DOUBLE_EQ(answers[0]->accuracy(), 5);
  EXPECT_NEAR(config().odometer(), odometer + 10, 1);
  // The state query's one fix was the invalid one: it ends at its timeout.
  advance(config().locationTimeout() + 1);
  EXPECT_FALSE(engine().isAcquiringState());
  EXPECT_GE(engine().lastLocation()->horizontalAccuracy, 0);
  drain();
  EXPECT_GT(engine().getCount(), stored);
  for (const auto& row : LocationDAO::sharedInstance().all()) {
    EXPECT_GE(row["location"]["coords"]["accuracy"].get<double>(), 0) << row.dump();
  }
}

// Numbers no receiver measures: each such fix is dropped where fixes come
// in, by the engine and by the request managers alike, so it answers no
// request, is no record and moves neither the last location nor the odometer.
TEST_F(EnginePipelineTest, NonFiniteFixesAreDroppedAtIntake) {
  world().setNetwork(platform::sim::NetworkType::None);
  startMoving({{"distanceFilter", 0}});
  const double east = drive(0, 10, 3);
  const FixRef last = engine().lastLocation();
  const double odometer = config().odometer();
  const size_t records = locations_.size();
  std::vector<GXLocationManager::LocationRef> answers;
  engine().getCurrentPosition(positionRequest(false, answers));
  loop().runUntilIdle();
  LocationManager& requests = engine().currentPositionManager();
  ASSERT_TRUE(requests.isUpdating());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* field;
    double platform::LocationFix::*member;
    double value;
  };
  for (const Row& row :
       {Row{"latitude", &platform::LocationFix::latitude, nan},
        Row{"latitude", &platform::LocationFix::latitude, -inf},
        Row{"longitude", &platform::LocationFix::longitude, inf},
        Row{"accuracy", &platform::LocationFix::horizontalAccuracy, nan},
        Row{"accuracy", &platform::LocationFix::horizontalAccuracy, inf},
        Row{"timestamp", &platform::LocationFix::timestamp, nan},
        Row{"timestamp", &platform::LocationFix::timestamp, -inf},
        Row{"timestamp", &platform::LocationFix::timestamp, 1e12},
        Row{"timestamp", &platform::LocationFix::timestamp, 1e300},
        Row{"timestamp", &platform::LocationFix::timestamp, -1e300},
        Row{"timestamp", &platform::LocationFix::timestamp, DateFormatter::kLatest + 0.001},
        Row{"timestamp", &platform::LocationFix::timestamp, DateFormatter::kEarliest - 0.001}}) {
    advance(1);
    platform::LocationFix fix = fixAt(east + 10, 5, 10);
    fix.*row.member = row.value;
    engine().didUpdateLocations(*engine().locationManager(), {fix});
    requests.didUpdateLocations(*requests.locationManager(), {fix});
    loop().runUntilIdle();
    EXPECT_TRUE(answers.empty()) << row.field << " " << row.value;
    EXPECT_EQ(locations_.size(), records) << row.field << " " << row.value;
    EXPECT_EQ(engine().lastLocation(), last) << row.field << " " << row.value;
    EXPECT_DOUBLE_EQ(config().odometer(), odometer) << row.field << " " << row.value;
  }
  EXPECT_TRUE(requests.isUpdating()) << "no fix was counted as a sample";
  // The last moment the record's date holds is taken.
  advance(1);
  platform::LocationFix latest = fixAt(east + 10, 5, 10);
  latest.timestamp = DateFormatter::kLatest;
  feed(latest);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->timestamp(), "9999-12-31T23:59:59.999Z");
}

// Spans of time in whole milliseconds, also for spans no clock measures.
TEST(WholeMillisecondsTest, ClampsBeforeRounding) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double seconds;
    int64_t expected;
  };
  for (const Row& row :
       {Row{0.1, 100}, Row{0.0999999, 100}, Row{-0.1, -100}, Row{0, 0},
        Row{9.2e15, 9200000000000000000}, Row{9.3e15, kMax}, Row{-9.3e15, kMin}, Row{1e300, kMax},
        Row{-1e300, kMin}, Row{inf, kMax}, Row{-inf, kMin}, Row{std::nan(""), kMax}}) {
    EXPECT_EQ(GXLocationManager::wholeMilliseconds(row.seconds), row.expected) << row.seconds;
  }
}

// A fix's age in whole milliseconds, truncated, also for a finite date so far
// off that no clock measures the span: it answers the end of the range rather
// than an undefined conversion, so the age gates refuse such a fix.
TEST(FixAgeTest, TruncatesAndStaysInRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    double timestamp;
    int64_t expected;
  };
  const double now = 1000;
  for (const Row& row : {Row{999.5, 500}, Row{999.9999, 0}, Row{1000.0009, 0}, Row{1000, 0},
                         Row{990, 10000}, Row{-1e300, kMax}, Row{1e300, kMin}}) {
    platform::LocationFix fix;
    fix.timestamp = row.timestamp;
    EXPECT_EQ(GXLocation::ageMilliseconds(fix, now), row.expected) << row.timestamp;
  }
}

// One fix dated ahead of the device clock, by any amount, holds no later fix
// back from the last location, the median accuracy and the odometer: the
// next fix re-anchors once the lead dropped by more than half a second. A
// clock set back re-anchors on the next fix instead of waiting for the old
// time to come round again.
TEST_F(EnginePipelineTest, AFixDatedAheadOfTheClockHoldsNoFixBack) {
  startMoving({{"distanceFilter", 0}});
  config().setOdometer(0);
  double east = drive(0, 10, 2);
  struct Row {
    double ahead;
    bool nextBecomesLast;
  };
  // The next fix comes 0.2 s later, so it is dated before the one ahead.
  for (const Row& row : {Row{0.5, false}, Row{0.501, true}, Row{59, true}, Row{61, true},
                         Row{3600, true}, Row{1e6, true}}) {
    advance(1);
    east += 10;
    feed(fixAt(east, 5, 10, -row.ahead));
    EXPECT_DOUBLE_EQ(engine().lastLocation()->timestamp, now() + row.ahead) << row.ahead;
    advance(0.2);
    east += 2;
    feed(fixAt(east, 5, 10));
    EXPECT_EQ(engine().lastLocation()->timestamp == now(), row.nextBecomesLast)
        << row.ahead << " s ahead";
    east = drive(east, 10, 2);
    EXPECT_DOUBLE_EQ(engine().lastLocation()->timestamp, now()) << row.ahead;
  }
  const double before = config().odometer();
  east = drive(east, 10, 100);
  EXPECT_DOUBLE_EQ(engine().lastLocation()->timestamp, now());
  EXPECT_NEAR(config().odometer() - before, 1000, 10);
  EXPECT_NEAR(config().odometer(), east, east / 100) << "the whole drive";

  platform::Clock::shared().useVirtualTime(now() - 3600);
  const double setBack = config().odometer();
  drive(east, 10, 50);
  EXPECT_DOUBLE_EQ(engine().lastLocation()->timestamp, now());
  EXPECT_NEAR(config().odometer() - setBack, 500, 5);
}

// A fix source whose clock is set wrong, by seconds or by a day either
// way: its fixes are the last location and the odometer stays within 1 %.
class EngineClockSkewTest : public EnginePipelineTest,
                            public ::testing::WithParamInterface<double> {};

TEST_P(EngineClockSkewTest, ASteadySkewKeepsTheOdometer) {
  const double ahead = GetParam();
  startTracking({{"disableStopDetection", true}, {"distanceFilter", 0}}, true);
  double east = 0;
  for (int i = 0; i < 60; ++i) {
    advance(1);
    east += 10;
    feed(fixAt(east, 5, 10, -ahead));
  }
  ASSERT_EQ(motionChanges_.size(), 1u);
  // Dated behind, the first fixes wait out the stale window.
  const double from = platform::Geodesy::distance(
      kDepotLat, kDepotLon, motionChanges_[0]->latitude(), motionChanges_[0]->longitude());
  EXPECT_EQ(locations_.size(), static_cast<size_t>(std::lround((east - from) / 10)) + 1)
      << "every fix after the motionchange is recorded";
  EXPECT_DOUBLE_EQ(engine().lastLocation()->timestamp, now() + ahead);
  EXPECT_NEAR(config().odometer(), east - from, (east - from) / 100);
}

INSTANTIATE_TEST_SUITE_P(Skews, EngineClockSkewTest,
                         ::testing::Values(-86400.0, -3600.0, -61.0, 0.5, 1.001, 61.0, 3600.0,
                                           86400.0));

// The current-position manager's last fix and the engine's own, taken at
// the same moment at different places: the engine's own is the answer.
TEST_F(EnginePipelineTest, LastKnownLocationPrefersTheEnginesOwnOnATie) {
  startMoving({{"distanceFilter", 0}});
  advance(1);
  const double takenAt = now();
  feed(fixAt(10, 5, 10));
  const FixRef own = engine().lastLocation();
  ASSERT_TRUE(own);
  ASSERT_DOUBLE_EQ(own->timestamp, takenAt);

  std::vector<GXLocationManager::LocationRef> answers;
  engine().getCurrentPosition(positionRequest(false, answers));
  loop().runUntilIdle();
  platform::LocationFix elsewhere = fixAt(40, 5, 10);
  elsewhere.timestamp = takenAt;
  feed(elsewhere);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(engine().currentPositionManager().lastLocation());
  ASSERT_DOUBLE_EQ(engine().currentPositionManager().lastLocation()->timestamp, takenAt);
  ASSERT_EQ(engine().lastLocation(), own) << "not later, so not the engine's last";
  EXPECT_EQ(engine().getLastLocation(), own);
}

TEST_F(EnginePipelineTest, UploadRepliesReachTheHttpListeners) {
  server_.setDefaultReply({201, {}, "{}", "application/json"});
  std::vector<int64_t> statuses;
  startMoving({{"distanceFilter", 0}, {"url", server_.url("/locations")}});
  engine().onHttp(
      [&](const std::shared_ptr<const GXHttpEvent>& e) { statuses.push_back(e->statusCode()); });
  advance(1);
  feed(fixAt(20, 5, 10));
  drain();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), 201);
  EXPECT_EQ(engine().getCount(), 0) << "delivered rows are deleted";
}

}  // namespace
}  // namespace gx::testing
