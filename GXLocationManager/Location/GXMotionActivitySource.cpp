/*
 * Keeps the process-wide motion activity source in one mutex-guarded slot, so `install` and
 * `installed` may race from any thread; a reader gets its own shared_ptr, so a source replaced
 * meanwhile stays alive until that reader drops it.
 */
#include "GXLocationManager/Location/GXMotionActivitySource.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

#include <mutex>

namespace gx {

namespace {

struct Slot {
  platform::Mutex mutex;
  std::shared_ptr<const GXMotionActivitySource> source GUARDED_BY(mutex);
};

Slot& slot() {
  return platform::LeakedSingleton<Slot>::instance();
}

}  // namespace

void GXMotionActivitySource::install(std::shared_ptr<const GXMotionActivitySource> source) {
  Slot& s = slot();
  platform::MutexLock lock(s.mutex);
  s.source = std::move(source);
}

std::shared_ptr<const GXMotionActivitySource> GXMotionActivitySource::installed() {
  Slot& s = slot();
  platform::MutexLock lock(s.mutex);
  return s.source;
}

}  // namespace gx
