#pragma once

#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTBridgeModule.hpp"

namespace velmora {

// The script module "DriveHost": what the host tells the bundle about the
// drive it runs, as the constants "uploadUrl" and "uploadToken" (where the
// engine is to upload, and the token that server expects). The drive runner
// sets them before launch (`setUpload`); without a runner both are empty.
class DriveHostModule : public rn::RCTBridgeModule {
 public:
  static std::string moduleName() { return "DriveHost"; }

  platform::Dictionary constantsToExport() override;

  // Safe from any thread; read by each new script runtime.
  static void setUpload(const std::string& url, const std::string& token);
};

}  // namespace velmora
