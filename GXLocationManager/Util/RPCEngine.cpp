/*
 * Holds the installed RPCEngine in a process-lifetime slot behind its own mutex; `installed`
 * returns a copy of the shared pointer and `install` replaces it.
 */
#include "GXLocationManager/Util/RPCEngine.hpp"

#include <mutex>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {
namespace {

platform::Mutex& engineMutex() {
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

std::shared_ptr<RPCEngine>& engineSlot() REQUIRES(engineMutex()) {
  // Heap-allocated and never deleted, so the slot is not destroyed during static teardown.
  static auto* slot = new std::shared_ptr<RPCEngine>();
  return *slot;
}

}  // namespace

std::shared_ptr<RPCEngine> RPCEngine::installed() {
  platform::MutexLock lock(engineMutex());
  return engineSlot();
}

void RPCEngine::install(std::shared_ptr<RPCEngine> engine) {
  platform::MutexLock lock(engineMutex());
  engineSlot() = std::move(engine);
}

}  // namespace gx
