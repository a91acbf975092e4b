#include "GXLocationManager/Util/RPCEngine.hpp"

#include <mutex>

namespace gx {
namespace {

std::mutex& engineMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<RPCEngine>& engineSlot() {
  static auto* slot = new std::shared_ptr<RPCEngine>();
  return *slot;
}

}  // namespace

std::shared_ptr<RPCEngine> RPCEngine::installed() {
  std::lock_guard lock(engineMutex());
  return engineSlot();
}

void RPCEngine::install(std::shared_ptr<RPCEngine> engine) {
  std::lock_guard lock(engineMutex());
  engineSlot() = std::move(engine);
}

}  // namespace gx
