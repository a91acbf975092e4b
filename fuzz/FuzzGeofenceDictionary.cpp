// A geofence dictionary as an "addGeofence" command or the script gives it:
// built, or refused, and read back in its dictionary form.
#include <cstdint>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Util/RPCAction.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& environment = fuzzsupport::FuzzEnvironment::shared();
  const platform::Dictionary value =
      platform::parseWithinNesting(fuzzsupport::FuzzEnvironment::text(data, size));
  if (value.is_discarded()) {
    return 0;
  }
  if (auto geofence = gx::RPCAction::buildGeofence(value)) {
    (void)geofence->toDictionary().dump(-1, ' ', false,
                                        platform::Dictionary::error_handler_t::replace);
  }
  environment.settle();
  return 0;
}
