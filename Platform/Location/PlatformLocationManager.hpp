#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Location/CircularRegion.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"

namespace platform {

namespace sim {
struct LocationClient;
}

// One client of the device's location service: continuous updates, a one-shot
// request, significant-change monitoring and circular-region monitoring, with
// its own settings. An app may create any number; they share the device, its
// permission and its set of monitored regions.
//
// The owner (usually the delegate itself) keeps the manager; destroying it
// stops everything it started except region monitoring, which belongs to the
// app. The delegate is not owned: clear it (or destroy the manager) before the
// delegate goes away. Callbacks reach the delegate on the main thread only.
//
// Settings and start/stop calls are safe from any thread; they take effect for
// the next fix. The status queries are safe from any thread.
class PlatformLocationManager {
 public:
  explicit PlatformLocationManager(LocationManagerDelegate* delegate = nullptr);
  ~PlatformLocationManager();
  PlatformLocationManager(const PlatformLocationManager&) = delete;
  PlatformLocationManager& operator=(const PlatformLocationManager&) = delete;

  void setDelegate(LocationManagerDelegate* delegate);
  LocationManagerDelegate* delegate() const;

  // Metres, or one of the kLocationAccuracy constants. Default: best.
  void setDesiredAccuracy(double accuracy);
  double desiredAccuracy() const;
  // Metres a fix must lie from the last delivered one; kDistanceFilterNone
  // (the default) delivers every fix.
  void setDistanceFilter(double metres);
  double distanceFilter() const;
  void setActivityType(ActivityType type);
  ActivityType activityType() const;
  // When on (the default), updates pause after the device stayed still for a
  // while; the delegate hears didPauseLocationUpdates and the manager stays
  // paused until it is started again, which sends didResumeLocationUpdates.
  void setPausesLocationUpdatesAutomatically(bool value);
  bool pausesLocationUpdatesAutomatically() const;
  // Whether updates continue while the app is in the background. Default off.
  void setAllowsBackgroundLocationUpdates(bool value);
  bool allowsBackgroundLocationUpdates() const;
  void setShowsBackgroundLocationIndicator(bool value);
  bool showsBackgroundLocationIndicator() const;

  // The most recent fix the device obtained, as this app may see it; empty
  // before the first fix and while the app lacks permission.
  std::optional<LocationFix> location() const;

  // Continuous updates until stopped; fixes go to didUpdateLocations.
  void startUpdatingLocation();
  void stopUpdatingLocation();
  bool isUpdatingLocation() const;
  // Exactly one answer: the next fix (didUpdateLocations with one fix) or an
  // error (didFailWithError) when the app lacks permission. A second call while
  // one is pending still answers once. `stopUpdatingLocation` cancels it.
  void requestLocation();
  bool hasPendingRequest() const;

  // A fix now and then after every 500 m; also wakes a suspended app and
  // relaunches a terminated one.
  void startMonitoringSignificantLocationChanges();
  void stopMonitoringSignificantLocationChanges();
  bool isMonitoringSignificantLocationChanges() const;
  static bool significantLocationChangeMonitoringAvailable();

  // Monitors the region for the app (replacing one with the same identifier),
  // answering didStartMonitoringForRegion or monitoringDidFailForRegion.
  // Crossings reach every manager of the app; the set survives a restart.
  void startMonitoringForRegion(const CircularRegion& region);
  // Stops the region with that identifier, whoever started it; harmless when
  // not monitored.
  void stopMonitoringForRegion(const CircularRegion& region);
  // Every region the app monitors, in the order they were started.
  std::vector<CircularRegion> monitoredRegions() const;
  static bool isRegionMonitoringAvailable();

  // Permission. Requests show the user a prompt only when the app is active
  // and the answer is not yet known (or, for always, once as an upgrade from
  // when-in-use); the prompt makes the app resign active, and the answer
  // reaches every manager through didChangeAuthorizationStatus.
  static LocationAuthorizationStatus authorizationStatus();
  LocationAuthorizationStatus currentAuthorizationStatus() const { return authorizationStatus(); }
  static bool locationServicesEnabled();
  AccuracyAuthorization accuracyAuthorization() const;
  void requestWhenInUseAuthorization();
  void requestAlwaysAuthorization();
  // Asks for precise fixes for a while. Calls `completion` on the main thread
  // with no error when full accuracy is granted (or already there), else with
  // the reason.
  void requestTemporaryFullAccuracyAuthorization(
      const std::string& purposeKey, std::function<void(std::optional<Error>)> completion);
  // Whether this service offers `requestLocation`; always true here.
  static bool supportsRequestLocation() { return true; }

 private:
  std::shared_ptr<sim::LocationClient> client_;
};

}  // namespace platform
