#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace rn {

class HostApplication;

// Stand-in for the Facebook SDK's shared application-delegate object: its
// launch hook and its open-URL hook. It records what it is given and answers
// what a test set (launch true, open-URL false by default). Created once and
// never destroyed. Safe from any thread.
class FacebookSDK {
 public:
  struct OpenURLCall {
    std::string url;
    std::optional<std::string> sourceApplication;
    std::optional<platform::Dictionary> annotation;
  };

  static FacebookSDK& sharedInstance();
  FacebookSDK(const FacebookSDK&) = delete;
  FacebookSDK& operator=(const FacebookSDK&) = delete;

  // The did-finish-launching hook.
  bool application(HostApplication& application,
                   const std::optional<platform::Dictionary>& launchOptions);
  // The open-URL hook; answers whether the SDK took the URL.
  bool application(HostApplication& application, const std::string& url,
                   const std::optional<std::string>& sourceApplication,
                   const std::optional<platform::Dictionary>& annotation);

  // Test controls.
  std::vector<std::optional<platform::Dictionary>> launches() const;
  std::vector<OpenURLCall> openURLCalls() const;
  void setLaunchHandler(std::function<bool(const std::optional<platform::Dictionary>&)> handler);
  void setOpenURLHandler(std::function<bool(const OpenURLCall&)> handler);
  void resetForTesting();

 private:
  FacebookSDK() = default;

  mutable platform::Mutex mutex_;
  std::vector<std::optional<platform::Dictionary>> launches_ GUARDED_BY(mutex_);
  std::vector<OpenURLCall> openURLCalls_ GUARDED_BY(mutex_);
  std::function<bool(const std::optional<platform::Dictionary>&)> launchHandler_ GUARDED_BY(mutex_);
  std::function<bool(const OpenURLCall&)> openURLHandler_ GUARDED_BY(mutex_);
};

}  // namespace rn
