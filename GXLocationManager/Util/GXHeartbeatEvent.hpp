#pragma once

#include <memory>
#include <optional>

#include "GXLocationManager/Location/GXLocation.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Location/LocationFix.hpp"

namespace gx {

// One heartbeat while stationary; handed to the "heartbeat" listeners.
// Immutable; read from any thread.
class GXHeartbeatEvent {
 public:
  // A copy of `fix` (coordinate, altitude, accuracies, course, speed) stamped
  // with the current time, as a record of type 6. Without a fix there is no
  // location: the engine has none to give, and inventing one at 0, 0 would
  // report a position the device never had.
  explicit GXHeartbeatEvent(const std::optional<platform::LocationFix>& fix);

  // Null when the heartbeat came without a fix.
  const std::shared_ptr<const GXLocation>& location() const { return location_; }
  // {"location": the record's dictionary form, or null}.
  platform::Dictionary toDictionary() const;

 private:
  std::shared_ptr<const GXLocation> location_;
};

}  // namespace gx
