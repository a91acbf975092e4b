#include "Platform/Foundation/SerialQueue.hpp"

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
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  changed_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  async([&] {
    work();
    std::lock_guard lock(doneMutex);
    done = true;
    doneChanged.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const {
  return thread_.get_id() == std::this_thread::get_id();
}

void SerialQueue::waitIdle() {
  if (isCurrent()) {
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return work_.empty() && !running_; });
}

bool SerialQueue::isIdle() const {
  std::lock_guard lock(mutex_);
  return work_.empty() && !running_;
}

void SerialQueue::loop() {
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (work_.empty()) {
        return;
      }
      work = std::move(work_.front());
      work_.pop_front();
      running_ = true;
    }
    work();
    work = nullptr;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace platform
