#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Motion/MotionSensor.hpp"
#include "Platform/Sim/SimClients.hpp"

namespace platform::sim {

class WorldState;

// The simulated accelerometer, gyroscope and magnetometer: which of them the
// device has, and the samples each running sensor takes at its interval,
// shaped by the current motion activity and seeded for repeatable noise. Part
// of WorldState, behind its lock; samples run on each sensor's queue or on the
// main loop.
class SimSensors {
 public:
  // Everything a reset puts back.
  struct Data {
    bool accelerometerAvailable = true;
    bool gyroscopeAvailable = true;
    bool magnetometerAvailable = true;
    bool deviceMotionAvailable = true;
    bool shaking = false;
    uint64_t sensorSeed = 1;
    uint64_t sensorCount = 0;
    std::vector<std::weak_ptr<SensorClient>> sensorClients;
  };

  explicit SimSensors(WorldState& world);
  SimSensors(const SimSensors&) = delete;
  SimSensors& operator=(const SimSensors&) = delete;

  void setSensorAvailable(MotionSensorKind kind, bool available) EXCLUDES(mutex());
  bool sensorAvailable(MotionSensorKind kind) const EXCLUDES(mutex());
  void setDeviceMotionAvailable(bool available) EXCLUDES(mutex());
  bool deviceMotionAvailable() const EXCLUDES(mutex());
  void setShaking(bool shaking) EXCLUDES(mutex());
  void setSensorSeed(uint64_t seed) EXCLUDES(mutex());
  void registerSensorClient(const std::shared_ptr<SensorClient>& client) EXCLUDES(mutex());
  void setSensorInterval(const std::shared_ptr<SensorClient>& client, double seconds)
      EXCLUDES(mutex());
  double sensorInterval(const std::shared_ptr<SensorClient>& client) const EXCLUDES(mutex());
  void startSensor(const std::shared_ptr<SensorClient>& client, std::shared_ptr<SerialQueue> queue,
                   std::function<void(const MotionSample&)> handler) EXCLUDES(mutex());
  void stopSensor(const std::shared_ptr<SensorClient>& client) EXCLUDES(mutex());
  bool sensorActive(const std::shared_ptr<SensorClient>& client) const EXCLUDES(mutex());

  // For the other parts, with the lock held.
  Data resetLocked() REQUIRES(mutex());
  void detachAllLocked() REQUIRES(mutex());

 private:
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex());
  void onSensorTick(const std::weak_ptr<SensorClient>& weak) EXCLUDES(mutex());
  MotionSample makeSampleLocked(SensorClient& client) REQUIRES(mutex());

  WorldState& world_;
  Data d_ GUARDED_BY(mutex());
};

}  // namespace platform::sim
