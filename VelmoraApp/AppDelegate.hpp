#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/ReactNative/RCTAppDelegate.hpp"

namespace velmora {

// The app's delegate. It starts the packages the app relies on, names the
// script component "VelmoraApp", points the script runtime at the bundle
// "main.jsbundle" beside the executable, lays the launch screen over the root
// view, and forwards opened URLs and push-notification callbacks to the
// packages that own them. It keeps no state of its own and never calls the
// tracking engine. The application owns it; main thread only.
class AppDelegate : public rn::RCTAppDelegate {
 public:
  // The name under which the bundle registers its root component.
  static constexpr const char* kModuleName = "VelmoraApp";

  // Starts push monitoring, runs the Facebook SDK's launch hook, sets the module
  // name and a new dependency provider, then launches the base and answers its
  // result.
  bool application(rn::HostApplication& application,
                   const std::optional<platform::Dictionary>& launchOptions) override;
  // Offers the URL to the Facebook SDK, then Google sign-in, then the linking
  // module; the first that takes it wins. Answers the linking module's verdict
  // when neither SDK took it.
  bool application(rn::HostApplication& application, const std::string& url,
                   const platform::Dictionary& options) override;
  // Hands the token bytes to the push-notification package.
  void application(rn::HostApplication& application,
                   const std::vector<uint8_t>& deviceToken) override;
  // Hands the error to the push-notification package.
  void application(rn::HostApplication& application, const platform::Error& error) override;
  // Hands the notification and its completion handler, unchanged and uncalled,
  // to the push-notification package.
  void application(rn::HostApplication& application, const platform::Dictionary& userInfo,
                   FetchCompletionHandler completionHandler) override;

  // `bundleURL`; the runtime object is not read.
  std::optional<std::string> sourceURLForBridge(rn::RCTBridge& bridge) override;
  // The main bundle's "main.jsbundle"; none, with a console line, when it is
  // missing.
  std::optional<std::string> bundleURL() override;
  // The base's customisation, then the launch-screen overlay "BootSplash".
  void customizeRootView(rn::RCTRootView& rootView) override;
};

}  // namespace velmora
