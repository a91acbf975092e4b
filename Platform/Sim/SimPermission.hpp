#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Foundation/Error.hpp"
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

  void setAuthorization(LocationAuthorizationStatus status);
  LocationAuthorizationStatus rawAuthorization() const;
  // Denied while location services are off.
  LocationAuthorizationStatus effectiveAuthorization() const;
  void setAccuracyAuthorization(AccuracyAuthorization accuracy);
  AccuracyAuthorization accuracyAuthorization() const;
  void setLocationServicesEnabled(bool enabled);
  bool locationServicesEnabled() const;
  void setPromptAnswer(LocationAuthorizationStatus answer);
  void setUpgradePromptAnswer(LocationAuthorizationStatus answer);
  int promptsShown() const;
  void setPromptDelay(double seconds);
  void setTemporaryFullAccuracyAnswer(bool grant);
  void requestAuthorization(const std::shared_ptr<LocationClient>& client, bool always);
  void requestTemporaryFullAccuracy(const std::shared_ptr<LocationClient>& client,
                                    std::function<void(std::optional<Error>)> completion);

  // For the other parts, with the lock held.
  Data resetLocked();
  LocationAuthorizationStatus authorizationLocked() const { return d_.authorization; }
  LocationAuthorizationStatus effectiveLocked() const;
  AccuracyAuthorization accuracyLocked() const { return d_.accuracy; }
  bool servicesEnabledLocked() const { return d_.servicesEnabled; }
  // Services on and the app authorized, always or when in use.
  bool isAuthorizedLocked() const;
  // The effective status is denied or restricted.
  bool refusedLocked() const;
  // The process ends: a prompt on screen goes with it.
  void dismissPromptLocked() { d_.promptShowing = false; }

 private:
  std::mutex& mutex() const;
  void authorizationChangedLocked(LocationAuthorizationStatus before);
  void showPromptLocked(LocationAuthorizationStatus answer);

  WorldState& world_;
  Data d_;
};

}  // namespace platform::sim
