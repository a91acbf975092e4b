#pragma once

#include <functional>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTBridgeModule.hpp"

namespace rn {

// Stand-in for the build-time configuration package: its script module
// "AppConfig" offers the app's build-time dictionary as the constant "config"
// and answers the synchronous `getConfig()` with the same one-entry dictionary.
// The app's build-time configuration class hands the package its dictionary
// when it is loaded (`setConfigSource`); without one the dictionary is empty.
class AppConfigModule : public RCTBridgeModule {
 public:
  AppConfigModule();

  static std::string moduleName() { return "AppConfig"; }

  // {"config": the build-time dictionary}.
  platform::Dictionary constantsToExport() override;

  // Where the dictionary comes from; the last call wins. Answers true, so it can
  // run as a load-time registration. Safe from any thread.
  static bool setConfigSource(std::function<platform::Dictionary()> source);
  // The dictionary the source gives now (an empty one without a source).
  static platform::Dictionary config();

 private:
  platform::Dictionary getConfig();
};

}  // namespace rn
