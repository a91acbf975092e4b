#pragma once

#include <cstdint>
#include <string>

namespace gx {

// Numbers in text, shortest round-trip and independent of the locale.
// Safe from any thread.
class NumberText {
 public:
  // "1", "0.5", "-12.25"; integral values print without a fraction. Not-finite
  // values print "nan", "inf" or "-inf" (callers that build JSON refuse them).
  static std::string format(double value);
  static std::string format(int64_t value);
};

}  // namespace gx
