/*
 * Detects a crash from motion. start runs the three sensors at 100 Hz with delivery on the main
 * thread. Each accelerometer and gyroscope sample goes through process with that sensor's Channel,
 * a set of references to its own settings and atomics, so one rule serves both sensors.
 * handleCrashDetected reports a crash only when both didCrash flags are set.
 */
#include "GXLocationManager/CrashDetector/GXCrashDetector.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace gx {

GXCrashDetector& GXCrashDetector::sharedInstance() {
  return platform::LeakedSingleton<GXCrashDetector>::instance(
      [] { return std::unique_ptr<GXCrashDetector>(new GXCrashDetector()); });
}

void GXCrashDetector::resetForTesting() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Stopping the retired detector's sensors ends the deliveries whose handlers still capture its
  // this pointer.
  if (GXCrashDetector* old = platform::LeakedSingleton<GXCrashDetector>::retireForTesting()) {
    old->accelerometer_.stopUpdates();
    old->gyroscope_.stopUpdates();
    old->magnetometer_.stopUpdates();
  }
}

void GXCrashDetector::start() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, On, "");
  // All three sensors are required even though magnetometer samples are ignored; a device that
  // lacks any one of them starts none.
  if (!accelerometer_.isAvailable() || !gyroscope_.isAvailable() || !magnetometer_.isAvailable()) {
    return;
  }
  accelerometer_.setUpdateInterval(kUpdateInterval);
  gyroscope_.setUpdateInterval(kUpdateInterval);
  magnetometer_.setUpdateInterval(kUpdateInterval);
  // A null queue delivers on main, where the rules and the crash decision run.
  accelerometer_.startUpdates(
      nullptr, [this](const platform::MotionSample& sample) { processAccelerometerData(sample); });
  gyroscope_.startUpdates(
      nullptr, [this](const platform::MotionSample& sample) { processGyroscopeData(sample); });
  magnetometer_.startUpdates(
      nullptr, [this](const platform::MotionSample& sample) { processMagnetometerData(sample); });
}

void GXCrashDetector::stop() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Off, "");
  accelerometer_.stopUpdates();
  gyroscope_.stopUpdates();
  magnetometer_.stopUpdates();
}

bool GXCrashDetector::isStarted() const {
  // A single active sensor is enough to count as started.
  return accelerometer_.isActive() || gyroscope_.isActive() || magnetometer_.isActive();
}

void GXCrashDetector::processAccelerometerData(const platform::MotionSample& sample) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  process({"accel", "accel", accelerometerTriggered_, accelerometerThresholdHigh_,
           accelerometerThresholdLow_, accelerometerHysteresis_, accelerometerTimestamp_,
           accelerometerDidCrash_},
          sample);
}

void GXCrashDetector::processGyroscopeData(const platform::MotionSample& sample) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  process({"gyro", "gryo", gyroscopeTriggered_, gyroscopeThresholdHigh_, gyroscopeThresholdLow_,
           gyroscopeHysteresis_, gyroscopeTimestamp_, gyroscopeDidCrash_},
          sample);
}

void GXCrashDetector::processMagnetometerData(const platform::MotionSample& /*sample*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
}

void GXCrashDetector::process(const Channel& channel, const platform::MotionSample& sample) {
  // This is the Euclidean norm of the sample: (12, 9, 8) gives 17.
  const double magnitude =
      std::sqrt(sample.x * sample.x + sample.y * sample.y + sample.z * sample.z);
  if (magnitude > channel.thresholdLow.load()) {
    const double now = platform::Clock::shared().absoluteTime();
    // Milliseconds since arming; absoluteTime is in seconds, hence the factor of 1000.
    const double dt = (now - channel.timestamp.load()) * 1000;
    auto& console = platform::Console::shared();
    console.print(fmt::format("********* {} magnitude: {:f}: ", channel.magnitudeLabel, magnitude));
    console.print(fmt::format("********* {} dt: {:f}: ", channel.dtLabel, dt));
    if (channel.triggered.load()) {
      // Once armed and past the hold time, every further sample above the low threshold sets
      // didCrash and asks for a report again. With the accelerometer's 10 ms, a sample about 10 ms
      // after arming may not exceed it, and the next one, about 20 ms, does.
      if (dt > static_cast<double>(channel.hysteresis.load())) {
        channel.didCrash.setValue(true);
        handleCrashDetected();
      }
    } else if (magnitude > channel.thresholdHigh.load()) {
      channel.timestamp.store(now);
      channel.triggered.store(true);
    }
  } else if (channel.triggered.load()) {
    // Falling to the low threshold or below disarms the sensor and clears its crash flag, so a
    // later spike must arm it and wait out the hold time again.
    channel.triggered.store(false);
    channel.didCrash.setValue(false);
  }
}

void GXCrashDetector::handleCrashDetected() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  const bool accelerometer = accelerometerDidCrash_.getValue();
  const bool gyroscope = gyroscopeDidCrash_.getValue();
  const bool magnetometer = magnetometerDidCrash_.getValue();
  GXLogDebug("accelerometer? {:d}, gyroscope? {:d}, magnetometer? {:d}",
             static_cast<int>(accelerometer), static_cast<int>(gyroscope),
             static_cast<int>(magnetometer));
  GXLogDebug("- timestamps: {:f}, {:f}, {:f}", accelerometerTimestamp_.load(),
             gyroscopeTimestamp_.load(), magnetometerTimestamp_.load());
  // Only the accelerometer and gyroscope flags decide; the magnetometer's flag is only logged.
  if (accelerometer && gyroscope) {
    GXLogTagged(Verbose, Header, "CRASH DETECTED!");
    GXLog::sharedInstance().playSound(kCrashSound);
  }
}

}  // namespace gx
