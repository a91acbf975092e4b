/*
 * Records each launch and open-URL call into vectors under one mutex and forwards it to a handler
 * set by a test, if there is one. Each hook appends its record, copies the handler under the lock,
 * then calls it after the lock is released. Tests read copies of the records and clear everything
 * with resetForTesting.
 */
#include "Platform/ReactNative/Packages/FacebookSDK.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

namespace rn {

FacebookSDK& FacebookSDK::sharedInstance() {
  return platform::LeakedSingleton<FacebookSDK>::instance(
      [] { return std::unique_ptr<FacebookSDK>(new FacebookSDK()); });
}

bool FacebookSDK::application(HostApplication&,
                              const std::optional<platform::Dictionary>& launchOptions) {
  std::function<bool(const std::optional<platform::Dictionary>&)> handler;
  {
    platform::MutexLock lock(mutex_);
    // A launch is recorded even when its options are absent, as an empty optional.
    launches_.push_back(launchOptions);
    handler = launchHandler_;
  }
  // With no handler set, a launch succeeds and answers true.
  return handler ? handler(launchOptions) : true;
}

bool FacebookSDK::application(HostApplication&, const std::string& url,
                              const std::optional<std::string>& sourceApplication,
                              const std::optional<platform::Dictionary>& annotation) {
  OpenURLCall call{url, sourceApplication, annotation};
  std::function<bool(const OpenURLCall&)> handler;
  {
    platform::MutexLock lock(mutex_);
    openURLCalls_.push_back(call);
    handler = openURLHandler_;
  }
  // With no handler set, the URL is not taken and the answer is false.
  return handler ? handler(call) : false;
}

std::vector<std::optional<platform::Dictionary>> FacebookSDK::launches() const {
  platform::MutexLock lock(mutex_);
  return launches_;
}

std::vector<FacebookSDK::OpenURLCall> FacebookSDK::openURLCalls() const {
  platform::MutexLock lock(mutex_);
  return openURLCalls_;
}

void FacebookSDK::setLaunchHandler(
    std::function<bool(const std::optional<platform::Dictionary>&)> handler) {
  platform::MutexLock lock(mutex_);
  launchHandler_ = std::move(handler);
}

void FacebookSDK::setOpenURLHandler(std::function<bool(const OpenURLCall&)> handler) {
  platform::MutexLock lock(mutex_);
  openURLHandler_ = std::move(handler);
}

void FacebookSDK::resetForTesting() {
  platform::MutexLock lock(mutex_);
  launches_.clear();
  openURLCalls_.clear();
  // Clearing the handlers brings back the default answers of true for launch and false for
  // open-URL.
  launchHandler_ = nullptr;
  openURLHandler_ = nullptr;
}

}  // namespace rn
