/*
 * Records scheduled notifications in one mutex-guarded list, in call order, and nothing fires
 * them. `scheduled` answers a copy taken under the lock, so later calls do not change what a
 * reader already holds.
 */
#include "Platform/UI/LocalNotifications.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

#include <utility>

namespace platform {

LocalNotifications& LocalNotifications::shared() {
  return platform::LeakedSingleton<LocalNotifications>::instance(
      [] { return std::unique_ptr<LocalNotifications>(new LocalNotifications()); });
}

void LocalNotifications::schedule(LocalNotification notification) {
  platform::MutexLock lock(mutex_);
  scheduled_.push_back(std::move(notification));
}

std::vector<LocalNotification> LocalNotifications::scheduled() const {
  platform::MutexLock lock(mutex_);
  return scheduled_;
}

void LocalNotifications::resetForTesting() {
  platform::MutexLock lock(mutex_);
  scheduled_.clear();
}

}  // namespace platform
