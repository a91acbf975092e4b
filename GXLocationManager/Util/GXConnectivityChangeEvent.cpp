/*
 * Serializes a connectivity change into a one-key dictionary for listeners.
 */
#include "GXLocationManager/Util/GXConnectivityChangeEvent.hpp"

namespace gx {

platform::Dictionary GXConnectivityChangeEvent::toDictionary() const {
  return platform::Dictionary{{"connected", hasConnection_}};
}

}  // namespace gx
