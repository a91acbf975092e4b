#include "Platform/UI/LocalNotifications.hpp"

#include <utility>

namespace platform {

LocalNotifications& LocalNotifications::shared() {
  static LocalNotifications* notifications = new LocalNotifications();
  return *notifications;
}

void LocalNotifications::schedule(LocalNotification notification) {
  std::lock_guard lock(mutex_);
  scheduled_.push_back(std::move(notification));
}

std::vector<LocalNotification> LocalNotifications::scheduled() const {
  std::lock_guard lock(mutex_);
  return scheduled_;
}

void LocalNotifications::resetForTesting() {
  std::lock_guard lock(mutex_);
  scheduled_.clear();
}

}  // namespace platform
