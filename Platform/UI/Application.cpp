#include "Platform/UI/Application.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

Application& Application::shared() {
  return platform::LeakedSingleton<Application>::instance(
      [] { return std::unique_ptr<Application>(new Application()); });
}

ApplicationState Application::applicationState() const {
  return sim::SimWorld::sharedState().lifecycle().applicationState();
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::function<void()> expirationHandler) {
  return sim::SimWorld::sharedState().lifecycle().beginBackgroundTask("",
                                                                      std::move(expirationHandler));
}

BackgroundTaskIdentifier Application::beginBackgroundTask(const std::string& name,
                                                          std::function<void()> expirationHandler) {
  return sim::SimWorld::sharedState().lifecycle().beginBackgroundTask(name,
                                                                      std::move(expirationHandler));
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  if (identifier != kInvalidBackgroundTask) {
    sim::SimWorld::sharedState().lifecycle().endBackgroundTask(identifier);
  }
}

std::vector<BackgroundTaskIdentifier> Application::openBackgroundTasks() const {
  return sim::SimWorld::sharedState().lifecycle().openBackgroundTasks();
}

double Application::backgroundTimeRemaining() const {
  return sim::SimWorld::sharedState().lifecycle().backgroundTimeRemaining();
}

void Application::openURL(const std::string& url, std::function<void(bool)> completion) {
  sim::SimWorld::sharedState().device().openURL(url, std::move(completion));
}

Dictionary Application::infoDictionary() const {
  return sim::SimWorld::sharedState().device().infoDictionary();
}

std::vector<std::string> Application::backgroundModes() const {
  std::vector<std::string> modes;
  Dictionary info = sim::SimWorld::sharedState().device().infoDictionary();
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
  return sim::SimWorld::sharedState().device().notificationStatus();
}

void Application::requestNotificationAuthorization(std::function<void(bool granted)> completion) {
  sim::SimWorld::sharedState().device().requestNotificationAuthorization(std::move(completion));
}

void Application::setBatteryMonitoringEnabled(bool enabled) {
  sim::SimWorld::sharedState().device().setBatteryMonitoring(enabled);
}

bool Application::isBatteryMonitoringEnabled() const {
  return sim::SimWorld::sharedState().device().batteryMonitoring();
}

float Application::batteryLevel() const {
  return sim::SimWorld::sharedState().device().batteryMonitoring()
             ? sim::SimWorld::sharedState().device().batteryLevel()
             : -1.0f;
}

BatteryState Application::batteryState() const {
  return sim::SimWorld::sharedState().device().batteryMonitoring()
             ? sim::SimWorld::sharedState().device().batteryState()
             : BatteryState::Unknown;
}

bool Application::isLowPowerModeEnabled() const {
  return sim::SimWorld::sharedState().device().lowPowerMode();
}

bool Application::launchedInBackground() const {
  return sim::SimWorld::sharedState().lifecycle().launchedInBackground();
}

void Application::expireBackgroundTasksForTesting() {
  sim::SimWorld::sharedState().lifecycle().expireBackgroundTasks();
}

bool Application::expireBackgroundTaskForTesting(BackgroundTaskIdentifier identifier) {
  return sim::SimWorld::sharedState().lifecycle().expireBackgroundTask(identifier);
}

}  // namespace platform
