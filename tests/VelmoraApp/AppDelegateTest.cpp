/*
 * Tests the app delegate against the host's package singletons. Each test resets the Facebook,
 * Google sign-in, push, linking and launch-screen state, points the main bundle at a temporary
 * directory, and drives the delegate's launch, URL, push and bundle methods. RecordingAppDelegate
 * and the package hooks append to the same `steps_` vector, so one list shows the order in which
 * launch reaches each. TearDown drops the delegate before resetting the host application and
 * repeats each reset, so no singleton state reaches the next test.
 */
#include "VelmoraApp/AppDelegate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/SourceTree.hpp"
#include "Platform/ReactNative/FileURL.hpp"
#include "Platform/ReactNative/HostApplication.hpp"
#include "Platform/ReactNative/MainBundle.hpp"
#include "Platform/ReactNative/Packages/FacebookSDK.hpp"
#include "Platform/ReactNative/Packages/GoogleSignIn.hpp"
#include "Platform/ReactNative/Packages/LaunchScreenPackage.hpp"
#include "Platform/ReactNative/Packages/PushNotificationPackage.hpp"
#include "Platform/ReactNative/RCTLinkingManager.hpp"
#include "Platform/ReactNative/RCTRootView.hpp"
#include "Platform/ReactNative/Window.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {

using platform::Console;
using platform::Dictionary;
using rn::FacebookSDK;
using rn::GoogleSignIn;
using rn::PushNotificationPackage;
using rn::RCTLinkingManager;

// The app's delegate with a record of when the base asked for the bundle and
// customised the root view.
class RecordingAppDelegate : public velmora::AppDelegate {
 public:
  // Holds a reference to the fixture's vector. The fixture drops the delegate in TearDown, while
  // the vector still exists.
  explicit RecordingAppDelegate(std::vector<std::string>& steps) : steps_(steps) {}

  // Records the module name and whether a dependency provider is set at the moment the bridge asks
  // for its source, before deferring to the base.
  std::optional<std::string> sourceURLForBridge(rn::RCTBridge& bridge) override {
    steps_.push_back("sourceURL module=" + moduleName() +
                     (dependencyProvider() ? " provider" : " no provider"));
    return AppDelegate::sourceURLForBridge(bridge);
  }
  void customizeRootView(rn::RCTRootView& rootView) override {
    // Records after the base call, so the overlay count includes what the base and the launch
    // screen added.
    AppDelegate::customizeRootView(rootView);
    steps_.push_back("customized overlays=" + std::to_string(rootView.overlays().size()));
  }

 private:
  std::vector<std::string>& steps_;
};

class AppDelegateTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    Console::shared().startCapture();
    FacebookSDK::sharedInstance().resetForTesting();
    GoogleSignIn::sharedInstance().resetForTesting();
    PushNotificationPackage::resetForTesting();
    RCTLinkingManager::resetForTesting();
    rn::LaunchScreenPackage::resetForTesting();
    // Each test gets an empty bundle directory, so main.jsbundle is absent until
    // installSampleBundle copies it in.
    rn::MainBundle::shared().setBundlePathForTesting(bundleDir_.path());
    delegate_ = std::make_shared<RecordingAppDelegate>(steps_);
    app().setDelegate(delegate_);
  }
  void TearDown() override {
    // The delegate is dropped before the host application is reset.
    delegate_.reset();
    rn::HostApplication::resetForTesting();
    rn::MainBundle::shared().setBundlePathForTesting(std::nullopt);
    FacebookSDK::sharedInstance().resetForTesting();
    GoogleSignIn::sharedInstance().resetForTesting();
    PushNotificationPackage::resetForTesting();
    RCTLinkingManager::resetForTesting();
    rn::LaunchScreenPackage::resetForTesting();
    Console::shared().stopCapture();
    VirtualTimeTest::TearDown();
  }

  rn::HostApplication& app() { return rn::HostApplication::shared(); }
  void installSampleBundle() {
    std::filesystem::copy_file(
        std::filesystem::path(platform::sourceTreeDirectory()) / "VelmoraApp" / "main.jsbundle",
        bundleDir_ / "main.jsbundle");
  }
  bool waitForConsole(const std::string& text) {
    // Answers false if the text has not appeared within the 20.0 limit given to `runUntil`.
    return loop().runUntil([&] { return Console::shared().contains(text); }, 20.0);
  }

  testsupport::TempDir bundleDir_;
  std::vector<std::string> steps_;
  std::shared_ptr<RecordingAppDelegate> delegate_;
};

