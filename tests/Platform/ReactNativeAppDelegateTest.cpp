/*
 * Drives an RCTAppDelegate through a full launch on the virtual-time loop and checks what the
 * launch builds: the hook order, the window, root view controller and root view, the bridge, and
 * the script's console output. RecordingAppDelegate records each hook call in `steps` and supplies
 * the bundle URL that writeBundle stores. The fixture installs it as the shared HostApplication
 * delegate in SetUp and tears that state down in TearDown. RNWindowProbe is created on the main
 * queue during launch and records in a process-wide vector whether the root view controller
 * already existed. A last test checks how MainBundle resolves resource files.
 */
#include "Platform/ReactNative/RCTAppDelegate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Platform/Foundation/Console.hpp"
#include "Platform/ReactNative/FileURL.hpp"
#include "Platform/ReactNative/HostApplication.hpp"
#include "Platform/ReactNative/MainBundle.hpp"
#include "Platform/ReactNative/Packages/AppConfigModule.hpp"
#include "Platform/ReactNative/RCTAppDependencyProvider.hpp"
#include "Platform/ReactNative/RCTBridgeModule.hpp"
#include "Platform/ReactNative/RCTModuleRegistry.hpp"
#include "Platform/ReactNative/RCTRootView.hpp"
#include "Platform/ReactNative/Window.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {

using platform::Console;
using platform::Dictionary;

// Whether a main-queue module found the app's root view controller when it was
// created, as the bridge module needs it to.
std::vector<bool>& probeSawRootController() {
  // Allocated once and never deleted, so no destructor runs at program exit and the vector stays
  // usable for the whole process.
  static auto* seen = new std::vector<bool>();
  return *seen;
}

class RNWindowProbe : public rn::RCTBridgeModule {
 public:
  // Asks to be created on the main queue. The launch test expects exactly one `true` here, so by
  // the time the bridge builds its modules, the window and its root view controller must already
  // be installed.
  static bool requiresMainQueueSetup() { return true; }
  RNWindowProbe() {
    // Both links are checked because the probe could be built when no delegate or no window is
    // set; it then records false instead of dereferencing null.
    auto delegate = rn::HostApplication::shared().delegate();
    auto window = delegate != nullptr ? delegate->window() : nullptr;
    probeSawRootController().push_back(window != nullptr &&
                                       window->rootViewController() != nullptr);
  }
};

// Registration runs during static initialization, so the module is known to every bridge the tests
// start; the flag itself is never read.
[[maybe_unused]] const bool kProbeRegistered =
    rn::RCTRegisterModule<RNWindowProbe>("RNWindowProbe");

// An app delegate that records each overridden hook in call order, so a test can compare the
// sequence against an expected list.
class RecordingAppDelegate : public rn::RCTAppDelegate {
 public:
  std::vector<std::string> steps;
  std::optional<std::string> url;

  // Returns whatever writeBundle stored; when no bundle was written, `url` stays empty and the
  // launch takes the no-bundle path.
  std::optional<std::string> bundleURL() override {
    steps.push_back("bundleURL");
    return url;
  }
  void customizeRootView(rn::RCTRootView& rootView) override {
    // The suffix shows whether a window existed at this point. The launch test expects plain
    // "customize Demo", so customization happens before the window is created.
    steps.push_back("customize " + rootView.moduleName() + (window() ? " with window" : ""));
  }
};

class ReactNativeAppDelegateTest : public testsupport::VirtualTimeTest {
 protected:
  // Capture starts before the delegate is installed so that everything logged during launch is
  // kept, and the probe vector is cleared so entries from earlier tests do not count.
  void SetUp() override {
    VirtualTimeTest::SetUp();
    Console::shared().startCapture();
    probeSawRootController().clear();
    delegate_ = std::make_shared<RecordingAppDelegate>();
    rn::HostApplication::shared().setDelegate(delegate_);
  }
  // Clears the config source that TheDependencyProviderAddsTheConfigurationPackage installs, so
  // later tests do not read its dictionary.
  void TearDown() override {
    delegate_.reset();
    rn::HostApplication::resetForTesting();
    rn::AppConfigModule::setConfigSource(nullptr);
    Console::shared().stopCapture();
    VirtualTimeTest::TearDown();
  }

  void writeBundle(const std::string& source) {
    auto path = dir_ / "app.js";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the URL points at it.
    std::ofstream(path) << source;
    delegate_->url = rn::FileURL::fromPath(path);
  }
  bool waitForConsole(const std::string& text) {
    // Runs the loop until the text is captured or runUntil's 20.0 limit passes, and returns false
    // on a timeout.
    return loop().runUntil([&] { return Console::shared().contains(text); }, 20.0);
  }

