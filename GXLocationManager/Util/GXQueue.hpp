#pragma once

#include <functional>
#include <memory>

#include "Platform/Foundation/SerialQueue.hpp"

namespace gx {

// The engine's one serial background queue, and the two ways onto the main
// thread. Store and log work that answers through callbacks runs on the
// background queue; listener callbacks and platform calls go to main.
// Every operation is safe from any thread.
class GXQueue {
 public:
  static GXQueue& sharedInstance();

  GXQueue(const GXQueue&) = delete;
  GXQueue& operator=(const GXQueue&) = delete;

  // Queues `work` on the background queue; work runs one item at a time in order.
  void runInBackground(std::function<void()> work);
  // Queues `work` on the main thread; also from main it runs on a later turn.
  void runInMain(std::function<void()> work);
  // Runs `work` on the main thread before returning: inline when already there,
  // otherwise waits for main to run it. A caller holding a lock that main-thread
  // code may take must not use it. Skips `work` when the main loop is shut down.
  void runOnMainQueueWithoutDeadlocking(const std::function<void()>& work);
  // Runs `work` on the main thread for an owner that may go away: inline when
  // already there, otherwise posted (so calls from one thread keep their
  // order). Does nothing once `life`, the owner's token, has expired.
  void runOnMainWhileAlive(const std::weak_ptr<bool>& life, std::function<void()> work);

  // Returns once the background queue has run everything queued so far, or
  // after `limitSeconds` of real time; answers false when the limit came
  // first. On main it meanwhile runs the calls that queued work waits for
  // there (and nothing else), so work that hops to main cannot deadlock it.
  // Answers true at once on the background queue itself.
  bool waitBackgroundDrained(double limitSeconds);
  // True on the background queue's own thread.
  bool isBackgroundQueue() const;
  // True when nothing is queued or running on the background queue now.
  bool isBackgroundIdle() const;
  // Test helper: returns once the background queue ran everything queued so far.
  void waitBackgroundIdle();

 private:
  GXQueue();

  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace gx
