#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "GXLocationManager/Util/AtomicBoolean.hpp"
#include "GXLocationManager/Util/RPCAction.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {

// The queue of remote commands found in upload replies (member "trail_keep").
// Commands run one at a time, strictly in arrival order, each on the main
// thread; a command that finishes at once lets the next run in the same loop
// rather than from inside its completion, so a reply with any number of
// commands runs without growing the stack. Commands queued while the queue
// runs are served by it.
//
// One instance per process (`sharedInstance`), never destroyed. `run` is
// safe from any thread.
class RPC {
 public:
  static RPC& sharedInstance();
  // Test helper: a fresh, idle queue for the next `sharedInstance`. Call
  // while no command runs.
  static void resetForTesting();

  RPC(const RPC&) = delete;
  RPC& operator=(const RPC&) = delete;

  // "trail_keep".
  std::string jsonKey() const;

  // Queues the commands of `value`: an array whose first element is a text
  // is one command [name, argument]; otherwise each element is one. A value
  // that is not an array is logged and ignored. Starts the queue on the main
  // thread when it is idle; returns at once.
  void run(const platform::Dictionary& value);

  bool isBusy() const { return isBusy_.getValue(); }
  size_t pendingCount() const;

 private:
  RPC() = default;
  // Runs queued commands on the main thread until one answers later (it
  // resumes the queue then) or none is left.
  void execute();

  mutable platform::Mutex actionsMutex_;
  std::deque<std::shared_ptr<RPCAction>> actions_ GUARDED_BY(actionsMutex_);
  AtomicBoolean isBusy_;
};

}  // namespace gx
