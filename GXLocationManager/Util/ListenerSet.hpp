#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {

// The listeners of one event. Each listener is held by a shared pointer, which
// is its token: `add` answers it and `remove` compares it.
//
// `add`, `remove`, `removeAll` and `count` are safe from any thread. `forEach`
// walks the set on the main thread (hopping there when called elsewhere) under
// the set's recursive lock, over a snapshot, so a callback may add or remove
// listeners, also of this set, without disturbing the walk.
template <typename T>
class ListenerSet {
 public:
  using Ref = std::shared_ptr<T>;

  ListenerSet() = default;
  ListenerSet(const ListenerSet&) = delete;
  ListenerSet& operator=(const ListenerSet&) = delete;

  Ref add(Ref listener) {
    platform::MutexLock lock(mutex_);
    listeners_.push_back(listener);
    return listener;
  }

  Ref add(T listener) { return add(std::make_shared<T>(std::move(listener))); }

  // Answers false when `listener` was not in the set.
  bool remove(const Ref& listener) {
    platform::MutexLock lock(mutex_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end()) {
      return false;
    }
    listeners_.erase(it);
    return true;
  }

  void removeAll() {
    platform::MutexLock lock(mutex_);
    listeners_.clear();
  }

  size_t count() const {
    platform::MutexLock lock(mutex_);
    return listeners_.size();
  }

  std::vector<Ref> snapshot() const {
    platform::MutexLock lock(mutex_);
    return listeners_;
  }

  // Calls `visit` with each listener on the main thread; returns after the walk.
  void forEach(const std::function<void(T&)>& visit) {
    GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking([&] {
      platform::MutexLock lock(mutex_);
      std::vector<Ref> current = listeners_;
      for (const Ref& listener : current) {
        visit(*listener);
      }
    });
  }

 private:
  mutable platform::RecursiveMutex mutex_;
  std::vector<Ref> listeners_ GUARDED_BY(mutex_);
};

}  // namespace gx
