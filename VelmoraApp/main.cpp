#include <memory>
#include <string>

#include "Platform/ReactNative/HostApplication.hpp"
#include "VelmoraApp/AppDelegate.hpp"
#include "VelmoraApp/BuildVersion.hpp"
#include "VelmoraApp/MainApp.hpp"
#include "VelmoraDemo/DriveRunner.hpp"

int main(int argc, char** argv) {
  // On this machine the app always runs on the simulated device, through a
  // recorded drive: the demo's runner plays it around the host.
  rn::HostApplication::setRunner(std::make_shared<velmora::DriveRunner>(
      velmora::AppDelegate::kModuleName, std::string("VelmoraApp ") + velmora::version::kVersion +
                                             " (commit " + velmora::version::kCommit + ")"));
  return velmora::MainApp::main(argc, argv);
}
