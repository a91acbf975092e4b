#pragma once

#include <string>

#include "Platform/Foundation/SourceTree.hpp"

namespace velmora::testing {

// The built VelmoraApp the app's tests run. Defined in a unit generated at
// configure time, the only one of the tests whose text holds the build
// folder's path, so that a compile cache serves the others to any clone.
const char* appExecutable();

// The demo's script bundle in the checkout.
inline std::string demoBundle() {
  return std::string(platform::sourceTreeDirectory()) + "/VelmoraDemo/demo.jsbundle";
}

}  // namespace velmora::testing
