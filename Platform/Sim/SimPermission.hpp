#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/Sim/SimClients.hpp"

namespace platform::sim {

class WorldState;

// The simulated location permission: the app's authorization and accuracy
// authorization, the device's location services switch, and the user who
// answers the permission prompts. Tells every location manager of a change.
// Part of WorldState, behind its lock; every callback is posted to the main
// loop.
class SimPermission {
 public:
  // Everything a reset puts back.
  struct Data {
    LocationAuthorizationStatus authorization = LocationAuthorizationStatus::NotDetermined;
    AccuracyAuthorization accuracy = AccuracyAuthorization::Full;
    bool servicesEnabled = true;
    LocationAuthorizationStatus promptAnswer = LocationAuthorizationStatus::AuthorizedAlways;
    LocationAuthorizationStatus upgradeAnswer = LocationAuthorizationStatus::AuthorizedAlways;
    bool upgradePromptShown = false;
    bool promptShowing = false;
    int promptsShown = 0;
    double promptDelay = 1;
    bool temporaryFullAccuracyAnswer = true;
  };

  explicit SimPermission(WorldState& world);
  SimPermission(const SimPermission&) = delete;
  SimPermission& operator=(const SimPermission&) = delete;

  // What a manager hears when it may not locate.
  static Error deniedError();

  void setAuthorization(LocationAuthorizationStatus status) EXCLUDES(mutex());
  LocationAuthorizationStatus rawAuthorization() const EXCLUDES(mutex());
  // Denied while location services are off.
  LocationAuthorizationStatus effectiveAuthorization() const EXCLUDES(mutex());
  void setAccuracyAuthorization(AccuracyAuthorization accuracy) EXCLUDES(mutex());
  AccuracyAuthorization accuracyAuthorization() const EXCLUDES(mutex());
  void setLocationServicesEnabled(bool enabled) EXCLUDES(mutex());
  bool locationServicesEnabled() const EXCLUDES(mutex());
  void setPromptAnswer(LocationAuthorizationStatus answer) EXCLUDES(mutex());
  void setUpgradePromptAnswer(LocationAuthorizationStatus answer) EXCLUDES(mutex());
  int promptsShown() const EXCLUDES(mutex());
  void setPromptDelay(double seconds) EXCLUDES(mutex());
  void setTemporaryFullAccuracyAnswer(bool grant) EXCLUDES(mutex());
  void requestAuthorization(const std::shared_ptr<LocationClient>& client, bool always)
      EXCLUDES(mutex());
  void requestTemporaryFullAccuracy(const std::shared_ptr<LocationClient>& client,
                                    std::function<void(std::optional<Error>)> completion)
      EXCLUDES(mutex());

  // For the other parts, with the lock held.
  Data resetLocked() REQUIRES(mutex());
  LocationAuthorizationStatus authorizationLocked() const REQUIRES(mutex()) {
    return d_.authorization;
  }
  LocationAuthorizationStatus effectiveLocked() const REQUIRES(mutex());
  AccuracyAuthorization accuracyLocked() const REQUIRES(mutex()) { return d_.accuracy; }
  bool servicesEnabledLocked() const REQUIRES(mutex()) { return d_.servicesEnabled; }
  // Services on and the app authorized, always or when in use.
  bool isAuthorizedLocked() const REQUIRES(mutex());
  // The effective status is denied or restricted.
  bool refusedLocked() const REQUIRES(mutex());
  // The process ends: a prompt on screen goes with it.
  void dismissPromptLocked() REQUIRES(mutex()) { d_.promptShowing = false; }

 private:
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex());
  void authorizationChangedLocked(LocationAuthorizationStatus before) REQUIRES(mutex());
  void showPromptLocked(LocationAuthorizationStatus answer) REQUIRES(mutex());

  WorldState& world_;
  Data d_ GUARDED_BY(mutex());
};

}  // namespace platform::sim
