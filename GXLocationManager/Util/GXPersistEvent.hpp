#pragma once

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

class GXLocation;

// A record handed to the persist plug-in instead of the location store: the
// plug-in registered for this event hears it as one notification.
struct GXPersistEvent {
  // The event a plug-in registers for to take over persistence.
  static constexpr const char* kPlugin = "PersistEvent";

  // The configuration's params (an empty object when they are not one) with
  // the record under "location".
  static platform::Dictionary object(const GXLocation& location);
  // Posts `object` to the plug-in, from `sender`.
  static void post(const platform::Dictionary& object, const void* sender);
};

}  // namespace gx
