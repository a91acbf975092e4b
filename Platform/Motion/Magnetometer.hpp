#pragma once

#include "Platform/Motion/MotionSensor.hpp"

namespace platform {

// The device's magnetometer (magnetic field, microtesla); see MotionSensor for the contract.
class Magnetometer : public MotionSensor {
 public:
  Magnetometer() : MotionSensor(MotionSensorKind::Magnetometer) {}
};

}  // namespace platform
