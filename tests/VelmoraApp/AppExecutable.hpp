#pragma once

namespace velmora::testing {

// The built VelmoraApp the app's tests run. Defined in a unit generated at
// configure time, the only one of the tests whose text holds the build
// folder's path, so that a compile cache serves the others to any clone.
const char* appExecutable();

}  // namespace velmora::testing
