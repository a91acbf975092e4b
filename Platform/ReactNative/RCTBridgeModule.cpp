/*
 * Out-of-line constructor and destructor, plus the runtime's attach step, which stores the invoker
 * weakly, the script name and a borrowed method queue.
 */
#include "Platform/ReactNative/RCTBridgeModule.hpp"

namespace rn {

RCTBridgeModule::RCTBridgeModule() = default;

RCTBridgeModule::~RCTBridgeModule() = default;

void RCTBridgeModule::attach(std::weak_ptr<JSInvoker> invoker, std::string scriptName,
                             platform::SerialQueue* methodQueue) {
  invoker_ = std::move(invoker);
  scriptName_ = std::move(scriptName);
  methodQueue_ = methodQueue;
}

}  // namespace rn
