#include "Platform/Motion/MotionActivityManager.hpp"

#include <utility>

#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

namespace {
sim::WorldState& world() {
  return sim::SimWorld::shared().state();
}
}  // namespace

MotionActivityManager::MotionActivityManager() : client_(std::make_shared<sim::ActivityClient>()) {
  world().registerActivityClient(client_);
}

MotionActivityManager::~MotionActivityManager() {
  world().stopActivityUpdates(client_);
}

bool MotionActivityManager::isActivityAvailable() {
  return world().motionActivityAvailable();
}

void MotionActivityManager::queryActivity(double from, double to, Queue queue,
                                          QueryHandler handler) {
  world().queryActivity(from, to, std::move(queue), std::move(handler));
}

void MotionActivityManager::startActivityUpdates(Queue queue, UpdateHandler handler) {
  world().startActivityUpdates(client_, std::move(queue), std::move(handler));
}

void MotionActivityManager::stopActivityUpdates() {
  world().stopActivityUpdates(client_);
}

bool MotionActivityManager::isUpdating() const {
  return world().activityUpdating(client_);
}

}  // namespace platform
