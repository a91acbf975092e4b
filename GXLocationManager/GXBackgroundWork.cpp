#include "GXLocationManager/GXBackgroundWork.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include "GXLocationManager/Http/GXHttpService.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Http/HttpClient.hpp"

namespace gx {

bool GXBackgroundWork::isIdle() {
  // Upstream first: an upload or a reply in flight queues work behind it.
  GXQueue& queue = GXQueue::sharedInstance();
  return !GXHttpService::sharedInstance().isBusy() && !RPC::sharedInstance().isBusy() &&
         platform::HttpClient::shared().pending() == 0 && queue.isLongWorkIdle() &&
         queue.isBackgroundIdle();
}

GXBackgroundWork::Outcome GXBackgroundWork::settle(const std::function<bool()>& othersIdle,
                                                   const std::function<bool()>& stop,
                                                   double limitSeconds) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  auto& loop = platform::MainLoop::shared();
  if (loop.isSuspended()) {
    // Main runs nothing until it resumes; the inserts still finish.
    GXQueue& queue = GXQueue::sharedInstance();
    return waitUntil([&] { return queue.isBackgroundIdle(); }, stop, limitSeconds,
                     MainDuring::ServesOnlyTheBackgroundQueue);
  }
  auto idle = [&] { return (!othersIdle || othersIdle()) && isIdle() && loop.pendingWork() == 0; };
  return waitUntil(
      [&] {
        if (!idle()) {
          return false;
        }
        loop.runUntilIdle();
        return idle();
      },
      stop, limitSeconds, MainDuring::RunsEverything);
}

GXBackgroundWork::Outcome GXBackgroundWork::drainInserts(double limitSeconds) {
  GXQueue& queue = GXQueue::sharedInstance();
  return waitUntil([&] { return queue.isBackgroundIdle(); }, {}, limitSeconds,
                   MainDuring::ServesOnlyTheBackgroundQueue);
}

GXBackgroundWork::Outcome GXBackgroundWork::waitUntil(const std::function<bool()>& idle,
                                                      const std::function<bool()>& stop,
                                                      double limitSeconds, MainDuring main) {
  auto& loop = platform::MainLoop::shared();
  GXQueue& queue = GXQueue::sharedInstance();
  if (queue.isBackgroundQueue()) {
    // The queue cannot wait for itself: what it runs now is all it runs.
    return Outcome::Settled;
  }
  // Every other wait pumps or serves main, so it belongs to main.
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Between two looks main sleeps up to a millisecond unless something is
  // posted, and work finishing on the background queue may post nothing: a
  // mark behind it wakes main as soon as that work is done.
  auto marked = std::make_shared<std::atomic<bool>>(false);
  bool stopped = false;
  auto done = [&] {
    if (stop && stop()) {
      stopped = true;
      return true;
    }
    if (idle()) {
      return true;
    }
    if (main == MainDuring::RunsEverything && !queue.isBackgroundIdle() &&
        !marked->exchange(true)) {
      queue.runInBackground([marked] {
        marked->store(false);
        platform::MainLoop::shared().post([] {});
      });
    }
    return false;
  };
  bool settled = false;
  if (main == MainDuring::RunsEverything) {
    settled = loop.runUntil(done, limitSeconds);
  } else {
    const std::thread::id background = queue.backgroundThread();
    settled = loop.waitServingSyncCalls(
        done, limitSeconds, [background](std::thread::id caller) { return caller == background; });
  }
  if (stopped) {
    return Outcome::Stopped;
  }
  return settled ? Outcome::Settled : Outcome::TimedOut;
}

}  // namespace gx
