#pragma once

#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Location/CircularRegion.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/Location/LocationFix.hpp"

namespace platform {

class PlatformLocationManager;

// What a location manager tells the object that set itself as its delegate.
// Every callback runs on the main thread, always in a later turn of the main
// loop than the call that caused it. Each has an empty default, so a delegate
// overrides only what it handles.
class LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;

  // New fixes, oldest first; the last one is the newest. Never empty.
  virtual void didUpdateLocations(PlatformLocationManager& /*manager*/,
                                  const std::vector<LocationFix>& /*locations*/) {}
  // A one-shot request or the updates could not produce a fix (for instance
  // `kLocationErrorDenied` when the app lacks permission).
  virtual void didFailWithError(PlatformLocationManager& /*manager*/, const Error& /*error*/) {}
  // The app's permission or accuracy authorization changed. Sent to every
  // manager of the app, only on a change (not when a manager is created).
  virtual void didChangeAuthorizationStatus(PlatformLocationManager& /*manager*/,
                                            LocationAuthorizationStatus /*status*/) {}

  // The device crossed into or out of a monitored region. Regions belong to the
  // app, so every manager of the app hears every crossing.
  virtual void didEnterRegion(PlatformLocationManager& /*manager*/,
                              const CircularRegion& /*region*/) {}
  virtual void didExitRegion(PlatformLocationManager& /*manager*/,
                             const CircularRegion& /*region*/) {}
  // Sent to the manager that started monitoring the region.
  virtual void didStartMonitoringForRegion(PlatformLocationManager& /*manager*/,
                                           const CircularRegion& /*region*/) {}
  // Sent to the manager that asked; the region is not monitored. The code is
  // `kLocationErrorRegionMonitoringFailure` when the app already monitors the
  // maximum number of regions, `kLocationErrorRegionMonitoringDenied` when
  // permission or accuracy does not allow monitoring.
  virtual void monitoringDidFailForRegion(PlatformLocationManager& /*manager*/,
                                          const CircularRegion& /*region*/,
                                          const Error& /*error*/) {}

  // Automatic pausing stopped (or restarted) the updates of this manager.
  virtual void didPauseLocationUpdates(PlatformLocationManager& /*manager*/) {}
  virtual void didResumeLocationUpdates(PlatformLocationManager& /*manager*/) {}
};

}  // namespace platform
