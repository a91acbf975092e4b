/*
 * Exercises the location request manager against a simulated device that has always permission,
 * through a fixture that records each answer as a fix plus its isSample flag and records each
 * error. `feed` has the device deliver one moving fix and runs the main loop, so each call
 * completes before the next line runs, and `advance` moves time forward for the timeout timers.
 * Together the cases cover one-shot requests, sample counts, the accuracy goal and fix freshness,
 * timeouts and their ownership, replacing a running request, platform failures and calls made from
 * other threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "GXLocationManager/Location/LocationManager.hpp"
#include "tests/GXLocationManager/LocationManagerTestFixture.hpp"

namespace gx {
namespace {

using testing::LocationManagerTest;

// A one-shot request answers with the first fix it gets, as a final answer and not a sample. The
// later and better fix of 15 m, and the timeout after it, change nothing because the request has
// already ended and its timer is gone.
TEST_F(LocationManagerTest, OneShotIsAnsweredExactlyOnce) {
  manager().requestLocation();
  loop().runUntilIdle();
  EXPECT_TRUE(manager().isUpdating());
  EXPECT_TRUE(manager().locationManager()->hasPendingRequest());

  feed(20);
  feed(15);
  advance(config().locationTimeout() + 1);

  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_FALSE(answers_[0].isSample);
  EXPECT_EQ(answers_[0].fix.horizontalAccuracy, 20);
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(manager().isUpdating());
  EXPECT_FALSE(manager().hasTimeoutTimer());
  ASSERT_TRUE(manager().lastLocation());
  EXPECT_EQ(manager().lastLocation()->horizontalAccuracy, 20);
}

TEST_F(LocationManagerTest, SamplesReportTheBestSoFarAndEndAtTheCount) {
  // The arguments are a sample count of 3, a timeout of 30 s and an accuracy goal of 10 m; the
  // other cases here show each of these in action.
  manager().startUpdatingLocation(3, 30, 10);
  loop().runUntilIdle();
  EXPECT_TRUE(manager().locationManager()->isUpdatingLocation());

  // Trace: the 50 m fix is sample 1 and becomes the best. The 70 m fix is sample 2, and 50 m is
  // still the best. The 20 m fix is the third and last, so 20 m is reported as final. The goal of
  // 10 m is never reached, so the count is what ends the request.
  feed(50);
  feed(70);
  feed(20);

  ASSERT_EQ(answers_.size(), 3u);
  EXPECT_EQ(answers_[0].fix.horizontalAccuracy, 50);
  EXPECT_TRUE(answers_[0].isSample);
  // A worse fix is counted but the best one is what gets reported.
  EXPECT_EQ(answers_[1].fix.horizontalAccuracy, 50);
  EXPECT_TRUE(answers_[1].isSample);
  EXPECT_EQ(answers_[2].fix.horizontalAccuracy, 20);
  EXPECT_FALSE(answers_[2].isSample);
  EXPECT_FALSE(manager().isUpdating());
  EXPECT_FALSE(manager().locationManager()->isUpdatingLocation());
  // When the request ends, the accuracy goal goes back to -1.
  EXPECT_EQ(manager().desiredAccuracy(), -1);

  advance(60);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(answers_.size(), 3u);
}

TEST_F(LocationManagerTest, EqualAccuracyPrefersTheLaterFix) {
  manager().startUpdatingLocation(2, 30, -1);
  loop().runUntilIdle();
  // The two fixes tie at 30 m; the later one, at latitude 53.0, wins.
  feed(30, 0, 52.0);
  feed(30, 0, 53.0);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[1].fix.latitude, 53.0);
  EXPECT_EQ(manager().bestLocation()->latitude, 53.0);
}

// A fix of invalid (negative) accuracy is no sample: not counted, not the
// best, not the last location, not reported.
TEST_F(LocationManagerTest, InvalidFixesAreNoSamples) {
  manager().startUpdatingLocation(2, 30, -1);
  loop().runUntilIdle();
  // Trace: the -1 fix is ignored. The 30 m fix becomes sample 1, the -1 fix is ignored again, and
  // the 40 m fix is sample 2, which reaches the count. The final answer is still the 30 m fix at
  // 53.0, because it is the best. Each ignored fix logs one warning, so there are two.
  feed(-1);
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(manager().currentAttempts(), 0);
  EXPECT_FALSE(manager().lastLocation());
  EXPECT_FALSE(manager().bestLocation());
  feed(30, 0, 53.0);
  feed(-1, 0, 54.0);
  feed(40, 0, 55.0);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[1].fix.latitude, 53.0);
  EXPECT_FALSE(answers_[1].isSample);
  EXPECT_EQ(manager().lastLocation()->latitude, 53.0) << "the best at the end";
  EXPECT_EQ(countLines(LogFlag::Warning, "<IGNORED> accuracy"), 2u);

  // Whichever argument holds it, an invalid accuracy loses to a valid one.
  platform::LocationFix valid;
  valid.horizontalAccuracy = 50;
  platform::LocationFix invalid;
  invalid.horizontalAccuracy = -1;
  EXPECT_EQ(LocationManager::chooseBestLocation(invalid, valid).horizontalAccuracy, 50);
  EXPECT_EQ(LocationManager::chooseBestLocation(valid, invalid).horizontalAccuracy, 50);
  EXPECT_EQ(LocationManager::chooseBestLocation(invalid, std::nullopt).horizontalAccuracy, -1)
      << "nothing better to choose";
}

// The accuracy goal ends a request early only with a fresh fix.
TEST_F(LocationManagerTest, AccuracyGoalNeedsAFreshFix) {
  struct Case {
    double ageSeconds;
    bool final;
  };
  // Each round clears the recorded answers and stops the manager, so every case starts fresh. An 8
  // m fix meets the 10 m goal only when it is at most 1.0 s old; at 1.5 s old it is reported only
  // as a sample.
  for (Case c : {Case{0.5, true}, Case{1.0, true}, Case{1.5, false}}) {
    SCOPED_TRACE(c.ageSeconds);
    answers_.clear();
    manager().startUpdatingLocation(3, 30, 10);
    loop().runUntilIdle();
    feed(8, c.ageSeconds);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].isSample, !c.final);
    EXPECT_EQ(manager().isUpdating(), !c.final);
    manager().stopUpdatingLocation();
  }
}

TEST_F(LocationManagerTest, LaterStaleSamplesAreDroppedButTheFirstIsTaken) {
  manager().startUpdatingLocation(3, 30, -1);
  loop().runUntilIdle();
  // The first fix is taken even though it is 60 s old. After that, a fix 10.0015 s old is dropped
  // and logged, while one exactly 10.0 s old still counts as sample 2.
  feed(20, 60);
  EXPECT_EQ(manager().currentAttempts(), 1);
  feed(20, 10.0015);
  EXPECT_EQ(manager().currentAttempts(), 1);
  EXPECT_EQ(countLines(LogFlag::Warning, "<IGNORED> (location-age -10001 ms)"), 1u);
  feed(20, 10.0);
  EXPECT_EQ(manager().currentAttempts(), 2);
  EXPECT_EQ(answers_.size(), 2u);
}

TEST_F(LocationManagerTest, TimeoutWithoutAFixFailsWith408Once) {
  manager().startUpdatingLocation(3, 30, 10);
  loop().runUntilIdle();
  // With no fix at all, nothing happens at 29 s. By 31 s the request has failed once with code 408
  // in the "location" domain and an empty userInfo, and the device has stopped updating. Another
  // 120 s brings no second error.
  advance(29);
  EXPECT_TRUE(errors_.empty());
  advance(2);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].domain, "location");
  EXPECT_EQ(errors_[0].code, 408);
  EXPECT_TRUE(errors_[0].userInfo.empty());
  EXPECT_FALSE(manager().isUpdating());
  EXPECT_FALSE(manager().locationManager()->isUpdatingLocation());
  advance(120);
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(answers_.empty());
}

TEST_F(LocationManagerTest, TimeoutAfterASampleAnswersTheBestFix) {
  manager().startUpdatingLocation(3, 30, 5);
  loop().runUntilIdle();
  // The 40 m and 25 m fixes arrive as samples. When the timeout fires, it reports the best of
  // them, 25 m, as a third and final answer instead of raising an error.
  feed(40);
  feed(25);
  advance(31);
  ASSERT_EQ(answers_.size(), 3u);
  EXPECT_EQ(answers_[2].fix.horizontalAccuracy, 25);
  EXPECT_FALSE(answers_[2].isSample);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(countLines(LogFlag::Info, "Returning best available location sample"), 1u);
}

// A timer armed for a request that has ended must not fail the next one.
TEST_F(LocationManagerTest, TimeoutBelongsToItsRequest) {
  // The first request has a 10 s timeout and is answered at 1 s. The second starts at 2 s with 30
  // s. Its old timer would have fired at 10 s, but there is no error by 22 s; the 408 comes only
  // after 32 s, the new request's own deadline.
  manager().startUpdatingLocation(1, 10, -1);
  loop().runUntilIdle();
  advance(1);
  feed(20);
  ASSERT_EQ(answers_.size(), 1u);
  advance(1);
  manager().startUpdatingLocation(1, 30, -1);
  loop().runUntilIdle();
  advance(20);
  EXPECT_TRUE(errors_.empty());
  advance(12);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].code, 408);
}

TEST_F(LocationManagerTest, SecondRequestReplacesCountGoalAndTimeoutOfTheRunningOne) {
  manager().startUpdatingLocation(5, 10, -1);
  loop().runUntilIdle();
  feed(50);
  feed(50);
  feed(50);
  // Fewer samples than already taken: the next fix ends the request.
  manager().startUpdatingLocation(2, 60, -1);
  loop().runUntilIdle();
  advance(20);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(manager().isUpdating());
  feed(50);
  ASSERT_EQ(answers_.size(), 4u);
  EXPECT_FALSE(answers_[3].isSample);
  EXPECT_FALSE(manager().isUpdating());
  advance(60);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(LocationManagerTest, UnlimitedSamplesReportEveryFixAsFinal) {
  // A count of -1 means there is no limit: every fix is reported as final, and the manager keeps
  // updating.
  manager().startUpdatingLocation(-1, 30, -1);
  loop().runUntilIdle();
  feed(50);
  feed(40);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_FALSE(answers_[0].isSample);
  EXPECT_FALSE(answers_[1].isSample);
  EXPECT_TRUE(manager().isUpdating());
}

TEST_F(LocationManagerTest, PlatformErrorAnswersTheBestFixOrTheError) {
  platform::Error denied{platform::kLocationErrorDomain, platform::kLocationErrorDenied, "denied",
                         platform::Dictionary::object()};

  manager().startUpdatingLocation(3, 30, -1);
  loop().runUntilIdle();
  // If a sample exists when the platform error arrives, the best fix is answered as final and no
  // error is raised. If there is no sample, the platform's error is passed to the error block
  // unchanged.
  feed(30);
  manager().didFailWithError(*manager().locationManager(), denied);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_FALSE(answers_[1].isSample);
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(manager().isUpdating());

  manager().startUpdatingLocation(3, 30, -1);
  loop().runUntilIdle();
  manager().didFailWithError(*manager().locationManager(), denied);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], denied);

  // Nothing runs: only logged.
  manager().didFailWithError(*manager().locationManager(), denied);
  EXPECT_EQ(errors_.size(), 1u);
  advance(60);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(LocationManagerTest, DeniedDeviceFailsAOneShotThroughThePlatform) {
  // When the device denies permission, a one-shot request fails with an error in the platform's
  // domain, and no 408 follows later.
  world().setAuthorization(platform::LocationAuthorizationStatus::Denied);
  loop().runUntilIdle();
  manager().requestLocation();
  loop().runUntilIdle();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].domain, platform::kLocationErrorDomain);
  EXPECT_FALSE(manager().isUpdating());
  advance(config().locationTimeout() + 1);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(LocationManagerTest, CallsFromAnotherThreadRunOnMainInOrder) {
  // Calls made from another thread do not take effect at once. They run on the main loop, in
  // order: start, stop, then a one-shot. The one-shot leaves one allowed attempt and a pending
  // platform request, not continuous updates.
  std::thread caller([this] {
    manager().startUpdatingLocation(3, 30, -1);
    manager().stopUpdatingLocation();
    manager().requestLocation();
  });
  caller.join();
  EXPECT_FALSE(manager().isUpdating());
  loop().runUntilIdle();
  EXPECT_TRUE(manager().isUpdating());
  EXPECT_EQ(manager().maxLocationAttempts(), 1);
  EXPECT_FALSE(manager().locationManager()->isUpdatingLocation());
  EXPECT_TRUE(manager().locationManager()->hasPendingRequest());
  feed(10);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_FALSE(answers_[0].isSample);
}

}  // namespace
}  // namespace gx
