/*
 * Exercises the simulated location service: each PlatformLocationManager reports to a
 * RecordingDelegate, while the shared world supplies fixes, authorization, accuracy, prompt
 * answers and the info dictionary. drive moves the track and delivers its fix by the time it
 * returns, whereas feedFix alone leaves delivery to the loop; one-shot answers, region starts and
 * failures, authorization changes and prompt results also need a loop turn or advanced time. Tests
 * check which managers hear what: updates go only to managers that asked, while region crossings
 * and authorization changes reach every manager.
 */
#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/UI/Application.hpp"
#include "tests/Platform/SimTestSupport.hpp"

namespace {

using platform::AccuracyAuthorization;
using platform::CircularRegion;
using platform::LocationAuthorizationStatus;
using platform::PlatformLocationManager;
using simtest::RecordingDelegate;

class SimLocationTest : public simtest::SimTest {};

TEST_F(SimLocationTest, OneShotIsAnsweredExactlyOnceAndNeverInsideTheCall) {
  RecordingDelegate delegate;
  PlatformLocationManager manager(&delegate);
  // A second request while one is pending does not add a second answer.
  manager.requestLocation();
  manager.requestLocation();
  world().feedFix(fixAt(0, 0));
  // The one-shot answer waits for the loop even though the fix has arrived.
  EXPECT_TRUE(delegate.events.empty()) << "delivered inside feedFix";
  loop().runUntilIdle();
  EXPECT_EQ(delegate.count("fix"), 1u);
  // Once answered the request is cleared, so later fixes are not delivered to a manager that is
  // not updating.
  drive(10, 0);
  drive(20, 0);
  EXPECT_EQ(delegate.count("fix"), 1u);
  EXPECT_FALSE(manager.hasPendingRequest());
}

TEST_F(SimLocationTest, FixesGoOnlyToManagersThatAskedAndHonourTheDistanceFilter) {
  RecordingDelegate updating;
  RecordingDelegate filtered;
  RecordingDelegate idle;
  PlatformLocationManager a(&updating);
  PlatformLocationManager b(&filtered);
  PlatformLocationManager c(&idle);
  a.startUpdatingLocation();
  b.setDistanceFilter(25);
  b.startUpdatingLocation();
  // Positions 0 to 100 m in 10 m steps: all 11 go to a; c never started, so it hears nothing.
  for (int i = 0; i <= 10; ++i) {
    drive(i * 10.0, 0);
  }
  EXPECT_EQ(updating.fixes.size(), 11u);
  // 0, 30, 60, 90 metres: each at least 25 m from the last delivered one.
  ASSERT_EQ(filtered.fixes.size(), 4u);
  for (size_t i = 1; i < filtered.fixes.size(); ++i) {
    EXPECT_GE(
        platform::Geodesy::distance(filtered.fixes[i - 1].latitude, filtered.fixes[i - 1].longitude,
                                    filtered.fixes[i].latitude, filtered.fixes[i].longitude),
        25.0);
  }
  EXPECT_TRUE(idle.events.empty());
  // After stopping, a's count stays at 11 even as the track moves on.
  a.stopUpdatingLocation();
  drive(200, 0);
  EXPECT_EQ(updating.fixes.size(), 11u);
}

TEST_F(SimLocationTest, CoarseAccuracyAndReducedAuthorizationBlurFixes) {
  RecordingDelegate coarse;
  PlatformLocationManager manager(&coarse);
  // Hundred-metre accuracy reports at least 65 m; reduced authorization widens that to at least
  // 3000 m for the same manager.
  manager.setDesiredAccuracy(platform::kLocationAccuracyHundredMeters);
  manager.startUpdatingLocation();
  drive(0, 0);
  ASSERT_EQ(coarse.fixes.size(), 1u);
  EXPECT_GE(coarse.fixes[0].horizontalAccuracy, 65);
  world().setAccuracyAuthorization(AccuracyAuthorization::Reduced);
  drive(10, 0);
  ASSERT_EQ(coarse.fixes.size(), 2u);
  EXPECT_GE(coarse.fixes[1].horizontalAccuracy, 3000);
  EXPECT_EQ(manager.accuracyAuthorization(), AccuracyAuthorization::Reduced);
}

TEST_F(SimLocationTest, RegionsReportEntryAndExitAsTheTrackCrossesThemToEveryManager) {
  RecordingDelegate owner;
  RecordingDelegate other;
  PlatformLocationManager a(&owner);
  PlatformLocationManager b(&other);
  drive(-500, 0);
  CircularRegion region(simtest::kDepotLat, simtest::kDepotLon, 100, "depot");
  // Only a gets the start event, yet b also hears entry and exit and lists the region, so
  // monitored regions are shared by all managers.
  a.startMonitoringForRegion(region);
  loop().runUntilIdle();
  EXPECT_EQ(owner.events, std::vector<std::string>{"start depot"});
  // From 400 m south to 400 m north in 50 m steps crosses the 100 m region once each way.
  for (int north = -400; north <= 400; north += 50) {
    drive(north, 0);
  }
  EXPECT_EQ(owner.events, (std::vector<std::string>{"start depot", "enter depot", "exit depot"}));
  EXPECT_EQ(other.events, (std::vector<std::string>{"enter depot", "exit depot"}));
  EXPECT_EQ(b.monitoredRegions().size(), 1u);
}

TEST_F(SimLocationTest, StartingInsideARegionIsNoEntryAndNotifyFlagsAreHonoured) {
  RecordingDelegate delegate;
  PlatformLocationManager manager(&delegate);
  // Monitoring starts at the region's centre, so no entry is reported for being inside already.
  drive(0, 0);
  CircularRegion inside(simtest::kDepotLat, simtest::kDepotLon, 200, "inside");
  inside.setNotifyOnExit(false);
  manager.startMonitoringForRegion(inside);
  // 50 m is still inside the 200 m region; 500 m leaves it silently because exit notifications are
  // off, and returning to 0 reports the entry.
  drive(50, 0);
  drive(500, 0);
  drive(0, 0);
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"start inside", "enter inside"}));
}

