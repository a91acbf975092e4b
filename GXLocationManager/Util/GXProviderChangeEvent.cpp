/*
 * Snapshots provider state when built: whether services are on from a static platform query,
 * accuracy from the given manager, and status as passed in.
 */
#include "GXLocationManager/Util/GXProviderChangeEvent.hpp"

#include "Platform/Location/PlatformLocationManager.hpp"

namespace gx {

// enabled is device-wide and independent of manager; only the accuracy read uses the manager.
GXProviderChangeEvent::GXProviderChangeEvent(const platform::PlatformLocationManager* manager,
                                             int32_t status, const std::string&)
    : enabled_(platform::PlatformLocationManager::locationServicesEnabled()),
      status_(status),
      accuracyAuthorization_(manager ? static_cast<int64_t>(manager->accuracyAuthorization()) : 0),
      manager_(manager) {}

platform::Dictionary GXProviderChangeEvent::toDictionary() const {
  platform::Dictionary d = platform::Dictionary::object();
  d["enabled"] = enabled_;
  d["network"] = network_;
  d["gps"] = gps_;
  d["status"] = status_;
  d["accuracyAuthorization"] = accuracyAuthorization_;
  return d;
}

}  // namespace gx
