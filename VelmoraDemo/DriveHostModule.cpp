/*
 * Holds the upload URL and token in one process-wide store guarded by a mutex. `setUpload` writes
 * both under the lock and `constantsToExport` reads both under it, so a runtime never gets one
 * call's URL with another call's token.
 */
#include "VelmoraDemo/DriveHostModule.hpp"

#include <mutex>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/ReactNative/RCTModuleRegistry.hpp"

namespace velmora {

namespace {

struct Upload {
  platform::Mutex mutex;
  std::string url GUARDED_BY(mutex);
  std::string token GUARDED_BY(mutex);
};

Upload& upload() {
  // Never deleted, so the store remains usable even during static destruction.
  static auto* u = new Upload();
  return *u;
}

// Registers the module when statics initialise; the bool exists only to run this call.
const bool registered = rn::RCTRegisterModule<DriveHostModule>("DriveHost");

}  // namespace

platform::Dictionary DriveHostModule::constantsToExport() {
  platform::MutexLock lock(upload().mutex);
  return {{"uploadUrl", upload().url}, {"uploadToken", upload().token}};
}

void DriveHostModule::setUpload(const std::string& url, const std::string& token) {
  platform::MutexLock lock(upload().mutex);
  upload().url = url;
  upload().token = token;
}

}  // namespace velmora