// Launch must run push monitoring first, then the Facebook launch, while the module name is still
// empty. After those come the bundle URL request, with module "VelmoraApp" and a provider, then
// the launch screen, then root-view customisation with one overlay.
TEST_F(AppDelegateTest, LaunchRunsPackagesFirstThenTheBaseWithTheModuleNameAndProvider) {
  installSampleBundle();
  PushNotificationPackage::setStartHook([&] { steps_.push_back("push monitoring"); });
  FacebookSDK::sharedInstance().setLaunchHandler([&](const std::optional<Dictionary>& options) {
    steps_.push_back("facebook launch module=" + delegate_->moduleName() +
                     " options=" + (options ? options->dump() : "none"));
    // The Facebook launch handler declines, and launch below must still return true.
    return false;
  });
  rn::LaunchScreenPackage::setHook(
      [&](rn::RCTRootView& view) { steps_.push_back("launch screen over " + view.moduleName()); });

  Dictionary options = {{"launchKey", 1}};
  // The options reach the Facebook handler unchanged, dumped as {"launchKey":1}.
  ASSERT_TRUE(delegate_->application(app(), std::optional<Dictionary>(options)));

  EXPECT_EQ(steps_, (std::vector<std::string>{
                        "push monitoring",
                        "facebook launch module= options={\"launchKey\":1}",
                        "sourceURL module=VelmoraApp provider",
                        "launch screen over VelmoraApp",
                        "customized overlays=1",
                    }));
  EXPECT_EQ(PushNotificationPackage::monitoringStarts(), 1);
  EXPECT_EQ(rn::LaunchScreenPackage::storyboards(), std::vector<std::string>{"BootSplash"});
  auto rootView = delegate_->window()->rootView();
  EXPECT_EQ(rootView->overlays(), std::vector<std::string>{"BootSplash"});
  EXPECT_EQ(rootView->moduleName(), "VelmoraApp");
  EXPECT_EQ(delegate_->bridge()->bundleURL(), rn::FileURL::fromPath(bundleDir_ / "main.jsbundle"));
  // These lines come from the sample bundle's script once it runs.
  EXPECT_TRUE(waitForConsole("VelmoraApp started with 10 build settings"));
  EXPECT_TRUE(waitForConsole("VelmoraApp config read consistently"));
}

TEST_F(AppDelegateTest, TheFirstURLHandlerThatTakesTheURLWins) {
  // Each case gives what each handler answers, how often Google and Linking must be asked, and the
  // expected result.
  struct Case {
    bool facebook;
    bool google;
    bool linking;
    size_t googleAsked;
    size_t linkingAsked;
    bool result;
  };
  // Facebook is asked first, then Google, then Linking, stopping at the first that takes the URL.
  // In the second case Facebook declines and Google takes it: Google is asked once, Linking never,
  // and the result is true.
  std::vector<Case> cases = {
      {true, true, true, 0, 0, true},   {false, true, true, 1, 0, true},
      {false, false, true, 1, 1, true}, {false, false, false, 1, 1, false},
      {true, false, false, 0, 0, true},
  };
  for (const auto& c : cases) {
    // Reset at each case, because the recorded calls would otherwise accumulate across iterations.
    FacebookSDK::sharedInstance().resetForTesting();
    GoogleSignIn::sharedInstance().resetForTesting();
    RCTLinkingManager::resetForTesting();
    // The handlers capture `c` by reference; it lives for the whole iteration that uses them.
    FacebookSDK::sharedInstance().setOpenURLHandler([&](const auto&) { return c.facebook; });
    GoogleSignIn::sharedInstance().setHandler([&](const auto&) { return c.google; });
    RCTLinkingManager::setHandler([&](const auto&) { return c.linking; });
    Dictionary options = {{"sourceApplication", "com.example.mail"}};
    bool result = delegate_->application(app(), std::string("velmora://trip/7"), options);
    EXPECT_EQ(result, c.result);
    // Facebook is asked exactly once in every case, whatever the others answer.
    ASSERT_EQ(FacebookSDK::sharedInstance().openURLCalls().size(), 1u);
    EXPECT_EQ(FacebookSDK::sharedInstance().openURLCalls()[0].url, "velmora://trip/7");
    EXPECT_EQ(GoogleSignIn::sharedInstance().handledURLs().size(), c.googleAsked);
    ASSERT_EQ(RCTLinkingManager::openedURLs().size(), c.linkingAsked);
    if (c.linkingAsked == 1) {
      EXPECT_EQ(RCTLinkingManager::openedURLs()[0].url, "velmora://trip/7");
      // Linking receives the delegate's options unchanged.
      EXPECT_EQ(RCTLinkingManager::openedURLs()[0].options, options);
    }
  }
}

