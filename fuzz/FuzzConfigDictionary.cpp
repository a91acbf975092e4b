// A configuration dictionary as the script or a "setConfig" command sends
// it: applied, read back in every form and restored as a new process would.
// Values of the wrong kind are refused, never a crash.
#include <cstdint>

#include "GXLocationManager/GXConfig.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& environment = fuzzsupport::FuzzEnvironment::shared();
  environment.resetConfiguration();
  const platform::Dictionary values =
      platform::parseWithinNesting(fuzzsupport::FuzzEnvironment::text(data, size));
  if (!values.is_object()) {
    return 0;
  }
  auto& config = gx::GXConfig::sharedInstance();
  config.updateWithDictionary(values);
  (void)config.toDictionary(false);
  (void)config.toJson();
  // What was persisted reads back in the next process.
  gx::GXConfig::resetForTesting();
  (void)gx::GXConfig::sharedInstance().toDictionary(true);
  environment.settle();
  return 0;
}
