#pragma once

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// The network came or went; handed to the "connectivitychange" listeners.
// Immutable; read from any thread.
class GXConnectivityChangeEvent {
 public:
  explicit GXConnectivityChangeEvent(bool hasConnection) : hasConnection_(hasConnection) {}
  bool hasConnection() const { return hasConnection_; }
  // {"connected"}.
  platform::Dictionary toDictionary() const;

 private:
  bool hasConnection_;
};

}  // namespace gx