TEST_F(AppDelegateTest, AURLNoHandlerTakesIsRefused) {
  // Nothing set: every stand-in is asked and none takes the URL.
  EXPECT_FALSE(
      delegate_->application(app(), std::string("velmora://nowhere"), Dictionary::object()));
  // With no handler set, each of the three is asked once.
  EXPECT_EQ(FacebookSDK::sharedInstance().openURLCalls().size(), 1u);
  EXPECT_EQ(GoogleSignIn::sharedInstance().handledURLs().size(), 1u);
  EXPECT_EQ(RCTLinkingManager::openedURLs().size(), 1u);
}

TEST_F(AppDelegateTest, OnlyAStringSourceApplicationReachesTheFacebookSDK) {
  // Each case pairs launch options with the source application and annotation that the Facebook
  // call must record.
  struct Case {
    Dictionary options;
    std::optional<std::string> source;
    std::optional<Dictionary> annotation;
  };
  // A numeric or null sourceApplication gives no source, while an annotation is passed whatever
  // its kind, as "note" shows. An empty object and a null Dictionary give neither value.
  std::vector<Case> cases = {
      {{{"sourceApplication", "com.example.browser"}, {"annotation", {{"k", 1}}}},
       "com.example.browser",
       Dictionary{{"k", 1}}},
      {{{"sourceApplication", 42}}, std::nullopt, std::nullopt},
      {{{"sourceApplication", nullptr}, {"annotation", "note"}}, std::nullopt, Dictionary("note")},
      {Dictionary::object(), std::nullopt, std::nullopt},
      {Dictionary(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FacebookSDK::sharedInstance().resetForTesting();
    // The result is ignored; only what Facebook received is checked.
    delegate_->application(app(), std::string("fb0://authorize"), c.options);
    auto calls = FacebookSDK::sharedInstance().openURLCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sourceApplication, c.source) << c.options.dump();
    EXPECT_EQ(calls[0].annotation, c.annotation) << c.options.dump();
  }
}

TEST_F(AppDelegateTest, PushCallbacksGoToThePackageAndTheCompletionHandlerIsHandedOnUntouched) {
  std::vector<uint8_t> token = {0x00, 0xFF, 0x10, 0x7F};
  delegate_->application(app(), token);
  // The token is compared byte for byte with what the package recorded.
  EXPECT_EQ(PushNotificationPackage::deviceTokens(), std::vector<std::vector<uint8_t>>{token});

  platform::Error error{"Push", 3000, "no entitlement"};
  delegate_->application(app(), error);
  EXPECT_EQ(PushNotificationPackage::registrationErrors(), std::vector<platform::Error>{error});

  int calls = 0;
  std::optional<rn::ApplicationDelegate::BackgroundFetchResult> result;
  // `alive` moves into the completion handler, so `watch` expires only once every copy of that
  // handler is destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  Dictionary userInfo = {{"aps", {{"content-available", 1}}}};
  delegate_->application(app(), userInfo,
                         [&calls, &result, alive = std::move(alive)](auto fetched) {
                           ++calls;
                           result = fetched;
                         });
  // The delegate does not call the handler itself; only the package's delivery invokes it.
  EXPECT_EQ(calls, 0);
  auto delivered = PushNotificationPackage::takeBackgroundNotifications();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].userInfo, userInfo);
  delivered[0].completionHandler(rn::ApplicationDelegate::BackgroundFetchResult::NewData);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, rn::ApplicationDelegate::BackgroundFetchResult::NewData);
  delivered.clear();
  // After the delivered copy is cleared, an expired watch shows that neither the delegate nor the
  // host kept the handler.
  EXPECT_TRUE(watch.expired()) << "the host kept the completion handler";
}

TEST_F(AppDelegateTest, TheBundleIsTheMainJsbundleBesideTheExecutable) {
  // Before the bundle is installed, bundleURL answers nullopt and logs "no main.jsbundle".
  EXPECT_EQ(delegate_->bundleURL(), std::nullopt);
  EXPECT_TRUE(Console::shared().contains("no main.jsbundle"));
  installSampleBundle();
  auto url = delegate_->bundleURL();
  EXPECT_EQ(url, rn::FileURL::fromPath(bundleDir_ / "main.jsbundle"));
  ASSERT_TRUE(delegate_->application(app(), std::nullopt));
  // Launch must hand the bridge the same URL that bundleURL answered.
  EXPECT_EQ(delegate_->bridge()->bundleURL(), url);
}

TEST_F(AppDelegateTest, AMissingBundleIsReportedAndTheAppStaysUp) {
  // Launch still answers true without a bundle; the missing bundle is only logged.
  ASSERT_TRUE(delegate_->application(app(), std::nullopt));
  EXPECT_TRUE(Console::shared().contains("no main.jsbundle"));
  EXPECT_TRUE(Console::shared().contains("No script bundle"));
  EXPECT_TRUE(waitForConsole("Not starting VelmoraApp"));
  // A window is still created, so the app stays up without a script.
  EXPECT_NE(delegate_->window(), nullptr);
}

}  // namespace