TEST_F(SimLocationTest, TheTwentyFirstRegionFailsWithTheMonitoringFailureCallback) {
  RecordingDelegate first;
  RecordingDelegate second;
  PlatformLocationManager a(&first);
  PlatformLocationManager b(&second);
  // The 20-region limit is shared: a's 15 and b's 5 fill it.
  for (int i = 0; i < 15; ++i) {
    a.startMonitoringForRegion(CircularRegion(simtest::kDepotLat + i * 0.01, simtest::kDepotLon,
                                              100, fmt::format("a{}", i)));
  }
  for (int i = 0; i < 5; ++i) {
    b.startMonitoringForRegion(CircularRegion(simtest::kDepotLat - i * 0.01, simtest::kDepotLon,
                                              100, fmt::format("b{}", i)));
  }
  // Same identifier again: a replacement, not a new region.
  b.startMonitoringForRegion(CircularRegion(simtest::kDepotLat, simtest::kDepotLon, 300, "b0"));
  // extra would be the 21st; it fails only on b, the manager that asked, with the
  // monitoring-failure code in the location error domain.
  b.startMonitoringForRegion(CircularRegion(simtest::kDepotLat, simtest::kDepotLon, 100, "extra"));
  loop().runUntilIdle();
  EXPECT_EQ(first.count("fail extra"), 0u);
  ASSERT_EQ(second.count("fail extra"), 1u);
  EXPECT_EQ(second.errors.back().code, platform::kLocationErrorRegionMonitoringFailure);
  EXPECT_EQ(second.errors.back().domain, platform::kLocationErrorDomain);
  auto regions = a.monitoredRegions();
  ASSERT_EQ(regions.size(), 20u);
  // b0 sits at index 15, after a's 15, and its replacement kept that slot with radius 300.
  EXPECT_EQ(regions[15].identifier(), "b0");
  EXPECT_EQ(regions[15].radius(), 300);
  // Regions are matched by identifier alone, centre and radius ignored, and b may stop one that a
  // started; this frees the room extra needs.
  b.stopMonitoringForRegion(CircularRegion(0, 0, 1, "a3"));
  b.startMonitoringForRegion(CircularRegion(simtest::kDepotLat, simtest::kDepotLon, 100, "extra"));
  loop().runUntilIdle();
  EXPECT_EQ(second.count("start extra"), 1u);
}

