#include "Platform/Motion/MotionActivityManager.hpp"

#include <utility>

#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

MotionActivityManager::MotionActivityManager() : client_(std::make_shared<sim::ActivityClient>()) {
  sim::SimWorld::sharedState().motion().registerActivityClient(client_);
}

MotionActivityManager::~MotionActivityManager() {
  sim::SimWorld::sharedState().motion().stopActivityUpdates(client_);
}

bool MotionActivityManager::isActivityAvailable() {
  return sim::SimWorld::sharedState().motion().motionActivityAvailable();
}

void MotionActivityManager::queryActivity(double from, double to, Queue queue,
                                          QueryHandler handler) {
  sim::SimWorld::sharedState().motion().queryActivity(from, to, std::move(queue),
                                                      std::move(handler));
}

void MotionActivityManager::startActivityUpdates(Queue queue, UpdateHandler handler) {
  sim::SimWorld::sharedState().motion().startActivityUpdates(client_, std::move(queue),
                                                             std::move(handler));
}

void MotionActivityManager::stopActivityUpdates() {
  sim::SimWorld::sharedState().motion().stopActivityUpdates(client_);
}

bool MotionActivityManager::isUpdating() const {
  return sim::SimWorld::sharedState().motion().activityUpdating(client_);
}

}  // namespace platform
