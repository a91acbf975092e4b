/*
 * Base for modules that push events to the script. It exports `addListener` and `removeListeners`,
 * keeps an atomic listener count, calls `startObserving` on the first listener and calls
 * `stopObserving` when the count returns to zero. `sendEventWithName` refuses unsupported names or
 * a zero count, then posts a `__rnDispatchEvent` call with module name, event name and body to the
 * script thread.
 */
#include "Platform/ReactNative/RCTEventEmitter.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/JSInvoker.hpp"
#include "Platform/ReactNative/ScriptContext.hpp"

namespace rn {

RCTEventEmitter::RCTEventEmitter() {
  exportMethod("addListener", &RCTEventEmitter::addListener);
  exportMethod("removeListeners", &RCTEventEmitter::removeListeners);
}

// `supportedEvents` is called afresh on each check and searched linearly.
bool RCTEventEmitter::supports(const std::string& name) const {
  auto events = supportedEvents();
  return std::find(events.begin(), events.end(), name) != events.end();
}

void RCTEventEmitter::sendEventWithName(const std::string& name, const platform::Dictionary& body) {
  auto& console = platform::Console::shared();
  if (!supports(name)) {
    console.print("Event refused: `" + name + "` is not a supported event type for " +
                  scriptName());
    return;
  }
  // Events sent while no script listener is registered are dropped with a console line.
  if (listenerCount_.load() <= 0) {
    console.print("Sending `" + name + "` with no listeners registered.");
    return;
  }
  auto invoker = jsInvoker();
  // Null once the runtime's invoker is gone; the event is dropped silently.
  if (invoker == nullptr) {
    return;
  }
  platform::Dictionary args = platform::Dictionary::array({scriptName(), name, body});
  invoker->invoke([args = std::move(args)](ScriptContext& context) {
    context.callGlobal("__rnDispatchEvent", args);
  });
}

void RCTEventEmitter::addListener(const std::string& eventName) {
  TRAILKEEP_CHECK_ON_QUEUE(*methodQueue());
  // An unsupported name is only warned about; it still counts as a listener.
  if (!supports(eventName)) {
    platform::Console::shared().print("`" + eventName + "` is not a supported event type for " +
                                      scriptName());
  }
  // `fetch_add` returns the old count, so only the 0 to 1 step starts observing.
  if (listenerCount_.fetch_add(1) == 0) {
    startObserving();
  }
}

void RCTEventEmitter::removeListeners(double count) {
  TRAILKEEP_CHECK_ON_QUEUE(*methodQueue());
  // Non-finite, zero or negative counts remove nothing; fractions are truncated, so 2.7 removes 2.
  int wanted = std::isfinite(count) && count > 0 ? static_cast<int>(count) : 0;
  int current = listenerCount_.load();
  // Clamped to the current count: removing 5 with 3 registered removes 3 and stops observing.
  if (wanted > current) {
    platform::Console::shared().print("Attempted to remove more " + scriptName() +
                                      " listeners than added");
    wanted = current;
  }
  if (wanted == 0) {
    return;
  }
  listenerCount_.fetch_sub(wanted);
  if (current - wanted == 0) {
    stopObserving();
  }
}

void RCTEventEmitter::invalidate() {
  TRAILKEEP_CHECK_ON_QUEUE(*methodQueue());
  // Resets the count to zero, calling `stopObserving` only if listeners were registered.
  if (listenerCount_.exchange(0) > 0) {
    stopObserving();
  }
}

}  // namespace rn
