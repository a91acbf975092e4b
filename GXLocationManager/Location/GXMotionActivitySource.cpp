#include "GXLocationManager/Location/GXMotionActivitySource.hpp"

#include <mutex>

namespace gx {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const GXMotionActivitySource> source;
};

Slot& slot() {
  static Slot* instance = new Slot();
  return *instance;
}

}  // namespace

void GXMotionActivitySource::install(std::shared_ptr<const GXMotionActivitySource> source) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.source = std::move(source);
}

std::shared_ptr<const GXMotionActivitySource> GXMotionActivitySource::installed() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.source;
}

}  // namespace gx
