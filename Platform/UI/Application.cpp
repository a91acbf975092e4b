/*
 * Forwards each call to the lifecycle or device model reached through sim::world(), so the
 * Application object holds no state of its own. shared() hands out the one instance, built through
 * LeakedSingleton, and its lambda can call the private constructor because it is written inside a
 * member. Battery readings are gated here on the monitoring flag, and the background-mode helpers
 * read the list from the device's Info dictionary.
 */
#include "Platform/UI/Application.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

using sim::world;

Application& Application::shared() {
  return platform::LeakedSingleton<Application>::instance(
      [] { return std::unique_ptr<Application>(new Application()); });
}

ApplicationState Application::applicationState() const {
  return world().lifecycle().applicationState();
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::function<void()> expirationHandler) {
  // The unnamed form passes an empty name.
  return world().lifecycle().beginBackgroundTask("", std::move(expirationHandler));
}

BackgroundTaskIdentifier Application::beginBackgroundTask(const std::string& name,
                                                          std::function<void()> expirationHandler) {
  return world().lifecycle().beginBackgroundTask(name, std::move(expirationHandler));
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  // The invalid identifier is filtered out here and never reaches the lifecycle.
  if (identifier != kInvalidBackgroundTask) {
    world().lifecycle().endBackgroundTask(identifier);
  }
}

std::vector<BackgroundTaskIdentifier> Application::openBackgroundTasks() const {
  return world().lifecycle().openBackgroundTasks();
}

double Application::backgroundTimeRemaining() const {
  return world().lifecycle().backgroundTimeRemaining();
}

void Application::openURL(const std::string& url, std::function<void(bool)> completion) {
  world().device().openURL(url, std::move(completion));
}

Dictionary Application::infoDictionary() const {
  return world().device().infoDictionary();
}

std::vector<std::string> Application::backgroundModes() const {
  std::vector<std::string> modes;
  Dictionary info = world().device().infoDictionary();
  auto it = info.find("UIBackgroundModes");
  // A missing key or a non-array value gives an empty list; non-string entries are skipped, so
  // ["location", 3, "fetch"] yields location and fetch.
  if (it == info.end() || !it->is_array()) {
    return modes;
  }
  for (const auto& mode : *it) {
    if (mode.is_string()) {
      modes.push_back(mode.get<std::string>());
    }
  }
  return modes;
}

bool Application::hasBackgroundMode(const std::string& mode) const {
  // Rebuilds the list from the Info dictionary on each call, then searches it linearly.
  auto modes = backgroundModes();
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

NotificationAuthorizationStatus Application::notificationAuthorizationStatus() const {
  return world().device().notificationStatus();
}

void Application::requestNotificationAuthorization(std::function<void(bool granted)> completion) {
  world().device().requestNotificationAuthorization(std::move(completion));
}

void Application::setBatteryMonitoringEnabled(bool enabled) {
  world().device().setBatteryMonitoring(enabled);
}

bool Application::isBatteryMonitoringEnabled() const {
  return world().device().batteryMonitoring();
}

float Application::batteryLevel() const {
  // Answers -1 while monitoring is off, whatever the device's level.
  return world().device().batteryMonitoring() ? world().device().batteryLevel() : -1.0f;
}

BatteryState Application::batteryState() const {
  // Answers Unknown while monitoring is off.
  return world().device().batteryMonitoring() ? world().device().batteryState()
                                              : BatteryState::Unknown;
}

bool Application::isLowPowerModeEnabled() const {
  return world().device().lowPowerMode();
}

bool Application::launchedInBackground() const {
  return world().lifecycle().launchedInBackground();
}

void Application::expireBackgroundTasksForTesting() {
  // Forwards to the lifecycle, which runs the expiration handlers and ends the tasks they leave
  // open.
  world().lifecycle().expireBackgroundTasks();
}

bool Application::expireBackgroundTaskForTesting(BackgroundTaskIdentifier identifier) {
  return world().lifecycle().expireBackgroundTask(identifier);
}

}  // namespace platform
