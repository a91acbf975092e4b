#include "Platform/ReactNative/JSInvoker.hpp"

#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace rn {

JSInvoker::JSInvoker(platform::SerialQueue& queue) : queue_(&queue) {}

bool JSInvoker::invoke(std::function<void(ScriptContext&)> work) {
  platform::MutexLock lock(mutex_);
  if (!open_) {
    return false;
  }
  // The runtime destroys its script queue before this invoker, so the queue's
  // work may keep a plain pointer to it.
  queue_->async([this, work = std::move(work)] {
    if (context_ != nullptr) {
      work(*context_);
    }
  });
  return true;
}

bool JSInvoker::isScriptThread() const {
  return queue_->isCurrent();
}

void JSInvoker::setContext(ScriptContext* context) {
  TRAILKEEP_CHECK_ON_QUEUE(*queue_);
  context_ = context;
}

void JSInvoker::close() {
  platform::MutexLock lock(mutex_);
  open_ = false;
}

}  // namespace rn
