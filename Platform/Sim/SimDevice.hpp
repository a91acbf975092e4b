#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sim/SimClients.hpp"
#include "Platform/UI/Application.hpp"

namespace platform::sim {

class WorldState;

// The simulated device and its settings: battery and its monitoring, low-power
// mode, the app's Info dictionary, the notification permission and the URLs
// the device opens. Part of WorldState, behind its lock; notifications and
// completions are posted to the main loop.
class SimDevice {
 public:
  // Everything a reset puts back.
  struct Data {
    float batteryLevel = 0.8f;
    BatteryState batteryState = BatteryState::Unplugged;
    bool batteryMonitoring = false;
    bool lowPower = false;
    Dictionary info = defaultInfoDictionary();
    NotificationAuthorizationStatus notificationStatus =
        NotificationAuthorizationStatus::NotDetermined;
    bool notificationAnswer = true;
    bool opensOtherURLs = false;
    std::vector<std::string> openedURLs;
  };

  explicit SimDevice(WorldState& world);
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  void setBattery(float level, BatteryState state) EXCLUDES(mutex());
  float batteryLevel() const EXCLUDES(mutex());
  BatteryState batteryState() const EXCLUDES(mutex());
  void setBatteryMonitoring(bool enabled) EXCLUDES(mutex());
  bool batteryMonitoring() const EXCLUDES(mutex());
  void setLowPowerMode(bool enabled) EXCLUDES(mutex());
  bool lowPowerMode() const EXCLUDES(mutex());
  void setInfoDictionary(const Dictionary& info) EXCLUDES(mutex());
  Dictionary infoDictionary() const EXCLUDES(mutex());
  void setNotificationPromptAnswer(bool allow) EXCLUDES(mutex());
  NotificationAuthorizationStatus notificationStatus() const EXCLUDES(mutex());
  void requestNotificationAuthorization(std::function<void(bool)> completion) EXCLUDES(mutex());
  void setOpensOtherURLs(bool opens) EXCLUDES(mutex());
  void openURL(const std::string& url, std::function<void(bool)> completion) EXCLUDES(mutex());
  std::vector<std::string> openedURLs() const EXCLUDES(mutex());

  // For the other parts, with the lock held.
  Data resetLocked() REQUIRES(mutex());
  // The Info dictionary's "UIBackgroundModes" holds `mode`.
  bool hasBackgroundModeLocked(const std::string& mode) const REQUIRES(mutex());
  bool lowPowerLocked() const REQUIRES(mutex()) { return d_.lowPower; }
  // The process ends: battery monitoring goes with it.
  void processEndedLocked() REQUIRES(mutex()) { d_.batteryMonitoring = false; }

 private:
  static Dictionary defaultInfoDictionary();
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex());

  WorldState& world_;
  Data d_ GUARDED_BY(mutex());
};

}  // namespace platform::sim
