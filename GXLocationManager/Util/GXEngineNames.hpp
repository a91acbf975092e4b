#pragma once

namespace gx {

// Names that several parts of the engine must spell the same way: the
// notifications one part posts and another observes, and the identifiers of
// the platform regions the engine monitors. Every manager of the app hears
// every region crossing, so each tells its own regions apart by these.
struct GXEngineNames {
  // Posted, with the configuration's params plus "location", when a record is
  // handed to the persist plug-in instead of the location store.
  static constexpr const char* kPersistEventNotification = "GXLocationManager:PersistEvent";
  // Posted by a location manager of the engine that stopped its
  // significant-change monitoring, so the engine can start its own again.
  static constexpr const char* kStopMonitoringSignificantLocationChangesNotification =
      "stopMonitoringSignificantLocationChanges";
  // The region the engine watches while the device is stationary; the
  // geofence manager never stops it.
  static constexpr const char* kStationaryRegionIdentifier = "__STATIONARY_REGION__";
  // Every region of a geofence is this prefix followed by the geofence's
  // identifier.
  static constexpr const char* kGeofenceRegionPrefix = "GXGeofenceManager:";
};

}  // namespace gx
