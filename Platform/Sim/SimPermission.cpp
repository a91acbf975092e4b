/*
 * Simulates location permission: the stored authorization, the location services switch, accuracy,
 * and scripted answers for system prompts. While services are off, the effective status is Denied.
 * Setters record the effective status before a change, and `authorizationChangedLocked` tells
 * every live location client when it differs, failing pending requests if access is refused.
 * `requestAuthorization` shows a simulated prompt that makes the app inactive on the main loop,
 * applies the scripted answer after `promptDelay`, and reactivates the app. The world mutex is
 * shared with SimLocation and SimLifecycle, and delegate calls go through SimLocation.
 */
#include "Platform/Sim/SimPermission.hpp"

#include <algorithm>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Sim/WorldState.hpp"
#include "Platform/UI/Application.hpp"

namespace platform::sim {

namespace {

bool authorized(LocationAuthorizationStatus status) {
  return status == LocationAuthorizationStatus::AuthorizedAlways ||
         status == LocationAuthorizationStatus::AuthorizedWhenInUse;
}

}  // namespace

SimPermission::SimPermission(WorldState& world) : world_(world) {}

platform::Mutex& SimPermission::mutex() const {
  return world_.mutex();
}

Error SimPermission::deniedError() {
  return SimLocation::error(kLocationErrorDenied, "Location access is denied");
}

SimPermission::Data SimPermission::resetLocked() {
  return std::exchange(d_, Data{});
}

LocationAuthorizationStatus SimPermission::effectiveLocked() const {
  return d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
}

bool SimPermission::isAuthorizedLocked() const {
  // Both conditions are required: services on, and Always or WhenInUse.
  return d_.servicesEnabled && authorized(d_.authorization);
}

bool SimPermission::refusedLocked() const {
  LocationAuthorizationStatus status = effectiveLocked();
  // Because the effective status is used, turning services off counts as a refusal.
  return status == LocationAuthorizationStatus::Denied ||
         status == LocationAuthorizationStatus::Restricted;
}

LocationAuthorizationStatus SimPermission::effectiveAuthorization() const {
  platform::MutexLock lock(mutex());
  return effectiveLocked();
}

void SimPermission::authorizationChangedLocked(LocationAuthorizationStatus before) {
  LocationAuthorizationStatus after = effectiveLocked();
  // For example, turning services off while AuthorizedAlways changes the status from Always to
  // Denied, so clients are told and pending requests fail; turning them off while already Denied
  // notifies no one.
  if (after == before) {
    return;
  }
  if (d_.authorization == LocationAuthorizationStatus::NotDetermined) {
    // Returning to NotDetermined re-enables the one-time upgrade prompt.
    d_.upgradePromptShown = false;
  }
  SimLocation& location = world_.location();
  auto clients = location.liveClientsLocked();
  for (auto& client : clients) {
    location.postToClient(
        client, [after](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
          delegate.didChangeAuthorizationStatus(manager, after);
        });
  }
  if (refusedLocked()) {
    for (auto& client : clients) {
      if (client->pendingRequest) {
        // Clearing the flag makes each pending request fail only once.
        client->pendingRequest = false;
        location.postToClient(
            client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
              delegate.didFailWithError(manager, deniedError());
            });
      }
    }
  }
}

void SimPermission::setAuthorization(LocationAuthorizationStatus status) {
  platform::MutexLock lock(mutex());
  LocationAuthorizationStatus before = effectiveLocked();
  d_.authorization = status;
  authorizationChangedLocked(before);
}

LocationAuthorizationStatus SimPermission::rawAuthorization() const {
  platform::MutexLock lock(mutex());
  return d_.authorization;
}

void SimPermission::setAccuracyAuthorization(AccuracyAuthorization accuracy) {
  platform::MutexLock lock(mutex());
  if (d_.accuracy == accuracy) {
    return;
  }
  d_.accuracy = accuracy;
  // An accuracy change re-sends the unchanged effective status to every client.
  LocationAuthorizationStatus status = effectiveLocked();
  world_.location().postToAllClientsLocked(
      [status](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
        delegate.didChangeAuthorizationStatus(manager, status);
      });
}

AccuracyAuthorization SimPermission::accuracyAuthorization() const {
  platform::MutexLock lock(mutex());
  return d_.accuracy;
}

void SimPermission::setLocationServicesEnabled(bool enabled) {
  platform::MutexLock lock(mutex());
  LocationAuthorizationStatus before = effectiveLocked();
  d_.servicesEnabled = enabled;
  authorizationChangedLocked(before);
}

bool SimPermission::locationServicesEnabled() const {
  platform::MutexLock lock(mutex());
  return d_.servicesEnabled;
}

void SimPermission::setPromptAnswer(LocationAuthorizationStatus answer) {
  platform::MutexLock lock(mutex());
  d_.promptAnswer = answer;
}

