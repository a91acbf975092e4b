#pragma once

#include <cstdint>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"

namespace platform {
class PlatformLocationManager;
}

namespace gx {

// The state of the location provider: authorization, accuracy authorization
// and whether location services are on. Handed to the "providerchange"
// listeners. Immutable; read from any thread.
class GXProviderChangeEvent {
 public:
  // `status` is the platform's authorization status (0 not determined, 1
  // restricted, 2 denied, 3 always, 4 when in use). Services and accuracy are
  // read from the platform at construction; `manager` may be null (accuracy
  // then reads full). `authorizationRequest` is not used.
  GXProviderChangeEvent(const platform::PlatformLocationManager* manager, int32_t status,
                        const std::string& authorizationRequest);

  // Always true: the device has both providers.
  bool gps() const { return gps_; }
  bool network() const { return network_; }
  // Whether location services are on for the device.
  bool enabled() const { return enabled_; }
  int32_t status() const { return status_; }
  // 0 full, 1 reduced.
  int64_t accuracyAuthorization() const { return accuracyAuthorization_; }
  // The engine's manager the event was made from; not owned (the engine's
  // managers live as long as the engine), null when none was given.
  const platform::PlatformLocationManager* manager() const { return manager_; }

  // {"enabled", "network", "gps", "status", "accuracyAuthorization"}.
  platform::Dictionary toDictionary() const;

 private:
  bool gps_ = true;
  bool network_ = true;
  bool enabled_;
  int32_t status_;
  int64_t accuracyAuthorization_;
  const platform::PlatformLocationManager* manager_;
};

}  // namespace gx
