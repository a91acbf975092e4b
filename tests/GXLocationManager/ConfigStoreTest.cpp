/*
 * Tests the GXConfig store through the ConfigTest fixture. It checks how updates are validated,
 * stored, persisted and reported to per-key listeners. It also checks how the configuration
 * survives relaunches, unreadable or damaged settings files and an unreadable keychain. The
 * fixture's config() gives the current instance, relaunch() plays a new launch over the files in
 * dir_, and GXConfig::resetForTesting() drops the instance so the next config() call builds one
 * afresh. Secrets (tokens and credential headers) are checked to live in keychain.cbor, while
 * plain settings live in defaults.cbor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/MotionDetector/GXMotionDetector.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/UI/Application.hpp"
#include "tests/GXLocationManager/ConfigTestFixture.hpp"
#include "tests/support/DescriptorLimit.hpp"

namespace gx {
namespace {

using platform::Dictionary;

// Adds helpers that record listener reports per key, stage launches whose keychain or settings
// read fails, and snapshot the keychain's secret entries and the launch-independent settings.
class ConfigStoreTest : public testing::ConfigTest {
 protected:
  // Records every reported value per key.
  void record(const std::string& key) {
    // Each call registers one more listener, and each report is appended in order, so a test can
    // count reports as well as read their values; removeListeners() plus reported_.clear() is how
    // a test starts over.
    config().onChange(key,
                      [this, key](const Dictionary& value) { reported_[key].push_back(value); });
  }
  // Returns a copy; operator[] creates an empty entry for a key never reported, so an unrecorded
  // key reads as no reports.
  std::vector<Dictionary> reported(const std::string& key) { return reported_[key]; }

  // Stores ACCESS-1/REFRESH-1, then plays a launch whose read of the keychain
  // fails (no descriptor left).
  void launchOverUnreadableTokens() {
    // The tokens are written and persisted first, then a normal relaunch proves they come back, so
    // any later loss is due to the failed read and not to the write.
    config().updateWithDictionary(
        {{"authorization", {{"accessToken", "ACCESS-1"}, {"refreshToken", "REFRESH-1"}}}});
    config().persist();
    relaunch();
    ASSERT_TRUE(config().authorization());
    ASSERT_EQ(config().authorization()->accessToken(), "ACCESS-1");
    {
      // While the limit is held no new descriptor can be opened, so the keychain reset inside this
      // block cannot read keychain.cbor; the limit ends with the block.
      testsupport::DescriptorLimit limit;
      ASSERT_TRUE(limit.active());
      platform::Keychain::resetSharedForTesting(dir_ / "keychain.cbor");
    }
    // Drops the current instance so the next config() call launches over the keychain whose read
    // failed; the keychain is not reset again, so it stays in that state.
    GXConfig::resetForTesting();
  }

  // Every keychain entry of the configuration's secrets, with what it holds.
  static std::map<std::string, std::optional<std::string>> secretEntries() {
    // The headers group has one entry and authorization has one per secret member, each named
    // prefix, group and member, e.g. prefix + "authorization.accessToken".
    std::vector<std::string> names = {std::string(GXConfig::kKeychainPrefix) + "headers"};
    for (const std::string& member : GXAuthorization().secretMembers()) {
      // Built front to back: GCC 12 misreads a chain of `+` here (-Warray-bounds).
      std::string name = GXConfig::kKeychainPrefix;
      name += "authorization.";
      name += member;
      names.push_back(std::move(name));
    }
    // A missing entry is kept as nullopt rather than dropped, so comparing two snapshots also
    // catches an entry that appeared or vanished.
    std::map<std::string, std::optional<std::string>> entries;
    for (const std::string& name : names) {
      entries[name] = platform::Keychain::shared().get(name);
    }
    return entries;
  }
  // The whole configuration but what differs by launch.
  Dictionary settings() {
    Dictionary all = config().toDictionary();
    // These three differ between launches, so removing them lets two launches' settings be
    // compared for equality.
    for (const char* key : {"isFirstBoot", "didDeviceReboot", "didLaunchInBackground"}) {
      all.erase(key);
    }
    return all;
  }
  // A driver's settings with a URL, both tokens and an "Authorization"
  // header, written to the settings file.
  Dictionary saveSettingsWithSecrets() {
    // The Authorization header and both tokens are secrets, while X-Api, url and distanceFilter
    // are plain settings, which lets tests check which store each one lands in.
    config().updateWithDictionary({{"url", "https://sync.test/locations"},
                                   {"distanceFilter", 42},
                                   {"headers", {{"X-Api", "7"}, {"Authorization", "Bearer HDR-1"}}},
                                   {"authorization",
                                    {{"accessToken", "ACCESS-1"},
                                     {"refreshToken", "REFRESH-1"},
                                     {"refreshUrl", "https://sync.test/refresh"}}}});
    // Flushes the defaults so the settings file on disk holds this update before a test copies,
    // damages or reloads it.
    EXPECT_TRUE(platform::UserDefaults::standard().synchronize());
    return settings();
  }

  // Key to the values reported for it, in order of arrival.
  std::map<std::string, std::vector<Dictionary>> reported_;
};

TEST_F(ConfigStoreTest, FirstLaunchStartsFromDefaultsAndWritesTheArchive) {
  // A fresh directory holds no archive, so the instance starts from defaults and writes its
  // archive at once.
  EXPECT_TRUE(config().isFirstBoot());
  EXPECT_FALSE(config().didDeviceReboot());
  EXPECT_TRUE(GXConfig::userDefaults().dataForKey(GXConfig::kArchiveKey).has_value());

  Dictionary all = config().toDictionary();
  // The dictionary has 64 members; the checks below pin the defaults most tests rely on, e.g.
  // distanceFilter 10 and heartbeatInterval 60.
  EXPECT_EQ(all.size(), 64u);
  EXPECT_EQ(all["enabled"], false);
  EXPECT_EQ(all["odometer"], 0.0);
  EXPECT_EQ(all["trackingMode"], 1);
  EXPECT_EQ(all["lastLocationAuthorizationStatus"], 0);
  EXPECT_EQ(all["distanceFilter"], 10.0);
  EXPECT_EQ(all["heartbeatInterval"], 60.0);
  EXPECT_EQ(all["authorization"], Dictionary::object());
  EXPECT_EQ(all["isFirstBoot"], true);
  EXPECT_EQ(all["didDeviceReboot"], false);
  EXPECT_EQ(std::next(all.begin()).key(), "isMoving");
}

// Stored value and reported value of one key after one dictionary update.
struct ValidationCase {
  const char* before;  // applied first, not recorded; "" for none
  // JSON object text applied while a listener records key.
  const char* update;
  const char* key;
  // The stored value's dump() text, so the type is checked too: "25.0" is a double, "2" an
  // integer, a quoted text a string.
  const char* stored;
  const char* reported;  // "" when nothing is reported
};

// Each row starts from a silent reset and optionally applies before. It then checks what update
// leaves stored under key, and what single value, if any, the listener sees.
TEST_F(ConfigStoreTest, ValidationTable) {
  // stationaryRadius 10 is raised to its 25 minimum, so it is reported only over a stored 40.
  // heartbeatInterval 0 or -5 gives 900, and 30 becomes 60 unless debug is on. method accepts put
  // or PUT, and anything else gives POST. persistMode 3 or -2 gives 2, and logLevel 6 or 7 gives
  // 0. A wrong type such as "50m" or url 42 leaves the value unchanged.
  const std::vector<ValidationCase> cases = {
      // Reported with the stored value, so 10 over a stored 25 is no change.
      {"", R"({"stationaryRadius":10})", "stationaryRadius", "25.0", ""},
      {R"({"stationaryRadius":40})", R"({"stationaryRadius":10})", "stationaryRadius", "25.0",
       "25.0"},
      {"", R"({"stationaryRadius":30})", "stationaryRadius", "30.0", "30.0"},
      {"", R"({"geofenceProximityRadius":500})", "geofenceProximityRadius", "2000.0", ""},
      {"", R"({"activityRecognitionInterval":0})", "activityRecognitionInterval", "1000.0",
       "1000.0"},
      {"", R"({"heartbeatInterval":0})", "heartbeatInterval", "900.0", "900.0"},
      {"", R"({"heartbeatInterval":-5})", "heartbeatInterval", "900.0", "900.0"},
      {"", R"({"heartbeatInterval":30})", "heartbeatInterval", "60.0", ""},
      {R"({"debug":true})", R"({"heartbeatInterval":30})", "heartbeatInterval", "30.0", "30.0"},
      // The interval is checked against the debug value the update ends with.
      {"", R"({"heartbeatInterval":30,"debug":true})", "heartbeatInterval", "30.0", "30.0"},
      {"", R"({"method":"put"})", "method", R"("PUT")", R"("PUT")"},
      {R"({"method":"PUT"})", R"({"method":"GET"})", "method", R"("POST")", R"("POST")"},
      {R"({"method":"PUT"})", R"({"method":null})", "method", R"("POST")", R"("POST")"},
      {"", R"({"triggerActivities":" in_vehicle ,\n on_foot\t"})", "triggerActivities",
       R"("in_vehicle,on_foot")", R"("in_vehicle,on_foot")"},
      {"", R"({"persistMode":3})", "persistMode", "2", ""},
      {R"({"persistMode":1})", R"({"persistMode":-2})", "persistMode", "2", "2"},
      {"", R"({"persistMode":-1})", "persistMode", "-1", "-1"},
      {R"({"logLevel":3})", R"({"logLevel":7})", "logLevel", "0", "0"},
      {R"({"logLevel":3})", R"({"logLevel":6})", "logLevel", "0", "0"},
      {"", R"({"logLevel":-1})", "logLevel", "0", ""},
      {"", R"({"logLevel":5})", "logLevel", "5", "5"},
      {"", R"({"desiredAccuracy":10.7})", "desiredAccuracy", "10.0", "10.0"},
      {"", R"({"desiredAccuracy":5})", "desiredAccuracy", "-1.0", ""},
      {"", R"({"activityType":"Fitness"})", "activityType", "3", "3"},
      {"", R"({"activityType":"airborne"})", "activityType", "5", "5"},
      {"", R"({"activityType":4})", "activityType", "4", "4"},
      {"", R"({"activityType":"Unicycle"})", "activityType", "1", ""},
      {"", R"({"distanceFilter":50,"noSuchKey":1})", "distanceFilter", "50.0", "50.0"},
      {"", R"({"distanceFilter":"50m"})", "distanceFilter", "10.0", ""},
      {R"({"url":"https://a.test"})", R"({"url":null})", "url", R"("")", R"("")"},
      {R"({"url":"https://a.test"})", R"({"url":42})", "url", R"("https://a.test")", ""},
      {"", R"({"debug":"yes"})", "debug", "true", "true"},
      {"", R"({"headers":"Authorization: x"})", "headers", "{}", ""},
      {"", R"({"schedule":["1-7 09:00-17:00"]})", "schedule", R"(["1-7 09:00-17:00"])",
       R"(["1-7 09:00-17:00"])"},
  };
  // Rows are independent: reset(true) restores defaults without reports, and earlier listeners are
  // removed before recording, so only this row's update is seen.
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then " + c.update);
    config().reset(true);
    if (*c.before != '\0') {
      config().updateWithDictionary(Dictionary::parse(c.before));
    }
    reported_.clear();
    config().removeListeners();
    record(c.key);
    config().updateWithDictionary(Dictionary::parse(c.update));
    EXPECT_EQ(config().toDictionary()[c.key].dump(), c.stored);
    std::vector<Dictionary> got = reported(c.key);
    if (*c.reported == '\0') {
      // The streamed text is evaluated only when the check fails, that is when got has an element
      // to show.
      EXPECT_TRUE(got.empty()) << got.front().dump();
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.front().dump(), c.reported);
    }
  }
  // A value that falls back is also logged as a warning naming the bad value and the default used,
  // e.g. persistMode 3 giving 2.
  EXPECT_GT(
      countLines(LogFlag::Warning, "Invalid value for persistMode: 3.  Using default value: 2"),
      0u);
  EXPECT_GT(countLines(LogFlag::Warning, "Invalid value for logLevel: 7.  Using default value: 0"),
            0u);
}

// JSON text holds no infinity, but code and a script's numbers can: every
// bounded number then takes its fallback instead of an unusable value.
TEST_F(ConfigStoreTest, NonFiniteNumbersTakeTheFallback) {
  // Infinity and NaN cannot come from JSON text, so the builder's setters are called directly.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* key;
    // Pointer to the builder setter for key, so one loop drives every setter.
    void (GXConfigBuilder::*set)(double);
    double value;
    double stored;
  };
  // Each non-finite value stores the key's fallback, e.g. heartbeatInterval 900; 1e30 is finite
  // and above the radius minimum, so it is kept as given.
  const Case cases[] = {
      {"heartbeatInterval", &GXConfigBuilder::setHeartbeatInterval, inf, 900},
      {"heartbeatInterval", &GXConfigBuilder::setHeartbeatInterval, -inf, 900},
      {"heartbeatInterval", &GXConfigBuilder::setHeartbeatInterval, nan, 900},
      {"geofenceProximityRadius", &GXConfigBuilder::setGeofenceProximityRadius, inf, 2000},
      {"geofenceProximityRadius", &GXConfigBuilder::setGeofenceProximityRadius, nan, 2000},
      {"geofenceProximityRadius", &GXConfigBuilder::setGeofenceProximityRadius, 1e30, 1e30},
      {"stationaryRadius", &GXConfigBuilder::setStationaryRadius, inf, 25},
      {"activityRecognitionInterval", &GXConfigBuilder::setActivityRecognitionInterval, inf, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    config().reset(true);
    // The block form is used because only the builder takes a raw double.
    config().updateWithBlock([&](GXConfigBuilder& builder) { (builder.*c.set)(c.value); });
    EXPECT_EQ(config().toDictionary()[c.key], c.stored);
  }
}

// Settings from outside nested beyond the bound are refused before anything
// copies them (a copy recurses once per level): the key keeps its value and
// the other members still apply. At launch a stored one takes its default.
TEST_F(ConfigStoreTest, SettingsNestedBeyondTheBoundAreRefused) {
  // nested(3) gives "[[[]]]": that many arrays, each inside the one before.
  const auto nested = [](size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // 99 arrays under "a", inside the extras object, give 100 levels, the deepest value accepted.
  const Dictionary atBound = Dictionary::parse(R"({"a":)" + nested(99) + "}");
  // The token t set here must survive every refused update below.
  config().updateWithDictionary({{"extras", atBound}, {"authorization", {{"accessToken", "t"}}}});
  ASSERT_TRUE(platform::sameContent(config().extras(), atBound));
  // Each deep member comes last in its object: parsing the test's own text
  // would otherwise copy it when the object grows.
  for (size_t levels : {100u, 100000u}) {
    // 100 levels is one past the bound; 100000 levels would recurse that deep in any copy, so the
    // update must refuse it before copying.
    SCOPED_TRACE(levels);
    // One update carries a valid distanceFilter and a too-deep extras: distanceFilter applies and
    // extras keeps atBound.
    config().updateWithDictionary(
        Dictionary::parse(R"({"distanceFilter": )" + std::to_string(levels) +
                          R"(, "extras": {"a": )" + nested(levels) + "}}"));
    // An authorization nested too deep through refreshPayload is refused whole, so accessToken
    // stays t instead of u.
    config().updateWithDictionary(
        Dictionary::parse(R"({"authorization": {"accessToken": "u", "refreshPayload": {"p": )" +
                          nested(levels) + "}}}"));
    EXPECT_EQ(config().distanceFilter(), static_cast<double>(levels));
    EXPECT_TRUE(platform::sameContent(config().extras(), atBound));
    EXPECT_EQ(config().authorization()->accessToken(), "t");
  }
  // One refusal per loop pass and per key, hence 2 for each.
  EXPECT_EQ(countLines(LogFlag::Error, "Refused extras: it nests deeper than 100 levels"), 2u);
  EXPECT_EQ(countLines(LogFlag::Error, "Refused authorization: it nests deeper than 100 levels"),
            2u);

  // An empty extras gives the archive a fixed "extras":{} text to splice into.
  config().updateWithDictionary({{"extras", Dictionary::object()}});
  auto bytes = config().archiveData();
  std::string archive(bytes.begin(), bytes.end());
  // The archive text is edited in place, with extras 100000 levels deep and schedule 101 deep,
  // both past the bound, then stored back as the archive.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{
                                     R"("extras":{})", R"("extras":{"a":)" + nested(100000) + "}"},
                                 {R"("schedule":[])", R"("schedule":)" + nested(101)}}) {
    auto at = archive.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    archive.replace(at, from.size(), to);
  }
  GXConfig::userDefaults().setData(GXConfig::kArchiveKey,
                                   std::vector<uint8_t>(archive.begin(), archive.end()));
  // At launch the stored deep members take their defaults, logging one error each. The rest of the
  // archive still loads, e.g. distanceFilter 100000 from the last loop pass and the token t.
  relaunch();
  EXPECT_FALSE(config().isFirstBoot());
  EXPECT_EQ(config().distanceFilter(), 100000);
  EXPECT_EQ(config().extras(), Dictionary::object());
  EXPECT_EQ(config().schedule(), Dictionary::array());
  EXPECT_EQ(config().authorization()->accessToken(), "t");
  EXPECT_EQ(countLines(LogFlag::Error, "The stored extras nests deeper than 100 levels"), 1u);
  EXPECT_EQ(countLines(LogFlag::Error, "The stored schedule nests deeper than 100 levels"), 1u);
}

TEST_F(ConfigStoreTest, UpdatesPersistOnceAndReportOnlyRealChanges) {
  // Builds the instance before listeners are added and lines are cleared, so its launch does not
  // enter the counts.
  config();
  record("logLevel");
  record("distanceFilter");
  clearLines();
  // Setting values equal to the stored ones reports nothing but still persists once; 10 is
  // distanceFilter's default.
  config().updateWithBlock([](GXConfigBuilder& b) {
    b.setLogLevel(0);  // already 0
    b.setDistanceFilter(10);
  });
  EXPECT_TRUE(reported("logLevel").empty());
  EXPECT_TRUE(reported("distanceFilter").empty());
  EXPECT_EQ(persistCount(), 1u);

  // A real change is reported once and persists once more.
  config().updateWithBlock([](GXConfigBuilder& b) { b.setDistanceFilter(42); });
  EXPECT_EQ(config().distanceFilter(), 42);
  EXPECT_EQ(reported("distanceFilter").size(), 1u);
  EXPECT_EQ(persistCount(), 2u);
}

TEST_F(ConfigStoreTest, ListenersRunInKeyOrderAndSeeLaterKeysStillOld) {
  std::vector<std::string> order;
  int64_t logLevelSeenByUrl = -1;
  // Listeners are added, and the update lists its keys, in the order logLevel, url,
  // desiredAccuracy; the reports follow neither order.
  config().onChange("logLevel", [&](const Dictionary&) { order.push_back("logLevel"); });
  config().onChange("url", [&](const Dictionary&) {
    order.push_back("url");
    // Read while url is reported: logLevel is still its default 0, so a key reported after url is
    // not yet stored when url's listener runs.
    logLevelSeenByUrl = config().logLevel();
  });
  config().onChange("desiredAccuracy",
                    [&](const Dictionary&) { order.push_back("desiredAccuracy"); });
  config().updateWithDictionary(
      {{"logLevel", 4}, {"url", "https://a.test"}, {"desiredAccuracy", 100}});
  EXPECT_EQ(order, (std::vector<std::string>{"desiredAccuracy", "url", "logLevel"}));
  EXPECT_EQ(logLevelSeenByUrl, 0);
  EXPECT_EQ(config().logLevel(), 4);
}

TEST_F(ConfigStoreTest, ListenerMayChangeTheConfigurationAgain) {
  config().onChange("distanceFilter", [&](const Dictionary& value) {
    // Updates from inside a listener: distanceFilter 70 gives stopTimeout 7, which is stored and
    // reported once in its own right.
    config().updateWithDictionary({{"stopTimeout", value.get<double>() / 10}});
  });
  record("stopTimeout");
  config().updateWithDictionary({{"distanceFilter", 70}});
  EXPECT_EQ(config().stopTimeout(), 7);
  EXPECT_EQ(reported("stopTimeout").size(), 1u);
}

TEST_F(ConfigStoreTest, SameListenerTokenIsHeldOnceAndCanBeRemoved) {
  int calls = 0;
  auto token = config().onChange("url", [&](const Dictionary&) { ++calls; });
  ASSERT_TRUE(token);
  // Registering a token already held for the key returns it and adds no second call.
  EXPECT_EQ(config().onChange("url", token), token);
  // An unknown key registers nothing and returns nullptr.
  EXPECT_EQ(config().onChange("noSuchKey", [](const Dictionary&) {}), nullptr);
  config().updateWithDictionary({{"url", "https://a.test"}});
  EXPECT_EQ(calls, 1);
  // removeListener returns true for a held token, and after that the next change calls nothing.
  EXPECT_TRUE(config().removeListener("url", token));
  config().updateWithDictionary({{"url", "https://b.test"}});
  EXPECT_EQ(calls, 1);
}

TEST_F(ConfigStoreTest, StateChangesPersistAndReportOnce) {
  config();
  record("enabled");
  record("odometer");
  clearLines();
  config().setEnabled(true);
  // A second set to the same value is neither reported nor persisted.
  config().setEnabled(true);
  EXPECT_EQ(reported("enabled").size(), 1u);
  EXPECT_EQ(persistCount(), 1u);

  config().setOdometer(100);
  // The odometer does not go below zero: 100 - 500 stores 0.
  config().incrementOdometer(-500);
  EXPECT_EQ(config().odometer(), 0);
  config().incrementOdometer(12.34);
  EXPECT_DOUBLE_EQ(config().odometer(), 12.34);
  // The set, the clamped increment and the last increment each change the value, hence three
  // reports.
  EXPECT_EQ(reported("odometer").size(), 3u);
  // The odometer change is also logged at Info level, and "12.3" matches that line once.
  EXPECT_EQ(countLines(LogFlag::Info, "12.3"), 1u);

  // Not observed: neither persisted at once nor reported.
  clearLines();
  config().setDidLaunchInBackground(true);
  EXPECT_TRUE(config().didLaunchInBackground());
  EXPECT_EQ(persistCount(), 0u);
}

TEST_F(ConfigStoreTest, DebugModeAsksForNotificationPermission) {
  // Resets the simulated world so the notification status starts undetermined.
  platform::sim::SimWorld::resetForTesting();
  platform::Application& app = platform::Application::shared();
  config().updateWithDictionary({{"debug", false}, {"url", "x"}});
  // Runs queued main-loop work, where any permission request would be made; debug false must leave
  // the status untouched.
  loop().runUntilIdle();
  EXPECT_EQ(app.notificationAuthorizationStatus(),
            platform::NotificationAuthorizationStatus::NotDetermined);
  config().updateWithDictionary({{"debug", true}});
  loop().runUntilIdle();
  EXPECT_NE(app.notificationAuthorizationStatus(),
            platform::NotificationAuthorizationStatus::NotDetermined);
}

TEST_F(ConfigStoreTest, IsMovingThroughAnUpdateIsReportedTwice) {
  record("isMoving");
  // One update that sets isMoving yields two reports to a single listener.
  config().updateWithDictionary({{"isMoving", true}});
  EXPECT_TRUE(config().isMoving());
  EXPECT_EQ(reported("isMoving").size(), 2u);
}

TEST_F(ConfigStoreTest, ResetSilentAndNot) {
  const Dictionary changes = {{"distanceFilter", 50},    {"url", "https://a.test"},
                              {"logLevel", 3},           {"isMoving", true},
                              {"headers", {{"X", "1"}}}, {"stopTimeout", 9}};
  const std::vector<std::string> keys = {"distanceFilter", "url",     "logLevel",
                                         "isMoving",       "headers", "stopTimeout"};
  // Both passes start from the same changed state. A silent reset reports only isMoving, once. A
  // reported reset gives one report per key and two for isMoving.
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "reported");
    config().updateWithDictionary(changes);
    // enabled is state, not a setting: reset keeps it, so it must stay true.
    config().setEnabled(true);
    // Listeners and reports from the earlier pass are dropped before recording.
    config().removeListeners();
    reported_.clear();
    for (const std::string& key : keys) {
      record(key);
    }
    clearLines();
    config().reset(silent);
    EXPECT_EQ(config().distanceFilter(), 10);
    EXPECT_EQ(config().url(), "");
    EXPECT_FALSE(config().isMoving());
    EXPECT_TRUE(config().enabled()) << "state other than isMoving is kept";
    for (const std::string& key : keys) {
      size_t expected = silent ? 0 : 1;
      if (key == "isMoving") {
        expected = silent ? 1 : 2;
      }
      EXPECT_EQ(reported(key).size(), expected) << key;
    }
    if (!silent) {
      // A reported reset sends the default, 10.0 for distanceFilter.
      EXPECT_EQ(reported("distanceFilter").front(), 10.0);
    }
    // isMoving persists at once as a state change, then the reset once.
    EXPECT_EQ(persistCount(), 2u);
  }
}

// The tokens and the credential headers are secrets: they come back after a
// restart but only the keychain holds them.
TEST_F(ConfigStoreTest, RestartRoundTripKeepsTokensInTheKeychainOnly) {
  const std::string access = "ACCESS-token-0123456789";
  const std::string refresh = "REFRESH-token-9876543210";
  // The tokens and the Authorization and cookie headers are secrets; X-Api and the other values
  // are plain settings.
  config().updateWithDictionary({{"debug", true},
                                 {"heartbeatInterval", 30},
                                 {"url", "https://sync.test/locations"},
                                 {"headers",
                                  {{"X-Api", "7"},
                                   {"Authorization", "Basic HEADER-secret-1"},
                                   {"cookie", "session=COOKIE-secret-2"}}},
                                 {"schedule", {"1-5 08:00-18:00"}},
                                 {"authorization",
                                  {{"accessToken", access},
                                   {"refreshToken", refresh},
                                   {"refreshUrl", "https://sync.test/refresh"},
                                   {"refreshPayload", {{"refresh_token", "{refreshToken}"}}},
                                   {"expires", 3600}}}});
  config().setEnabled(true);
  config().incrementOdometer(1234.5);
  // Set only to show it is not carried to the next launch.
  config().setDidLaunchInBackground(true);
  const Dictionary before = config().toDictionary();

  // Apart from isFirstBoot and didLaunchInBackground, everything must match the values before the
  // relaunch, secrets included.
  relaunch();
  EXPECT_FALSE(config().isFirstBoot());
  EXPECT_FALSE(config().didDeviceReboot());
  EXPECT_FALSE(config().didLaunchInBackground());
  EXPECT_EQ(config().heartbeatInterval(), 30);
  EXPECT_EQ(config().authorization()->accessToken(), access);
  EXPECT_EQ(config().authorization()->refreshToken(), refresh);
  Dictionary after = config().toDictionary();
  for (const char* key : {"isFirstBoot", "didLaunchInBackground"}) {
    after.erase(key);
    Dictionary trimmed = before;
    trimmed.erase(key);
  }
  Dictionary expected = before;
  expected.erase("isFirstBoot");
  expected.erase("didLaunchInBackground");
  EXPECT_TRUE(platform::sameContent(after, expected)) << after.dump() << "\n" << expected.dump();

  // Flushes so the files on disk hold the stored state before their bytes are searched.
  ASSERT_TRUE(platform::UserDefaults::standard().synchronize());
  // Neither token's text is in the settings file, and the keychain file has them; X-Api stays a
  // plain setting.
  EXPECT_EQ(fileText("defaults.cbor").find("ACCESS-token"), std::string::npos);
  EXPECT_EQ(fileText("defaults.cbor").find("REFRESH-token"), std::string::npos);
  EXPECT_NE(fileText("keychain.cbor").find("ACCESS-token"), std::string::npos);
  for (const char* secret : {"HEADER-secret", "COOKIE-secret"}) {
    EXPECT_EQ(fileText("defaults.cbor").find(secret), std::string::npos);
    EXPECT_NE(fileText("keychain.cbor").find(secret), std::string::npos);
  }
  EXPECT_NE(fileText("defaults.cbor").find("X-Api"), std::string::npos);

  // Headers without credentials leave no keychain entry behind.
  config().updateWithDictionary({{"headers", {{"X-Api", "8"}}}});
  EXPECT_FALSE(
      platform::Keychain::shared().has(std::string(GXConfig::kKeychainPrefix) + "headers"));
  relaunch();
  // X-Api 8 comes back from the settings file alone.
  EXPECT_EQ(config().headers(), (Dictionary{{"X-Api", "8"}}));

  // An empty token removes the keychain entries; the other members stay.
  config().updateWithDictionary({{"authorization", {{"refreshUrl", "https://sync.test/r2"}}}});
  EXPECT_FALSE(platform::Keychain::shared().has(std::string(GXConfig::kKeychainPrefix) +
                                                "authorization.accessToken"));
  relaunch();
  EXPECT_EQ(config().authorization()->refreshUrl(), "https://sync.test/r2");
  EXPECT_EQ(config().authorization()->accessToken(), "");
}

TEST_F(ConfigStoreTest, ArchiveStillCarryingTokensIsMovedToTheKeychain) {
  // Writes a token and a credential header straight into the archive's text, so the launch meets
  // an archive that still carries them.
  std::vector<uint8_t> archive = config().archiveData();
  Dictionary doc = Dictionary::parse(archive.begin(), archive.end());
  doc["authorization"]["accessToken"] = "LEGACY-access-token";
  doc["headers"] = {{"X-Api", "7"}, {"Authorization", "LEGACY-header"}};
  std::string text = doc.dump();
  GXConfig::userDefaults().setData(GXConfig::kArchiveKey,
                                   std::vector<uint8_t>(text.begin(), text.end()));
  // At launch the values are read from the archive and moved to the keychain, and the archive is
  // rewritten without them.
  relaunch();
  EXPECT_EQ(config().authorization()->accessToken(), "LEGACY-access-token");
  auto stored = GXConfig::userDefaults().dataForKey(GXConfig::kArchiveKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()).find("LEGACY"), std::string::npos);
  EXPECT_EQ(platform::Keychain::shared().get(std::string(GXConfig::kKeychainPrefix) +
                                             "authorization.accessToken"),
            "LEGACY-access-token");
  EXPECT_EQ(config().headers()["Authorization"], "LEGACY-header");
  // A second launch finds the header again in the keychain, since the archive no longer has it.
  relaunch();
  EXPECT_EQ(config().headers(), (Dictionary{{"X-Api", "7"}, {"Authorization", "LEGACY-header"}}));
}

// Tokens the script sets after a launch that could not read the keychain (no
// descriptor left) are kept, and the replaced ones never come back.
TEST_F(ConfigStoreTest, TokensSetAfterALaunchThatCouldNotReadTheKeychainAreKept) {
  // Replaces ACCESS-1/REFRESH-1 while the keychain is unread; after a relaunch with a working
  // keychain only the new pair is seen.
  ASSERT_NO_FATAL_FAILURE(launchOverUnreadableTokens());
  config().updateWithDictionary(
      {{"authorization", {{"accessToken", "ACCESS-2"}, {"refreshToken", "REFRESH-2"}}}});
  config().persist();
  relaunch();
  ASSERT_TRUE(config().authorization());
  EXPECT_EQ(config().authorization()->accessToken(), "ACCESS-2");
  EXPECT_EQ(config().authorization()->refreshToken(), "REFRESH-2");
}

// Tokens the script clears after a launch that could not read the keychain
// stay cleared: the replaced ones never come back at the next launch. A
// setting the script leaves alone writes nothing over the unread tokens.
TEST_F(ConfigStoreTest, TokensClearedAfterALaunchThatCouldNotReadTheKeychainStayCleared) {
  struct Case {
    const char* name;
    const char* update;
    bool cleared;
  };
  // Clearing by empty strings or by removing authorization must win over the unread tokens;
  // changing another setting must leave ACCESS-1/REFRESH-1 for the next launch.
  const Case cases[] = {
      {"tokens set empty", R"({"authorization":{"accessToken":"","refreshToken":""}})", true},
      {"authorization removed", R"({"authorization":null})", true},
      {"other setting only", R"({"distanceFilter":50})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the keychain and drops the instance so each case starts without the previous case's
    // tokens.
    ASSERT_TRUE(platform::Keychain::shared().removeAll());
    GXConfig::resetForTesting();
    ASSERT_NO_FATAL_FAILURE(launchOverUnreadableTokens());
    config().updateWithDictionary(Dictionary::parse(c.update));
    config().persist();
    relaunch();
    ASSERT_TRUE(config().authorization());
    EXPECT_EQ(config().authorization()->accessToken(), c.cleared ? "" : "ACCESS-1");
    EXPECT_EQ(config().authorization()->refreshToken(), c.cleared ? "" : "REFRESH-1");
  }
}

// At a launch whose first read of the settings file fails (no descriptor
// left) the configuration starts from its defaults, yet leaves the keychain
// as it was: the launch after finds every setting and every secret.
TEST_F(ConfigStoreTest, SettingsThatCannotBeReadLeaveTheSecretsInTheKeychain) {
  // Captured from the fresh launch, before anything is saved.
  const Dictionary defaults = settings();
  const Dictionary saved = saveSettingsWithSecrets();
  const auto secrets = secretEntries();
  for (const auto& [name, value] : secrets) {
    // Each secret entry must exist; otherwise the later equality checks would not show that the
    // secrets were kept.
    ASSERT_TRUE(value.has_value()) << name;
  }

  // Reloads the keychain outside the limit, so only the settings read fails.
  platform::Keychain::resetSharedForTesting(dir_ / "keychain.cbor");
  {
    testsupport::DescriptorLimit limit;
    ASSERT_TRUE(limit.active());
    platform::UserDefaults::resetStandardForTesting(dir_ / "defaults.cbor");
  }
  GXConfig::resetForTesting();
  // With its settings unread, the launch counts as a first boot and uses defaults, yet the
  // keychain entries are untouched.
  EXPECT_TRUE(config().isFirstBoot());
  EXPECT_TRUE(platform::sameContent(settings(), defaults)) << settings().dump();
  EXPECT_EQ(secretEntries(), secrets);

  // The next launch finds the saved settings, so the failed launch did not replace them on disk.
  relaunch();
  EXPECT_FALSE(config().isFirstBoot());
  EXPECT_TRUE(platform::sameContent(settings(), saved)) << settings().dump();
  EXPECT_EQ(secretEntries(), secrets);

  // Settings that change no secret leave them; a secret really set
  // replaces the kept ones, its group whole.
  ASSERT_TRUE(platform::UserDefaults::standard().synchronize());
  {
    testsupport::DescriptorLimit limit;
    ASSERT_TRUE(limit.active());
    platform::UserDefaults::resetStandardForTesting(dir_ / "defaults.cbor");
  }
  // Again a launch whose settings read failed.
  GXConfig::resetForTesting();
  // url and plain headers change no secret, so every keychain entry stays.
  config().updateWithDictionary({{"url", "https://other.test/"}, {"headers", {{"X-Api", "8"}}}});
  EXPECT_EQ(secretEntries(), secrets);
  // Setting accessToken alone replaces the authorization group whole: accessToken becomes ACCESS-2
  // and refreshToken's entry is removed.
  config().updateWithDictionary({{"authorization", {{"accessToken", "ACCESS-2"}}}});
  EXPECT_EQ(
      secretEntries().at(std::string(GXConfig::kKeychainPrefix) + "authorization.accessToken"),
      "ACCESS-2");
  EXPECT_FALSE(secretEntries()
                   .at(std::string(GXConfig::kKeychainPrefix) + "authorization.refreshToken")
                   .has_value());
}

// A damaged settings file of any kind is moved aside byte for byte and the
// configuration starts afresh; the keychain keeps every secret, so that the
// copy's secrets are not lost with it. The next launch reads the defaults
// written meanwhile, and the secrets the keychain still holds.
TEST_F(ConfigStoreTest, DamagedSettingsLeaveTheSecretsInTheKeychain) {
  const Dictionary defaults = settings();
  struct Damage {
    const char* kind;
    std::string bytes;  // "" with `truncated`: the first half of the real file
    bool truncated;
  };
  // One damaged file per kind named, each written over a real settings file.
  const std::vector<Damage> damages = {
      {"garbage", "not a settings file", false},
      {"truncated", "", true},
      {"empty", "", false},
      {"CBOR array", std::string("\x82\x01\x02", 3), false},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.kind);
    // Flushes, then empties the directory so each kind starts from a first launch.
    ASSERT_TRUE(platform::UserDefaults::standard().synchronize());
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    relaunch();
    saveSettingsWithSecrets();
    const auto secrets = secretEntries();
    std::string bytes = damage.bytes;
    if (damage.truncated) {
      bytes = fileText("defaults.cbor");
      bytes.resize(bytes.size() / 2);
    }
    // Overwrites the settings file with the damaged bytes.
    std::ofstream(dir_ / "defaults.cbor", std::ios::binary | std::ios::trunc) << bytes;

    // The damaged file is kept as defaults.cbor.unreadable, equal byte for byte, and the launch
    // starts from defaults.
    relaunch();
    EXPECT_EQ(fileText("defaults.cbor.unreadable"), bytes);
    EXPECT_TRUE(config().isFirstBoot());
    EXPECT_TRUE(platform::sameContent(settings(), defaults)) << settings().dump();
    EXPECT_EQ(secretEntries(), secrets);

    // The second launch reads the defaults the first one wrote. The headers come back as the
    // Authorization entry only: X-Api 7 is lost with the damaged file, while Bearer HDR-1 comes
    // from the keychain.
    relaunch();
    EXPECT_FALSE(config().isFirstBoot());
    EXPECT_EQ(secretEntries(), secrets);
    Dictionary next = settings();
    EXPECT_EQ(config().authorization()->accessToken(), "ACCESS-1");
    EXPECT_EQ(config().authorization()->refreshToken(), "REFRESH-1");
    EXPECT_EQ(config().headers(), (Dictionary{{"Authorization", "Bearer HDR-1"}}));
    Dictionary expected = defaults;
    // authorization and headers hold the keychain's secrets, so they differ from defaults; every
    // other key must equal its default.
    for (const char* key : {"authorization", "headers"}) {
      next.erase(key);
      expected.erase(key);
    }
    EXPECT_TRUE(platform::sameContent(next, expected)) << next.dump();
  }
}

TEST_F(ConfigStoreTest, UndecodableArchiveIsReplacedByDefaults) {
  // A non-default distanceFilter shows that the later value 10 comes from defaults, not from the
  // old archive.
  config().updateWithDictionary({{"distanceFilter", 99}});
  const std::string garbage = "\x01not an archive";
  GXConfig::userDefaults().setData(GXConfig::kArchiveKey,
                                   std::vector<uint8_t>(garbage.begin(), garbage.end()));
  // Captures console output so that exactly one line, the decode error, is seen during the
  // relaunch.
  platform::Console::shared().startCapture();
  relaunch();
  EXPECT_TRUE(config().isFirstBoot());
  std::vector<std::string> console = platform::Console::shared().stopCapture();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console.front().rfind(
                "[GXConfig] ERROR - Failed to decode archived data.  Creating new instance of "
                "GXConfig: ",
                0),
            0u);
  EXPECT_EQ(config().distanceFilter(), 10);
  auto stored = GXConfig::userDefaults().dataForKey(GXConfig::kArchiveKey);
  ASSERT_TRUE(stored);
  // The replacement archive is stored at once and equals what the new instance writes.
  EXPECT_EQ(*stored, config().archiveData());
}

struct RebootCase {
  const char* name;
  std::optional<double> previousOffset;  // stored boot time minus the real one
  // False makes the clock report no boot time.
  bool bootReadable;
  bool rebooted;
};

TEST_F(ConfigStoreTest, RebootTable) {
  // Boot time in whole seconds from the clock's reference date, the unit stored under
  // kPreviousRebootDateKey.
  const int32_t boot = static_cast<int32_t>(kBootTime - platform::Clock::kReferenceDateOffset);
  // Stored and current boot times within 10 s either way count as the same boot, and 11 s or more
  // as a reboot. With no stored value, or with no readable boot time, no reboot is reported.
  const std::vector<RebootCase> cases = {
      {"first launch", std::nullopt, true, false},
      {"same boot", 0, true, false},
      {"10 s apart", 10, true, false},
      {"11 s apart", 11, true, true},
      {"11 s earlier", -11, true, true},
      {"boot time unreadable", 3600, false, false},
  };
  for (const RebootCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UserDefaults& defaults = GXConfig::userDefaults();
    // Removes the stored boot time so the first-launch row has none; other rows store boot plus
    // the offset.
    defaults.removeObjectForKey(GXConfig::kPreviousRebootDateKey);
    if (c.previousOffset) {
      defaults.setInt32(GXConfig::kPreviousRebootDateKey,
                        boot + static_cast<int32_t>(*c.previousOffset));
    }
    if (c.bootReadable) {
      platform::Clock::shared().setBootTime(kBootTime);
    } else {
      platform::Clock::shared().setBootTime(std::nullopt);
    }
    relaunch();
    EXPECT_EQ(config().didDeviceReboot(), c.rebooted);
    EXPECT_EQ(config().toDictionary()["didDeviceReboot"], c.rebooted);
    // A readable boot time is stored for the next launch; an unreadable one leaves the stored
    // value, here boot + 3600.
    int32_t expectedStored = c.bootReadable ? boot : boot + static_cast<int32_t>(*c.previousOffset);
    EXPECT_EQ(defaults.int32ForKey(GXConfig::kPreviousRebootDateKey), expectedStored);
  }
  // The last row left no boot time, and zero is treated the same way, both giving -1; with
  // kBootTime set, the fixture's clock gives 86400 s.
  EXPECT_EQ(GXConfig::uptime(), -1);
  platform::Clock::shared().setBootTime(0);
  EXPECT_EQ(GXConfig::uptime(), -1);
  platform::Clock::shared().setBootTime(kBootTime);
  EXPECT_EQ(GXConfig::uptime(), 86400);
}

TEST_F(ConfigStoreTest, RedactedFormShortensOnlySecrets) {
  config().updateWithDictionary(
      {{"headers",
        {{"authorization", "Basic dXNlcjpwYXNz"},
         {"Cookie", "sid=abcdef"},
         {"X-Trace", "visible-value"}}},
       {"authorization",
        {{"accessToken", "0123456789"},
         {"refreshToken", "abcde"},
         {"refreshPayload", {{"grant", "{refreshToken}"}, {"client_secret", "s3cr3t-value"}}}}}});
  Dictionary full = config().toDictionary();
  Dictionary redacted = config().toDictionary(true);
  // Secrets keep their first five characters, then <redacted>: "0123456789" gives
  // "01234<redacted>". "abcde" has only five characters, so it shows as is. Placeholders such as
  // {refreshToken} stay, and header names match regardless of case.
  EXPECT_EQ(redacted["authorization"]["accessToken"], "01234<redacted>");
  EXPECT_EQ(redacted["authorization"]["refreshToken"], "abcde");
  EXPECT_EQ(redacted["authorization"]["refreshPayload"]["grant"], "{refreshToken}");
  EXPECT_EQ(redacted["authorization"]["refreshPayload"]["client_secret"], "s3cr3<redacted>");
  // refreshHeaders was never set, yet its default Authorization template appears in the redacted
  // form.
  EXPECT_EQ(redacted["authorization"]["refreshHeaders"]["Authorization"], "Bearer {accessToken}");
  EXPECT_EQ(redacted["headers"]["authorization"], "Basic<redacted>");
  EXPECT_EQ(redacted["headers"]["Cookie"], "sid=a<redacted>");
  EXPECT_EQ(redacted["headers"]["X-Trace"], "visible-value");
  EXPECT_EQ(full["authorization"]["accessToken"], "0123456789");
  EXPECT_EQ(full["headers"]["Cookie"], "sid=abcdef");
  // Every other key is the same in both forms.
  for (auto& [key, value] : full.items()) {
    if (key != "authorization" && key != "headers") {
      EXPECT_EQ(value, redacted[key]) << key;
    }
  }
  // The toJson() text does not carry the full access token.
  EXPECT_EQ(config().toJson().find("0123456789"), std::string::npos);
}

TEST_F(ConfigStoreTest, EqualAuthorizationReportsNothing) {
  const Dictionary auth = {{"accessToken", "tok"}, {"strategy", "JWT"}};
  config().updateWithDictionary({{"authorization", auth}});
  record("authorization");
  // An authorization that differs only in the case of strategy counts as equal and reports
  // nothing.
  Dictionary sameButCase = auth;
  sameButCase["strategy"] = "jwt";
  config().updateWithDictionary({{"authorization", sameButCase}});
  EXPECT_TRUE(reported("authorization").empty());
  // A non-object value is ignored, keeping tok.
  config().updateWithDictionary({{"authorization", "not a module"}});
  EXPECT_EQ(config().authorization()->accessToken(), "tok");
  // setAuthorization with a new token reports once, carrying the new value.
  config().setAuthorization(GXAuthorization::createWithDictionary({{"accessToken", "tok2"}}));
  ASSERT_EQ(reported("authorization").size(), 1u);
  EXPECT_EQ(reported("authorization").front()["accessToken"], "tok2");
}

TEST_F(ConfigStoreTest, DerivedQueriesAndPlugins) {
  // The defaults give location tracking mode, no url, no schedule and no pausing.
  EXPECT_TRUE(config().isLocationTrackingMode());
  EXPECT_FALSE(config().hasValidUrl());
  EXPECT_FALSE(config().hasSchedule());
  EXPECT_FALSE(config().getPausesLocationUpdates());
  config().updateWithDictionary({{"locationAuthorizationRequest", "WhenInUse"},
                                 {"disableStopDetection", true},
                                 {"triggerActivities", "in_vehicle, on_bicycle"},
                                 {"schedule", {"1 10:00-11:00"}},
                                 {"url", "x"}});
  // trackingMode 0 leaves location tracking mode.
  config().setTrackingMode(0);
  EXPECT_FALSE(config().isLocationTrackingMode());
  EXPECT_TRUE(config().hasValidUrl());
  EXPECT_TRUE(config().hasSchedule());
  EXPECT_TRUE(config().getPausesLocationUpdates());
  // Trigger activities match by name after the comma list is split and trimmed; the
  // GXMotionDetector constant matches too.
  EXPECT_TRUE(config().hasTriggerActivity("on_bicycle"));
  EXPECT_FALSE(config().hasTriggerActivity("on_foot"));
  EXPECT_TRUE(config().hasTriggerActivity(GXMotionDetector::kMotionTypeOnBicycle));
  // The alert text names the requested authorization, WhenInUse.
  EXPECT_EQ(config().getLocationAuthorizationAlertStrings()["instructions"],
            "To use background location, you must enable 'WhenInUse' in the Location Services "
            "settings");

  // An unknown plugin name is logged and ignored.
  config().registerPlugin("somethingelse");
  EXPECT_FALSE(config().hasPluginForEvent("PersistEvent"));
  EXPECT_EQ(countLines(LogFlag::Info, "Invalid plugin name: somethingelse"), 1u);
  config().registerPlugin("cloudproxy");
  EXPECT_TRUE(config().hasPluginForEvent("PersistEvent"));
  // Plugin registration is not persisted, so it is gone after a relaunch.
  relaunch();
  EXPECT_FALSE(config().hasPluginForEvent("PersistEvent"));
}

// Changes from another thread hop to main; reads from anywhere see whole
// values; listeners run on main.
TEST_F(ConfigStoreTest, SecondThreadChangesWithoutDeadlock) {
  std::atomic<int> offMainCalls{0};
  // Counts listener calls off the main thread, which must stay zero; the listener also reads the
  // whole configuration while it is being reported.
  config().onChange("odometer", [&](const Dictionary&) {
    if (!platform::MainLoop::shared().isMainThread()) {
      ++offMainCalls;
    }
    (void)config().toDictionary();  // a listener may read everything
  });
  std::atomic<bool> done{false};
  // The worker changes odometer and distanceFilter 200 times while the main thread updates url.
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      config().incrementOdometer(1);
      config().updateWithDictionary({{"distanceFilter", 10 + i % 7}});
      // Only values 10..16 are ever set, so a read below 10 would show a value that was not whole.
      EXPECT_GE(config().distanceFilter(), 10);
    }
    done = true;
  });
  for (int i = 0; i < 50; ++i) {
    config().updateWithDictionary({{"url", "https://t/" + std::to_string(i)}});
  }
  // The worker's changes hop to main, so the loop must run for the worker to finish; 30 is the
  // limit given to runUntil.
  EXPECT_TRUE(loop().runUntil([&] { return done.load(); }, 30));
  worker.join();
  // Every increment is applied: 200 times 1.
  EXPECT_EQ(config().odometer(), 200);
  EXPECT_EQ(offMainCalls.load(), 0);
  // The last main-thread update wins, since the worker never sets url.
  EXPECT_EQ(config().url(), "https://t/49");
}

}  // namespace
}  // namespace gx
