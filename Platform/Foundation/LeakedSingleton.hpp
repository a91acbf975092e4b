#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// The process-wide instance of `T`, created on first use and never destroyed:
// a reference handed out stays valid to the end of the process, also on
// threads still running while it exits, when static destructors would have
// run. Tests start afresh with `retireForTesting`: the next `instance`
// creates a new one, and the retired one stays alive for the references and
// the queued work that still point at it.
//
// Every operation is safe from any thread; creation runs once per instance,
// under the singleton's own lock, so it must not ask for itself.
template <typename T>
class LeakedSingleton {
 public:
  LeakedSingleton() = delete;

  // The current instance, made by `create` (answering a std::unique_ptr<T>)
  // when there is none.
  template <typename Create>
  static T& instance(Create&& create) {
    return instance(std::forward<Create>(create), [](T&) {});
  }
  // The same, and `published` runs on a new instance once it is current,
  // still under the lock: set-up that may itself ask for the instance.
  template <typename Create, typename Published>
  static T& instance(Create&& create, Published&& published) {
    if (T* current = state().current.load(std::memory_order_acquire)) {
      return *current;
    }
    State& s = state();
    MutexLock lock(s.mutex);
    T* current = s.current.load(std::memory_order_relaxed);
    if (current == nullptr) {
      std::unique_ptr<T> made = create();
      current = made.get();
      s.instances.push_back(std::move(made));
      s.current.store(current, std::memory_order_release);
      published(*current);
    }
    return *current;
  }
  static T& instance() {
    return instance([] { return std::make_unique<T>(); });
  }

  // The current instance, or none when there is none yet (or it was retired);
  // creates nothing.
  static T* current() { return state().current.load(std::memory_order_acquire); }

  // Test-only: the current instance stops being current and is answered
  // (none when there was none), still alive; the caller quiets it.
  static T* retireForTesting() {
    State& s = state();
    MutexLock lock(s.mutex);
    return s.current.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  struct State {
    Mutex mutex;
    std::atomic<T*> current{nullptr};
    // Every instance ever made, the retired ones included; never emptied.
    std::vector<std::unique_ptr<T>> instances GUARDED_BY(mutex);
  };
  static State& state() {
    // Never destroyed: see the class comment.
    static State* s = new State();
    return *s;
  }
};

}  // namespace platform
