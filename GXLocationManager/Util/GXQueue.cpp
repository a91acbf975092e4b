#include "GXLocationManager/Util/GXQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "Platform/Foundation/MainLoop.hpp"

namespace gx {

GXQueue& GXQueue::sharedInstance() {
  static GXQueue* queue = new GXQueue();
  return *queue;
}

GXQueue::GXQueue() : queue_(std::make_unique<platform::SerialQueue>("com.trailkeep.engine")) {}

void GXQueue::runInBackground(std::function<void()> work) {
  queue_->async(std::move(work));
}

void GXQueue::runInMain(std::function<void()> work) {
  platform::MainLoop::shared().post(std::move(work));
}

void GXQueue::runOnMainQueueWithoutDeadlocking(const std::function<void()>& work) {
  platform::MainLoop::shared().runSync(work);
}

void GXQueue::runOnMainWhileAlive(const std::weak_ptr<bool>& life, std::function<void()> work) {
  if (platform::MainLoop::shared().isMainThread()) {
    if (!life.expired()) {
      work();
    }
    return;
  }
  runInMain([life, work = std::move(work)] {
    if (!life.expired()) {
      work();
    }
  });
}

bool GXQueue::isBackgroundQueue() const {
  return queue_->isCurrent();
}

bool GXQueue::waitBackgroundDrained(double limitSeconds) {
  if (isBackgroundQueue()) {
    return true;
  }
  struct Marker {
    std::mutex mutex;
    std::condition_variable reached;
    bool done = false;
  };
  auto marker = std::make_shared<Marker>();
  runInBackground([marker] {
    {
      std::lock_guard lock(marker->mutex);
      marker->done = true;
    }
    marker->reached.notify_all();
  });
  auto reached = [marker] {
    std::lock_guard lock(marker->mutex);
    return marker->done;
  };
  auto& loop = platform::MainLoop::shared();
  if (loop.isMainThread()) {
    return loop.waitServingSyncCalls(reached, limitSeconds);
  }
  std::unique_lock lock(marker->mutex);
  return marker->reached.wait_for(lock, std::chrono::duration<double>(limitSeconds),
                                  [&] { return marker->done; });
}

bool GXQueue::isBackgroundIdle() const {
  return queue_->isIdle();
}

void GXQueue::waitBackgroundIdle() {
  queue_->waitIdle();
}

}  // namespace gx
