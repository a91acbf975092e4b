#include "VelmoraDemo/DriveHostModule.hpp"

#include <mutex>

#include "Platform/ReactNative/RCTModuleRegistry.hpp"

namespace velmora {

namespace {

struct Upload {
  std::mutex mutex;
  std::string url;
  std::string token;
};

Upload& upload() {
  static auto* u = new Upload();
  return *u;
}

const bool registered = rn::RCTRegisterModule<DriveHostModule>("DriveHost");

}  // namespace

platform::Dictionary DriveHostModule::constantsToExport() {
  std::lock_guard lock(upload().mutex);
  return {{"uploadUrl", upload().url}, {"uploadToken", upload().token}};
}

void DriveHostModule::setUpload(const std::string& url, const std::string& token) {
  std::lock_guard lock(upload().mutex);
  upload().url = url;
  upload().token = token;
}

}  // namespace velmora
