/*
 * Runs submitted closures one at a time on a single worker thread started by the constructor.
 * `async` appends to the guarded deque and wakes the worker, and `loop` pops the front item and
 * runs it outside the lock with `running_` set. `sync` wraps the work in an async item that
 * signals a local condition. The destructor sets `stopping_` and joins.
 */
#include "Platform/Foundation/SerialQueue.hpp"

#include "Platform/Foundation/ConditionVariable.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/UniqueLock.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
  if (isCurrent()) {
    // The thread cannot join itself, and left running it would go on reading
    // this destroyed object. Straight to stderr: the console may be captured.
    std::fprintf(stderr,
                 "SerialQueue \"%s\" destroyed by its own work; its owner must release it "
                 "from another thread\n",
                 label_.c_str());
    std::abort();
  }
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SerialQueue::async(std::function<void()> work) {
  {
    platform::MutexLock lock(mutex_);
    work_.push_back(std::move(work));
  }
  changed_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  platform::Mutex doneMutex;
  platform::ConditionVariable doneChanged;
  bool done = false;
  // Capturing locals by reference holds because this call cannot return before `done` is set, and
  // `done` is set only after `work` has run.
  async([&] {
    work();
    platform::MutexLock lock(doneMutex);
    done = true;
    doneChanged.notify_all();
  });
  platform::UniqueLock lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const {
  return thread_.get_id() == std::this_thread::get_id();
}

void SerialQueue::waitIdle() {
  if (isCurrent()) {
    return;
  }
  platform::UniqueLock lock(mutex_);
  changed_.wait(lock, [&]() REQUIRES(mutex_) { return work_.empty() && !running_; });
}

bool SerialQueue::isIdle() const {
  platform::MutexLock lock(mutex_);
  return work_.empty() && !running_;
}

void SerialQueue::loop() {
  while (true) {
    std::function<void()> work;
    {
      platform::UniqueLock lock(mutex_);
      changed_.wait(lock, [&]() REQUIRES(mutex_) { return stopping_ || !work_.empty(); });
      // The deque is empty here only when `stopping_` woke the worker, so the destructor's join
      // waits for every queued item to run first.
      if (work_.empty()) {
        return;
      }
      work = std::move(work_.front());
      work_.pop_front();
      running_ = true;
    }
    work();
    // The closure and its captures are destroyed before `running_` clears, so `waitIdle` never
    // returns while they are still alive.
    work = nullptr;
    {
      platform::MutexLock lock(mutex_);
      running_ = false;
    }
    // Wakes `waitIdle` callers, which wait on the same `changed_` as the worker.
    changed_.notify_all();
  }
}

}  // namespace platform
