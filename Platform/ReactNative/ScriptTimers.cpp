#include "Platform/ReactNative/ScriptTimers.hpp"

#include <cmath>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/ReactNative/JSInvoker.hpp"
#include "Platform/ReactNative/ScriptContext.hpp"

namespace rn {

namespace {

// Beyond it a script number no longer counts one by one.
constexpr double kLargestExactInteger = 9007199254740992.0;

// Ids come from the prelude's own counter; anything else is not a timer of ours.
bool timerId(ScriptContext& context, JSValueRef value, uint64_t& id) {
  if (!JSValueIsNumber(context.ref(), value)) {
    return false;
  }
  double number = JSValueToNumber(context.ref(), value, nullptr);
  if (!(number >= 1 && number <= kLargestExactInteger) || std::floor(number) != number) {
    return false;
  }
  id = static_cast<uint64_t>(number);
  return true;
}

}  // namespace

ScriptTimers::ScriptTimers(std::weak_ptr<JSInvoker> invoker) : invoker_(std::move(invoker)) {}

ScriptTimers::~ScriptTimers() {
  for (auto& [id, timer] : timers_) {
    timer->invalidate();
  }
}

void ScriptTimers::install(ScriptContext& context) {
  context.setProperty(
      context.global(), "__rnCreateTimer",
      context.makeFunction([this, &context](size_t argc, const JSValueRef argv[], JSValueRef*) {
        uint64_t id = 0;
        if (argc >= 3 && timerId(context, argv[0], id)) {
          create(id, JSValueToNumber(context.ref(), argv[1], nullptr),
                 JSValueToBoolean(context.ref(), argv[2]));
        }
        return JSValueRef{nullptr};
      }));
  context.setProperty(
      context.global(), "__rnDeleteTimer",
      context.makeFunction([this, &context](size_t argc, const JSValueRef argv[], JSValueRef*) {
        uint64_t id = 0;
        if (argc >= 1 && timerId(context, argv[0], id)) {
          remove(id);
        }
        return JSValueRef{nullptr};
      }));
}

void ScriptTimers::create(uint64_t id, double milliseconds, bool repeats) {
  double seconds = milliseconds > 0 ? milliseconds / 1000.0 : 0.0;
  remove(id);
  // The callback holds the invoker weakly and nothing of this object: it may
  // run on main while this object is being destroyed on the script thread.
  timers_[id] =
      platform::MainLoop::shared().scheduleTimer(seconds, repeats, [invoker = invoker_, id] {
        if (auto owner = invoker.lock()) {
          owner->invoke([id](ScriptContext& context) {
            context.callGlobal("__rnCallTimer", platform::Dictionary::array({id}));
          });
        }
      });
}

void ScriptTimers::remove(uint64_t id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) {
    return;
  }
  found->second->invalidate();
  timers_.erase(found);
}

}  // namespace rn
