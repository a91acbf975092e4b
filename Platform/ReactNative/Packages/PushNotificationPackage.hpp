#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/ReactNative/ApplicationDelegate.hpp"

namespace rn {

// Stand-in for the push-notification package's class entry points: starting
// its monitoring, the registration result and background notifications. It
// records what it is given; a background notification's completion handler is
// kept until a test takes it (or handed to the test's handler), since only the
// package may call it. Safe from any thread.
class PushNotificationPackage {
 public:
  using CompletionHandler = ApplicationDelegate::FetchCompletionHandler;
  struct BackgroundNotification {
    platform::Dictionary userInfo;
    CompletionHandler completionHandler;
  };

  static void startMonitorNotifications();
  static void didRegisterForRemoteNotificationsWithDeviceToken(
      const std::vector<uint8_t>& deviceToken);
  static void didFailToRegisterForRemoteNotificationsWithError(const platform::Error& error);
  static void didReceiveBackgroundNotification(const platform::Dictionary& userInfo,
                                               CompletionHandler completionHandler);

  // Test controls.
  static int monitoringStarts();
  static std::vector<std::vector<uint8_t>> deviceTokens();
  static std::vector<platform::Error> registrationErrors();
  // Hands over the kept notifications with their handlers and forgets them.
  static std::vector<BackgroundNotification> takeBackgroundNotifications();
  // Runs when monitoring starts.
  static void setStartHook(std::function<void()> hook);
  static void resetForTesting();

 private:
  struct State;
  static State& state();
};

}  // namespace rn
