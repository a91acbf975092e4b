#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {

// A boolean busy flag with compare-and-set. `getValue` and `setValue` are plain
// atomic reads and writes; callers that test and then set take `mutex()` around
// the pair. Safe from any thread.
class AtomicBoolean {
 public:
  AtomicBoolean() : AtomicBoolean(false) {}
  explicit AtomicBoolean(bool value) : underlying_(value ? 1 : 0) {}
  AtomicBoolean(const AtomicBoolean&) = delete;
  AtomicBoolean& operator=(const AtomicBoolean&) = delete;

  bool getValue() const { return underlying_.load() != 0; }
  void setValue(bool value) { underlying_.store(value ? 1 : 0); }
  // When the flag equals `expected`, sets it to `value` and answers true;
  // otherwise changes nothing and answers false. Atomic with full ordering.
  bool compareToAndSetValue(bool expected, bool value);
  // Sets the flag and answers the value it had.
  bool getAndSetValue(bool value);

  // The lock users hold around a test-then-set of this flag.
  platform::Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  std::atomic<int32_t> underlying_;
  platform::Mutex mutex_;
};

}  // namespace gx
