#pragma once

#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// The set of monitored geofences changed: `on` were started, `off` (their
// identifiers) stopped. Handed to the "geofenceschange" listeners. Immutable;
// read from any thread.
class GXGeofencesChangeEvent {
 public:
  GXGeofencesChangeEvent(std::vector<std::shared_ptr<const GXGeofence>> on,
                         std::vector<std::string> off)
      : on_(std::move(on)), off_(std::move(off)) {}

  const std::vector<std::shared_ptr<const GXGeofence>>& on() const { return on_; }
  const std::vector<std::string>& off() const { return off_; }
  // {"on": each geofence's dictionary form, "off": the identifiers}.
  platform::Dictionary toDictionary() const;

 private:
  std::vector<std::shared_ptr<const GXGeofence>> on_;
  std::vector<std::string> off_;
};

}  // namespace gx
