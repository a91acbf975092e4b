#include "Platform/UI/BackgroundFetch.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

BackgroundFetch& BackgroundFetch::shared() {
  return platform::LeakedSingleton<BackgroundFetch>::instance(
      [] { return std::unique_ptr<BackgroundFetch>(new BackgroundFetch()); });
}

void BackgroundFetch::addListener(const std::string& name, Callback onFetch, Callback onTimeout) {
  sim::SimWorld::sharedState().wakeUps().addListener(name, std::move(onFetch),
                                                     std::move(onTimeout));
}

void BackgroundFetch::removeListener(const std::string& name) {
  sim::SimWorld::sharedState().wakeUps().removeListener(name);
}

bool BackgroundFetch::hasListener(const std::string& name) const {
  auto names = sim::SimWorld::sharedState().wakeUps().listenerNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> BackgroundFetch::listenerNames() const {
  return sim::SimWorld::sharedState().wakeUps().listenerNames();
}

void BackgroundFetch::configure(double minimumInterval, std::function<void(bool)> completion) {
  sim::SimWorld::sharedState().wakeUps().configure(minimumInterval, std::move(completion));
}

bool BackgroundFetch::isConfigured() const {
  return sim::SimWorld::sharedState().wakeUps().configured();
}

double BackgroundFetch::minimumInterval() const {
  return sim::SimWorld::sharedState().wakeUps().minimumInterval();
}

void BackgroundFetch::finish(const std::string& taskId) {
  sim::SimWorld::sharedState().wakeUps().finish(taskId);
}

std::vector<std::string> BackgroundFetch::pendingTasks() const {
  return sim::SimWorld::sharedState().wakeUps().pendingTasks();
}

std::vector<std::string> BackgroundFetch::fireForTesting() {
  return sim::SimWorld::sharedState().wakeUps().fire(true);
}

void BackgroundFetch::timeOutForTesting() {
  sim::SimWorld::sharedState().wakeUps().timeOut();
}

}  // namespace platform
