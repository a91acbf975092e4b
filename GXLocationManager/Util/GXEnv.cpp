/*
 * Detects the unit-test host at construction by checking the suffix of a service-name environment
 * variable. reload repeats the check and overwrites any value given to setIsTesting.
 */
#include "GXLocationManager/Util/GXEnv.hpp"

#include <string>

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"

namespace gx {

GXEnv& GXEnv::sharedInstance() {
  return platform::LeakedSingleton<GXEnv>::instance(
      [] { return std::unique_ptr<GXEnv>(new GXEnv()); });
}

GXEnv::GXEnv() {
  reload();
}

void GXEnv::reload() {
  auto name = platform::Environment::shared().get("XPC_SERVICE_NAME");
  static const std::string kSuffix = "xctest";
  // The length check guards compare: "runner.xctest" gives true, while an unset or shorter name
  // gives false.
  isTesting_.store(name && name->size() >= kSuffix.size() &&
                   name->compare(name->size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace gx
