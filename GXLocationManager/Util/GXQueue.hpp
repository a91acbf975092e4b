#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "Platform/Foundation/SerialQueue.hpp"

namespace gx {

// The engine's two serial queues off main, and the two ways onto the main
// thread. Store work that answers through callbacks (every recorded fix's
// insert among it) runs on the background queue; work that may wait long (a
// network reply, a whole log read) runs on a queue of its own, so that the
// inserts never wait behind it and termination always finds them done.
// Listener callbacks and platform calls go to main.
// Every operation is safe from any thread.
class GXQueue {
 public:
  static GXQueue& sharedInstance();

  GXQueue(const GXQueue&) = delete;
  GXQueue& operator=(const GXQueue&) = delete;

  // Queues `work` on the background queue; work runs one item at a time in order.
  void runInBackground(std::function<void()> work);
  // Queues `work` that may wait long on the long-work queue; one item at a
  // time, in order, never on the background queue.
  void runLongWork(std::function<void()> work);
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

  // True on the background queue's own thread.
  bool isBackgroundQueue() const;
  // The background queue's thread, for a wait on main that serves only it.
  std::thread::id backgroundThread() const { return backgroundThread_; }
  // True when nothing is queued or running on the background queue now.
  bool isBackgroundIdle() const;
  // True when nothing is queued or running on the long-work queue now.
  bool isLongWorkIdle() const;
  // Test helper: returns once both queues are empty and idle.
  void waitBackgroundIdle();

 private:
  GXQueue();

  std::unique_ptr<platform::SerialQueue> queue_;
  std::unique_ptr<platform::SerialQueue> longWork_;
  std::thread::id backgroundThread_;
};

}  // namespace gx
