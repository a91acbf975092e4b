/*
 * Turns an optional fix into a heartbeat record stamped with the current clock time, or into no
 * record at all.
 */
#include "GXLocationManager/Util/GXHeartbeatEvent.hpp"

#include "Platform/Foundation/Clock.hpp"

namespace gx {

GXHeartbeatEvent::GXHeartbeatEvent(const std::optional<platform::LocationFix>& fix) {
  if (!fix) {
    // location_ stays null, and toDictionary then writes null for "location".
    return;
  }
  platform::LocationFix now;
  now.latitude = fix->latitude;
  now.longitude = fix->longitude;
  now.altitude = fix->altitude;
  now.horizontalAccuracy = fix->horizontalAccuracy;
  now.verticalAccuracy = fix->verticalAccuracy;
  now.course = fix->course;
  now.speed = fix->speed;
  // The fix's own timestamp is discarded, so the record carries the time the heartbeat was built.
  now.timestamp = platform::Clock::shared().now();
  location_ = std::make_shared<const GXLocation>(now, GXLocationTypeHeartbeat, std::nullopt);
}

platform::Dictionary GXHeartbeatEvent::toDictionary() const {
  return platform::Dictionary{
      {"location", location_ ? location_->toDictionary() : platform::Dictionary(nullptr)}};
}

}  // namespace gx
