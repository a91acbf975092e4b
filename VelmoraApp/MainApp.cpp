#include "VelmoraApp/MainApp.hpp"

#include <memory>
#include <optional>

#include "Platform/ReactNative/HostApplication.hpp"
#include "VelmoraApp/AppDelegate.hpp"
#include "VelmoraApp/DriveRunner.hpp"

namespace velmora {

int MainApp::main(int argc, char** argv) {
  rn::HostApplication::registerDelegateClass<AppDelegate>("AppDelegate");
  // On this machine the app always runs on the simulated device, through a
  // recorded drive.
  rn::HostApplication::setRunner(std::make_shared<DriveRunner>());
  return rn::HostApplication::main(argc, argv, std::nullopt, "AppDelegate");
}

}  // namespace velmora
