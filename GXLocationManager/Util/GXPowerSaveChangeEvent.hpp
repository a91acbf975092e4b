#pragma once

namespace gx {

// Low-power mode was switched on or off; handed to the "powersavechange"
// listeners. Immutable; read from any thread.
class GXPowerSaveChangeEvent {
 public:
  // Reads the device's low-power mode now.
  GXPowerSaveChangeEvent();
  bool isPowerSaveMode() const { return isPowerSaveMode_; }

 private:
  bool isPowerSaveMode_;
};

}  // namespace gx
