#include "Platform/ReactNative/Packages/AppConfigModule.hpp"

#include <mutex>

namespace rn {

namespace {

struct Source {
  std::mutex mutex;
  std::function<platform::Dictionary()> get;
};

Source& source() {
  static Source* s = new Source();
  return *s;
}

}  // namespace

AppConfigModule::AppConfigModule() {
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
  std::lock_guard lock(source().mutex);
  source().get = std::move(get);
  return true;
}

platform::Dictionary AppConfigModule::config() {
  std::function<platform::Dictionary()> get;
  {
    std::lock_guard lock(source().mutex);
    get = source().get;
  }
  return get ? get() : platform::Dictionary::object();
}

}  // namespace rn
