#pragma once

#include <functional>
#include <mutex>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace rn {

class ScriptContext;

// The way onto the script thread for replies and events: work posted here runs
// on the script thread with the script context. The script runtime owns it and
// closes it when it shuts down; callbacks and modules hold it weakly, so work
// posted after shutdown is refused instead of touching a released context.
// `invoke` and `close` are safe from any thread.
class JSInvoker {
 public:
  explicit JSInvoker(platform::SerialQueue& queue);
  JSInvoker(const JSInvoker&) = delete;
  JSInvoker& operator=(const JSInvoker&) = delete;

  // Queues `work` on the script thread. Answers false, and drops it, once the
  // runtime closed the invoker. Work that runs while no context exists (before
  // the script side is set up) is skipped.
  bool invoke(std::function<void(ScriptContext&)> work) EXCLUDES(mutex_);
  // True on the script thread.
  bool isScriptThread() const;

  // Owner only, on the script thread: the context work runs with.
  void setContext(ScriptContext* context);
  // Owner only: refuses every later `invoke`.
  void close() EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  platform::SerialQueue* queue_;
  ScriptContext* context_ = nullptr;  // Read and written on the script thread only.
  bool open_ GUARDED_BY(mutex_) = true;
};

}  // namespace rn
