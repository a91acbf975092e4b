#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <functional>
#include <memory>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"

namespace rn {

class JSInvoker;
class ScriptContext;

// A reply callback handed to a native module method: it takes one array of
// arguments and is answered at most once. A script function argument becomes
// one of these; calling it runs the script function on the script thread with
// the array's elements as its arguments. Tests and native callers may build one
// around a native function instead.
//
// Copies share one reply: whichever copy answers first wins, and every later
// call is refused with a console line. A reply made after the runtime shut down
// is dropped. Copying and calling are safe from any thread.
class RCTResponseSenderBlock {
 public:
  // An empty callback: calling it only writes a console line.
  RCTResponseSenderBlock();
  // A callback that runs `reply` on the calling thread. `label` names it in
  // console lines.
  explicit RCTResponseSenderBlock(std::function<void(const platform::Dictionary&)> reply,
                                  std::string label = "native reply");

  // Script thread only: a callback for the script function `function`, kept
  // alive until it is answered or the last copy goes away.
  static RCTResponseSenderBlock forScriptFunction(std::weak_ptr<JSInvoker> invoker,
                                                  ScriptContext& context, JSObjectRef function,
                                                  std::string label);

  // Answers with `arguments`, which must be an array. A second answer, or one
  // that is not an array, is refused with a console line.
  void operator()(const platform::Dictionary& arguments) const;

  // True once answered (by any copy).
  bool wasInvoked() const;
  // False for the empty callback.
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rn