TEST_F(SimLocationTest, SignificantChangesReportTheFirstFixAndThenEveryFiveHundredMetres) {
  RecordingDelegate delegate;
  PlatformLocationManager manager(&delegate);
  manager.startMonitoringSignificantLocationChanges();
  // 100 m steps to 1200 m: only positions at least 500 m past the last delivered fix are reported,
  // so 1100 and 1200 are under 500 m past 1000 and dropped.
  for (int north = 0; north <= 1200; north += 100) {
    drive(north, 0);
  }
  // 0, 500 and 1000 m.
  ASSERT_EQ(delegate.fixes.size(), 3u);
  EXPECT_NEAR(delegate.fixes[1].latitude, fixAt(500, 0).latitude, 1e-9);
  // After stopping, a 1000 m jump adds nothing.
  manager.stopMonitoringSignificantLocationChanges();
  drive(2000, 0);
  EXPECT_EQ(delegate.fixes.size(), 3u);
}

TEST_F(SimLocationTest, AuthorizationChangesReachEveryManagerOnlyOnAChange) {
  RecordingDelegate one;
  RecordingDelegate two;
  PlatformLocationManager a(&one);
  PlatformLocationManager b(&two);
  // a alone has a pending one-shot, so only a sees the error when permission goes.
  a.requestLocation();
  // Setting Always is no change from the status in effect, so neither manager hears it; only the
  // switch to Denied reaches them, as "auth 2".
  world().setAuthorization(LocationAuthorizationStatus::AuthorizedAlways);
  world().setAuthorization(LocationAuthorizationStatus::Denied);
  EXPECT_TRUE(one.events.empty());
  loop().runUntilIdle();
  // The pending one-shot fails once permission is gone.
  EXPECT_EQ(one.events, (std::vector<std::string>{"auth 2", "error 1"}));
  EXPECT_EQ(two.events, (std::vector<std::string>{"auth 2"}));
  EXPECT_EQ(PlatformLocationManager::authorizationStatus(), LocationAuthorizationStatus::Denied);
  // While denied, started updates deliver no fix and leave no cached location.
  a.startUpdatingLocation();
  drive(0, 0);
  EXPECT_TRUE(one.fixes.empty());
  EXPECT_FALSE(a.location().has_value());
  world().setAuthorization(LocationAuthorizationStatus::AuthorizedWhenInUse);
  // Turning services off makes the effective status Denied again though the stored authorization
  // is WhenInUse; b hears "auth 4" and then "auth 2".
  world().setLocationServicesEnabled(false);
  loop().runUntilIdle();
  EXPECT_EQ(two.events, (std::vector<std::string>{"auth 2", "auth 4", "auth 2"}));
  EXPECT_EQ(PlatformLocationManager::authorizationStatus(), LocationAuthorizationStatus::Denied);
}

TEST_F(SimLocationTest, PromptsMakeTheAppResignActiveAndTheUpgradeIsAskedOnce) {
  world().setAuthorization(LocationAuthorizationStatus::NotDetermined);
  loop().runUntilIdle();
  std::vector<std::string> seen;
  auto resign = platform::NotificationCenter::shared().addObserver(
      platform::kApplicationWillResignActiveNotification,
      [&](const platform::Notification&) { seen.push_back("resign"); });
  auto active = platform::NotificationCenter::shared().addObserver(
      platform::kApplicationDidBecomeActiveNotification,
      [&](const platform::Notification&) { seen.push_back("active"); });
  RecordingDelegate delegate;
  PlatformLocationManager manager(&delegate);
  // The prompt makes the app resign on the next turn and stay Inactive until the answer arrives
  // one second later as "auth 3", when it becomes active again.
  manager.requestAlwaysAuthorization();
  loop().runUntilIdle();
  EXPECT_EQ(seen, std::vector<std::string>{"resign"});
  EXPECT_EQ(platform::Application::shared().applicationState(),
            platform::ApplicationState::Inactive);
  advance(1);
  EXPECT_EQ(delegate.events, std::vector<std::string>{"auth 3"});
  EXPECT_EQ(seen, (std::vector<std::string>{"resign", "active"}));

  // A when-in-use prompt never grants always, whatever the user would allow.
  world().setAuthorization(LocationAuthorizationStatus::NotDetermined);
  manager.requestWhenInUseAuthorization();
  advance(2);
  EXPECT_EQ(PlatformLocationManager::authorizationStatus(),
            LocationAuthorizationStatus::AuthorizedWhenInUse);
  // With the upgrade answered as WhenInUse, only the first always request prompts; the second
  // finds it already asked, so prompts total three: always, when-in-use and one upgrade.
  world().setUpgradePromptAnswer(LocationAuthorizationStatus::AuthorizedWhenInUse);
  manager.requestAlwaysAuthorization();
  advance(2);
  manager.requestAlwaysAuthorization();
  advance(2);
  EXPECT_EQ(world().promptsShown(), 3);
  // Already decided: no prompt.
  manager.requestWhenInUseAuthorization();
  advance(2);
  EXPECT_EQ(world().promptsShown(), 3);
}

