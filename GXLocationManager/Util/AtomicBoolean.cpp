#include "GXLocationManager/Util/AtomicBoolean.hpp"

namespace gx {

bool AtomicBoolean::compareToAndSetValue(bool expected, bool value) {
  // Any non-zero value counts as true, so compare against what is stored.
  int32_t current = underlying_.load();
  while ((current != 0) == expected) {
    if (underlying_.compare_exchange_strong(current, value ? 1 : 0)) {
      return true;
    }
  }
  return false;
}

bool AtomicBoolean::getAndSetValue(bool value) {
  while (true) {
    bool current = getValue();
    if (compareToAndSetValue(current, value)) {
      return current;
    }
  }
}

}  // namespace gx
