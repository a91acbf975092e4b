/*
 * Forwards each activity-recognition call to the motion service of the simulated world, naming
 * this manager by its shared client record. The constructor registers the record, start, stop and
 * status calls pass it back, and the destructor stops its updates.
 */
#include "Platform/Motion/MotionActivityManager.hpp"

#include <utility>

#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

using sim::world;

// One client record per manager, created and registered here; every later call that takes a client
// hands the world this same record.
MotionActivityManager::MotionActivityManager() : client_(std::make_shared<sim::ActivityClient>()) {
  world().motion().registerActivityClient(client_);
}

MotionActivityManager::~MotionActivityManager() {
  world().motion().stopActivityUpdates(client_);
}

bool MotionActivityManager::isActivityAvailable() {
  return world().motion().motionActivityAvailable();
}

// The query passes no client, so it reads nothing from this manager's update state and leaves it
// unchanged.
void MotionActivityManager::queryActivity(double from, double to, Queue queue,
                                          QueryHandler handler) {
  world().motion().queryActivity(from, to, std::move(queue), std::move(handler));
}

void MotionActivityManager::startActivityUpdates(Queue queue, UpdateHandler handler) {
  world().motion().startActivityUpdates(client_, std::move(queue), std::move(handler));
}

void MotionActivityManager::stopActivityUpdates() {
  world().motion().stopActivityUpdates(client_);
}

bool MotionActivityManager::isUpdating() const {
  return world().motion().activityUpdating(client_);
}

}  // namespace platform
