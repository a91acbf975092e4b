/*
 * Keeps every played sound id, duplicates included, in one mutex-guarded list in call order.
 * `played` answers a copy taken under the lock, and `resetForTesting` empties the list.
 */
#include "Platform/UI/SystemSounds.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

namespace platform {

SystemSounds& SystemSounds::shared() {
  return platform::LeakedSingleton<SystemSounds>::instance(
      [] { return std::unique_ptr<SystemSounds>(new SystemSounds()); });
}

void SystemSounds::play(uint32_t soundId) {
  platform::MutexLock lock(mutex_);
  played_.push_back(soundId);
}

std::vector<uint32_t> SystemSounds::played() const {
  platform::MutexLock lock(mutex_);
  return played_;
}

void SystemSounds::resetForTesting() {
  platform::MutexLock lock(mutex_);
  played_.clear();
}

}  // namespace platform
