/*
 * Forwards every wait and notify to a std::condition_variable, passing it the native lock held
 * inside a UniqueLock, so callers keep the annotated lock type while the standard waits do the
 * work. The predicate overloads recheck the predicate under the lock after each wakeup, which
 * absorbs spurious wakeups. The timed predicate overloads answer the predicate's final value; the
 * plain timed ones answer whether the timeout expired.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <utility>

#include "Platform/Foundation/UniqueLock.hpp"

namespace platform {

// A std::condition_variable that waits with a `UniqueLock`. The analysis
// checks a predicate's body on its own, so a predicate that reads guarded
// members is written `[&]() REQUIRES(mutex_) { ... }`.
class ConditionVariable {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // The lock must be held on entry; it is released while waiting and held again on return.
  void wait(UniqueLock& lock) { cv_.wait(lock.native()); }
  template <typename Predicate>
  void wait(UniqueLock& lock, Predicate done) {
    cv_.wait(lock.native(), std::move(done));
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.native(), timeout);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate done) {
    return cv_.wait_for(lock.native(), timeout, std::move(done));
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(UniqueLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.native(), deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate done) {
    return cv_.wait_until(lock.native(), deadline, std::move(done));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
