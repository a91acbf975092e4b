/*
 * Gives the app one process-wide front to the simulated world's wake-up service. Every method
 * forwards to `world().wakeUps()`, so listeners, configuration and pending task identifiers all
 * live there, and this object holds no state of its own. A test drives one cycle by configuring,
 * firing, and then finishing or timing out the handed-out tasks.
 */
#include "Platform/UI/BackgroundFetch.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

using sim::world;

// Built by the lambda on the first call and never destroyed, so references to it stay valid
// through process exit.
BackgroundFetch& BackgroundFetch::shared() {
  return platform::LeakedSingleton<BackgroundFetch>::instance(
      [] { return std::unique_ptr<BackgroundFetch>(new BackgroundFetch()); });
}

void BackgroundFetch::addListener(const std::string& name, Callback onFetch, Callback onTimeout) {
  world().wakeUps().addListener(name, std::move(onFetch), std::move(onTimeout));
}

void BackgroundFetch::removeListener(const std::string& name) {
  world().wakeUps().removeListener(name);
}

bool BackgroundFetch::hasListener(const std::string& name) const {
  // Copies the names and searches the copy linearly, so another thread can add or remove a
  // listener before the caller acts on the answer.
  auto names = world().wakeUps().listenerNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> BackgroundFetch::listenerNames() const {
  return world().wakeUps().listenerNames();
}

void BackgroundFetch::configure(double minimumInterval, std::function<void(bool)> completion) {
  world().wakeUps().configure(minimumInterval, std::move(completion));
}

bool BackgroundFetch::isConfigured() const {
  return world().wakeUps().configured();
}

double BackgroundFetch::minimumInterval() const {
  return world().wakeUps().minimumInterval();
}

void BackgroundFetch::finish(const std::string& taskId) {
  world().wakeUps().finish(taskId);
}

std::vector<std::string> BackgroundFetch::pendingTasks() const {
  return world().wakeUps().pendingTasks();
}

std::vector<std::string> BackgroundFetch::fireForTesting() {
  // The answered identifiers are the ones to pass to `finish` or to let time out.
  return world().wakeUps().fire(true);
}

void BackgroundFetch::timeOutForTesting() {
  world().wakeUps().timeOut();
}

}  // namespace platform
