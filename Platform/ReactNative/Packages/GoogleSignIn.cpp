/*
 * Appends each URL to a list under a mutex, then asks the test's handler whether the URL was
 * taken; the handler is copied under the lock and called after it is released.
 */
#include "Platform/ReactNative/Packages/GoogleSignIn.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

namespace rn {

GoogleSignIn& GoogleSignIn::sharedInstance() {
  return platform::LeakedSingleton<GoogleSignIn>::instance(
      [] { return std::unique_ptr<GoogleSignIn>(new GoogleSignIn()); });
}

bool GoogleSignIn::handleURL(const std::string& url) {
  std::function<bool(const std::string&)> handler;
  {
    platform::MutexLock lock(mutex_);
    urls_.push_back(url);
    handler = handler_;
  }
  // With no handler set, no URL is taken.
  return handler ? handler(url) : false;
}

std::vector<std::string> GoogleSignIn::handledURLs() const {
  platform::MutexLock lock(mutex_);
  return urls_;
}

void GoogleSignIn::setHandler(std::function<bool(const std::string&)> handler) {
  platform::MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

void GoogleSignIn::resetForTesting() {
  platform::MutexLock lock(mutex_);
  urls_.clear();
  // After a reset every URL answers false again, and the list starts empty.
  handler_ = nullptr;
}

}  // namespace rn
