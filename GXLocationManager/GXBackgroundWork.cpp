#include "GXLocationManager/GXBackgroundWork.hpp"

#include <atomic>
#include <memory>

#include "GXLocationManager/Http/GXHttpService.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Http/HttpClient.hpp"

namespace gx {

bool GXBackgroundWork::isIdle() {
  // Upstream first: an upload or a reply in flight queues work behind it.
  return !GXHttpService::sharedInstance().isBusy() && !RPC::sharedInstance().isBusy() &&
         platform::HttpClient::shared().pending() == 0 &&
         GXQueue::sharedInstance().isBackgroundIdle();
}

GXBackgroundWork::Outcome GXBackgroundWork::settle(const std::function<bool()>& othersIdle,
                                                   const std::function<bool()>& stop,
                                                   double limitSeconds) {
  auto& loop = platform::MainLoop::shared();
  if (loop.isSuspended()) {
    loop.runUntilIdle();
    return Outcome::Settled;
  }
  auto idle = [&] { return (!othersIdle || othersIdle()) && isIdle() && loop.pendingWork() == 0; };
  // Between two looks main sleeps up to a millisecond unless something is
  // posted, and work finishing on the background queue may post nothing: a
  // mark behind it wakes main as soon as that work is done.
  auto marked = std::make_shared<std::atomic<bool>>(false);
  bool stopped = false;
  bool settled = loop.runUntil(
      [&] {
        if (stop && stop()) {
          stopped = true;
          return true;
        }
        if (idle()) {
          loop.runUntilIdle();
          if (idle()) {
            return true;
          }
        }
        if (!GXQueue::sharedInstance().isBackgroundIdle() && !marked->exchange(true)) {
          GXQueue::sharedInstance().runInBackground([marked] {
            marked->store(false);
            platform::MainLoop::shared().post([] {});
          });
        }
        return false;
      },
      limitSeconds);
  if (stopped) {
    return Outcome::Stopped;
  }
  return settled ? Outcome::Settled : Outcome::TimedOut;
}

}  // namespace gx
