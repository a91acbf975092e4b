#pragma once

#include <mutex>

#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// Holds `mutex` for the scope, as std::lock_guard does, in a form the
// thread-safety analysis follows. For `Mutex` and `RecursiveMutex`.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a lock the caller already holds (after a successful
  // `try_lock`), as std::lock_guard does with std::adopt_lock.
  MutexLock(M& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mutex_;
};

}  // namespace platform
