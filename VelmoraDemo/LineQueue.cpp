/*
 * Lines go onto a deque under one mutex, and a worker thread started at construction takes them
 * one at a time. It calls the handler with the lock released, so a slow handler never blocks push.
 * Counts of lines pushed and handled let drain wait for those queued before it. The destructor
 * sets stopping, and the thread ends only once the deque is empty.
 */
#include "VelmoraDemo/LineQueue.hpp"

#include <utility>

#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/UniqueLock.hpp"

namespace velmora {

LineQueue::LineQueue(Handler handler) : handler_(std::move(handler)) {
  thread_ = std::thread([this] { work(); });
}

LineQueue::~LineQueue() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LineQueue::push(std::string line, double at, int process) {
  {
    platform::MutexLock lock(mutex_);
    items_.push_back({std::move(line), at, process});
    ++pushed_;
  }
  changed_.notify_all();
}

void LineQueue::drain() {
  platform::UniqueLock lock(mutex_);
  // Lines pushed after this call are not waited for: with 3 pushed, drain returns once handled
  // reaches 3.
  const uint64_t target = pushed_;
  changed_.wait(lock, [&]() REQUIRES(mutex_) { return handled_ >= target; });
}

void LineQueue::work() {
  platform::UniqueLock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&]() REQUIRES(mutex_) { return stopping_ || !items_.empty(); });
    // The deque is empty here only when stopping, so every queued line is handled before the
    // thread exits.
    if (items_.empty()) {
      return;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    handler_(item.line, item.at, item.process);
    lock.lock();
    ++handled_;
    changed_.notify_all();
  }
}

}  // namespace velmora
