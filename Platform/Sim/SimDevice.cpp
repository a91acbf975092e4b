/*
 * Keeps the simulated device's settings in one Data block, guarded by the world's lock. Setters
 * change Data under the lock. Any notification or completion is posted to the main loop only after
 * the lock is released, so code run from the loop can call back into the device. The Locked
 * members serve the rest of the world, which already holds the lock.
 */
#include "Platform/Sim/SimDevice.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform::sim {

SimDevice::SimDevice(WorldState& world) : world_(world) {}

platform::Mutex& SimDevice::mutex() const {
  return world_.mutex();
}

Dictionary SimDevice::defaultInfoDictionary() {
  Dictionary info = Dictionary::object();
  info["CFBundleIdentifier"] = "com.velmora.app";
  info["UIBackgroundModes"] = Dictionary::array({"location", "fetch"});
  return info;
}

// Puts the defaults back and returns the state it replaced.
SimDevice::Data SimDevice::resetLocked() {
  return std::exchange(d_, Data{});
}

bool SimDevice::hasBackgroundModeLocked(const std::string& mode) const {
  // A missing "UIBackgroundModes" key, or one that is not an array, reads as no modes.
  const auto& modes =
      d_.info.contains("UIBackgroundModes") ? d_.info["UIBackgroundModes"] : Dictionary::array();
  return modes.is_array() && std::find(modes.begin(), modes.end(), mode) != modes.end();
}

void SimDevice::setBattery(float level, BatteryState state) {
  std::vector<const char*> notices;
  {
    platform::MutexLock lock(mutex());
    // A NaN or infinite level keeps the current one. Other levels are clamped, so 1.5 becomes 1.0
    // and -0.2 becomes 0.
    level = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : d_.batteryLevel;
    // Notices go out only while monitoring is on, and only for a value that changed. They are
    // posted after the lock is released.
    if (d_.batteryMonitoring && level != d_.batteryLevel) {
      notices.push_back(kBatteryLevelDidChangeNotification);
    }
    if (d_.batteryMonitoring && state != d_.batteryState) {
      notices.push_back(kBatteryStateDidChangeNotification);
    }
    d_.batteryLevel = level;
    d_.batteryState = state;
  }
  for (const char* name : notices) {
    MainLoop::shared().post([this, name] { world_.postNotification(name); });
  }
}

float SimDevice::batteryLevel() const {
  platform::MutexLock lock(mutex());
  return d_.batteryLevel;
}

BatteryState SimDevice::batteryState() const {
  platform::MutexLock lock(mutex());
  return d_.batteryState;
}

void SimDevice::setBatteryMonitoring(bool enabled) {
  platform::MutexLock lock(mutex());
  // A terminated app cannot switch monitoring on or off.
  if (world_.lifecycle().stateLocked() != AppLifecycle::Terminated) {
    d_.batteryMonitoring = enabled;
  }
}

bool SimDevice::batteryMonitoring() const {
  platform::MutexLock lock(mutex());
  return d_.batteryMonitoring;
}

void SimDevice::setLowPowerMode(bool enabled) {
  {
    platform::MutexLock lock(mutex());
    // Setting the current value again posts nothing.
    if (d_.lowPower == enabled) {
      return;
    }
    d_.lowPower = enabled;
  }
  MainLoop::shared().post([this] { world_.postNotification(kPowerStateDidChangeNotification); });
}

bool SimDevice::lowPowerMode() const {
  platform::MutexLock lock(mutex());
  return d_.lowPower;
}

void SimDevice::setInfoDictionary(const Dictionary& info) {
  platform::MutexLock lock(mutex());
  // Anything but an object becomes an empty object, so later lookups always see an object.
  d_.info = info.is_object() ? info : Dictionary::object();
}

Dictionary SimDevice::infoDictionary() const {
  platform::MutexLock lock(mutex());
  return d_.info;
}

void SimDevice::setNotificationPromptAnswer(bool allow) {
  platform::MutexLock lock(mutex());
  d_.notificationAnswer = allow;
}

NotificationAuthorizationStatus SimDevice::notificationStatus() const {
  platform::MutexLock lock(mutex());
  return d_.notificationStatus;
}

void SimDevice::requestNotificationAuthorization(std::function<void(bool)> completion) {
  bool granted = false;
  {
    platform::MutexLock lock(mutex());
    // Only the first request answers the prompt. Later requests report the settled status,
    // whatever the answer is set to by then.
    if (d_.notificationStatus == NotificationAuthorizationStatus::NotDetermined) {
      d_.notificationStatus = d_.notificationAnswer ? NotificationAuthorizationStatus::Authorized
                                                    : NotificationAuthorizationStatus::Denied;
    }
    granted = d_.notificationStatus == NotificationAuthorizationStatus::Authorized;
  }
  if (completion) {
    MainLoop::shared().post([completion = std::move(completion), granted] { completion(granted); });
  }
}

void SimDevice::setOpensOtherURLs(bool opens) {
  platform::MutexLock lock(mutex());
  d_.opensOtherURLs = opens;
}

void SimDevice::openURL(const std::string& url, std::function<void(bool)> completion) {
  bool opened = false;
  {
    platform::MutexLock lock(mutex());
    // The settings URL always opens. Any other URL opens only when it is non-empty and
    // setOpensOtherURLs allowed it. Only opened URLs are recorded.
    opened = url == kOpenSettingsURLString || (d_.opensOtherURLs && !url.empty());
    if (opened) {
      d_.openedURLs.push_back(url);
    }
  }
  if (completion) {
    MainLoop::shared().post([completion = std::move(completion), opened] { completion(opened); });
  }
}

std::vector<std::string> SimDevice::openedURLs() const {
  platform::MutexLock lock(mutex());
  return d_.openedURLs;
}

}  // namespace platform::sim
