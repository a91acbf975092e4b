#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTBridgeModule.hpp"
#include "Platform/ReactNative/RCTInvalidating.hpp"

namespace rn {

// The base of a native module that sends named events to the script. The
// script listens with `new NativeEventEmitter(NativeModules.<Name>)` and
// `addListener(name, fn)`; this base counts the module's script listeners and
// calls `startObserving` when the first is added and `stopObserving` when the
// last is removed (or the runtime shuts down while some remain), both on the
// method queue.
class RCTEventEmitter : public RCTBridgeModule, public RCTInvalidating {
 public:
  RCTEventEmitter();

  // The event names this module may send.
  virtual std::vector<std::string> supportedEvents() const = 0;
  virtual void startObserving() {}
  virtual void stopObserving() {}

  // Delivers `body` to the script's listeners for `name` on the script thread.
  // An event this module does not support is refused with a console line; one
  // sent while no script listener exists is dropped with a console line, as is
  // one sent after the runtime shut down. Safe from any thread.
  void sendEventWithName(const std::string& name, const platform::Dictionary& body);

  // Exported to the script's event emitter; method queue. `addListener` warns on
  // a console line for an unsupported name but still counts it, so the counts
  // of adds and removes stay paired.
  void addListener(const std::string& eventName);
  // Removes `count` listeners; a count above the number listening is clamped,
  // with a console line.
  void removeListeners(double count);

  // Stops observing when listeners remain; method queue.
  void invalidate() override;

  // Script listeners of this module right now. Safe from any thread.
  int listenerCount() const { return listenerCount_.load(); }

 private:
  bool supports(const std::string& name) const;

  std::atomic<int> listenerCount_{0};
};

}  // namespace rn
