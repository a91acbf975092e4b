#pragma once

#include <mutex>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimDevice.hpp"
#include "Platform/Sim/SimLifecycle.hpp"
#include "Platform/Sim/SimLocation.hpp"
#include "Platform/Sim/SimMotionActivity.hpp"
#include "Platform/Sim/SimNetwork.hpp"
#include "Platform/Sim/SimPermission.hpp"
#include "Platform/Sim/SimSensors.hpp"
#include "Platform/Sim/SimWakeUps.hpp"

namespace platform::sim {

// The simulated device's state and rules, behind SimWorld and the platform
// services: one part per simulated service, each owning its share of the state
// and reaching the others through here. Never destroyed: posted callbacks
// refer to it. One lock guards every part; no callback, notification or
// foreign call runs while it is held. Operations of a part named "...Locked"
// expect the caller to hold it; every other operation takes it.
class WorldState {
 public:
  WorldState();
  WorldState(const WorldState&) = delete;
  WorldState& operator=(const WorldState&) = delete;

  // Back to a fresh device; detaches every client.
  void reset() EXCLUDES(mutex());

  SimLocation& location() { return location_; }
  SimPermission& permission() { return permission_; }
  SimMotionActivity& motion() { return motion_; }
  SimSensors& sensors() { return sensors_; }
  SimNetwork& network() { return network_; }
  SimDevice& device() { return device_; }
  SimLifecycle& lifecycle() { return lifecycle_; }
  SimWakeUps& wakeUps() { return wakeUps_; }

  // The one lock of every part.
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex()) { return worldMutex(); }

  // Every service object stops hearing and changing anything, as when the
  // process ends.
  void detachAllLocked() REQUIRES(mutex());
  // Posts the notification `name` from the application, on the calling thread.
  void postNotification(const char* name);

 private:
  SimLocation location_;
  SimPermission permission_;
  SimMotionActivity motion_;
  SimSensors sensors_;
  SimNetwork network_;
  SimDevice device_;
  SimLifecycle lifecycle_;
  SimWakeUps wakeUps_;
};

}  // namespace platform::sim
