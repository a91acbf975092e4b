#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"

namespace rn {

class RCTBridge;

// The view that shows the script's root component. It names the component
// (the module name the bundle registered) and the properties it starts with;
// views laid over it (the launch-screen overlay) are kept by name, since
// nothing is drawn. The application delegate base creates it and the window
// holds it. Main thread only.
class RCTRootView {
 public:
  RCTRootView(std::shared_ptr<RCTBridge> bridge, std::string moduleName,
              platform::Dictionary initialProperties);
  RCTRootView(const RCTRootView&) = delete;
  RCTRootView& operator=(const RCTRootView&) = delete;

  const std::string& moduleName() const { return moduleName_; }
  const platform::Dictionary& initialProperties() const { return initialProperties_; }
  RCTBridge& bridge() const { return *bridge_; }

  // Asks the runtime to start the component once its bundle has run; later
  // calls do nothing.
  void runApplication();
  bool hasStarted() const { return started_; }

  // Lays a named view over the root view, topmost last.
  void addOverlay(std::string name);
  const std::vector<std::string>& overlays() const { return overlays_; }

 private:
  std::shared_ptr<RCTBridge> bridge_;
  const std::string moduleName_;
  const platform::Dictionary initialProperties_;
  std::vector<std::string> overlays_;
  bool started_ = false;
};

}  // namespace rn
