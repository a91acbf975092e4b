#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Foundation/ConditionVariable.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// A serial work queue on a thread of its own: work runs one item at a time in
// submission order. The destructor runs what is queued, then joins the thread;
// destroying the queue from its own work aborts with a message. Every other
// operation is safe from any thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `work`; returns at once.
  void async(std::function<void()> work) EXCLUDES(mutex_);
  // Runs `work` on the queue and returns when it has run; inline when the caller
  // already is on this queue, so a nested call cannot deadlock.
  void sync(const std::function<void()>& work);
  // True on this queue's own thread.
  bool isCurrent() const;
  // Returns once the queue is empty and nothing runs: what was queued before
  // the call has run, and so has whatever was queued while waiting, by its
  // items or by other threads; work queued without pause keeps it waiting.
  // Answers at once when called on the queue itself.
  void waitIdle();
  // True when nothing is queued or running at this moment.
  bool isIdle() const;

 private:
  void loop();

  const std::string label_;
  mutable platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::deque<std::function<void()>> work_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace platform
