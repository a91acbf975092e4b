#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "Platform/Foundation/Timer.hpp"

namespace rn {

class JSInvoker;
class ScriptContext;

// The main-loop timers behind the script's `setTimeout` and `setInterval`, so
// script time follows the platform clock (the virtual one in tests). The script
// side keeps each timer's function and arguments under a numeric id, reachable
// for the collector exactly while the timer is pending; this object keeps the
// platform timer of each id. A fired timer hops to the script thread through
// the invoker and calls the script's `__rnCallTimer(id)` there, which does
// nothing for an id the script cleared in the meantime.
//
// The script runtime creates it with its context and destroys it, on the script
// thread, after closing the invoker: destroying it stops every pending timer,
// and a firing already under way on main is refused by the closed invoker, so
// no timer reaches a released context. Every operation belongs to the script
// thread.
class ScriptTimers {
 public:
  explicit ScriptTimers(std::weak_ptr<JSInvoker> invoker);
  ~ScriptTimers();
  ScriptTimers(const ScriptTimers&) = delete;
  ScriptTimers& operator=(const ScriptTimers&) = delete;

  // Gives the script `__rnCreateTimer(id, milliseconds, repeats)` and
  // `__rnDeleteTimer(id)`, which call `create` and `remove`. They refer to this
  // object, which must therefore outlive every script run in `context`.
  void install(ScriptContext& context);

  // Starts timer `id`: once after `milliseconds`, or every `milliseconds` when
  // `repeats`; a negative or NaN delay counts as 0. Replaces a pending timer of
  // the same id.
  void create(uint64_t id, double milliseconds, bool repeats);
  // Stops timer `id`; nothing when none is pending under it.
  void remove(uint64_t id);

 private:
  std::weak_ptr<JSInvoker> invoker_;
  std::unordered_map<uint64_t, platform::TimerRef> timers_;
};

}  // namespace rn
