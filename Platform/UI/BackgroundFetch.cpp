#include "Platform/UI/BackgroundFetch.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

namespace {
sim::WorldState& world() {
  return sim::SimWorld::shared().state();
}
}  // namespace

BackgroundFetch& BackgroundFetch::shared() {
  static BackgroundFetch* fetch = new BackgroundFetch();
  return *fetch;
}

void BackgroundFetch::addListener(const std::string& name, Callback onFetch, Callback onTimeout) {
  world().addFetchListener(name, std::move(onFetch), std::move(onTimeout));
}

void BackgroundFetch::removeListener(const std::string& name) {
  world().removeFetchListener(name);
}

bool BackgroundFetch::hasListener(const std::string& name) const {
  auto names = world().fetchListenerNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> BackgroundFetch::listenerNames() const {
  return world().fetchListenerNames();
}

void BackgroundFetch::configure(double minimumInterval, std::function<void(bool)> completion) {
  world().configureFetch(minimumInterval, std::move(completion));
}

bool BackgroundFetch::isConfigured() const {
  return world().fetchConfigured();
}

double BackgroundFetch::minimumInterval() const {
  return world().fetchMinimumInterval();
}

void BackgroundFetch::finish(const std::string& taskId) {
  world().finishFetch(taskId);
}

std::vector<std::string> BackgroundFetch::pendingTasks() const {
  return world().pendingFetchTasks();
}

std::vector<std::string> BackgroundFetch::fireForTesting() {
  return world().fireFetch();
}

void BackgroundFetch::timeOutForTesting() {
  world().timeOutFetches();
}

}  // namespace platform
