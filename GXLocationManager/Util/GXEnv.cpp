#include "GXLocationManager/Util/GXEnv.hpp"

#include <string>

#include "Platform/Foundation/Environment.hpp"

namespace gx {

GXEnv& GXEnv::sharedInstance() {
  static GXEnv* env = new GXEnv();
  return *env;
}

GXEnv::GXEnv() {
  reload();
}

void GXEnv::reload() {
  auto name = platform::Environment::shared().get("XPC_SERVICE_NAME");
  static const std::string kSuffix = "xctest";
  isTesting_.store(name && name->size() >= kSuffix.size() &&
                   name->compare(name->size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace gx