void SimPermission::setUpgradePromptAnswer(LocationAuthorizationStatus answer) {
  platform::MutexLock lock(mutex());
  d_.upgradeAnswer = answer;
}

int SimPermission::promptsShown() const {
  platform::MutexLock lock(mutex());
  return d_.promptsShown;
}

void SimPermission::setPromptDelay(double seconds) {
  platform::MutexLock lock(mutex());
  // A negative delay is clamped to 0.
  d_.promptDelay = std::max(seconds, 0.0);
}

void SimPermission::setTemporaryFullAccuracyAnswer(bool grant) {
  platform::MutexLock lock(mutex());
  d_.temporaryFullAccuracyAnswer = grant;
}

void SimPermission::requestAuthorization(const std::shared_ptr<LocationClient>& client,
                                         bool always) {
  platform::MutexLock lock(mutex());
  // The request is ignored unless the client is attached, the app is Active, no prompt is showing
  // and services are on.
  if (!client->attached || world_.lifecycle().stateLocked() != AppLifecycle::Active ||
      d_.promptShowing || !d_.servicesEnabled) {
    return;
  }
  if (d_.authorization == LocationAuthorizationStatus::NotDetermined) {
    LocationAuthorizationStatus answer = d_.promptAnswer;
    // A when-in-use request never grants Always, even when the scripted answer is Always.
    if (!always && answer == LocationAuthorizationStatus::AuthorizedAlways) {
      answer = LocationAuthorizationStatus::AuthorizedWhenInUse;
    }
    showPromptLocked(answer);
  } else if (always && d_.authorization == LocationAuthorizationStatus::AuthorizedWhenInUse &&
             !d_.upgradePromptShown) {
    d_.upgradePromptShown = true;
    showPromptLocked(d_.upgradeAnswer);
  }
}

void SimPermission::showPromptLocked(LocationAuthorizationStatus answer) {
  // The flag is set immediately, so a second request before the answer arrives is ignored.
  d_.promptShowing = true;
  ++d_.promptsShown;
  // If the app has left Active by the time this runs, it stays as it is and no resign notification
  // is posted.
  MainLoop::shared().post([this] {
    {
      platform::MutexLock lock(mutex());
      SimLifecycle& lifecycle = world_.lifecycle();
      if (lifecycle.stateLocked() != AppLifecycle::Active) {
        return;
      }
      lifecycle.setStateLocked(AppLifecycle::Inactive);
    }
    world_.postNotification(kApplicationWillResignActiveNotification);
  });
  MainLoop::shared().postAfter(d_.promptDelay, [this, answer] {
    bool becameActive = false;
    {
      platform::MutexLock lock(mutex());
      // If `promptShowing` was cleared in the meantime, the answer is dropped.
      if (!d_.promptShowing) {
        return;
      }
      d_.promptShowing = false;
      LocationAuthorizationStatus before = effectiveLocked();
      d_.authorization = answer;
      authorizationChangedLocked(before);
      SimLifecycle& lifecycle = world_.lifecycle();
      // Only an app still Inactive is made Active again, and its notification is posted on a later
      // main-loop turn outside the lock.
      if (lifecycle.stateLocked() == AppLifecycle::Inactive) {
        lifecycle.setStateLocked(AppLifecycle::Active);
        becameActive = true;
      }
    }
    if (becameActive) {
      MainLoop::shared().post(
          [this] { world_.postNotification(kApplicationDidBecomeActiveNotification); });
    }
  });
}

void SimPermission::requestTemporaryFullAccuracy(
    const std::shared_ptr<LocationClient>& client,
    std::function<void(std::optional<Error>)> completion) {
  platform::MutexLock lock(mutex());
  // A detached client gets no completion at all.
  if (!client->attached) {
    return;
  }
  std::optional<Error> result;
  // In order: already Full succeeds with no error, unauthorized fails with denied, a scripted yes
  // grants Full and notifies all clients, and anything else fails as declined.
  if (d_.accuracy == AccuracyAuthorization::Full) {
    result.reset();
  } else if (!isAuthorizedLocked()) {
    result = deniedError();
  } else if (d_.temporaryFullAccuracyAnswer) {
    d_.accuracy = AccuracyAuthorization::Full;
    // The stored status equals the effective one here, because `isAuthorizedLocked` already
    // required services to be on.
    LocationAuthorizationStatus status = d_.authorization;
    world_.location().postToAllClientsLocked(
        [status](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
          delegate.didChangeAuthorizationStatus(manager, status);
        });
  } else {
    result = SimLocation::error(kLocationErrorPromptDeclined, "The user declined full accuracy");
  }
  if (completion) {
    MainLoop::shared().post([completion = std::move(completion), result] { completion(result); });
  }
}

}  // namespace platform::sim
