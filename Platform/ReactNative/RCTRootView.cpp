/*
 * Holds the root component's name and starting properties and hands them to the bridge once, on
 * the first `runApplication`; overlays are only recorded by name. Both methods check they run on
 * the main thread.
 */
#include "Platform/ReactNative/RCTRootView.hpp"

#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/RCTBridge.hpp"

namespace rn {

RCTRootView::RCTRootView(std::shared_ptr<RCTBridge> bridge, std::string moduleName,
                         platform::Dictionary initialProperties)
    : bridge_(std::move(bridge)),
      moduleName_(std::move(moduleName)),
      initialProperties_(std::move(initialProperties)) {}

void RCTRootView::runApplication() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (started_) {
    return;
  }
  // Set before the bridge call, so the bridge is asked once even if it calls back into this view.
  started_ = true;
  bridge_->runApplication(moduleName_, initialProperties_);
}

void RCTRootView::addOverlay(std::string name) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  overlays_.push_back(std::move(name));
}

}  // namespace rn
