#include "Platform/UI/SystemSounds.hpp"

namespace platform {

SystemSounds& SystemSounds::shared() {
  static SystemSounds* sounds = new SystemSounds();
  return *sounds;
}

void SystemSounds::play(uint32_t soundId) {
  std::lock_guard lock(mutex_);
  played_.push_back(soundId);
}

std::vector<uint32_t> SystemSounds::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

void SystemSounds::resetForTesting() {
  std::lock_guard lock(mutex_);
  played_.clear();
}

}  // namespace platform
