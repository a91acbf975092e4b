/*
 * Builds a one-shot reply whose copies all share one `State`; the atomically exchanged `invoked`
 * flag lets only the first answer through. A native reply runs at once on the caller's thread. A
 * script reply is queued on the invoker to run on the script thread, where the function protected
 * at creation is unprotected after the call. A reply that is never answered unprotects its
 * function when the last copy's `State` is destroyed.
 */
#include "Platform/ReactNative/RCTResponseSenderBlock.hpp"

#include <atomic>

#include "Platform/Foundation/Console.hpp"
#include "Platform/ReactNative/JSInvoker.hpp"
#include "Platform/ReactNative/ScriptContext.hpp"

namespace rn {

struct RCTResponseSenderBlock::State {
  std::string label;
  std::atomic<bool> invoked{false};
  std::function<void(const platform::Dictionary&)> native;
  std::weak_ptr<JSInvoker> invoker;
  JSObjectRef function = nullptr;

  ~State() {
    // An answered reply already queued its own unprotect, and a native reply has no function to
    // release.
    if (function == nullptr || invoked.load()) {
      return;
    }
    // Never answered: let the script function go, on the thread that owns it.
    if (auto owner = invoker.lock()) {
      owner->invoke([fn = function](ScriptContext& context) { context.unprotect(fn); });
    }
  }
};

RCTResponseSenderBlock::RCTResponseSenderBlock() = default;

RCTResponseSenderBlock::RCTResponseSenderBlock(
    std::function<void(const platform::Dictionary&)> reply, std::string label)
    : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->native = std::move(reply);
}

RCTResponseSenderBlock RCTResponseSenderBlock::forScriptFunction(std::weak_ptr<JSInvoker> invoker,
                                                                 ScriptContext& context,
                                                                 JSObjectRef function,
                                                                 std::string label) {
  RCTResponseSenderBlock block;
  block.state_ = std::make_shared<State>();
  block.state_->label = std::move(label);
  block.state_->invoker = std::move(invoker);
  block.state_->function = function;
  // Balanced by the unprotect after the reply is called, or by `~State` when it never is.
  context.protect(function);
  return block;
}

void RCTResponseSenderBlock::operator()(const platform::Dictionary& arguments) const {
  auto& console = platform::Console::shared();
  if (state_ == nullptr) {
    console.print("Reply refused: the callback is empty");
    return;
  }
  // Checked before the flag is set, so a refused non-array answer leaves the reply still open.
  if (!arguments.is_array()) {
    console.print("Reply refused: " + state_->label + " takes an array of arguments");
    return;
  }
  if (state_->invoked.exchange(true)) {
    console.print("Reply refused: " + state_->label + " was already called");
    return;
  }
  if (state_->native) {
    state_->native(arguments);
    return;
  }
  // If the runtime is gone the answer is dropped, yet the flag stays set and later calls are still
  // refused.
  auto invoker = state_->invoker.lock();
  if (invoker == nullptr) {
    return;
  }
  // `arguments` is captured by value, since the caller's object may be gone by the time the script
  // thread runs the task.
  invoker->invoke([fn = state_->function, arguments](ScriptContext& context) {
    context.call(fn, arguments);
    context.unprotect(fn);
  });
}

bool RCTResponseSenderBlock::wasInvoked() const {
  return state_ != nullptr && state_->invoked.load();
}

}  // namespace rn
