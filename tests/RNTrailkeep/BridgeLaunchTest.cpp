// The launch rules of the bridge's ready and configure, across processes.

#include <gtest/gtest.h>

#include "GXLocationManager/Schedule/GXScheduler.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/RNTrailkeep/BridgeTestFixture.hpp"

namespace gx::testing {
namespace {

using platform::Dictionary;

class BridgeLaunchTest : public BridgeTest {
 protected:
  // The configuration the script's ready answered with.
  Dictionary ready(const Dictionary& params) {
    // Checks the success side and returns the configuration carried in the reply's first argument.
    Dictionary reply = run("ready", Dictionary::array({params}));
    EXPECT_EQ(reply["side"], "success") << reply.dump();
    return reply["args"][0];
  }
};

TEST_F(BridgeLaunchTest, FirstLaunchAppliesEverythingAndLaterReadyCallsRedirectOrIgnore) {
  // The first launch after installation: no stored configuration.
  platform::UserDefaults::standard().removeObjectForKey(GXConfig::kArchiveKey);
  GXLocationManager::endProcessForRelaunch();
  launch();
  // First launch after installation: even with reset false the params apply.
  Dictionary first = ready({{"reset", false}, {"distanceFilter", 33}, {"logLevel", 5}});
  EXPECT_EQ(first["distanceFilter"], 33);
  EXPECT_TRUE(first["isFirstBoot"].get<bool>());
  ASSERT_TRUE(waitForEvent("providerchange")) << "the listeners came before the engine's ready";
  EXPECT_EQ(events("providerchange")[0]["status"], 3);

  // A second ready with reset false leaves the configuration as it was; one without reset goes to
  // setConfig and applies.
  Dictionary ignored = ready({{"reset", false}, {"distanceFilter", 44}});
  EXPECT_EQ(ignored["distanceFilter"], 33);
  EXPECT_EQ(countLines("#ready already called.  Ignored Config since reset: false"), 1u);
  Dictionary redirected = ready({{"distanceFilter", 55}});
  EXPECT_EQ(redirected["distanceFilter"], 55);
  EXPECT_EQ(countLines("#ready already called.  Redirecting to #setConfig"), 1u);
  EXPECT_EQ(events("providerchange").size(), 1u) << "the engine's ready runs once";
  EXPECT_TRUE(callsNotAnsweredOnce().empty());
}

TEST_F(BridgeLaunchTest, LaterLaunchResetsUnlessResetIsFalseWhichKeepsAllButAuthorization) {
  launch();
  ready({{"distanceFilter", 33}, {"stopTimeout", 9}, {"logLevel", 5}});
  // false makes a foreground relaunch; the background case passes true and is checked through
  // isLaunchedInBackground.
  relaunchProcess(false);
  // Without "reset": back to the defaults, then the params.
  Dictionary fresh = ready({{"stopTimeout", 7}});
  EXPECT_FALSE(fresh["isFirstBoot"].get<bool>());
  // 10, not the 33 of the last launch, shows the reset took place before the params applied.
  EXPECT_EQ(fresh["distanceFilter"], 10);
  EXPECT_EQ(fresh["stopTimeout"], 7);

  call("setConfig", Dictionary::array({{{"distanceFilter", 33}}}));
  relaunchProcess(false);
  // With reset false the persisted distanceFilter wins over the params, yet authorization from the
  // params is applied.
  Dictionary kept = ready({{"reset", false},
                           {"distanceFilter", 99},
                           {"authorization", {{"strategy", "JWT"}, {"accessToken", "abc"}}}});
  EXPECT_EQ(kept["distanceFilter"], 33) << "the persisted setting stays";
  EXPECT_EQ(kept["stopTimeout"], 7);
  EXPECT_EQ(kept["authorization"]["accessToken"], "abc");
  ASSERT_TRUE(waitForEvent("providerchange")) << "the engine's ready still ran";

  relaunchProcess(false);
  // Without authorization in the params, the token stored on the previous launch remains.
  Dictionary untouched = ready({{"reset", false}, {"distanceFilter", 99}});
  EXPECT_EQ(untouched["distanceFilter"], 33);
  EXPECT_EQ(untouched["authorization"]["accessToken"], "abc");
}

TEST_F(BridgeLaunchTest, TrackingResumesOnRelaunchAndTheStopRulesHold) {
  launch();
  ready({{"stopOnTerminate", false}, {"startOnBoot", false}, {"logLevel", 5}});
  EXPECT_TRUE(call("start")["args"][0]["enabled"].get<bool>());

  relaunchProcess(true);
  EXPECT_TRUE(ready({{"reset", false}})["enabled"].get<bool>())
      << "a background launch without stopOnTerminate resumes tracking";
  EXPECT_TRUE(engine().enabled());

  // The device restarts before the next process.
  platform::Clock::shared().setBootTime(platform::Clock::shared().now());
  relaunchProcess(false);
  EXPECT_FALSE(ready({{"reset", false}})["enabled"].get<bool>()) << "stopped after the reboot";
  EXPECT_FALSE(engine().enabled());
}

TEST_F(BridgeLaunchTest, BackgroundLaunchWithStopOnTerminateStaysStopped) {
  launch();
  ready({{"stopOnTerminate", true}, {"logLevel", 5}});
  call("start");
  relaunchProcess(true);
  Dictionary state = ready({{"reset", false}});
  EXPECT_FALSE(state["enabled"].get<bool>());
  EXPECT_TRUE(engine().isLaunchedInBackground());
  // The background launch with stopOnTerminate keeps the engine stopped even against an explicit
  // start.
  EXPECT_FALSE(call("start")["args"][0]["enabled"].get<bool>()) << "a start is ignored";
}

TEST_F(BridgeLaunchTest, ScheduleResumesOnRelaunch) {
  launch();
  ready({{"schedule", {"1-7 00:00-23:59"}}, {"stopOnTerminate", false}, {"logLevel", 5}});
  Dictionary started = call("startSchedule");
  EXPECT_TRUE(started["args"][0]["schedulerEnabled"].get<bool>());
  ASSERT_TRUE(waitForEvent("schedule"));
  EXPECT_TRUE(events("schedule")[0].is_object());
  EXPECT_TRUE(events("schedule")[0]["schedulerEnabled"].get<bool>());

  relaunchProcess(false);
  Dictionary resumed = ready({{"reset", false}});
  EXPECT_TRUE(resumed["schedulerEnabled"].get<bool>());
  // The scheduler reloaded its state in the new process.
  EXPECT_TRUE(GXScheduler::sharedInstance().loaded());
  EXPECT_FALSE(call("stopSchedule")["args"][0]["schedulerEnabled"].get<bool>());
}

TEST_F(BridgeLaunchTest, ConfigureBeforeReadyConfiguresButSendsNoEvents) {
  launch();
  // configure goes through the call path before any ready, so it configures the engine while no
  // listener is registered.
  Dictionary reply =
      run("call", Dictionary::array({"configure", Dictionary::array({{{"distanceFilter", 21}}})}));
  EXPECT_EQ(reply["args"][0]["distanceFilter"], 21);
  EXPECT_TRUE(engine().isConfigured());
  call("start");
  feed(fixAt(0));
  drain();
  EXPECT_TRUE(events("enabledchange").empty());
  EXPECT_TRUE(events("location").empty());
  // The later ready registers the listeners: events flow from then on.
  ready({{"reset", false}});
  call("stop");
  ASSERT_TRUE(waitForEvent("enabledchange"));
  EXPECT_EQ(events("enabledchange")[0], false);
}

}  // namespace
}  // namespace gx::testing
