#include "VelmoraApp/MainApp.hpp"

#include <optional>

#include "Platform/ReactNative/Application.hpp"
#include "VelmoraApp/AppDelegate.hpp"

namespace velmora {

int MainApp::main(int argc, char** argv) {
  rn::Application::registerDelegateClass<AppDelegate>("AppDelegate");
  return rn::Application::main(argc, argv, std::nullopt, "AppDelegate");
}

}  // namespace velmora
