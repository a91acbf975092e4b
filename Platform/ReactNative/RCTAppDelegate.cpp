/*
 * Launches the script app once. The delegate builds its runtime with any extra modules from the
 * dependency provider, then the root view, then the window that shows it. Ownership of all three
 * stays in the delegate's shared pointers.
 */
#include "Platform/ReactNative/RCTAppDelegate.hpp"

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/RCTAppDependencyProvider.hpp"
#include "Platform/ReactNative/RCTRootView.hpp"
#include "Platform/ReactNative/Window.hpp"
#include "Platform/UI/ViewController.hpp"

namespace rn {

RCTAppDelegate::RCTAppDelegate() = default;

RCTAppDelegate::~RCTAppDelegate() {
  // The window and root view refer to the runtime; the runtime goes last.
  window_.reset();
  bridge_.reset();
}

bool RCTAppDelegate::application(HostApplication&, const std::optional<platform::Dictionary>&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The runtime exists only after a launch, so it marks a second launch, which prints a line and
  // changes nothing.
  if (bridge_ != nullptr) {
    platform::Console::shared().print("The app has already launched");
    return false;
  }
  std::vector<RCTModuleClass> extraModules;
  if (dependencyProvider_ != nullptr) {
    extraModules = dependencyProvider_->moduleProviders();
  }
  // The runtime is given this delegate, which answers sourceURLForBridge with bundleURL.
  bridge_ = std::make_shared<RCTBridge>(*this, std::move(extraModules));
  bridge_->start();
  auto rootView = std::make_shared<RCTRootView>(bridge_, moduleName_, initialProps_);
  customizeRootView(*rootView);
  window_ = std::make_shared<Window>();
  window_->setRootViewController(std::make_shared<platform::ViewController>(moduleName_), rootView);
  window_->makeKeyAndVisible();
  // The component starts only after the view has been customised and the window is visible.
  rootView->runApplication();
  return true;
}

std::optional<std::string> RCTAppDelegate::sourceURLForBridge(RCTBridge&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return bundleURL();
}

std::optional<std::string> RCTAppDelegate::bundleURL() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return std::nullopt;
}

void RCTAppDelegate::customizeRootView(RCTRootView&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
}

}  // namespace rn