TEST_F(SimLocationTest, TemporaryFullAccuracyAnswersOnMain) {
  RecordingDelegate delegate;
  PlatformLocationManager manager(&delegate);
  world().setAccuracyAuthorization(AccuracyAuthorization::Reduced);
  // A refusal answers on a later turn with an error, an acceptance with no error and full
  // accuracy.
  world().setTemporaryFullAccuracyAnswer(false);
  std::vector<std::optional<platform::Error>> answers;
  manager.requestTemporaryFullAccuracyAuthorization(
      "Delivery", [&](std::optional<platform::Error> error) { answers.push_back(error); });
  EXPECT_TRUE(answers.empty());
  loop().runUntilIdle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].has_value());
  world().setTemporaryFullAccuracyAnswer(true);
  manager.requestTemporaryFullAccuracyAuthorization(
      "Delivery", [&](std::optional<platform::Error> error) { answers.push_back(error); });
  loop().runUntilIdle();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1].has_value());
  EXPECT_EQ(manager.accuracyAuthorization(), AccuracyAuthorization::Full);
}

TEST_F(SimLocationTest, AutomaticPausingAfterTenStillMinutesAndResumeOnRestart) {
  RecordingDelegate delegate;
  PlatformLocationManager manager(&delegate);
  manager.startUpdatingLocation();
  drive(0, 0, 0);
  // 599 more still fixes make 600 in all without a pause; the next one, the 601st, triggers it.
  for (int i = 0; i < 599; ++i) {
    drive(0, 0, 0);
  }
  EXPECT_EQ(delegate.count("pause"), 0u);
  drive(0, 0, 0);
  EXPECT_EQ(delegate.count("pause"), 1u);
  size_t fixes = delegate.fixes.size();
  // While paused a moving fix is not delivered; calling startUpdatingLocation again resumes and
  // delivers exactly one more.
  drive(100, 0, 10);
  EXPECT_EQ(delegate.fixes.size(), fixes);
  manager.startUpdatingLocation();
  drive(200, 0, 10);
  EXPECT_EQ(delegate.count("resume"), 1u);
  EXPECT_EQ(delegate.fixes.size(), fixes + 1);
}

TEST_F(SimLocationTest, BackgroundUpdatesNeedTheSettingAndTheDeclaredMode) {
  RecordingDelegate allowed;
  RecordingDelegate plain;
  PlatformLocationManager a(&allowed);
  PlatformLocationManager b(&plain);
  a.setAllowsBackgroundLocationUpdates(true);
  a.startUpdatingLocation();
  b.startUpdatingLocation();
  // Both managers are updating in the background, but only a, with the setting on, gets the fix,
  // and only while the location mode is declared.
  world().sendToBackground();
  loop().runUntilIdle();
  drive(0, 0);
  EXPECT_EQ(allowed.fixes.size(), 1u);
  EXPECT_TRUE(plain.fixes.empty());
  // Replacing the modes with fetch alone stops delivery to a too.
  world().setInfoDictionary({{"UIBackgroundModes", {"fetch"}}});
  drive(10, 0);
  EXPECT_EQ(allowed.fixes.size(), 1u);
}

TEST_F(SimLocationTest, DestroyedManagerHearsNothingPostedBeforeItsEnd) {
  RecordingDelegate delegate;
  auto manager = std::make_unique<PlatformLocationManager>(&delegate);
  manager->startUpdatingLocation();
  world().feedFix(fixAt(0, 0));
  // The fix was posted before the manager went away; running the loop afterwards delivers nothing
  // to its delegate.
  manager.reset();
  loop().runUntilIdle();
  EXPECT_TRUE(delegate.events.empty());
}

}  // namespace
