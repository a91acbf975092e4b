#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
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

  void setBattery(float level, BatteryState state);
  float batteryLevel() const;
  BatteryState batteryState() const;
  void setBatteryMonitoring(bool enabled);
  bool batteryMonitoring() const;
  void setLowPowerMode(bool enabled);
  bool lowPowerMode() const;
  void setInfoDictionary(const Dictionary& info);
  Dictionary infoDictionary() const;
  void setNotificationPromptAnswer(bool allow);
  NotificationAuthorizationStatus notificationStatus() const;
  void requestNotificationAuthorization(std::function<void(bool)> completion);
  void setOpensOtherURLs(bool opens);
  void openURL(const std::string& url, std::function<void(bool)> completion);
  std::vector<std::string> openedURLs() const;

  // For the other parts, with the lock held.
  Data resetLocked();
  // The Info dictionary's "UIBackgroundModes" holds `mode`.
  bool hasBackgroundModeLocked(const std::string& mode) const;
  bool lowPowerLocked() const { return d_.lowPower; }
  // The process ends: battery monitoring goes with it.
  void processEndedLocked() { d_.batteryMonitoring = false; }

 private:
  static Dictionary defaultInfoDictionary();
  std::mutex& mutex() const;

  WorldState& world_;
  Data d_;
};

}  // namespace platform::sim