  testsupport::TempDir dir_;
  std::shared_ptr<RecordingAppDelegate> delegate_;
};

TEST_F(ReactNativeAppDelegateTest, LaunchBuildsTheRuntimeRootViewAndWindowThenStartsTheComponent) {
  writeBundle(
      "AppRegistry.registerComponent('Demo', function () {\n"
      "  return function (props) { console.log('Demo started ' + JSON.stringify(props)); };\n"
      "});\n");
  delegate_->setModuleName("Demo");
  delegate_->setInitialProps({{"mode", "test"}});
  // An empty optional means no launch options are given.
  ASSERT_TRUE(delegate_->application(rn::HostApplication::shared(), std::optional<Dictionary>()));

  // bundleURL is asked for before the root view is customized, and each hook runs exactly once.
  EXPECT_EQ(delegate_->steps, (std::vector<std::string>{"bundleURL", "customize Demo"}));
  auto window = delegate_->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  ASSERT_NE(window->rootViewController(), nullptr);
  ASSERT_NE(window->rootView(), nullptr);
  EXPECT_EQ(window->rootView()->moduleName(), "Demo");
  EXPECT_TRUE(window->rootView()->hasStarted());
  EXPECT_EQ(delegate_->bridge()->bundleURL(), delegate_->url);

  // The props set above reach the component and are stringified by the script, e.g.
  // {"mode":"test"}.
  EXPECT_TRUE(waitForConsole("Demo started {\"mode\":\"test\"}"));
  EXPECT_EQ(probeSawRootController(), std::vector<bool>{true});
  // A second launch on the same delegate is expected to return false.
  EXPECT_FALSE(delegate_->application(rn::HostApplication::shared(), std::optional<Dictionary>()));
}

TEST_F(ReactNativeAppDelegateTest, TheDependencyProviderAddsTheConfigurationPackage) {
  // The keys are given as B then A, and the console lines keep that order; the empty value for A
  // must also come through unchanged.
  rn::AppConfigModule::setConfigSource([] { return Dictionary{{"B", "2"}, {"A", ""}}; });
  writeBundle(
      "var c = NativeModules.AppConfig;\n"
      "console.log('config ' + JSON.stringify(c.config) + ' ' + JSON.stringify(c.getConfig()));\n");
  delegate_->setDependencyProvider(std::make_shared<rn::RCTAppDependencyProvider>());
  delegate_->application(rn::HostApplication::shared(), std::nullopt);
  EXPECT_TRUE(
      waitForConsole("config {\"B\":\"2\",\"A\":\"\"} {\"config\":{\"B\":\"2\",\"A\":\"\"}}"));
}

TEST_F(ReactNativeAppDelegateTest, WithoutABundleTheAppSaysSoAndKeepsRunning) {
  delegate_->setModuleName("Demo");
  // No writeBundle call here, so bundleURL returns an empty optional.
  ASSERT_TRUE(delegate_->application(rn::HostApplication::shared(), std::nullopt));
  // Checked without waiting, so this line is logged during application() itself; the "Not
  // starting" line only appears after the loop runs.
  EXPECT_TRUE(Console::shared().contains("No script bundle"));
  EXPECT_TRUE(waitForConsole("Not starting Demo: the script bundle did not load"));
  EXPECT_NE(delegate_->window(), nullptr);
  EXPECT_EQ(delegate_->bridge()->state(), rn::RCTBridge::State::Failed);
}

TEST(ReactNativeMainBundleTest, FindsOnlyRegularResourceFiles) {
  testsupport::TempDir dir;
  auto& bundle = rn::MainBundle::shared();
  bundle.setBundlePathForTesting(dir.path());
  EXPECT_EQ(bundle.urlForResource("main", "jsbundle"), std::nullopt);
  // A directory named like the resource must not count as found.
  std::filesystem::create_directory(dir / "main.jsbundle");
  EXPECT_EQ(bundle.urlForResource("main", "jsbundle"), std::nullopt);
  std::ofstream(dir / "other.jsbundle") << "1;";
  EXPECT_EQ(bundle.urlForResource("other", "jsbundle"),
            rn::FileURL::fromPath(dir / "other.jsbundle"));
  // A name that climbs out of the bundle directory is refused, even though the file it would reach
  // exists.
  EXPECT_EQ(bundle.urlForResource("../other", "jsbundle"), std::nullopt);
  // Passing nullopt restores the default bundle path, which is expected to contain a
  // platform_tests entry.
  bundle.setBundlePathForTesting(std::nullopt);
  ASSERT_TRUE(bundle.bundlePath().has_value());
  EXPECT_TRUE(std::filesystem::exists(*bundle.bundlePath() / "platform_tests"));
}

}  // namespace
