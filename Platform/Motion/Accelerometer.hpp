#pragma once

#include "Platform/Motion/MotionSensor.hpp"

namespace platform {

// The device's accelerometer (g, gravity included); see MotionSensor for the contract.
class Accelerometer : public MotionSensor {
 public:
  Accelerometer() : MotionSensor(MotionSensorKind::Accelerometer) {}
};

}  // namespace platform
