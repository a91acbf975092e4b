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

class SimMotionTest : public simtest::SimTest {};

std::string kind(const MotionActivity& a) {
  return a.stationary   ? "still"
         : a.walking    ? "walk"
         : a.automotive ? "car"
         : a.running    ? "run"
                        : "?";
}

TEST_F(SimMotionTest, ActivityFollowsSpeedUntilAnEventPinsIt) {
  MotionActivityManager manager;
  std::vector<std::string> seen;
  manager.startActivityUpdates(nullptr, [&](const MotionActivity& a) { seen.push_back(kind(a)); });
  // Speeds in m/s; the activity changes only when the class does.
  for (double speed : {0.0, 0.1, 1.4, 1.5, 12.0, 14.0, 0.0}) {
    drive(0, 0, speed);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"still", "walk", "car", "still"}));
  MotionActivity running;
  running.running = true;
  running.confidence = platform::MotionActivityConfidence::High;
  world().setActivity(running);
  drive(0, 0, 20);
  EXPECT_EQ(seen.back(), "run");
  EXPECT_FALSE(world().activityFollowsSpeed());
  world().followSpeed();
  loop().runUntilIdle();
  EXPECT_EQ(seen.back(), "car");
  manager.stopActivityUpdates();
  drive(0, 0, 0);
  EXPECT_EQ(seen.back(), "car");
}

TEST_F(SimMotionTest, HistoryQueryAnswersTheRangeOrTheNotAuthorizedError) {
  MotionActivityManager manager;
  double start = now();
  drive(0, 0, 0);
  advance(60);
  drive(0, 0, 15);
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
  world().setMotionAuthorized(false);
  manager.queryActivity(
      start, now(), nullptr,
      [&](const std::vector<MotionActivity>&, std::optional<platform::Error> e) { error = e; });
  loop().runUntilIdle();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, platform::kMotionErrorNotAuthorized);
  EXPECT_EQ(error->domain, platform::kMotionErrorDomain);
}

std::vector<MotionSample> sampleFor(double seconds, double interval) {
  platform::Accelerometer accelerometer;
  accelerometer.setUpdateInterval(interval);
  std::vector<MotionSample> samples;
  accelerometer.startUpdates(nullptr, [&](const MotionSample& s) { samples.push_back(s); });
  platform::MainLoop::shared().advance(seconds);
  accelerometer.stopUpdates();
  return samples;
}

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
  auto still = sampleFor(10, 0.2);
  EXPECT_GE(still.size(), 49u);
  EXPECT_LE(still.size(), 50u);
  EXPECT_LT(peak(still), 1.1);
  world().setSensorSeed(7);
  auto again = sampleFor(10, 0.2);
  ASSERT_EQ(again.size(), still.size());
  EXPECT_EQ(again[10].x, still[10].x);
  world().setShaking(true);
  EXPECT_GT(peak(sampleFor(10, 0.2)), 1.1);
  world().setShaking(false);
  drive(0, 0, 1.4);
  EXPECT_GT(peak(sampleFor(10, 0.1)), 1.1) << "walking steps swing past 1.1 g";

  world().setSensorAvailable(platform::MotionSensorKind::Gyroscope, false);
  platform::Gyroscope gyro;
  EXPECT_FALSE(gyro.isAvailable());
  gyro.startUpdates(nullptr, [](const MotionSample&) {});
  EXPECT_FALSE(gyro.isActive());
  EXPECT_TRUE(platform::MotionSensor::isDeviceMotionAvailable());
}

}  // namespace
