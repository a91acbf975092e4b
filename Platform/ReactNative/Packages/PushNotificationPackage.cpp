/*
 * Keeps what the package's class entry points receive in one state object under a mutex, and that
 * object is never destroyed. It holds a count of monitoring starts, device tokens, registration
 * errors, and background notifications with their completion handlers. Tests read copies of the
 * records, take the notifications and their handlers out, and set a hook that runs on each start.
 * No completion handler is called here; whoever takes a notification owns its handler.
 */
#include "Platform/ReactNative/Packages/PushNotificationPackage.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

#include <utility>

namespace rn {

struct PushNotificationPackage::State {
  platform::Mutex mutex;
  int starts GUARDED_BY(mutex) = 0;
  std::vector<std::vector<uint8_t>> tokens GUARDED_BY(mutex);
  std::vector<platform::Error> errors GUARDED_BY(mutex);
  std::vector<BackgroundNotification> notifications GUARDED_BY(mutex);
  std::function<void()> startHook GUARDED_BY(mutex);
};

PushNotificationPackage::State& PushNotificationPackage::state() {
  return platform::LeakedSingleton<State>::instance();
}

void PushNotificationPackage::startMonitorNotifications() {
  std::function<void()> hook;
  {
    platform::MutexLock lock(state().mutex);
    // The count rises before the hook runs, so a hook that reads monitoringStarts sees its own
    // start.
    ++state().starts;
    hook = state().startHook;
  }
  // The hook runs after the lock is released, so it may call the other entry points.
  if (hook) {
    hook();
  }
}

void PushNotificationPackage::didRegisterForRemoteNotificationsWithDeviceToken(
    const std::vector<uint8_t>& deviceToken) {
  platform::MutexLock lock(state().mutex);
  state().tokens.push_back(deviceToken);
}

void PushNotificationPackage::didFailToRegisterForRemoteNotificationsWithError(
    const platform::Error& error) {
  platform::MutexLock lock(state().mutex);
  state().errors.push_back(error);
}

void PushNotificationPackage::didReceiveBackgroundNotification(
    const platform::Dictionary& userInfo, CompletionHandler completionHandler) {
  platform::MutexLock lock(state().mutex);
  state().notifications.push_back({userInfo, std::move(completionHandler)});
}

int PushNotificationPackage::monitoringStarts() {
  platform::MutexLock lock(state().mutex);
  return state().starts;
}

std::vector<std::vector<uint8_t>> PushNotificationPackage::deviceTokens() {
  platform::MutexLock lock(state().mutex);
  return state().tokens;
}

std::vector<platform::Error> PushNotificationPackage::registrationErrors() {
  platform::MutexLock lock(state().mutex);
  return state().errors;
}

std::vector<PushNotificationPackage::BackgroundNotification>
PushNotificationPackage::takeBackgroundNotifications() {
  platform::MutexLock lock(state().mutex);
  // The kept list is left empty, so a second take answers nothing until more notifications arrive.
  return std::exchange(state().notifications, {});
}

void PushNotificationPackage::setStartHook(std::function<void()> hook) {
  platform::MutexLock lock(state().mutex);
  state().startHook = std::move(hook);
}

void PushNotificationPackage::resetForTesting() {
  // Declared before the lock, so the dropped handlers are destroyed only after the lock is
  // released.
  std::vector<BackgroundNotification> dropped;
  platform::MutexLock lock(state().mutex);
  state().starts = 0;
  state().tokens.clear();
  state().errors.clear();
  dropped.swap(state().notifications);
  state().startHook = nullptr;
}

}  // namespace rn
