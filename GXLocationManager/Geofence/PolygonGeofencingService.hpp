#pragma once

#include <functional>
#include <memory>
#include <string>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Geofence/GXGeofenceEvent.hpp"
#include "Platform/Location/LocationFix.hpp"

namespace gx {

// Decides entry into and exit from polygon geofences once the platform
// reports that the polygon's enclosing circle was entered. Owned by the
// geofence manager, which forwards the circle's crossings and the engine's
// fixes and receives the resulting events through `setOnGeofence`.
// Main thread.
class PolygonGeofencingService {
 public:
  using OnGeofence = std::function<void(const GXGeofenceEventRef& event)>;

  PolygonGeofencingService();
  ~PolygonGeofencingService();
  PolygonGeofencingService(const PolygonGeofencingService&) = delete;
  PolygonGeofencingService& operator=(const PolygonGeofencingService&) = delete;

  void start();
  void stop();
  // A fix from the engine's own location path.
  void setLocation(const platform::LocationFix& fix);
  // The enclosing circle of `geofence` was entered, resp. left.
  void didEnterRegion(const std::shared_ptr<const GXGeofence>& geofence);
  void didExitRegion(const std::shared_ptr<const GXGeofence>& geofence);
  // Ends the test of one polygon; also when its geofence is removed.
  void stopMonitoring(const std::string& identifier);

  // Where the service's ENTER, EXIT and DWELL events go.
  void setOnGeofence(OnGeofence callback);
  OnGeofence onGeofence() const;

 private:
  OnGeofence onGeofence_;
};

}  // namespace gx
