/*
 * Implements the engine's queue hub as a never-destroyed singleton wrapping two serial queues and
 * the main loop. Background and long work are only posted. Main-thread work is posted, run
 * synchronously, or run only while an owner's token is alive.
 */
#include "GXLocationManager/Util/GXQueue.hpp"

#include <utility>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace gx {

GXQueue& GXQueue::sharedInstance() {
  return platform::LeakedSingleton<GXQueue>::instance(
      [] { return std::unique_ptr<GXQueue>(new GXQueue()); });
}

GXQueue::GXQueue()
    : queue_(std::make_unique<platform::SerialQueue>("com.trailkeep.engine")),
      longWork_(std::make_unique<platform::SerialQueue>("com.trailkeep.engine.long")) {
  // sync blocks until the queue runs this capture, so backgroundThread_ is set before the
  // constructor returns.
  queue_->sync([this] { backgroundThread_ = std::this_thread::get_id(); });
}

void GXQueue::runInBackground(std::function<void()> work) {
  queue_->async(std::move(work));
}

void GXQueue::runLongWork(std::function<void()> work) {
  longWork_->async(std::move(work));
}

void GXQueue::runInMain(std::function<void()> work) {
  platform::MainLoop::shared().post(std::move(work));
}

void GXQueue::runOnMainQueueWithoutDeadlocking(const std::function<void()>& work) {
  platform::MainLoop::shared().runSync(work);
}

void GXQueue::runOnMainWhileAlive(const std::weak_ptr<bool>& life, std::function<void()> work) {
  if (platform::MainLoop::shared().isMainThread()) {
    // Checked inline too, since work for an expired owner must be skipped even when no hop to main
    // is needed.
    if (!life.expired()) {
      work();
    }
    return;
  }
  runInMain([life, work = std::move(work)] {
    // Checked again when the work runs, because the owner may expire between posting and main's
    // turn.
    if (!life.expired()) {
      work();
    }
  });
}

bool GXQueue::isBackgroundQueue() const {
  return queue_->isCurrent();
}

bool GXQueue::isBackgroundIdle() const {
  return queue_->isIdle();
}

bool GXQueue::isLongWorkIdle() const {
  return longWork_->isIdle();
}

void GXQueue::waitBackgroundIdle() {
  // Long work may queue on the background queue as it ends, and the reverse.
  do {
    longWork_->waitIdle();
    queue_->waitIdle();
  } while (!longWork_->isIdle() || !queue_->isIdle());
}

}  // namespace gx
