/*
 * Registers the delegate class under "AppDelegate", the same name that is then passed to the
 * platform's application main, whose exit status the process returns.
 */
#include "VelmoraApp/MainApp.hpp"

#include <optional>

#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/HostApplication.hpp"
#include "VelmoraApp/AppDelegate.hpp"

namespace velmora {

int MainApp::main(int argc, char** argv) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  rn::HostApplication::registerDelegateClass<AppDelegate>("AppDelegate");
  return rn::HostApplication::main(argc, argv, std::nullopt, "AppDelegate");
}

}  // namespace velmora
