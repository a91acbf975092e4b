#pragma once

namespace rn {

// A native module that must let go of something when the script runtime shuts
// down. The runtime calls `invalidate` once, on the module's method queue,
// before it releases the module.
class RCTInvalidating {
 public:
  virtual ~RCTInvalidating() = default;
  virtual void invalidate() = 0;
};

}  // namespace rn
