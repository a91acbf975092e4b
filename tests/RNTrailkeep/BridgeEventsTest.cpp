// The 15 script events with their payloads, and what keeps them flowing.

#include <gtest/gtest.h>

#include <memory>

#include "GXLocationManager/Util/GXHeartbeatEvent.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "tests/RNTrailkeep/BridgeTestFixture.hpp"

namespace gx::testing {
namespace {

using platform::Dictionary;

class BridgeEventsTest : public BridgeTest {
 protected:
  // Sends ready with logLevel forced to 5, overriding any value in params, and expects the success
  // side.
  void readyWith(Dictionary params) {
    params["logLevel"] = 5;
    EXPECT_EQ(run("ready", Dictionary::array({params}))["side"], "success");
  }
};

TEST_F(BridgeEventsTest, EngineEventsReachTheScriptWithTheirPayloads) {
  // /token answers with a new token; any other request lacking it gets 401, and otherwise the
  // reply is 200 with a body ending in a byte that is not UTF-8.
  server_.setHandler(
      [](const testsupport::RecordedRequest& r) -> std::optional<testsupport::ScriptedReply> {
        if (r.path == "/token") {
          return testsupport::ScriptedReply{
              200, {}, R"({"access_token": "new-token"})", "application/json"};
        }
        if (r.headers.valueOr("Authorization") != "Bearer new-token") {
          return testsupport::ScriptedReply{401, {}, "expired"};
        }
        return testsupport::ScriptedReply{200, {}, "stored \xff"};
      });
  launch();
  // autoSync false limits uploads to the explicit sync below, and the old token makes its first
  // request fail.
  readyWith({{"url", server_.url("/locations")},
             {"autoSync", false},
             {"authorization",
              {{"strategy", "JWT"},
               {"accessToken", "old-token"},
               {"refreshToken", "r"},
               {"refreshUrl", server_.url("/token")}}}});
  ASSERT_TRUE(waitForEvent("providerchange"));
  EXPECT_EQ(events("providerchange")[0]["status"], 3);

  // Adds the geofence that is entered further down as dock.
  addDock();
  EXPECT_EQ(call("start")["side"], "success");
  ASSERT_TRUE(waitForEvent("enabledchange"));
  EXPECT_EQ(events("enabledchange")[0], true);
  feed(fixAt(0));
  call("changePace", Dictionary::array({true}));
  // Five samples, one advance apart and further along each time, should bring the engine to report
  // motion.
  for (int i = 1; i <= 5; ++i) {
    advance(1);
    feed(fixAt(20.0 * i, 5, 20));
  }
  Dictionary moving;
  // Scans every motionchange payload and keeps the last with isMoving true, since earlier ones may
  // report standing still.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& body : events("motionchange")) {
      if (body["isMoving"] == true) {
        moving = body;
      }
    }
    return !moving.is_null();
  }));
  EXPECT_TRUE(moving["location"]["coords"].is_object());
  EXPECT_EQ(moving["location"]["is_moving"], true);
  ASSERT_TRUE(waitForEvent("location"));
  EXPECT_TRUE(events("location").back()["coords"]["latitude"].is_number());

  platform::MotionActivity activity;
  activity.automotive = true;
  activity.confidence = platform::MotionActivityConfidence::High;
  world().setActivity(activity);
  advance(2);
  ASSERT_TRUE(waitForEvent("activitychange"));
  Dictionary change = events("activitychange").back();
  EXPECT_TRUE(change["activity"].is_string());
  EXPECT_TRUE(change["confidence"].is_number_integer());

  world().setLowPowerMode(true);
  ASSERT_TRUE(waitForEvent("powersavechange"));
  EXPECT_EQ(events("powersavechange")[0], true);

  // Counting earlier events lets the two changes below be matched by their position rather than by
  // the first event.
  size_t before = events("connectivitychange").size();
  world().setNetwork(platform::sim::NetworkType::None);
  ASSERT_TRUE(waitForEvent("connectivitychange", before + 1));
  EXPECT_EQ(events("connectivitychange").back(), (Dictionary{{"connected", false}}));
  world().setNetwork(platform::sim::NetworkType::WiFi);
  ASSERT_TRUE(waitForEvent("connectivitychange", before + 2));
  EXPECT_EQ(events("connectivitychange").back(), (Dictionary{{"connected", true}}));

  // A refused token is refreshed; the reply body that is not UTF-8 still
  // reaches the script as text.
  call("insertLocation", Dictionary::array({{{"coords", {{"latitude", 1}, {"longitude", 2}}}}}));
  drain();
  size_t httpBefore = events("http").size();
  // The first sync still uses old-token and fails with 401; the refresh follows, and its retried
  // upload is the second http event.
  Dictionary first = call("sync");
  EXPECT_EQ(first["side"], "failure");
  EXPECT_EQ(first["args"][0], 401);
  ASSERT_TRUE(waitForEvent("authorization"));
  EXPECT_EQ(events("authorization")[0]["success"], true);
  drain();
  // Two new http events: the refused upload and the retry.
  ASSERT_TRUE(waitForEvent("http", httpBefore + 2));
  Dictionary http = events("http").back();
  EXPECT_EQ(http["success"], true);
  EXPECT_EQ(http["status"], 200);
  EXPECT_EQ(http["responseText"], "stored \xEF\xBF\xBD");
  EXPECT_EQ(events("http")[httpBefore]["status"], 401);
  EXPECT_EQ(events("http")[httpBefore]["responseText"], "expired");

  ASSERT_TRUE(waitForEvent("geofenceschange"));
  EXPECT_TRUE(events("geofenceschange")[0]["on"].is_array());
  // driveUntilGeofence returns the position reached, which the watch sample below reuses.
  double east = driveUntilGeofence(100);
  ASSERT_FALSE(events("geofence").empty());
  Dictionary fence = events("geofence")[0];
  EXPECT_EQ(fence["identifier"], "dock");
  EXPECT_EQ(fence["action"], "ENTER");
  EXPECT_TRUE(fence["location"]["coords"].is_object());

  // startRun starts the call without waiting, so the test can check that watchPosition answers
  // before any position arrives.
  startRun("call", Dictionary::array({"watchPosition", Dictionary::array({{{"interval", 1000}}})}));
  EXPECT_EQ(awaitRun("call")["args"], Dictionary::array()) << "answered before any fix";
  advance(1);
  feed(fixAt(east, 5, 15));
  ASSERT_TRUE(waitForEvent("watchposition"));
  EXPECT_TRUE(events("watchposition")[0]["coords"].is_object());
  call("stopWatchPosition");

  EXPECT_EQ(call("stop")["args"][0]["enabled"], false);
  ASSERT_TRUE(waitForEvent("enabledchange", 2));
  EXPECT_EQ(events("enabledchange")[1], false);

  // No notification action was triggered, so none may appear, and the bridge must not have
  // rejected any event name.
  EXPECT_TRUE(events("notificationaction").empty());
  EXPECT_FALSE(platform::Console::shared().contains("not a supported event type"));
  // Each script call must have been answered exactly once.
  EXPECT_EQ(callsNotAnsweredOnce(), std::vector<std::string>{});
}

