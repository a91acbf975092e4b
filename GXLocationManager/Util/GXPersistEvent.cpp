/*
 * Builds the persist plug-in's payload from the configuration params plus one record, and posts it
 * under the engine's persist-event notification name.
 */
#include "GXLocationManager/Util/GXPersistEvent.hpp"

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"

namespace gx {

platform::Dictionary GXPersistEvent::object(const GXLocation& location) {
  platform::Dictionary object = GXConfig::sharedInstance().params();
  // Params that are null or any other non-object could not take a key, so they are replaced.
  if (!object.is_object()) {
    object = platform::Dictionary::object();
  }
  // Set last, so a "location" key already present in params is overwritten.
  object["location"] = location.toDictionary();
  return object;
}

void GXPersistEvent::post(const platform::Dictionary& object, const void* sender) {
  platform::NotificationCenter::shared().post(GXEngineNames::kPersistEventNotification, object,
                                              sender);
}

}  // namespace gx
