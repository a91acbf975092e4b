#include "GXLocationManager/Geofence/PolygonGeofencingService.hpp"

#include <utility>

namespace gx {

PolygonGeofencingService::PolygonGeofencingService() = default;

PolygonGeofencingService::~PolygonGeofencingService() = default;

void PolygonGeofencingService::start() {}

void PolygonGeofencingService::stop() {}

void PolygonGeofencingService::setLocation(const platform::LocationFix& /*fix*/) {}

void PolygonGeofencingService::didEnterRegion(
    const std::shared_ptr<const GXGeofence>& /*geofence*/) {}

void PolygonGeofencingService::didExitRegion(
    const std::shared_ptr<const GXGeofence>& /*geofence*/) {}

void PolygonGeofencingService::stopMonitoring(const std::string& /*identifier*/) {}

void PolygonGeofencingService::setOnGeofence(OnGeofence callback) {
  onGeofence_ = std::move(callback);
}

PolygonGeofencingService::OnGeofence PolygonGeofencingService::onGeofence() const {
  return onGeofence_;
}

}  // namespace gx
