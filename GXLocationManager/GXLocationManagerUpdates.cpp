// The engine facade's control of its platform location manager (standard
// updates, significant changes, background updates, the OS and application
// checks) and its handling of authorization changes.
#include <cstdlib>
#include <string>

#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "Platform/Foundation/DeviceFacts.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

// Start and stop requests pass through the facade's config checks before they reach the platform
// manager in locationManager_, and isUpdatingLocation_ and isMonitoringSignificantLocationChanges_
// record what was last asked of it. Starting standard updates also starts significant-change
// monitoring, so stopping standard updates alone leaves significant changes running. On an
// authorization change, didChangeAuthorizationStatus records the status, answers a waiting
// permission callback and notifies provider-change listeners. It then may set the pace, start
// updates or request authorization again. Every method here except
// setAllowsBackgroundLocationUpdates asserts that it runs on the main thread.
void GXLocationManager::startUpdatingLocation() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  if (!cfg.enabled()) {
    GXLogWarn("Attempt to startUpdatingLocation while disabled -- IGNORED");
    return;
  }
  // Any tracking mode other than 1 is refused, and the warning calls this geofence tracking-mode,
  // unless a stationary location is being acquired, which may use standard updates in any mode.
  if (cfg.trackingMode() != 1 && !isAcquiringStationaryLocation_) {
    GXLogWarn("Attempt to startUpdatingLocation while in geofence tracking-mode -- IGNORED");
    return;
  }
  // In significant-changes-only mode a background call returns silently, with no log and no
  // authorization request.
  if (cfg.useSignificantChangesOnly() && isInBackground()) {
    return;
  }
  LocationAuthorization::requestLocationAuthorization(locationManager_);
  // The debug notification fires only when updates were off, while the log line below runs on
  // every accepted call.
  if (!isUpdatingLocation_) {
    debugNotify("🎾Location-services ON");
  }
  GXLogTagged(Info, On, "Location-services: ON");
  setAllowsBackgroundLocationUpdates();
  locationManager_->setShowsBackgroundLocationIndicator(cfg.showsBackgroundLocationIndicator());
  startMonitoringSignificantLocationChanges();
  // The flag is set before the platform call, so it reads true even if the platform later fails to
  // deliver.
  isUpdatingLocation_ = true;
  locationManager_->startUpdatingLocation();
}

void GXLocationManager::stopUpdatingLocation() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Off, "");
  if (isUpdatingLocation_) {
    debugNotify("🔴Location-services OFF");
  }
  // Cleared unconditionally; significant-change monitoring started alongside updates keeps
  // running.
  isUpdatingLocation_ = false;
  locationManager_->stopUpdatingLocation();
}

void GXLocationManager::startMonitoringSignificantLocationChanges() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  isMonitoringSignificantLocationChanges_ = true;
  GXLogTagged(Info, On, "");
  locationManager_->startMonitoringSignificantLocationChanges();
}

void GXLocationManager::stopMonitoringSignificantLocationChanges() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  isMonitoringSignificantLocationChanges_ = false;
  GXLogTagged(Info, Off, "");
  locationManager_->stopMonitoringSignificantLocationChanges();
}

// Significant-change monitoring is restarted only while the flag still wants it;
// stopMonitoringSignificantLocationChanges clears the flag first, so an intended stop is not
// undone here.
void GXLocationManager::onStopMonitoringSLC() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (isMonitoringSignificantLocationChanges_) {
    startMonitoringSignificantLocationChanges();
  }
}

void GXLocationManager::setAllowsBackgroundLocationUpdates() {
  // Only an app that declares the "location" background mode enables background updates; otherwise
  // the platform setting is left unchanged.
  if (platform::Application::shared().hasBackgroundMode("location")) {
    locationManager_->setAllowsBackgroundLocationUpdates(true);
  }
}

bool GXLocationManager::isSupportedOS() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (platform::PlatformLocationManager::supportsRequestLocation()) {
    return true;
  }
  // The version is parsed only for the log; a string strtof cannot read is logged as 0.
  const std::string version = platform::DeviceFacts::shared().systemVersion();
  GXLogError("Device OS {:f} not supported.", std::strtof(version.c_str(), nullptr));
  return false;
}

bool GXLocationManager::isInBackground() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return platform::Application::shared().applicationState() ==
         platform::ApplicationState::Background;
}

void GXLocationManager::didChangeAuthorizationStatus(platform::PlatformLocationManager& /*manager*/,
                                                     platform::LocationAuthorizationStatus value) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // In a background launch with stopOnTerminate the change is dropped entirely, not even stored in
  // the config.
  if (isLaunchedInBackground_ && cfg.stopOnTerminate()) {
    return;
  }
  const auto status = static_cast<int32_t>(value);
  cfg.setLastLocationAuthorizationStatus(status);
  GXLogTagged(Info, Notice, "status {}", status);
  const bool notDetermined = value == platform::LocationAuthorizationStatus::NotDetermined;
  // NotDetermined clears enabled_, which also blocks the setPace step below.
  if (notDetermined) {
    enabled_ = false;
  }
  const bool desired = LocationAuthorization::isAuthorizedForDesiredLocationRequest();
  // When-in-use granted while a higher level is desired means a further prompt is still expected,
  // so the permission request is treated as unanswered.
  const bool pendingUpgrade =
      value == platform::LocationAuthorizationStatus::AuthorizedWhenInUse && !desired;
  if (desired || pendingUpgrade) {
    LocationAuthorization::hide();
  }
  debugNotify("Authorization status changed {}", status);
  auto event = makeProviderChangeEvent(status);
  // The callback is answered only for a settled outcome; NotDetermined or a pending upgrade keeps
  // it waiting.
  if (requestPermissionCallback_ && !notDetermined && !pendingUpgrade) {
    answerPermission(requestPermissionCallback_);
  }
  providerChangeListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(event); });

  const bool authorized = LocationAuthorization::isAuthorized();
  if (!isLaunchedInBackground_ && !isAcquiringSpeed_ && !isAcquiringStationaryLocation_ &&
      enabled_ && authorized) {
    setPace(cfg.isMoving());
  }
  // While enabled, a stationary acquisition with the desired authorization starts updates if no
  // stationary location exists yet; otherwise authorization is requested again. While disabled, a
  // request is repeated only to continue a pending upgrade for a waiting permission callback.
  if (cfg.enabled()) {
    if (isAcquiringStationaryLocation_ && desired) {
      if (!stationaryLocation_) {
        startUpdatingLocation();
      }
    } else {
      LocationAuthorization::requestLocationAuthorization(locationManager_);
    }
  } else if (requestPermissionCallback_ && pendingUpgrade) {
    LocationAuthorization::requestLocationAuthorization(locationManager_);
  }
}

void GXLocationManager::monitoringDidFailForRegion(platform::PlatformLocationManager& /*manager*/,
                                                   const platform::CircularRegion& region,
                                                   const platform::Error& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogWarn("GEOFENCE MONITORING FAILED FOR REGION {}, {}", region.identifier(), error.message);
}

}  // namespace gx
