/*
 * Serializes an activity change into a two-key dictionary for listeners.
 */
#include "GXLocationManager/Util/GXActivityChangeEvent.hpp"

namespace gx {

platform::Dictionary GXActivityChangeEvent::toDictionary() const {
  return platform::Dictionary{{"activity", activity_}, {"confidence", confidence_}};
}

}  // namespace gx
