#pragma once

#include "Platform/Foundation/MainLoop.hpp"

// Debug checks of the thread an operation runs on. A header that says an
// operation runs on main (or on a named queue) starts its body with one of
// these, so a call from the wrong thread aborts with the operation's name
// instead of racing. On in every build but Release (the CMake option
// TRAILKEEP_THREAD_CHECKS); off, they compile to nothing.
namespace platform {

// Prints "<operation> runs on <where>, called on another thread" and aborts.
[[noreturn]] void threadCheckFailed(const char* operation, const char* where);

// The entry check of an operation that runs on main; past it the analysis
// takes the calling function for one on main, so it may touch what is
// GUARDED_BY_MAIN. Checks nothing with the thread checks off.
inline void assertMainThread([[maybe_unused]] const char* operation) ASSERT_CAPABILITY(mainThread) {
#if defined(TRAILKEEP_THREAD_CHECKS) && TRAILKEEP_THREAD_CHECKS
  if (!MainLoop::shared().isMainThread()) {
    threadCheckFailed(operation, "the main thread");
  }
#endif
}

}  // namespace platform

#define TRAILKEEP_CHECK_MAIN_THREAD() ::platform::assertMainThread(__PRETTY_FUNCTION__)
#if defined(TRAILKEEP_THREAD_CHECKS) && TRAILKEEP_THREAD_CHECKS
// `queue` is anything with `isCurrent()`: a SerialQueue, a DatabaseQueue.
#define TRAILKEEP_CHECK_ON_QUEUE(queue)                           \
  do {                                                            \
    if (!(queue).isCurrent()) {                                   \
      ::platform::threadCheckFailed(__PRETTY_FUNCTION__, #queue); \
    }                                                             \
  } while (false)
#else
#define TRAILKEEP_CHECK_ON_QUEUE(queue) \
  do {                                  \
  } while (false)
#endif
