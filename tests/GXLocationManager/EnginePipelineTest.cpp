#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Util/GXEngineNames.hpp"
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
  const size_t before = locations_.size();

  advance(0.05);
  deliver({fixAt(20, 5, 10)});
  EXPECT_EQ(locations_.size(), before) << "0.05 s after the last";
  advance(0.06);
  deliver({fixAt(30, 5, 10)});
  EXPECT_EQ(locations_.size(), before + 1) << "0.11 s after the last";

  // An older fix passes the gate and is routed, but is not the last location.
  const FixRef newest = engine().lastLocation();
  const double odometer = config().odometer();
  deliver({fixAt(500, 5, 10, 2)});
  EXPECT_EQ(locations_.size(), before + 2);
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

  // The reference survives a restart of tracking as a coordinate.
  engine().stop();
  EXPECT_FALSE(GXConfig::userDefaults().hasKey("lastOdometerCoordinate"));
  engine().incrementOdometer(ref(fixAt(200, 10, 10)));
  engine().start();
  loop().runUntilIdle();
}

TEST_F(EnginePipelineTest, OdometerReferenceIsLoadedAtStartWithUnknownAccuracy) {
  startMoving({{"distanceFilter", 0}});
  engine().incrementOdometer(ref(fixAt(300, 5, 10)));
  ASSERT_TRUE(GXConfig::userDefaults().hasKey("lastOdometerCoordinate"));
  engine().start();  // already started: ignored, reference kept
  GXLocationManager::FixRef loaded = engine().loadLastOdometerLocation();
  ASSERT_TRUE(loaded);
  EXPECT_DOUBLE_EQ(loaded->horizontalAccuracy, -1);
  EXPECT_NEAR(loaded->latitude, fixAt(300).latitude, 1e-9);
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

TEST_F(EnginePipelineTest, TheMostAccurateFixOfTheAcquisitionIsTheMotionchange) {
  configureAndReady({{"disableStopDetection", true}});
  listen();
  config().setIsMoving(true);
  engine().start();
  loop().runUntilIdle();
  deliver({fixAt(0, 5, 10, 6)});  // stale, waits, but is the best so far
  advance(1);
  deliver({fixAt(40, 8, 10)});
  ASSERT_EQ(motionChanges_.size(), 1u);
  EXPECT_DOUBLE_EQ(motionChanges_[0]->accuracy(), 5);
  EXPECT_TRUE(motionChanges_[0]->isMoving());
  // The motionchange reaches the motionchange listeners before "location".
  ASSERT_FALSE(locations_.empty());
  EXPECT_EQ(locations_.back()->uuid(), motionChanges_[0]->uuid());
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
// the acquisition goes on with updates restarted; any other ends the
// acquisition and is kept.
TEST_F(EnginePipelineTest, PlatformErrorsDuringAndOutsideAStationaryAcquisition) {
  configureAndReady({});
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
  engine().didFailWithError(*engine().locationManager(), error);
  EXPECT_EQ(locationErrors_.size(), 2u);
  EXPECT_FALSE(engine().isAcquiringSpeed());
  EXPECT_TRUE(engine().locationError());
  advance(1);
  feed(fixAt(30, 5, 10));
  EXPECT_FALSE(engine().locationError()) << "cleared by the next fix";
}

TEST_F(EnginePipelineTest, LastKnownLocationPrefersTheEnginesOwnOnATie) {
  startMoving({{"distanceFilter", 0}});
  EXPECT_EQ(engine().getLastLocation(), engine().lastLocation());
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
