#include "Platform/UI/Application.hpp"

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

Application& Application::shared() {
  static Application* application = new Application();
  return *application;
}

ApplicationState Application::applicationState() const {
  return world().applicationState();
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::function<void()> expirationHandler) {
  return world().beginBackgroundTask("", std::move(expirationHandler));
}

BackgroundTaskIdentifier Application::beginBackgroundTask(const std::string& name,
                                                          std::function<void()> expirationHandler) {
  return world().beginBackgroundTask(name, std::move(expirationHandler));
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  if (identifier != kInvalidBackgroundTask) {
    world().endBackgroundTask(identifier);
  }
}

std::vector<BackgroundTaskIdentifier> Application::openBackgroundTasks() const {
  return world().openBackgroundTasks();
}

double Application::backgroundTimeRemaining() const {
  return world().backgroundTimeRemaining();
}

void Application::openURL(const std::string& url, std::function<void(bool)> completion) {
  world().openURL(url, std::move(completion));
}

Dictionary Application::infoDictionary() const {
  return world().infoDictionary();
}

std::vector<std::string> Application::backgroundModes() const {
  std::vector<std::string> modes;
  Dictionary info = world().infoDictionary();
  auto it = info.find("UIBackgroundModes");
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
  auto modes = backgroundModes();
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

NotificationAuthorizationStatus Application::notificationAuthorizationStatus() const {
  return world().notificationStatus();
}

void Application::requestNotificationAuthorization(std::function<void(bool granted)> completion) {
  world().requestNotificationAuthorization(std::move(completion));
}

void Application::setBatteryMonitoringEnabled(bool enabled) {
  world().setBatteryMonitoring(enabled);
}

bool Application::isBatteryMonitoringEnabled() const {
  return world().batteryMonitoring();
}

float Application::batteryLevel() const {
  return world().batteryMonitoring() ? world().batteryLevel() : -1.0f;
}

BatteryState Application::batteryState() const {
  return world().batteryMonitoring() ? world().batteryState() : BatteryState::Unknown;
}

bool Application::isLowPowerModeEnabled() const {
  return world().lowPowerMode();
}

bool Application::launchedInBackground() const {
  return world().launchedInBackground();
}

void Application::expireBackgroundTasksForTesting() {
  world().expireBackgroundTasks();
}

bool Application::expireBackgroundTaskForTesting(BackgroundTaskIdentifier identifier) {
  return world().expireBackgroundTask(identifier);
}

}  // namespace platform
