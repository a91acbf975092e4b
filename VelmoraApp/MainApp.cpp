#include "VelmoraApp/MainApp.hpp"

#include <optional>

#include "Platform/ReactNative/HostApplication.hpp"
#include "VelmoraApp/AppDelegate.hpp"

namespace velmora {

int MainApp::main(int argc, char** argv) {
  rn::HostApplication::registerDelegateClass<AppDelegate>("AppDelegate");
  return rn::HostApplication::main(argc, argv, std::nullopt, "AppDelegate");
}

}  // namespace velmora
