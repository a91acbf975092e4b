// Every script method of the bridge, called by the test bundle, with its
// success and failure replies.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "RNTrailkeep/RNTrailkeep.hpp"
#include "tests/RNTrailkeep/BridgeTestFixture.hpp"

namespace gx::testing {
namespace {

using platform::Dictionary;

// Adds nothing to BridgeTest; it gives these tests their own suite name while reusing the
// fixture's runtime, reports and waits.
class BridgeMethodsTest : public BridgeTest {};

// The builder refuses what the record cannot be monitored as; the replies
// above show the refusal reaches the script as "Invalid geofence data".
TEST(BridgeGeofenceBuilderTest, RefusesUnusableGeofences) {
  // Each row pairs a geofence record with whether `buildGeofence` must answer non-null. The rows
  // accept a triangle and a circle exactly on latitude -90 and longitude 180. They refuse polygons
  // with fewer than three vertices, with an out-of-range or non-numeric coordinate, an empty
  // identifier, a zero or negative radius, and circle coordinates past the bounds.
  const struct {
    const char* json;
    bool built;
  } rows[] = {
      {R"({"identifier": "p", "vertices": [[1, 2], [1, 3], [2, 3]]})", true},
      {R"({"identifier": "c", "radius": 100, "latitude": -90, "longitude": 180})", true},
      {R"({"identifier": "p", "vertices": []})", false},
      {R"({"identifier": "p", "vertices": [[1, 2]]})", false},
      {R"({"identifier": "p", "vertices": [[1, 2], [3, 4]]})", false},
      {R"({"identifier": "p", "vertices": [[1, 2], [1, 3], [2, 300]]})", false},
      {R"({"identifier": "p", "vertices": [[1, 2], [1, 3], [2, "x"]]})", false},
      {R"({"identifier": "", "radius": 100, "latitude": 1, "longitude": 2})", false},
      {R"({"identifier": "c", "radius": -5, "latitude": 1, "longitude": 2})", false},
      {R"({"identifier": "c", "radius": 0, "latitude": 1, "longitude": 2})", false},
      {R"({"identifier": "c", "radius": 100, "latitude": 999, "longitude": 2})", false},
      {R"({"identifier": "c", "radius": 100, "latitude": 1, "longitude": -180.5})", false},
  };
  for (const auto& row : rows) {
    // The JSON is streamed with a failure, so the failing row can be read off the output.
    EXPECT_EQ(RNTrailkeep::buildGeofence(Dictionary::parse(row.json)) != nullptr, row.built)
        << row.json;
  }
}

bool startsWith(const Dictionary& value, const std::string& prefix) {
  // `rfind` from position 0 only matches at the start, so this is a prefix test. `get` is reached
  // only for a string value.
  return value.is_string() && value.get<std::string>().rfind(prefix, 0) == 0;
}

TEST_F(BridgeMethodsTest, EveryMethodAnswersAsTheScriptExpects) {
  // The register reply must be set before the script runs, because the "methods" step's
  // getCorvaneToken answer is checked below for accessToken "device-token".
  server_.setReply("POST", "/api/register",
                   {200,
                    {},
                    R"({"accessToken": "device-token", "refreshToken": "r", "expires": 60})",
                    "application/json"});
  launch();
  run("ready", Dictionary::array({{{"logLevel", 5}}}));
  // The script gets the server's base URL; it answers one object keyed by step label, each entry
  // holding the reply's "side" and "args".
  Dictionary r = run("methods", Dictionary::array({server_.url("")}));
  ASSERT_TRUE(r.is_object()) << r.dump();
  // `side` and `arg` read one labelled reply through `r`, captured by reference, so they see the
  // final result of the "methods" step.
  auto side = [&](const char* label) { return r[label]["side"]; };
  auto arg = [&](const char* label) { return r[label]["args"][0]; };

  // One row per reply that a single value decides: label, side, first argument.
  struct Row {
    const char* label;
    const char* side;
    // A null `first` means only the side is checked; messages of those refusals are checked by
    // prefix further down.
    Dictionary first;
  };
  // The "finish" row's expected value is taken from the reply itself: it must answer whatever
  // beginBackgroundTask answered, so no constant task number is assumed.
  const Row rows[] = {
      {"finish", "success", r["beginBackgroundTask"]["args"][0]},
      {"getOdometer", "success", 0},
      {"getCountEmpty", "success", 0},
      {"insertLocationWrongKind", "failure", nullptr},
      {"getCount", "success", 1},
      {"addNoLongitude", "failure", nullptr},
      {"addNoIdentifier", "failure", nullptr},
      {"addTextRadius", "failure", nullptr},
      {"addNaN", "failure", nullptr},
      {"addArrayExtras", "failure", nullptr},
      {"addTextFlag", "failure", nullptr},
      {"addGeofencesOneInvalid", "failure", "Invalid geofence data: {\"identifier\":\"b\"}"},
      {"existsAfterRefusal", "success", false},
      {"addGeofencesNotArray", "failure", nullptr},
      {"getGeofenceUnknown", "failure", "404"},
      {"geofenceExists", "success", true},
      {"getGeofencesAfterRemoval", "success", Dictionary::array()},
      {"getLogWrongKind", "failure", nullptr},
      {"destroyLog", "success", true},
      {"emailLogWrongKind", "failure", nullptr},
      {"uploadLog", "success", true},
      {"uploadLogWrongKind", "failure", nullptr},
      {"isPowerSaveMode", "success", false},
      {"isIgnoringBatteryOptimizations", "success", false},
      {"requestSettings", "failure", "No iOS Implementation"},
      {"showSettings", "failure", "No iOS Implementation"},
      {"requestPermission", "success", 3},
      {"destroyCorvaneToken", "success", true},
      {"getCurrentPositionTextTimeout", "failure", nullptr},
      {"getCurrentPositionHugeSamples", "failure", nullptr},
      {"getCurrentPositionArrayExtras", "failure", nullptr},
  };
  for (const Row& row : rows) {
    // SCOPED_TRACE attaches the label to every failure inside this iteration.
    SCOPED_TRACE(row.label);
    EXPECT_EQ(side(row.label), row.side) << r[row.label].dump();
    // A null expected first argument skips the argument check, so nullptr rows compare only the
    // side.
    if (!row.first.is_null()) {
      EXPECT_EQ(arg(row.label), row.first) << r[row.label].dump();
    }
  }
  // Replies that carry no value at all.
  for (const char* label : {"changePace", "destroyLocation", "destroyLocations", "addGeofence",
                            "addPolygon", "addGeofences", "removeGeofence", "removeGeofences",
                            "watchPositionWrongKind", "stopWatchPosition"}) {
    // These must succeed with an empty argument array, not with a value such as null.
    SCOPED_TRACE(label);
    EXPECT_EQ(side(label), "success") << r[label].dump();
    EXPECT_EQ(r[label]["args"], Dictionary::array());
  }
  // Refused geofences and options say what was wrong, never a default.
  for (const char* label : {"addNoLongitude", "addNoIdentifier", "addTextRadius", "addNaN",
                            "addArrayExtras", "addTextFlag", "addGeofencesNotArray"}) {
    // The "addGeofencesOneInvalid" row shows that the prefix is followed by the refused record
    // itself.
    EXPECT_TRUE(startsWith(arg(label), "Invalid geofence data: ")) << label << r[label].dump();
  }
  // Option refusals name the offending option in quotes after "Invalid option"; the text after
  // that is not fixed here.
  EXPECT_TRUE(startsWith(arg("getCurrentPositionTextTimeout"), "Invalid option \"timeout\""));
  EXPECT_TRUE(startsWith(arg("getCurrentPositionHugeSamples"), "Invalid option \"samples\""));
  EXPECT_TRUE(startsWith(arg("getCurrentPositionArrayExtras"), "Invalid option \"extras\""));
  EXPECT_TRUE(startsWith(arg("getLogWrongKind"), "Invalid option \"limit\""));
  EXPECT_TRUE(startsWith(arg("insertLocationWrongKind"), "Invalid location"));
  // A bad watchPosition interval does not fail the call, which answered success with no arguments
  // above; it only shows up in the captured console.
  EXPECT_GE(countLines("#watchPosition: Invalid option \"interval\""), 1u);
  EXPECT_GE(countLines("#playSound ignored an invalid sound identifier: -1"), 1u);
  EXPECT_GE(countLines("from the script"), 1u);
  // registerPlugin is checked through its effect on the native config, not its reply.
  EXPECT_TRUE(config().hasPluginForEvent("PersistEvent")) << "registerPlugin reached the config";
  // A native argument of the wrong kind is a script error, not a reply.
  EXPECT_TRUE(r["getGeofenceNumber"].contains("thrown")) << r["getGeofenceNumber"].dump();

  // Configuration replies.
  EXPECT_EQ(arg("getState")["distanceFilter"], 10);
  // setConfigWrongKind answers 25 as well, the value setConfig set.
  EXPECT_EQ(arg("setConfig")["distanceFilter"], 25);
  EXPECT_EQ(arg("setConfigWrongKind")["distanceFilter"], 25);
  // resetWithParams answers the reset state with its 40 applied, while resetEmpty falls back to
  // the 10 that getState answered at first.
  EXPECT_EQ(arg("resetWithParams")["distanceFilter"], 40);
  EXPECT_EQ(arg("resetEmpty")["distanceFilter"], 10);
  // beginBackgroundTask must answer an integer of at least 1.
  EXPECT_GE(arg("beginBackgroundTask").get<int64_t>(), 1);

  // Stores.
  EXPECT_TRUE(arg("insertLocation").is_string());
  EXPECT_EQ(arg("getLocations").size(), 1u);
  EXPECT_EQ(side("syncWithoutUrl"), "success");
  // An empty array with success, after every location was destroyed, means a sync without a URL
  // still succeeds.
  EXPECT_EQ(arg("syncWithoutUrl"), Dictionary::array()) << "every location was destroyed";
  Dictionary fences = arg("getGeofences");
  ASSERT_EQ(fences.size(), 4u) << fences.dump();
  EXPECT_EQ(arg("getGeofence")["identifier"], "home");
  // Extras come back as the same object, compared whole.
  EXPECT_EQ(arg("getGeofence")["extras"], (Dictionary{{"zone", "home"}}));
  EXPECT_TRUE(arg("getLog").is_string());

  // Device and platform.
  EXPECT_EQ(arg("getSensors")["platform"], "ios");
  // Only the kind of each sensor flag is fixed; its value depends on the simulated device.
  for (const char* key : {"accelerometer", "gyroscope", "magnetometer", "motion_hardware"}) {
    EXPECT_TRUE(arg("getSensors")[key].is_boolean()) << key;
  }
  EXPECT_EQ(arg("getDeviceInfo")["framework"], "react-native");
  EXPECT_EQ(arg("getProviderState")["status"], 3);
  // Either outcome is accepted, but a failure must carry a string as its first argument.
  EXPECT_TRUE(side("requestTemporaryFullAccuracy") == "success" ||
              arg("requestTemporaryFullAccuracy").is_string());
  EXPECT_EQ(arg("getCorvaneToken")["accessToken"], "device-token");
  // A failed token request answers an object with a numeric "status" and a string "message", not a
  // bare string.
  EXPECT_EQ(side("getCorvaneTokenBadUrl"), "failure");
  EXPECT_TRUE(arg("getCorvaneTokenBadUrl")["status"].is_number());
  EXPECT_TRUE(arg("getCorvaneTokenBadUrl")["message"].is_string());

  // Every script call made during this test must have had its reply callback invoked exactly once.
  EXPECT_EQ(callsNotAnsweredOnce(), std::vector<std::string>{});
}

// The three calls run in turn on one runtime. getCurrentPosition answers the fed fix with its
// extras. A timeout of 2 fails with 408 and emits a location event holding that error. setOdometer
// answers only after it has a position.
TEST_F(BridgeMethodsTest, PositionsAndTheOdometerAnswerWithTheFixOrTheErrorCode) {
  launch();
  run("ready", Dictionary::array({{{"logLevel", 5}}}));
  startRun("call",
           Dictionary::array({"getCurrentPosition",
                              Dictionary::array({{{"samples", 1}, {"extras", {{"job", 7}}}}})}));
  // The fix is fed only once the engine has asked for a position, so it answers this request.
  ASSERT_TRUE(waitUntil([&] { return engine().currentPositionRequestCount() > 0; }));
  feed(fixAt(0));
  Dictionary fix = awaitRun("call");
  EXPECT_EQ(fix["side"], "success") << fix.dump();
  EXPECT_EQ(fix["args"][0]["extras"]["job"], 7);

  startRun("call", Dictionary::array({"getCurrentPosition",
                                      Dictionary::array({{{"timeout", 2}, {"maximumAge", 0}}})}));
  ASSERT_TRUE(waitUntil([&] { return engine().currentPositionRequestCount() > 0; }));
  // Virtual time moves 30 past the timeout of 2 with no fix fed, so the request must fail.
  advance(30);
  Dictionary timedOut = awaitRun("call");
  EXPECT_EQ(timedOut["side"], "failure");
  EXPECT_EQ(timedOut["args"][0], 408);
  // The first fix's event may still be on its way; the error comes after it.
  const Dictionary error408{{"error", 408}};
  EXPECT_TRUE(waitUntil([&] {
    auto seen = events("location");
    return !seen.empty() && seen.back() == error408;
  })) << (events("location").empty() ? "no location event" : events("location").back().dump());

  // setOdometer also waits for a position request before it can answer.
  startRun("call", Dictionary::array({"setOdometer", Dictionary::array({1234.5})}));
  ASSERT_TRUE(waitUntil([&] { return engine().currentPositionRequestCount() > 0; }));
  // All five fixes are from fixAt(0), one apart in time; the reply and a later getOdometer must
  // both still show exactly 1234.5.
  for (int i = 0; i < 5; ++i) {
    advance(1);
    feed(fixAt(0));
  }
  Dictionary odometer = awaitRun("call");
  EXPECT_EQ(odometer["side"], "success") << odometer.dump();
  EXPECT_EQ(odometer["args"][0]["odometer"], 1234.5);
  EXPECT_EQ(call("getOdometer")["args"][0], 1234.5);
  // The fixture's reply count covers all three runs of the "call" step.
  EXPECT_EQ(callsNotAnsweredOnce(), std::vector<std::string>{});
}

// Listeners on two config keys record each change they are told of. A reset with params must
// report only what its params change, while a reset with an empty object reports every key it
// returns to its default.
TEST_F(BridgeMethodsTest, ResetReportsEveryChangeUnlessItCarriesParams) {
  launch();
  run("ready", Dictionary::array({{{"logLevel", 5}}}));
  // One mutex guards both vectors, shared by the listeners and by `seen`.
  std::mutex mutex;
  std::vector<Dictionary> stopTimeouts;
  std::vector<Dictionary> distanceFilters;
  // The listener captures its vector and the mutex by reference, so it must be removed before they
  // go out of scope, as the end of the test does.
  auto record = [&](std::vector<Dictionary>& into) {
    return [&mutex, &into](const Dictionary& value) {
      std::lock_guard lock(mutex);
      into.push_back(value);
    };
  };
  auto stopToken = config().onChange("stopTimeout", record(stopTimeouts));
  auto distanceToken = config().onChange("distanceFilter", record(distanceFilters));
  // Copies a vector into a Dictionary array under the lock, so it can be compared with expected
  // arrays.
  auto seen = [&](const std::vector<Dictionary>& values) {
    std::lock_guard lock(mutex);
    return Dictionary(values);
  };

  call("setConfig", Dictionary::array({{{"stopTimeout", 9}}}));
  // With params the reset itself is silent; only what the params change is
  // reported.
  Dictionary withParams = call("reset", Dictionary::array({{{"distanceFilter", 40}}}));
  // The value the silent reset restored; it must differ from 9, or the second setConfig below
  // would not be a change.
  const Dictionary defaultStop = withParams["args"][0]["stopTimeout"];
  EXPECT_NE(defaultStop, 9);
  // The reset restored the default stopTimeout without a report, so only the first setConfig's 9
  // is recorded.
  EXPECT_EQ(seen(stopTimeouts), Dictionary::array({9}));
  EXPECT_EQ(seen(distanceFilters), Dictionary::array({40}));

  call("setConfig", Dictionary::array({{{"stopTimeout", 9}}}));
  Dictionary empty = call("reset", Dictionary::array({Dictionary::object()}));
  EXPECT_EQ(empty["args"][0]["distanceFilter"], 10);
  // The trace runs 9 from the first setConfig, 9 again because the silent reset had restored the
  // default, then `defaultStop` from the empty reset. distanceFilter goes 40 back to 10.
  EXPECT_EQ(seen(stopTimeouts), Dictionary::array({9, 9, defaultStop}));
  EXPECT_EQ(seen(distanceFilters), Dictionary::array({40, 10}));
  // Both listeners are removed while the vectors and mutex they capture still exist.
  config().removeListener("stopTimeout", stopToken);
  config().removeListener("distanceFilter", distanceToken);
}

TEST_F(BridgeMethodsTest, StartGeofencesTracksGeofencesOnly) {
  launch();
  run("ready", Dictionary::array({{{"logLevel", 5}}}));
  // The dock geofence is added before startGeofences, so monitoring starts with it in place.
  addDock();
  Dictionary started = call("startGeofences");
  EXPECT_EQ(started["side"], "success");
  EXPECT_EQ(started["args"][0]["enabled"], true);
  EXPECT_EQ(started["args"][0]["trackingMode"], 0);
  EXPECT_TRUE(engine().enabled());
  EXPECT_FALSE(config().isLocationTrackingMode());

  // Driving into the geofence reports it, with no continuous tracking.
  driveUntilGeofence(0);
  ASSERT_FALSE(events("geofence").empty());
  EXPECT_EQ(events("geofence")[0]["identifier"], "dock");
  EXPECT_EQ(events("geofence")[0]["action"], "ENTER");
  // Entering the geofence must not switch the engine to continuous tracking; the mode stays 0.
  EXPECT_EQ(call("getState")["args"][0]["trackingMode"], 0);
  EXPECT_EQ(callsNotAnsweredOnce(), std::vector<std::string>{});
}

}  // namespace
}  // namespace gx::testing
