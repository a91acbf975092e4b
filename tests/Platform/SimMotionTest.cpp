/*
 * Exercises the simulated motion services: MotionActivityManager's activity classification from
 * the true speed of the track, its history query, and the accelerometer's seeded samples and
 * sensor availability. move walks the track north one second at a time and feeds each fix together
 * with its true position, so the classifier can follow real movement while the fix reports another
 * speed. listen records each activity's kind and its time since the test began, and the tests
 * compare these as sequences.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Motion/Accelerometer.hpp"
#include "Platform/Motion/Gyroscope.hpp"
#include "Platform/Motion/MotionActivityManager.hpp"
#include "tests/Platform/SimTestSupport.hpp"

namespace {

using platform::MotionActivity;
using platform::MotionActivityManager;
using platform::MotionSample;

class SimMotionTest : public simtest::SimTest {
 protected:
  // Moves north at `speed` m/s for `seconds`, a fix each second whose own
  // speed is `reported` (the true speed when negative), with the true position
  // on the way.
  void move(double speed, int seconds, double reported = -1) {
    for (int i = 0; i < seconds; ++i) {
      north_ += speed;
      advance(1);
      // A negative `reported` picks the true speed for the fix.
      platform::LocationFix fix = fixAt(north_, 0, reported < 0 ? speed : reported);
      // Passing the true position beside the fix lets activity follow real movement even when
      // fix.speed says otherwise.
      world().feedFix(fix, fix.latitude, fix.longitude);
      loop().runUntilIdle();
    }
  }
  // Each activity heard, as its kind and the seconds since the test began.
  void listen(MotionActivityManager& manager) {
    manager.startActivityUpdates(nullptr, [this](const MotionActivity& a) {
      heard.push_back(kind(a));
      // Times count from start_, the virtual epoch, so each test's clock is assumed to begin
      // there.
      at.push_back(now() - start_);
    });
  }
  static std::string kind(const MotionActivity& a) {
    // Flags are tested in this order, so the first set flag names the activity.
    std::string name = a.stationary   ? "still"
                       : a.walking    ? "walk"
                       : a.running    ? "run"
                       : a.cycling    ? "cycle"
                       : a.automotive ? "car"
                                      : "?";
    // Anything below high confidence gets a "?", so a medium-confidence run reads "run?".
    return a.confidence == platform::MotionActivityConfidence::High ? name : name + "?";
  }
  std::vector<std::string> heard;
  std::vector<double> at;

 private:
  double north_ = 0;
  double start_ = testsupport::kVirtualEpoch;
};

TEST_F(SimMotionTest, ActivityFollowsTheTrueSpeedAndChangesOnlyAfterAFewSeconds) {
  MotionActivityManager manager;
  listen(manager);
  // Phases start at 0, 20, 80, 140, 200, 260 and 280 s: still, walk, run, cycle, car, slow car,
  // still.
  move(0, 20);
  move(1.4, 60);
  move(2.8, 60);  // a runner, never a car
  move(5.5, 60);
  move(15, 60);
  move(3, 20);  // a car slowing in traffic is still a car
  move(0, 30);
  EXPECT_EQ(heard, (std::vector<std::string>{"still", "walk", "run", "cycle", "car", "still"}));
  ASSERT_EQ(at.size(), 6u);
  // Each change waits until the new speed has held for a few seconds.
  EXPECT_GE(at[1], 20 + 4);
  EXPECT_LE(at[1], 20 + 10);
  // The final stop begins at 280 s (20 + 4 × 60 + 20), so it is reported 4 to 12 seconds later.
  EXPECT_GE(at[5], 280 + 4);
  EXPECT_LE(at[5], 280 + 12);
}

TEST_F(SimMotionTest, NoisyFixSpeedsAndMomentaryStopsDoNotFlipTheActivity) {
  MotionActivityManager manager;
  listen(manager);
  move(0, 10);
  // A slow walk whose fixes report anything from standing to driving: only
  // the true movement counts.
  for (double reported : {0.0, 3.1, 0.2, 2.7, 0.0, 0.1, 4.0, 0.3}) {
    move(0.8, 5, reported);
  }
  move(0, 2);  // waits a moment at a kerb
  move(0.8, 20, 0);
  // Near the edge of standing still, but steadily so.
  EXPECT_EQ(heard, (std::vector<std::string>{"still", "walk?"}));
}

TEST_F(SimMotionTest, AScenarioCanPinTheActivityUntilItFollowsSpeedAgain) {
  MotionActivityManager manager;
  listen(manager);
  move(15, 10);
  MotionActivity running;
  running.running = true;
  running.confidence = platform::MotionActivityConfidence::Medium;
  // The pinned medium-confidence run replaces the speed-derived car and stays until followSpeed.
  world().setActivity(running);
  move(15, 10);
  EXPECT_EQ(heard.back(), "run?");
  EXPECT_FALSE(world().activityFollowsSpeed());
  world().followSpeed();
  loop().runUntilIdle();
  EXPECT_EQ(heard.back(), "car") << "at once, from the speed of the last seconds";
  EXPECT_EQ(heard, (std::vector<std::string>{"car", "run?", "car"}));
  // After stopping updates, 20 still seconds add nothing, so the last heard stays "car".
  manager.stopActivityUpdates();
  move(0, 20);
  EXPECT_EQ(heard.back(), "car");
}

TEST_F(SimMotionTest, HistoryQueryAnswersTheRangeOrTheNotAuthorizedError) {
  MotionActivityManager manager;
  double start = now();
  // One still second, a minute with no fixes, then ten seconds at 15 m/s: the range holds one
  // still entry and one car entry.
  move(0, 1);
  advance(60);
  move(15, 10);
  std::vector<MotionActivity> found;
  std::optional<platform::Error> error;
  manager.queryActivity(
      start, now(), nullptr,
      [&](const std::vector<MotionActivity>& list, std::optional<platform::Error> e) {
        found = list;
        error = e;
      });
  loop().runUntilIdle();
  EXPECT_FALSE(error.has_value());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].stationary);
  EXPECT_TRUE(found[1].automotive);
  // A probe from now to now finds nothing and no error.
  manager.queryActivity(
      now() + 1, now() + 1, nullptr,
      [&](const std::vector<MotionActivity>& list, std::optional<platform::Error> e) {
        found = list;
        error = e;
      });
  loop().runUntilIdle();
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(error.has_value());
  // Without motion permission the query answers with the not-authorized code in the motion error
  // domain.
  world().setMotionAuthorized(false);
  manager.queryActivity(
      start, now(), nullptr,
      [&](const std::vector<MotionActivity>&, std::optional<platform::Error> e) { error = e; });
  loop().runUntilIdle();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, platform::kMotionErrorNotAuthorized);
  EXPECT_EQ(error->domain, platform::kMotionErrorDomain);
}

// Collects accelerometer samples over `seconds` of virtual time at `interval`; updates stop before
// returning, so the callback cannot write to the vector after it has gone.
std::vector<MotionSample> sampleFor(double seconds, double interval) {
  platform::Accelerometer accelerometer;
  accelerometer.setUpdateInterval(interval);
  std::vector<MotionSample> samples;
  accelerometer.startUpdates(nullptr, [&](const MotionSample& s) { samples.push_back(s); });
  platform::MainLoop::shared().advance(seconds);
  accelerometer.stopUpdates();
  return samples;
}

// Largest magnitude of any sample, 0 for an empty list.
double peak(const std::vector<MotionSample>& samples) {
  double most = 0;
  for (const auto& s : samples) {
    most = std::max(most, std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z));
  }
  return most;
}

TEST_F(SimMotionTest, AccelerometerSamplesAtItsIntervalSeededAndShakenPastOneG) {
  drive(0, 0, 0);
  world().setSensorSeed(7);
  // 10 seconds at 0.2 s gives 49 or 50 samples; still, none exceeds 1.1.
  auto still = sampleFor(10, 0.2);
  EXPECT_GE(still.size(), 49u);
  EXPECT_LE(still.size(), 50u);
  EXPECT_LT(peak(still), 1.1);
  // The same seed reproduces the same samples.
  world().setSensorSeed(7);
  auto again = sampleFor(10, 0.2);
  ASSERT_EQ(again.size(), still.size());
  EXPECT_EQ(again[10].x, still[10].x);
  world().setShaking(true);
  EXPECT_GT(peak(sampleFor(10, 0.2)), 1.1);
  world().setShaking(false);
  move(1.4, 10);
  EXPECT_GT(peak(sampleFor(10, 0.1)), 1.1) << "walking steps swing past 1.1 g";

  // With the gyroscope unavailable, startUpdates leaves it inactive, while device motion is still
  // reported available.
  world().setSensorAvailable(platform::MotionSensorKind::Gyroscope, false);
  platform::Gyroscope gyro;
  EXPECT_FALSE(gyro.isAvailable());
  gyro.startUpdates(nullptr, [](const MotionSample&) {});
  EXPECT_FALSE(gyro.isActive());
  EXPECT_TRUE(platform::MotionSensor::isDeviceMotionAvailable());
}

}  // namespace
