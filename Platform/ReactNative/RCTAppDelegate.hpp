#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/ApplicationDelegate.hpp"
#include "Platform/ReactNative/RCTBridge.hpp"

namespace rn {

class RCTAppDependencyProvider;
class RCTRootView;
class Window;

// The base of an app's delegate that runs a script bundle. At launch it
// builds the script runtime (asking `sourceURLForBridge` for the bundle), the
// root view for the component registered under `moduleName`, lets the subclass
// customise that view, puts it in a new window and starts the component.
// The application owns the delegate; the delegate owns the window, the root
// view and the runtime, and releases them (runtime last) when it goes.
// Main thread only.
class RCTAppDelegate : public ApplicationDelegate, public RCTBridgeDelegate {
 public:
  RCTAppDelegate();
  ~RCTAppDelegate() override;
  RCTAppDelegate(const RCTAppDelegate&) = delete;
  RCTAppDelegate& operator=(const RCTAppDelegate&) = delete;

  using ApplicationDelegate::application;
  // Builds the runtime, root view and window as above and answers true. A
  // second launch changes nothing and answers false.
  bool application(HostApplication& application,
                   const std::optional<platform::Dictionary>& launchOptions) override;

  // The bundle location the runtime loads: `bundleURL` unless overridden.
  std::optional<std::string> sourceURLForBridge(RCTBridge& bridge) override;
  // The bundle's file URL; the base has none.
  virtual std::optional<std::string> bundleURL();
  // Called once with the new root view, before the window shows it. The base
  // does nothing.
  virtual void customizeRootView(RCTRootView& rootView);

  const std::string& moduleName() const { return moduleName_; }
  void setModuleName(std::string moduleName) { moduleName_ = std::move(moduleName); }
  const platform::Dictionary& initialProps() const { return initialProps_; }
  void setInitialProps(platform::Dictionary props) { initialProps_ = std::move(props); }
  std::shared_ptr<RCTAppDependencyProvider> dependencyProvider() const {
    return dependencyProvider_;
  }
  void setDependencyProvider(std::shared_ptr<RCTAppDependencyProvider> provider) {
    dependencyProvider_ = std::move(provider);
  }

  std::shared_ptr<Window> window() const override { return window_; }
  // The runtime, once launched.
  std::shared_ptr<RCTBridge> bridge() const { return bridge_; }

 private:
  std::string moduleName_;
  platform::Dictionary initialProps_ = platform::Dictionary::object();
  std::shared_ptr<RCTAppDependencyProvider> dependencyProvider_;
  std::shared_ptr<RCTBridge> bridge_;
  std::shared_ptr<Window> window_;
};

}  // namespace rn
