#pragma once

namespace gx {

// Tracking was switched on or off; handed to the "enabledchange" listeners.
// Immutable; read from any thread.
class GXEnabledChangeEvent {
 public:
  explicit GXEnabledChangeEvent(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
};

}  // namespace gx
