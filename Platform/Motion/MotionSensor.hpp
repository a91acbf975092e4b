#pragma once

#include <functional>
#include <memory>

#include "Platform/Foundation/SerialQueue.hpp"

namespace platform {

namespace sim {
struct SensorClient;
}

enum class MotionSensorKind { Accelerometer, Gyroscope, Magnetometer };

// One reading of a motion sensor: g for the accelerometer (gravity included),
// radians per second for the gyroscope, microtesla for the magnetometer.
struct MotionSample {
  double x = 0;
  double y = 0;
  double z = 0;
  // Seconds since boot on the platform clock.
  double timestamp = 0;
};

// Samples of one motion sensor at a set interval. Accelerometer, Gyroscope and
// Magnetometer name the three kinds. The owner keeps the object; destroying it
// stops its samples.
//
// The handler runs on the queue given (kept alive by the caller while samples
// run), or on the main thread when the queue is null. No samples arrive while
// the app is suspended. Every operation is safe from any thread.
class MotionSensor {
 public:
  using Queue = std::shared_ptr<SerialQueue>;
  using Handler = std::function<void(const MotionSample&)>;

  explicit MotionSensor(MotionSensorKind kind);
  ~MotionSensor();
  MotionSensor(const MotionSensor&) = delete;
  MotionSensor& operator=(const MotionSensor&) = delete;

  MotionSensorKind kind() const;
  // Whether the device has this sensor.
  bool isAvailable() const;
  static bool isAvailable(MotionSensorKind kind);
  // Whether fused device motion (attitude, user acceleration) is available.
  static bool isDeviceMotionAvailable();

  // Seconds between samples; default 0.1, at least 0.01.
  void setUpdateInterval(double seconds);
  double updateInterval() const;

  // Starts (or restarts, with the new handler and interval) the samples. Does
  // nothing when the sensor is missing.
  void startUpdates(Queue queue, Handler handler);
  void stopUpdates();
  bool isActive() const;

 private:
  std::shared_ptr<sim::SensorClient> client_;
};

}  // namespace platform
