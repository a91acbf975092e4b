/*
 * Keeps the process-wide battery source in a heap slot that is never destroyed, so `install` and
 * `installed` still work during exit. A mutex guards each swap and read, and `installed` hands out
 * a shared owner.
 */
#include "GXLocationManager/Location/GXBatterySource.hpp"

#include <mutex>

namespace gx {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const GXBatterySource> source;
};

Slot& slot() {
  static Slot* instance = new Slot();
  return *instance;
}

}  // namespace

void GXBatterySource::install(std::shared_ptr<const GXBatterySource> source) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.source = std::move(source);
}

std::shared_ptr<const GXBatterySource> GXBatterySource::installed() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.source;
}

}  // namespace gx
