#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "Platform/Foundation/ConditionVariable.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace velmora {

// Hands the console's lines to a handler on a thread of its own, one at a
// time in the order they came, so that the thread that printed a line (the
// script's) only queues it: reading a long event line is the app's time, not
// the script's. Owned by the drive runner; safe from any thread.
class LineQueue {
 public:
  using Handler = std::function<void(const std::string& line, double at, int process)>;

  explicit LineQueue(Handler handler);
  // Handles what is queued, then joins the thread.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line`, printed at simulated time `at` in process `process`.
  void push(std::string line, double at, int process) EXCLUDES(mutex_);
  // Returns once every line queued before the call has been handled. Not on
  // the queue's own thread (a handler must not call it).
  void drain() EXCLUDES(mutex_);

 private:
  struct Item {
    std::string line;
    double at = 0;
    int process = 0;
  };
  void work() EXCLUDES(mutex_);

  const Handler handler_;
  platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::deque<Item> items_ GUARDED_BY(mutex_);
  // Lines queued and lines handled since the start.
  uint64_t pushed_ GUARDED_BY(mutex_) = 0;
  uint64_t handled_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace velmora
