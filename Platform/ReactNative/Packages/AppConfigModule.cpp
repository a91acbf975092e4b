/*
 * Serves the build-time dictionary to scripts through one process-wide source function kept in a
 * singleton that is never destroyed. The exported constant and the synchronous getConfig call both
 * read the source anew through config.
 */
#include "Platform/ReactNative/Packages/AppConfigModule.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

#include <mutex>

namespace rn {

namespace {

struct Source {
  platform::Mutex mutex;
  std::function<platform::Dictionary()> get GUARDED_BY(mutex);
};

Source& source() {
  return platform::LeakedSingleton<Source>::instance();
}

}  // namespace

AppConfigModule::AppConfigModule() {
  // A script calling getConfig() synchronously receives {"config": ...}, the same shape as the
  // constants.
  exportSynchronousMethod("getConfig",
                          std::function<platform::Dictionary()>([this] { return getConfig(); }));
}

platform::Dictionary AppConfigModule::constantsToExport() {
  return {{"config", config()}};
}

platform::Dictionary AppConfigModule::getConfig() {
  return {{"config", config()}};
}

bool AppConfigModule::setConfigSource(std::function<platform::Dictionary()> get) {
  platform::MutexLock lock(source().mutex);
  source().get = std::move(get);
  return true;
}

platform::Dictionary AppConfigModule::config() {
  std::function<platform::Dictionary()> get;
  {
    platform::MutexLock lock(source().mutex);
    // The function is copied under the lock and called after it is released, so a slow source does
    // not hold the lock.
    get = source().get;
  }
  return get ? get() : platform::Dictionary::object();
}

}  // namespace rn
