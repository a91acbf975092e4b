#pragma once

// Clang's thread-safety attributes, checked by the `-Wthread-safety` build
// (`make threadsafety`); other compilers see nothing. Members a mutex guards
// say so with GUARDED_BY, functions that expect it held with REQUIRES, and
// functions that take it themselves with EXCLUDES, so that a reader and the
// compiler both see which lock covers what.
#if defined(__clang__)
#define TRAILKEEP_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TRAILKEEP_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TRAILKEEP_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TRAILKEEP_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TRAILKEEP_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TRAILKEEP_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TRAILKEEP_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TRAILKEEP_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TRAILKEEP_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TRAILKEEP_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TRAILKEEP_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TRAILKEEP_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TRAILKEEP_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TRAILKEEP_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) TRAILKEEP_THREAD_ATTRIBUTE(lock_returned(x))

namespace platform {

// The main thread as a capability the analysis knows, as a mutex is: state
// that belongs to main is marked GUARDED_BY_MAIN, and the analysis lets a
// function touch it only when the function asserts it runs on main (every
// operation's entry check, TRAILKEEP_CHECK_MAIN_THREAD in ThreadCheck.hpp)
// or says it is called there (REQUIRES_MAIN, for private helpers). Nothing
// is held or taken at run time: the one object is only a name.
class CAPABILITY("thread") MainThread {};
inline MainThread mainThread;

}  // namespace platform

#define GUARDED_BY_MAIN GUARDED_BY(::platform::mainThread)
#define PT_GUARDED_BY_MAIN PT_GUARDED_BY(::platform::mainThread)
#define REQUIRES_MAIN REQUIRES(::platform::mainThread)

// For the rare function whose locking the analysis cannot follow (a lock
// taken in one function and released in another); say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS TRAILKEEP_THREAD_ATTRIBUTE(no_thread_safety_analysis)
