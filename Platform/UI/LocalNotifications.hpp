#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// One notification for the user, shown at `fireDate`.
struct LocalNotification {
  std::string body;
  // Seconds since 1970 on the platform clock.
  double fireDate = 0;
  // An IANA name, or empty for the device's default time zone.
  std::string timeZone;
};

// The app's local notifications. There is no notification screen here: every
// scheduled notification is recorded in order, for tests and the demo to read.
// Process-wide; safe from any thread.
class LocalNotifications {
 public:
  static LocalNotifications& shared();
  LocalNotifications(const LocalNotifications&) = delete;
  LocalNotifications& operator=(const LocalNotifications&) = delete;

  void schedule(LocalNotification notification);
  std::vector<LocalNotification> scheduled() const;

  // Forgets every recorded notification.
  void resetForTesting();

 private:
  LocalNotifications() = default;

  mutable platform::Mutex mutex_;
  std::vector<LocalNotification> scheduled_ GUARDED_BY(mutex_);
};

}  // namespace platform
