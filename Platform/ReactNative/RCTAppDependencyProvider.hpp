#pragma once

#include <vector>

#include "Platform/ReactNative/RCTModuleClass.hpp"

namespace rn {

// What the app's native packages add to the script runtime beyond the
// registered module classes: here, the module of the build-time configuration
// package. The host creates one and hands it to the application delegate base,
// which gives its modules to the runtime. Safe from any thread.
class RCTAppDependencyProvider {
 public:
  RCTAppDependencyProvider() = default;
  RCTAppDependencyProvider(const RCTAppDependencyProvider&) = delete;
  RCTAppDependencyProvider& operator=(const RCTAppDependencyProvider&) = delete;

  // The packages' module classes.
  std::vector<RCTModuleClass> moduleProviders() const;
};

}  // namespace rn
