/*
 * Tests the crash detector's arming and crash decisions by feeding it accelerometer and gyroscope
 * samples by hand at chosen moments on a virtual clock. SetUp resets the simulated world, the
 * notification observers, the sounds, console capture, the log level and the detector singleton,
 * so every test starts with a fresh detector. Results are read from each sensor's triggered and
 * crashed flags, from how many crash sounds were played, and from the captured log and console
 * text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GXLocationManager/CrashDetector/GXCrashDetector.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/UI/SystemSounds.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace gx {
namespace {

using platform::MotionSensorKind;

// Samples are pushed at chosen moments on the virtual clock; the sounds and
// the log tell what the detector decided.
class CrashDetectorTest : public testsupport::VirtualTimeTest {
 protected:
  // The virtual clock is set up first. The detector is reset last, after sounds, console and log
  // capture are ready, so everything it does from then on is recorded.
  void SetUp() override {
    VirtualTimeTest::SetUp();
    platform::sim::SimWorld::resetForTesting();
    platform::NotificationCenter::shared().removeAllObservers();
    platform::SystemSounds::shared().resetForTesting();
    platform::Console::shared().startCapture();
    GXLog::sharedInstance().setSystemLogEnabled(false);
    GXLog::sharedInstance().setLogLevel(5);
    log_.start();
    GXCrashDetector::resetForTesting();
  }

  void TearDown() override {
    // The detector goes before the log capture stops and the virtual time is torn down. The
    // simulated world is reset only after the base fixture's TearDown.
    GXCrashDetector::resetForTesting();
    log_.stop();
    GXLog::sharedInstance().setLogLevel(0);
    platform::Console::shared().stopCapture();
    platform::SystemSounds::shared().resetForTesting();
    VirtualTimeTest::TearDown();
    platform::sim::SimWorld::resetForTesting();
  }

  GXCrashDetector& detector() { return GXCrashDetector::sharedInstance(); }

  // Moves the clock `ms` milliseconds, then hands in the sample.
  void accel(double ms, double x, double y = 0, double z = 0) {
    // `ms` is a delay from the previous sample, not an absolute time. A delay of 0 hands the
    // sample in at the current moment.
    at(ms);
    detector().processAccelerometerData(sample(x, y, z));
  }
  void gyro(double ms, double x, double y = 0, double z = 0) {
    at(ms);
    detector().processGyroscopeData(sample(x, y, z));
  }

  size_t crashSounds() {
    // Drains the run loop first so that sounds the detector has queued are counted. Only
    // `kCrashSound` entries are counted among all played ids.
    loop().runUntilIdle();
    size_t n = 0;
    for (uint32_t id : platform::SystemSounds::shared().played()) {
      n += id == GXCrashDetector::kCrashSound ? 1 : 0;
    }
    return n;
  }

  // Lines whose whole message is `text`.
  size_t countLines(const std::string& text) const {
    // Exact equality, unlike the substring match in the records fixture.
    return log_.count([&](const LogMessage& line) { return line.message == text; });
  }

 private:
  static platform::MotionSample sample(double x, double y, double z) {
    platform::MotionSample s;
    s.x = x;
    s.y = y;
    s.z = z;
    return s;
  }
  void at(double ms) {
    // Zero or negative delays leave the clock alone, so two calls at 0 share one timestamp.
    if (ms > 0) {
      advance(ms / 1000.0);
    }
  }

  testsupport::LogCapture log_;
};

TEST_F(CrashDetectorTest, ASpikeThatDropsBelowTheLowThresholdDisarms) {
  accel(0, 20);
  EXPECT_TRUE(detector().accelerometerTriggered());
  EXPECT_DOUBLE_EQ(detector().accelerometerTimestamp(), platform::Clock::shared().absoluteTime());
  // 3 is below the low threshold (4.5 per the table below). The detector therefore drops its armed
  // state instead of reporting a crash, even though the 10 ms hold has passed.
  accel(15, 3);
  EXPECT_FALSE(detector().accelerometerTriggered());
  EXPECT_FALSE(detector().accelerometerDidCrash().getValue());
  EXPECT_EQ(crashSounds(), 0u);
}

TEST_F(CrashDetectorTest, ThresholdsAndHoldTimesDecideEachSensor) {
  struct Case {
    const char* name;
    bool gyroscope;
    double first;
    double laterMs;
    double second;
    bool armed;
    bool crashed;
  };
  // Each row arms with `first` at time 0 and sends `second` `laterMs` later. From the rows: the
  // accelerometer needs more than 15 and holds 10 ms, and the gyroscope needs more than 10 and
  // holds 20 ms. Both comparisons are strict: exactly 15 never arms, and exactly 4.5 disarms.
  const std::vector<Case> cases = {
      {"accel 16 g then 5 g after 15 ms", false, 16, 15, 5, true, true},
      {"accel within its 10 ms hold", false, 16, 9, 5, true, false},
      {"accel exactly at the high threshold", false, 15, 15, 5, false, false},
      {"accel back exactly at the low threshold", false, 16, 15, 4.5, false, false},
      {"gyro 11 rad/s then 5 after 25 ms", true, 11, 25, 5, true, true},
      {"gyro within its 20 ms hold", true, 11, 19, 5, true, false},
      {"gyro exactly at the high threshold", true, 10, 25, 5, false, false},
  };
  for (const auto& c : cases) {
    // The singleton keeps its armed state and timestamps across samples, so each row starts from a
    // new instance.
    GXCrashDetector::resetForTesting();
    if (c.gyroscope) {
      gyro(0, c.first);
      // The second sample sits on another axis, so the magnitude decides, not the component.
      gyro(c.laterMs, 0, c.second);
    } else {
      accel(0, c.first);
      accel(c.laterMs, 0, 0, c.second);
    }
    const bool armed =
        c.gyroscope ? detector().gyroscopeTriggered() : detector().accelerometerTriggered();
    const bool crashed = c.gyroscope ? detector().gyroscopeDidCrash().getValue()
                                     : detector().accelerometerDidCrash().getValue();
    EXPECT_EQ(armed, c.armed) << c.name;
    EXPECT_EQ(crashed, c.crashed) << c.name;
  }
  // One crashed sensor alone reports nothing.
  EXPECT_EQ(crashSounds(), 0u);
  EXPECT_EQ(countLines("CRASH DETECTED!"), 0u);
}

TEST_F(CrashDetectorTest, BothSensorsCrashedReportEverySampleAboveTheLowThreshold) {
  accel(0, 16);
  gyro(0, 11);
  // At 15 ms the accelerometer has crashed, but the gyroscope, armed at 0 ms, is still inside its
  // 20 ms hold.
  accel(15, 5);
  EXPECT_EQ(crashSounds(), 0u);
  // This sample completes the pair.
  gyro(10, 5);
  EXPECT_EQ(crashSounds(), 1u);
  EXPECT_EQ(countLines("CRASH DETECTED!"), 1u);
  // Every further sample above the low threshold of either sensor repeats it.
  accel(10, 6);
  gyro(10, 7);
  EXPECT_EQ(crashSounds(), 3u);
  EXPECT_EQ(countLines("CRASH DETECTED!"), 3u);
  // Matched as the detector prints them, with the magnitude formatted to six decimals.
  EXPECT_TRUE(platform::Console::shared().contains("********* accel magnitude: 6.000000: "));
  EXPECT_TRUE(platform::Console::shared().contains("********* gryo dt: "));

  // A quiet accelerometer sample clears its crash; the gyroscope alone is not enough.
  accel(10, 1);
  EXPECT_FALSE(detector().accelerometerDidCrash().getValue());
  gyro(10, 7);
  EXPECT_EQ(crashSounds(), 3u);
  // With only the gyroscope crashed, its sample above the low threshold logs the per-sensor crash
  // state once instead of a crash.
  EXPECT_EQ(countLines("accelerometer? 0, gyroscope? 1, magnetometer? 0"), 1u);
}

TEST_F(CrashDetectorTest, SettingsChangeTheRules) {
  // High 3, low 2, and a 100 ms hold.
  detector().setAccelerometerThresholdHigh(3);
  detector().setAccelerometerThresholdLow(2);
  detector().setAccelerometerHysteresisDuration(100);
  accel(0, 3.5);
  // 50 ms after arming is still inside the 100 ms hold: the sensor stays armed but has not
  // crashed.
  accel(50, 2.5);
  EXPECT_TRUE(detector().accelerometerTriggered());
  EXPECT_FALSE(detector().accelerometerDidCrash().getValue());
  // 110 ms after arming, past the hold and above the low threshold of 2, the crash is set.
  accel(60, 2.5);
  EXPECT_TRUE(detector().accelerometerDidCrash().getValue());
}

TEST_F(CrashDetectorTest, StartsOnlyWithAllThreeSensors) {
  // Asserts that this body runs on the main thread, where `start` is called.
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Without a magnetometer, `start` leaves the detector unstarted.
  platform::sim::SimWorld::shared().setSensorAvailable(MotionSensorKind::Magnetometer, false);
  detector().start();
  EXPECT_FALSE(detector().isStarted());

  // A fresh instance for the second attempt, so nothing from the refused start carries over.
  GXCrashDetector::resetForTesting();
  platform::sim::SimWorld::shared().setSensorAvailable(MotionSensorKind::Magnetometer, true);
  detector().start();
  EXPECT_TRUE(detector().isStarted());
  // A calm device at 100 samples a second never arms anything.
  advance(2);
  EXPECT_FALSE(detector().accelerometerTriggered());
  EXPECT_FALSE(detector().gyroscopeTriggered());
  detector().stop();
  EXPECT_FALSE(detector().isStarted());
  EXPECT_EQ(crashSounds(), 0u);
}

}  // namespace
}  // namespace gx