TEST_F(BridgeEventsTest, HeartbeatCarriesTheFixOrNullWithoutOne) {
  launch();
  readyWith({{"preventSuspend", true}, {"heartbeatInterval", 60}});
  call("start");
  feed(fixAt(0));
  // The heartbeat timer starts asynchronously, so the test waits for it before moving time.
  ASSERT_TRUE(waitUntil([&] { return engine().hasHeartbeatTimer(); }));
  // 61 seconds passes the 60-second interval once.
  advance(61);
  ASSERT_TRUE(waitForEvent("heartbeat"));
  EXPECT_TRUE(events("heartbeat")[0]["location"]["coords"].is_object());

  // The listener's payload for a beat without a fix.
  auto module = this->module();
  ASSERT_NE(module, nullptr);
  // Calls every registered heartbeat listener directly with an event that has no location, which
  // must reach the script as location null.
  for (const auto& listener : engine().getListeners("heartbeat")->snapshot()) {
    listener->callSuccess(std::make_shared<const GXHeartbeatEvent>(std::nullopt));
  }
  ASSERT_TRUE(waitForEvent("heartbeat", 2));
  EXPECT_EQ(events("heartbeat").back(), (Dictionary{{"location", nullptr}}));
}

TEST_F(BridgeEventsTest, RemoveAllListenersSilencesTheModuleForTheProcess) {
  launch();
  readyWith({});
  EXPECT_EQ(call("removeAllListeners")["args"], Dictionary::array());
  // A second ready after removeAllListeners does not register listeners again, so the start,
  // sample and stop below send nothing.
  run("ready", Dictionary::array({Dictionary::object()}));
  call("start");
  feed(fixAt(0));
  call("stop");
  drain();
  EXPECT_TRUE(events("enabledchange").empty());
  EXPECT_TRUE(events("location").empty());
}

TEST_F(BridgeEventsTest, AModuleThatOutlivesItsRuntimeTakesOnlyItsOwnListenersWithIt) {
  launch();
  readyWith({});
  std::weak_ptr<RNTrailkeep> first = module();
  // The pending watch request holds the module past shutdown.
  call("watchPosition", Dictionary::array({{{"interval", 1000}}}));
  shutdown();
  ASSERT_FALSE(first.expired()) << "the watch request holds the module";

  // A new runtime in the same process, with a module of its own, while the
  // old one lives on.
  launch();
  readyWith({});
  ASSERT_NE(module(), first.lock());
  // Stopping the watch drops the old module's last holder, and the loop turn lets it be destroyed.
  engine().stopWatchPosition();
  loop().runUntilIdle();
  EXPECT_TRUE(first.expired());
  // The old module took its own listeners and left the new one's.
  for (const char* event : {"location", "motionchange", "heartbeat", "enabledchange"}) {
    // One listener per event is left, the new module's.
    EXPECT_EQ(engine().getListeners(event)->snapshot().size(), 1u) << event;
  }
  size_t enabled = events("enabledchange").size();
  size_t located = events("location").size();
  call("start");
  feed(fixAt(0));
  ASSERT_TRUE(waitForEvent("enabledchange", enabled + 1));
  ASSERT_TRUE(waitForEvent("location", located + 1));
  // Exactly one more enabledchange shows that the old module is not emitting alongside the new
  // one.
  EXPECT_EQ(events("enabledchange").size(), enabled + 1) << "one module, one event";
}

}  // namespace
}  // namespace gx::testing
