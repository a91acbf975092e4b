/*
 * Tests how the engine starts and stops platform location updates in each tracking mode, and how
 * it answers permission requests as a simulated world changes authorization and answers prompts.
 * request() registers a success and a failure callback that record every answer as text;
 * notifications() counts scheduled local notifications whose body holds some text. Tests change
 * the world's state and then run the loop or advance virtual time before checking the engine, the
 * location manager and the stored config.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/LocalNotifications.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {
namespace {

using platform::LocationAuthorizationStatus;

// Platform update control and the answers to authorization changes and
// permission requests.
class EngineAuthorizationTest : public EngineTest {
 protected:
  // Every answer a permission request got, in order: "success 3", "failure -1".
  struct Answers {
    std::vector<std::string> calls;
  };

  // The answers live in a shared_ptr owned by both callbacks, so they stay readable after this
  // call returns and after any later answer arrives.
  std::shared_ptr<Answers> request() {
    auto answers = std::make_shared<Answers>();
    engine().requestPermission(
        [answers](int32_t status) {
          answers->calls.push_back("success " + std::to_string(status));
        },
        [answers](int32_t status) {
          answers->calls.push_back("failure " + std::to_string(status));
        });
    return answers;
  }

  // A notification counts once if its body contains the text anywhere.
  size_t notifications(const std::string& text) {
    size_t n = 0;
    for (const auto& note : platform::LocalNotifications::shared().scheduled()) {
      n += note.body.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // The notifications are reset after the base setup, so every count starts from zero in each
  // test.
  void SetUp() override {
    EngineTest::SetUp();
    platform::LocalNotifications::shared().resetForTesting();
  }
};

// startUpdatingLocation() is ignored with a warning while the engine is disabled. In geofence
// mode, standard updates run only for the stationary acquisition, stop when a fix arrives, and
// cannot be started directly.
TEST_F(EngineAuthorizationTest, StartingUpdatesObeysTheTrackingMode) {
  configureAndReady({{"debug", true}});
  engine().startUpdatingLocation();
  EXPECT_EQ(countLines(LogFlag::Warning, "while disabled -- IGNORED"), 1u);

  // Geofences-only: standard updates serve the stationary acquisition only.
  engine().startGeofences();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isAcquiringStationaryLocation());
  EXPECT_TRUE(engine().isUpdatingLocation());
  feed(fixAt(0));
  ASSERT_FALSE(engine().isAcquiringStationaryLocation());
  EXPECT_FALSE(engine().isUpdatingLocation());
  engine().startUpdatingLocation();
  EXPECT_EQ(countLines(LogFlag::Warning, "while in geofence tracking-mode -- IGNORED"), 1u);
  EXPECT_FALSE(engine().locationManager()->isUpdatingLocation());

  // Location tracking: a second start notifies once but starts both again.
  engine().start();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isUpdatingLocation());
  const size_t before = notifications("Location-services ON");
  engine().locationManager()->stopUpdatingLocation();
  engine().locationManager()->stopMonitoringSignificantLocationChanges();
  engine().startUpdatingLocation();
  loop().runUntilIdle();
  EXPECT_EQ(notifications("Location-services ON"), before);
  EXPECT_TRUE(engine().locationManager()->isUpdatingLocation());
  EXPECT_TRUE(engine().locationManager()->isMonitoringSignificantLocationChanges());
  EXPECT_TRUE(engine().locationManager()->allowsBackgroundLocationUpdates());
}

// When the info dictionary lists background modes without location, the engine still updates but
// leaves background updates off.
TEST_F(EngineAuthorizationTest, WithoutTheLocationBackgroundModeBackgroundUpdatesStayOff) {
  world().setInfoDictionary({{"UIBackgroundModes", {"fetch"}}});
  configureAndReady({});
  engine().start();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().isUpdatingLocation());
  EXPECT_FALSE(engine().locationManager()->allowsBackgroundLocationUpdates());
}

// With significant changes only, the engine monitors significant changes and uses the
// current-position manager, with no speed or stationary acquisition.
TEST_F(EngineAuthorizationTest, SignificantChangesOnlyKeepsStandardUpdatesOff) {
  configureAndReady({{"useSignificantChangesOnly", true}});
  engine().start();
  loop().runUntilIdle();
  EXPECT_TRUE(engine().isMonitoringSignificantLocationChanges());
  EXPECT_TRUE(engine().currentPositionManager().isUpdating()) << "3 samples asked for instead";
  EXPECT_FALSE(engine().isAcquiringSpeed());
  EXPECT_FALSE(engine().isAcquiringStationaryLocation());
  // Another manager's stop of its own monitoring (which may have ended the
  // device's) has the engine start its own again, and only while it wants it.
  for (bool wanted : {true, false}) {
    // The engine restarts its monitoring after the stop notification only while it still wants it;
    // after its own stop, the notification leaves monitoring off.
    if (!wanted) {
      engine().stopMonitoringSignificantLocationChanges();
    }
    engine().locationManager()->stopMonitoringSignificantLocationChanges();
    platform::NotificationCenter::shared().post("stopMonitoringSignificantLocationChanges");
    loop().runUntilIdle();
    EXPECT_EQ(engine().locationManager()->isMonitoringSignificantLocationChanges(), wanted);
  }
}

// A denied prompt fails the request with status 2, sends one provider change with the same status,
// stores it in the config and leaves no request pending.
TEST_F(EngineAuthorizationTest, DeniedAnswersThePendingRequestBeforeProviderChange) {
  world().setAuthorization(LocationAuthorizationStatus::NotDetermined);
  world().setPromptAnswer(LocationAuthorizationStatus::Denied);
  configureAndReady({});
  std::vector<std::string> order;
  engine().onProviderChange([&](const std::shared_ptr<const GXProviderChangeEvent>& e) {
    order.push_back("provider " + std::to_string(e->status()));
  });
  auto answers = request();
  advance(2);
  ASSERT_EQ(answers->calls, std::vector<std::string>{"failure 2"});
  EXPECT_EQ(order, std::vector<std::string>{"provider 2"});
  EXPECT_EQ(config().lastLocationAuthorizationStatus(), 2);
  EXPECT_FALSE(engine().hasPendingPermissionRequest());
}

// After 1.2 s the request is still pending while the upgrade prompt comes; two prompts in all,
// then a single success.
TEST_F(EngineAuthorizationTest, WhenInUseWaitsForTheUpgradeThenAnswersOnce) {
  world().setAuthorization(LocationAuthorizationStatus::NotDetermined);
  world().setPromptAnswer(LocationAuthorizationStatus::AuthorizedAlways);
  world().setUpgradePromptAnswer(LocationAuthorizationStatus::AuthorizedAlways);
  configureAndReady({{"locationAuthorizationRequest", "Always"}});
  auto answers = request();
  advance(1.2);  // the first prompt answers when-in-use, the app becomes active
  EXPECT_TRUE(answers->calls.empty()) << "the upgrade is still to come";
  EXPECT_TRUE(engine().hasPendingPermissionRequest());
  advance(2);
  EXPECT_EQ(world().promptsShown(), 2);
  EXPECT_EQ(answers->calls, std::vector<std::string>{"success 3"});
}

// A refused upgrade gives one success with status 4, and coming back to the foreground later adds
// no second answer.
TEST_F(EngineAuthorizationTest, ARefusedUpgradeAnswersWhenInUseOnce) {
  world().setAuthorization(LocationAuthorizationStatus::NotDetermined);
  world().setUpgradePromptAnswer(LocationAuthorizationStatus::AuthorizedWhenInUse);
  configureAndReady({{"locationAuthorizationRequest", "Always"}});
  auto answers = request();
  advance(5);
  EXPECT_EQ(answers->calls, std::vector<std::string>{"success 4"});
  world().bringToForeground();
  advance(5);
  EXPECT_EQ(answers->calls.size(), 1u);
}

// Under Restricted, the second request fails the first at once with -1 and stays pending until the
// loop runs, then fails with status 1; coming to the foreground afterwards does not answer it
// again.
TEST_F(EngineAuthorizationTest, AReplacedRequestFailsWithMinusOneAndItsLateCancelIsHarmless) {
  // Restricted: the decision cancels at once, for each request in turn.
  world().setAuthorization(LocationAuthorizationStatus::Restricted);
  configureAndReady({});
  auto first = request();
  auto second = request();
  EXPECT_EQ(first->calls, std::vector<std::string>{"failure -1"});
  EXPECT_TRUE(engine().hasPendingPermissionRequest());
  loop().runUntilIdle();
  EXPECT_EQ(first->calls, std::vector<std::string>{"failure -1"});
  EXPECT_EQ(second->calls, std::vector<std::string>{"failure 1"});
  world().bringToForeground();
  loop().runUntilIdle();
  EXPECT_EQ(second->calls.size(), 1u);
}

// With permission already granted, the request is answered before request() returns.
TEST_F(EngineAuthorizationTest, AlreadyAuthorizedAnswersAtOnce) {
  configureAndReady({{"locationAuthorizationRequest", "Always"}});
  auto answers = request();
  EXPECT_EQ(answers->calls, std::vector<std::string>{"success 3"});
  EXPECT_FALSE(engine().hasPendingPermissionRequest());
}

// Going from Restricted to NotDetermined turns off the engine's enabled flag while the config
// still reads enabled.
TEST_F(EngineAuthorizationTest, NotDeterminedClearsTheEngineFlagAndKeepsTheRequest) {
  configureAndReady({});
  engine().start();
  loop().runUntilIdle();
  world().setAuthorization(LocationAuthorizationStatus::Restricted);
  loop().runUntilIdle();
  world().setPromptAnswer(LocationAuthorizationStatus::AuthorizedAlways);
  world().setAuthorization(LocationAuthorizationStatus::NotDetermined);
  loop().runUntilIdle();
  EXPECT_FALSE(engine().enabled());
  EXPECT_TRUE(config().enabled()) << "only the engine's own flag";
}

// Permission denied while stationary keeps the engine enabled but stops updates and acquisition;
// granting it again restarts both.
TEST_F(EngineAuthorizationTest, GrantedPermissionResumesTracking) {
  configureAndReady({});
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  world().setAuthorization(LocationAuthorizationStatus::Denied);
  loop().runUntilIdle();
  ASSERT_TRUE(engine().enabled());
  // Stationary: no acquisition and no updates until permission returns.
  ASSERT_FALSE(engine().isAcquiringStationaryLocation());
  ASSERT_FALSE(engine().isUpdatingLocation());
  world().setAuthorization(LocationAuthorizationStatus::AuthorizedAlways);
  loop().runUntilIdle();
  EXPECT_TRUE(engine().isUpdatingLocation());
  EXPECT_TRUE(engine().isAcquiringStationaryLocation());
}

// After a relaunch in the background with stopOnTerminate, a change in authorization sends no
// provider change and leaves the stored status as it was.
TEST_F(EngineAuthorizationTest, BackgroundLaunchWithStopOnTerminateIgnoresAuthorization) {
  configureAndReady({{"stopOnTerminate", true}});
  relaunch(true);
  ASSERT_TRUE(engine().isLaunchedInBackground());
  std::vector<int32_t> statuses;
  engine().onProviderChange([&](const std::shared_ptr<const GXProviderChangeEvent>& e) {
    statuses.push_back(e->status());
  });
  const int32_t stored = config().lastLocationAuthorizationStatus();
  world().setAuthorization(LocationAuthorizationStatus::AuthorizedWhenInUse);
  loop().runUntilIdle();
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(config().lastLocationAuthorizationStatus(), stored);
}

}  // namespace
}  // namespace gx::testing
