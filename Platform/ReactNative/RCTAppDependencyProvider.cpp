/*
 * Lists the app's extra native module classes: here only AppConfigModule, registered under its own
 * name.
 */
#include "Platform/ReactNative/RCTAppDependencyProvider.hpp"

#include "Platform/ReactNative/Packages/AppConfigModule.hpp"

namespace rn {

std::vector<RCTModuleClass> RCTAppDependencyProvider::moduleProviders() const {
  return {RCTModuleClass::of<AppConfigModule>("AppConfigModule")};
}

}  // namespace rn
