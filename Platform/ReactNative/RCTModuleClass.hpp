#pragma once

#include <functional>
#include <memory>
#include <string>

namespace rn {

class RCTBridgeModule;

// A native module class as the runtime knows it before any instance exists:
// the name the script sees, where it must be created, and how.
struct RCTModuleClass {
  std::string name;
  bool requiresMainQueueSetup = false;
  std::function<std::shared_ptr<RCTBridgeModule>()> create;

  // The record for `Module`, a default-constructible `RCTBridgeModule`
  // subclass, registered under `className` unless it names itself.
  template <class Module>
  static RCTModuleClass of(const std::string& className) {
    RCTModuleClass cls;
    std::string own = Module::moduleName();
    cls.name = own.empty() ? className : own;
    cls.requiresMainQueueSetup = Module::requiresMainQueueSetup();
    cls.create = [] { return std::make_shared<Module>(); };
    return cls;
  }
};

}  // namespace rn
