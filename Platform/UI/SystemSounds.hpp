#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// The device's system sounds, by numeric id. Nothing is heard here: every
// sound played is recorded in order, for tests and the demo to read.
// Process-wide; safe from any thread.
class SystemSounds {
 public:
  static SystemSounds& shared();
  SystemSounds(const SystemSounds&) = delete;
  SystemSounds& operator=(const SystemSounds&) = delete;

  void play(uint32_t soundId);
  std::vector<uint32_t> played() const;

  // Forgets every recorded sound.
  void resetForTesting();

 private:
  SystemSounds() = default;

  mutable platform::Mutex mutex_;
  std::vector<uint32_t> played_ GUARDED_BY(mutex_);
};

}  // namespace platform
