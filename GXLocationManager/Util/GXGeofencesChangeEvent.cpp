/*
 * Serializes started geofences as their own dictionaries and stopped ones as plain identifier
 * strings.
 */
#include "GXLocationManager/Util/GXGeofencesChangeEvent.hpp"

namespace gx {

platform::Dictionary GXGeofencesChangeEvent::toDictionary() const {
  platform::Dictionary on = platform::Dictionary::array();
  for (const auto& geofence : on_) {
    // Null entries are skipped, so "on" can be shorter than on().
    if (geofence) {
      on.push_back(geofence->toDictionary());
    }
  }
  platform::Dictionary off = platform::Dictionary::array();
  for (const auto& identifier : off_) {
    off.push_back(identifier);
  }
  return platform::Dictionary{{"on", std::move(on)}, {"off", std::move(off)}};
}

}  // namespace gx
