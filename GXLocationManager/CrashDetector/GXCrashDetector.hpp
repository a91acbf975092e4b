#pragma once

#include <atomic>
#include <cstdint>

#include "GXLocationManager/Util/AtomicBoolean.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Motion/Accelerometer.hpp"
#include "Platform/Motion/Gyroscope.hpp"
#include "Platform/Motion/Magnetometer.hpp"
#include "Platform/Motion/MotionSensor.hpp"

namespace gx {

// Watches the accelerometer and the gyroscope at 100 samples a second and
// reports a crash when both show a violent, sustained spike. The magnetometer
// runs beside them: the detector starts only on a device that has all three
// sensors, and reads the magnetometer's samples without using them. A sample
// above a sensor's high threshold arms it, and a later sample still above its
// low threshold, more than its hold time after arming, marks it as crashed.
// With both marked, every such sample logs "CRASH DETECTED!" and plays system
// sound 1006. Its result goes only to the log and the sound.
//
// One instance per process (`sharedInstance`), never destroyed. Samples are
// delivered and processed on the main thread; the settings and the crash flags
// are atomic and may be read and set from any thread.
class GXCrashDetector {
 public:
  static constexpr uint32_t kCrashSound = 1006;
  static constexpr double kUpdateInterval = 0.01;

  static GXCrashDetector& sharedInstance();
  // Test helper playing a new process: stops the current detector and makes
  // the next `sharedInstance` a fresh one with the default settings. Main
  // thread.
  static void resetForTesting();

  GXCrashDetector(const GXCrashDetector&) = delete;
  GXCrashDetector& operator=(const GXCrashDetector&) = delete;

  // Starts the three sensors every 0.01 s when the device has all of them;
  // otherwise starts nothing. Main thread.
  void start();
  // Stops the sensors; armed states and crash flags stay. Main thread.
  void stop();
  // Whether the sensors run. Main thread.
  bool isStarted() const REQUIRES_MAIN;

  // One sample of a sensor (acceleration in g, rotation rate in rad/s). Main
  // thread. The magnetometer's samples are read and otherwise ignored.
  void processAccelerometerData(const platform::MotionSample& sample);
  void processGyroscopeData(const platform::MotionSample& sample);
  void processMagnetometerData(const platform::MotionSample& sample);
  // Logs the flags and, when the accelerometer and the gyroscope both count
  // as crashed, reports the crash. Main thread.
  void handleCrashDetected();

  bool accelerometerTriggered() const { return accelerometerTriggered_.load(); }
  bool gyroscopeTriggered() const { return gyroscopeTriggered_.load(); }
  void setAccelerometerTriggered(bool value) { accelerometerTriggered_.store(value); }
  void setGyroscopeTriggered(bool value) { gyroscopeTriggered_.store(value); }

  // Thresholds: g for the accelerometer, rad/s for the gyroscope.
  double accelerometerThresholdHigh() const { return accelerometerThresholdHigh_.load(); }
  double accelerometerThresholdLow() const { return accelerometerThresholdLow_.load(); }
  double gyroscopeThresholdHigh() const { return gyroscopeThresholdHigh_.load(); }
  double gyroscopeThresholdLow() const { return gyroscopeThresholdLow_.load(); }
  void setAccelerometerThresholdHigh(double value) { accelerometerThresholdHigh_.store(value); }
  void setAccelerometerThresholdLow(double value) { accelerometerThresholdLow_.store(value); }
  void setGyroscopeThresholdHigh(double value) { gyroscopeThresholdHigh_.store(value); }
  void setGyroscopeThresholdLow(double value) { gyroscopeThresholdLow_.store(value); }

  // Hold times after arming, milliseconds.
  int64_t accelerometerHysteresisDuration() const { return accelerometerHysteresis_.load(); }
  int64_t gyroscopeHysteresisDuration() const { return gyroscopeHysteresis_.load(); }
  void setAccelerometerHysteresisDuration(int64_t value) { accelerometerHysteresis_.store(value); }
  void setGyroscopeHysteresisDuration(int64_t value) { gyroscopeHysteresis_.store(value); }

  // Arming moments, seconds since 2001-01-01 UTC; 0 before the first. The
  // magnetometer's is never set.
  double accelerometerTimestamp() const { return accelerometerTimestamp_.load(); }
  double gyroscopeTimestamp() const { return gyroscopeTimestamp_.load(); }
  double magnetometerTimestamp() const { return magnetometerTimestamp_.load(); }
  void setAccelerometerTimestamp(double value) { accelerometerTimestamp_.store(value); }
  void setGyroscopeTimestamp(double value) { gyroscopeTimestamp_.store(value); }
  void setMagnetometerTimestamp(double value) { magnetometerTimestamp_.store(value); }

  AtomicBoolean& accelerometerDidCrash() { return accelerometerDidCrash_; }
  AtomicBoolean& gyroscopeDidCrash() { return gyroscopeDidCrash_; }
  // Never set here; reported in the diagnostic line.
  AtomicBoolean& magnetometerDidCrash() { return magnetometerDidCrash_; }

 private:
  // One sensor's rule, shared by the accelerometer and the gyroscope.
  struct Channel {
    // The sensor names of the console lines; the gyroscope's dt line keeps
    // its long-standing "gryo" spelling.
    const char* magnitudeLabel;
    const char* dtLabel;
    std::atomic<bool>& triggered;
    std::atomic<double>& thresholdHigh;
    std::atomic<double>& thresholdLow;
    std::atomic<int64_t>& hysteresis;
    std::atomic<double>& timestamp;
    AtomicBoolean& didCrash;
  };

  GXCrashDetector() = default;
  void process(const Channel& channel, const platform::MotionSample& sample) REQUIRES_MAIN;

  std::atomic<bool> accelerometerTriggered_{false};
  std::atomic<bool> gyroscopeTriggered_{false};
  // Main thread: started, stopped and asked there.
  platform::Accelerometer accelerometer_ GUARDED_BY_MAIN;
  platform::Gyroscope gyroscope_ GUARDED_BY_MAIN;
  platform::Magnetometer magnetometer_ GUARDED_BY_MAIN;
  std::atomic<double> accelerometerThresholdHigh_{15};
  std::atomic<double> accelerometerThresholdLow_{4.5};
  std::atomic<double> gyroscopeThresholdHigh_{10};
  std::atomic<double> gyroscopeThresholdLow_{4.5};
  std::atomic<int64_t> accelerometerHysteresis_{10};
  std::atomic<int64_t> gyroscopeHysteresis_{20};
  std::atomic<double> accelerometerTimestamp_{0};
  std::atomic<double> gyroscopeTimestamp_{0};
  std::atomic<double> magnetometerTimestamp_{0};
  AtomicBoolean accelerometerDidCrash_;
  AtomicBoolean gyroscopeDidCrash_;
  AtomicBoolean magnetometerDidCrash_;
};

}  // namespace gx
