/*
 * Queues RPCAction objects from any thread and runs them one by one on the main thread. `run`
 * appends under actionsMutex_ and posts `execute` only when isBusy_ was clear. `execute` keeps
 * looping while each command answers synchronously, as recorded in a per-command Turn, and
 * otherwise returns, leaving the late completion to repost `execute`.
 */
#include "GXLocationManager/Util/RPC.hpp"

#include <memory>
#include <vector>

#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace gx {
namespace {

// Whether a command answered inside its own `execute` call.
struct Turn {
  platform::Mutex mutex;
  bool inside GUARDED_BY(mutex) = true;
  bool answered GUARDED_BY(mutex) = false;
};

}  // namespace

RPC& RPC::sharedInstance() {
  return platform::LeakedSingleton<RPC>::instance([] { return std::unique_ptr<RPC>(new RPC()); });
}

// A queue a test reset stopped sharing stays alive: a command still
// answering may reach the one it came from.
void RPC::resetForTesting() {
  platform::LeakedSingleton<RPC>::retireForTesting();
}

std::string RPC::jsonKey() const {
  return "trail_keep";
}

size_t RPC::pendingCount() const {
  platform::MutexLock lock(actionsMutex_);
  return actions_.size();
}

void RPC::run(const platform::Dictionary& value) {
  if (!value.is_array()) {
    GXLogError("[RPC Error] Actions must be in the form of an Array");
    return;
  }
  {
    platform::MutexLock lock(actionsMutex_);
    // A name first means a single command: ["stop"] queues one action, while [["start"],["stop"]]
    // queues two.
    if (!value.empty() && value[0].is_string()) {
      actions_.push_back(std::make_shared<RPCAction>(value));
    } else {
      for (const auto& element : value) {
        actions_.push_back(std::make_shared<RPCAction>(element));
      }
    }
  }
  // Testing and setting the flag under its own lock means only one of several concurrent callers
  // posts `execute`.
  platform::MutexLock lock(isBusy_.mutex());
  if (!isBusy_.getValue()) {
    isBusy_.setValue(true);
    GXQueue::sharedInstance().runInMain([this] { execute(); });
  }
}

void RPC::execute() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  for (;;) {
    std::shared_ptr<RPCAction> action;
    {
      platform::MutexLock lock(actionsMutex_);
      if (actions_.empty()) {
        // Cleared while actionsMutex_ is still held, so an action pushed after this check finds
        // the flag false and starts a new loop.
        isBusy_.setValue(false);
        return;
      }
      action = std::move(actions_.front());
      actions_.pop_front();
    }
    auto turn = std::make_shared<Turn>();
    action->execute([this, turn] {
      {
        platform::MutexLock lock(turn->mutex);
        if (turn->inside) {
          turn->answered = true;
          return;
        }
      }
      GXQueue::sharedInstance().runInMain([this] { execute(); });
    });
    // Clearing `inside` under the turn's lock settles the race: a completion that arrives later
    // reposts `execute`, while one that already ran is seen through `answered`.
    platform::MutexLock lock(turn->mutex);
    turn->inside = false;
    if (!turn->answered) {
      // The command answers later and resumes the queue from its completion.
      return;
    }
  }
}

}  // namespace gx
