#include "Platform/ReactNative/Packages/PushNotificationPackage.hpp"

#include <utility>

namespace rn {

struct PushNotificationPackage::State {
  std::mutex mutex;
  int starts = 0;
  std::vector<std::vector<uint8_t>> tokens;
  std::vector<platform::Error> errors;
  std::vector<BackgroundNotification> notifications;
  std::function<void()> startHook;
};

PushNotificationPackage::State& PushNotificationPackage::state() {
  static State* s = new State();
  return *s;
}

void PushNotificationPackage::startMonitorNotifications() {
  std::function<void()> hook;
  {
    std::lock_guard lock(state().mutex);
    ++state().starts;
    hook = state().startHook;
  }
  if (hook) {
    hook();
  }
}

void PushNotificationPackage::didRegisterForRemoteNotificationsWithDeviceToken(
    const std::vector<uint8_t>& deviceToken) {
  std::lock_guard lock(state().mutex);
  state().tokens.push_back(deviceToken);
}

void PushNotificationPackage::didFailToRegisterForRemoteNotificationsWithError(
    const platform::Error& error) {
  std::lock_guard lock(state().mutex);
  state().errors.push_back(error);
}

void PushNotificationPackage::didReceiveBackgroundNotification(
    const platform::Dictionary& userInfo, CompletionHandler completionHandler) {
  std::lock_guard lock(state().mutex);
  state().notifications.push_back({userInfo, std::move(completionHandler)});
}

int PushNotificationPackage::monitoringStarts() {
  std::lock_guard lock(state().mutex);
  return state().starts;
}

std::vector<std::vector<uint8_t>> PushNotificationPackage::deviceTokens() {
  std::lock_guard lock(state().mutex);
  return state().tokens;
}

std::vector<platform::Error> PushNotificationPackage::registrationErrors() {
  std::lock_guard lock(state().mutex);
  return state().errors;
}

std::vector<PushNotificationPackage::BackgroundNotification>
PushNotificationPackage::takeBackgroundNotifications() {
  std::lock_guard lock(state().mutex);
  return std::exchange(state().notifications, {});
}

void PushNotificationPackage::setStartHook(std::function<void()> hook) {
  std::lock_guard lock(state().mutex);
  state().startHook = std::move(hook);
}

void PushNotificationPackage::resetForTesting() {
  std::vector<BackgroundNotification> dropped;
  std::lock_guard lock(state().mutex);
  state().starts = 0;
  state().tokens.clear();
  state().errors.clear();
  dropped.swap(state().notifications);
  state().startHook = nullptr;
}

}  // namespace rn
