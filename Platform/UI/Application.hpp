#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"

namespace platform {

// Lifecycle notifications, posted on NotificationCenter::shared() on the main
// thread, with the Application as sender.
inline constexpr const char* kApplicationWillResignActiveNotification =
    "ApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification =
    "ApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "ApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification =
    "ApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillTerminateNotification =
    "ApplicationWillTerminateNotification";
// Battery changes are posted only while battery monitoring is on.
inline constexpr const char* kBatteryLevelDidChangeNotification =
    "BatteryLevelDidChangeNotification";
inline constexpr const char* kBatteryStateDidChangeNotification =
    "BatteryStateDidChangeNotification";
// Low-power mode was switched on or off.
inline constexpr const char* kPowerStateDidChangeNotification = "PowerStateDidChangeNotification";

// The URL that opens this app's page in the system settings.
inline constexpr const char* kOpenSettingsURLString = "app-settings:";

enum class ApplicationState : int64_t { Active = 0, Inactive = 1, Background = 2 };

enum class BatteryState : int64_t { Unknown = 0, Unplugged = 1, Charging = 2, Full = 3 };

enum class NotificationAuthorizationStatus : int64_t {
  NotDetermined = 0,
  Denied = 1,
  Authorized = 2,
};

using BackgroundTaskIdentifier = uint64_t;
// Never a real task: what beginning a task answers when the app cannot have one.
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

// What background time the app has while in the foreground: no limit.
inline constexpr double kBackgroundTimeUnlimited = std::numeric_limits<double>::max();

// The running app as the system sees it: its state, background tasks and
// background time, the settings URL, its Info dictionary, the user's
// notification permission, the battery and low-power mode. One per process,
// created on first use and never destroyed. Every operation is safe from any
// thread; completions and expiration handlers run on the main thread, never
// inside the call that started them.
class Application {
 public:
  static Application& shared();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  ApplicationState applicationState() const;

  // Asks for time to finish work in the background. `expirationHandler` runs on
  // main when that time runs out; it must end the task, and the system ends it
  // anyway right after. Answers kInvalidBackgroundTask when the app is being
  // terminated. Each identifier is new for the process.
  BackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler);
  BackgroundTaskIdentifier beginBackgroundTask(const std::string& name,
                                               std::function<void()> expirationHandler);
  // Ends the task; ending an unknown, ended or invalid identifier does nothing.
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  // Open tasks, oldest first.
  std::vector<BackgroundTaskIdentifier> openBackgroundTasks() const;
  // Seconds the app may still run in the background; kBackgroundTimeUnlimited
  // while it is in the foreground.
  double backgroundTimeRemaining() const;

  // Opens a URL (kOpenSettingsURLString for the app's settings). `completion`,
  // when given, hears on main whether it opened.
  void openURL(const std::string& url, std::function<void(bool)> completion = {});

  // The app's Info dictionary and its "UIBackgroundModes" list.
  Dictionary infoDictionary() const;
  std::vector<std::string> backgroundModes() const;
  // True when "UIBackgroundModes" lists `mode` (e.g. "location").
  bool hasBackgroundMode(const std::string& mode) const;

  // The user's answer to showing notifications. The first request asks the
  // user; later ones answer the recorded choice. `completion` runs on main.
  NotificationAuthorizationStatus notificationAuthorizationStatus() const;
  void requestNotificationAuthorization(std::function<void(bool granted)> completion);

  // Battery readings are only there while monitoring is on: the level is then
  // 0..1, otherwise -1, and the state Unknown.
  void setBatteryMonitoringEnabled(bool enabled);
  bool isBatteryMonitoringEnabled() const;
  float batteryLevel() const;
  BatteryState batteryState() const;

  bool isLowPowerModeEnabled() const;

  // True once the process was launched into the background (by a region
  // crossing, a significant change or a wake-up) until it next becomes active.
  bool launchedInBackground() const;

  // Test helper: runs every open task's expiration handler on main (in a later
  // turn), then ends what they left open, as the system does when the
  // background time runs out.
  void expireBackgroundTasksForTesting();
  // The same for one task; answers false when it is not open.
  bool expireBackgroundTaskForTesting(BackgroundTaskIdentifier identifier);

 private:
  Application() = default;
};

}  // namespace platform
