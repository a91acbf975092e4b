/*
 * Builds the parts of the world state, each handed the whole state so it can reach its siblings,
 * and resets them together under the one world lock. `reset` detaches clients, then swaps every
 * part's data out while locked, parking the old data in locals so it is destroyed only after the
 * lock is released.
 */
#include "Platform/Sim/WorldState.hpp"

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/UI/Application.hpp"

namespace platform::sim {

// Heap-allocated and never deleted, so the lock stays usable even while statics are being
// destroyed at exit.
platform::Mutex& worldMutex() {
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

WorldState::WorldState()
    : location_(*this),
      permission_(*this),
      motion_(*this),
      sensors_(*this),
      network_(*this),
      device_(*this),
      lifecycle_(*this),
      wakeUps_(*this) {}

void WorldState::reset() {
  // Handlers of the old process end after the lock is released: one may own an
  // object whose destructor calls back into the world.
  SimLocation::Data location;
  SimPermission::Data permission;
  SimMotionActivity::Data motion;
  SimSensors::Data sensors;
  SimNetwork::Data network;
  SimDevice::Data device;
  SimLifecycle::Data lifecycle;
  SimWakeUps::Data wakeUps;
  // Declared after the Data locals, the lock is destroyed before them, so the old data's
  // destructors run unlocked.
  platform::MutexLock lock(mutex());
  detachAllLocked();
  location = location_.resetLocked();
  permission = permission_.resetLocked();
  motion = motion_.resetLocked();
  sensors = sensors_.resetLocked();
  network = network_.resetLocked();
  device = device_.resetLocked();
  lifecycle = lifecycle_.resetLocked();
  wakeUps = wakeUps_.resetLocked();
}

// Only these four parts are told to detach their clients.
void WorldState::detachAllLocked() {
  location_.detachAllLocked();
  motion_.detachAllLocked();
  sensors_.detachAllLocked();
  network_.detachAllLocked();
}

void WorldState::postNotification(const char* name) {
  NotificationCenter::shared().post(name, Dictionary::object(), &Application::shared());
}

}  // namespace platform::sim
