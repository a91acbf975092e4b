/*
 * Wires the app's launch, URL and push-notification entry points to the script runtime and its
 * packages. Each entry point starts with the main-thread check and then delegates. The launch path
 * sets the module name and dependency provider before the base launch runs. URL handling tries the
 * handlers in a fixed order and stops at the first that accepts.
 */
#include "VelmoraApp/AppDelegate.hpp"

#include <memory>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/MainBundle.hpp"
#include "Platform/ReactNative/Packages/FacebookSDK.hpp"
#include "Platform/ReactNative/Packages/GoogleSignIn.hpp"
#include "Platform/ReactNative/Packages/LaunchScreenPackage.hpp"
#include "Platform/ReactNative/Packages/PushNotificationPackage.hpp"
#include "Platform/ReactNative/RCTAppDependencyProvider.hpp"
#include "Platform/ReactNative/RCTLinkingManager.hpp"

namespace velmora {

bool AppDelegate::application(rn::HostApplication& application,
                              const std::optional<platform::Dictionary>& launchOptions) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  rn::PushNotificationPackage::startMonitorNotifications();
  rn::FacebookSDK::sharedInstance().application(application, launchOptions);
  // Both settings are made before the base launch below, so they are already in place when it
  // starts.
  setModuleName(kModuleName);
  setDependencyProvider(std::make_shared<rn::RCTAppDependencyProvider>());
  return RCTAppDelegate::application(application, launchOptions);
}

bool AppDelegate::application(rn::HostApplication& application, const std::string& url,
                              const platform::Dictionary& options) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  std::optional<std::string> sourceApplication;
  std::optional<platform::Dictionary> annotation;
  // When the options are not an object, both values stay empty and the Facebook SDK is offered the
  // URL with neither.
  if (options.is_object()) {
    auto source = options.find(kOpenURLSourceApplicationKey);
    // A source of any type other than string is dropped rather than passed on.
    if (source != options.end() && source->is_string()) {
      sourceApplication = source->get<std::string>();
    }
    auto note = options.find(kOpenURLAnnotationKey);
    // The annotation is passed on whatever its type, unlike the source.
    if (note != options.end()) {
      annotation = *note;
    }
  }
  if (rn::FacebookSDK::sharedInstance().application(application, url, sourceApplication,
                                                    annotation)) {
    return true;
  }
  if (rn::GoogleSignIn::sharedInstance().handleURL(url)) {
    return true;
  }
  // The linking module gets the original options, not the two values picked out above.
  return rn::RCTLinkingManager::application(application, url, options);
}

void AppDelegate::application(rn::HostApplication&, const std::vector<uint8_t>& deviceToken) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  rn::PushNotificationPackage::didRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
}

void AppDelegate::application(rn::HostApplication&, const platform::Error& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  rn::PushNotificationPackage::didFailToRegisterForRemoteNotificationsWithError(error);
}

void AppDelegate::application(rn::HostApplication&, const platform::Dictionary& userInfo,
                              FetchCompletionHandler completionHandler) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The handler is moved because this delegate never calls it; the package becomes its only
  // holder.
  rn::PushNotificationPackage::didReceiveBackgroundNotification(userInfo,
                                                                std::move(completionHandler));
}

std::optional<std::string> AppDelegate::sourceURLForBridge(rn::RCTBridge&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return bundleURL();
}

std::optional<std::string> AppDelegate::bundleURL() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  auto url = rn::MainBundle::shared().urlForResource("main", "jsbundle");
  // An empty result is still returned after the message, so the caller sees that no bundle exists.
  if (!url) {
    platform::Console::shared().print("The app bundle has no main.jsbundle beside the executable");
  }
  return url;
}

void AppDelegate::customizeRootView(rn::RCTRootView& rootView) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The base customisation runs first and the launch-screen overlay is applied after it.
  RCTAppDelegate::customizeRootView(rootView);
  rn::LaunchScreenPackage::initWithStoryboard("BootSplash", rootView);
}

}  // namespace velmora
