#pragma once

#include "Platform/Motion/MotionSensor.hpp"

namespace platform {

// The device's gyroscope (rotation rate, radians per second); see MotionSensor for the contract.
class Gyroscope : public MotionSensor {
 public:
  Gyroscope() : MotionSensor(MotionSensorKind::Gyroscope) {}
};

}  // namespace platform
