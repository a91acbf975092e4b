#pragma once

#include <mutex>

#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// A standard mutex the thread-safety analysis knows as a capability, so that
// the members it guards can be marked GUARDED_BY and their unlocked use fails
// the clang build. Taken through `MutexLock` or `UniqueLock`.
//
// The analysis does not follow re-entry of a `RecursiveMutex`: a function
// called with the lock held says so with REQUIRES instead of taking it again.
template <typename Native>
class CAPABILITY("mutex") AnnotatedMutex {
 public:
  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The underlying mutex, for a condition variable's wait.
  Native& native() { return mutex_; }

 private:
  Native mutex_;
};

using Mutex = AnnotatedMutex<std::mutex>;
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;

}  // namespace platform
