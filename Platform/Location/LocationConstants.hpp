#pragma once

#include <cstdint>

namespace platform {

// Values the location service understands, with the numbers the engine stores
// in its configuration and hands to script listeners.

// Desired accuracy, in metres; the two negative values are the GPS modes.
inline constexpr double kLocationAccuracyBestForNavigation = -2;
inline constexpr double kLocationAccuracyBest = -1;
inline constexpr double kLocationAccuracyNearestTenMeters = 10;
inline constexpr double kLocationAccuracyHundredMeters = 100;
inline constexpr double kLocationAccuracyKilometer = 1000;
inline constexpr double kLocationAccuracyThreeKilometers = 3000;

// A distance filter of "none": every fix is delivered.
inline constexpr double kDistanceFilterNone = -1;

// The most circular regions one app may monitor, across all its managers.
inline constexpr int kMaximumMonitoredRegions = 20;

// How far the device must move before significant-change monitoring reports.
inline constexpr double kSignificantChangeDistance = 500;

// Seconds a manager waits for a fix the device cannot get (no reception)
// before it hears kLocationErrorLocationUnknown.
inline constexpr double kLocationUnknownTimeout = 10;

// What kind of travel the app expects, so the service can tune pausing.
enum class ActivityType : int64_t {
  Other = 1,
  AutomotiveNavigation = 2,
  Fitness = 3,
  OtherNavigation = 4,
  Airborne = 5,
};

// The app's location permission.
enum class LocationAuthorizationStatus : int32_t {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  AuthorizedAlways = 3,
  AuthorizedWhenInUse = 4,
};

// Whether fixes are precise or deliberately blurred.
enum class AccuracyAuthorization : int64_t {
  Full = 0,
  Reduced = 1,
};

// Errors of the location service: domain and codes.
inline constexpr const char* kLocationErrorDomain = "LocationErrorDomain";
enum LocationErrorCode : int64_t {
  kLocationErrorLocationUnknown = 0,
  kLocationErrorDenied = 1,
  kLocationErrorRegionMonitoringDenied = 4,
  kLocationErrorRegionMonitoringFailure = 5,
  kLocationErrorPromptDeclined = 18,
};

}  // namespace platform
