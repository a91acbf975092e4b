#include "Platform/ReactNative/Packages/GoogleSignIn.hpp"

namespace rn {

GoogleSignIn& GoogleSignIn::sharedInstance() {
  static GoogleSignIn* sdk = new GoogleSignIn();
  return *sdk;
}

bool GoogleSignIn::handleURL(const std::string& url) {
  std::function<bool(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    handler = handler_;
  }
  return handler ? handler(url) : false;
}

std::vector<std::string> GoogleSignIn::handledURLs() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

void GoogleSignIn::setHandler(std::function<bool(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void GoogleSignIn::resetForTesting() {
  std::lock_guard lock(mutex_);
  urls_.clear();
  handler_ = nullptr;
}

}  // namespace rn
