/*
 * Tests the legacy Settings store. Loaded values are decoded into fields in the fields' own units,
 * while getState keeps the configuration values as they were loaded. Each property is kept under
 * its own UserDefaults entry, so values survive a relaunch, which the tests simulate with
 * resetForTesting. The tests also cover stop-detection reconciliation, the log level reaching the
 * log, text that is not UTF-8, and deeply nested stored data.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "GXLocationManager/Settings.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/GXLocationManager/ConfigTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;

class ConfigSettingsTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The Settings singleton is reset on both sides of each test, so no stored state leaks between
    // tests.
    Settings::resetForTesting();
  }
  void TearDown() override {
    Settings::resetForTesting();
    ConfigTest::TearDown();
  }
  // The legacy store hands its level to the log; keep capturing warnings.
  Settings& settings() {
    Settings& s = Settings::sharedInstance();
    GXLog::sharedInstance().setLogLevel(5);
    return s;
  }
  Dictionary entry(const std::string& name) {
    // Reads the raw entry stored for a property. A missing entry reads as an empty dictionary.
    return platform::UserDefaults::standard()
        .objectForKey(Settings::storageNameForProperty(name))
        .value_or(Dictionary());
  }
};

TEST_F(ConfigSettingsTest, FreshInstallHoldsDecodedDefaultsAndEveryEntry) {
  Settings& s = settings();
  EXPECT_EQ(s.desiredAccuracy(), -1);
  EXPECT_EQ(s.activityType(), 1);
  // Fields and state use different units: stopTimeout is 300 in the field but 5.0 in the state, a
  // factor of 60.
  EXPECT_EQ(s.stopTimeout(), 300);
  EXPECT_EQ(s.activityRecognitionInterval(), 10);
  EXPECT_EQ(s.logLevel(), 0u);
  EXPECT_EQ(s.geofenceProximityRadius(), 1000);
  EXPECT_EQ(s.logMaxDays(), 7);
  Dictionary state = s.getState();
  EXPECT_EQ(state["activityType"], "Other");
  EXPECT_EQ(state["stopTimeout"], 5.0);
  // A fresh store holds 52 state entries. Each item and the last authorization status already have
  // stored entries.
  EXPECT_EQ(state.size(), 52u);
  for (const Settings::Item& item : Settings::items()) {
    EXPECT_TRUE(
        platform::UserDefaults::standard().hasKey(Settings::storageNameForProperty(item.name)))
        << item.name;
  }
  EXPECT_EQ(s.getLastLocationAuthorizationStatus(), 0);
  EXPECT_TRUE(
      platform::UserDefaults::standard().hasKey(Settings::kLastLocationAuthorizationStatusKey));
}

struct LoadCase {
  const char* load;
  const char* name;
  const char* field;   // the decoded value, as JSON
  const char* config;  // the value kept in `config`, as JSON
};

TEST_F(ConfigSettingsTest, LoadTable) {
  // stopTimeout 2 gives 120 and stopDetectionDelay 1.5 gives 90 (times 60). An
  // activityRecognitionInterval of 500 is raised to 1000 and decoded as 1.0. A geofence radius of
  // 200 is raised to 1000 in both places.
  const std::vector<LoadCase> cases = {
      {R"({"stopTimeout":2})", "stopTimeout", "120.0", "2"},
      {R"({"stopDetectionDelay":1.5})", "stopDetectionDelay", "90.0", "1.5"},
      {R"({"activityRecognitionInterval":500})", "activityRecognitionInterval", "1.0", "1000.0"},
      {R"({"geofenceProximityRadius":200})", "geofenceProximityRadius", "1000.0", "1000.0"},
      {R"({"logLevel":3})", "logLevel", "7", "3"},
      {R"({"logLevel":9})", "logLevel", "18446744073709551615", "9"},
      {R"({"locationsOrderDirection":"desc"})", "locationsOrderDirection", R"("desc")",
       R"("desc")"},
      {R"({"locationsOrderDirection":"newest"})", "locationsOrderDirection", R"("ASC")",
       R"("newest")"},
      {R"({"desiredAccuracy":-1})", "desiredAccuracy", "-2.0", "-1"},
      {R"({"desiredAccuracy":100})", "desiredAccuracy", "100.0", "100"},
      {R"({"activityType":"fitness"})", "activityType", "3", R"("fitness")"},
      {R"({"distanceFilter":"far"})", "distanceFilter", "10.0", R"("far")"},
      // A decoder's fallback is in the field's own unit.
      {R"({"stopTimeout":"long"})", "stopTimeout", "300.0", R"("long")"},
      {R"({"activityRecognitionInterval":"often"})", "activityRecognitionInterval", "10.0",
       R"("often")"},
      {R"({"enabled":true})", "enabled", "false", "false"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.load);
    Settings& s = settings();
    // The singleton persists across cases, so each case resets it before loading.
    s.reset();
    s.load(Dictionary::parse(c.load));
    const std::string name = c.name;
    Dictionary fieldValue;
    if (name == "stopTimeout")
      fieldValue = s.stopTimeout();
    if (name == "stopDetectionDelay")
      fieldValue = s.stopDetectionDelay();
    if (name == "activityRecognitionInterval")
      fieldValue = s.activityRecognitionInterval();
    if (name == "geofenceProximityRadius")
      fieldValue = s.geofenceProximityRadius();
    if (name == "logLevel")
      fieldValue = s.logLevel();
    if (name == "locationsOrderDirection")
      fieldValue = s.locationsOrderDirection();
    if (name == "desiredAccuracy")
      fieldValue = s.desiredAccuracy();
    if (name == "activityType")
      fieldValue = s.activityType();
    if (name == "distanceFilter")
      fieldValue = s.distanceFilter();
    if (name == "enabled")
      fieldValue = s.enabled();
    EXPECT_EQ(fieldValue.dump(), c.field);
    EXPECT_EQ(s.getState()[name].dump(), c.config);
  }
  EXPECT_GT(countLines(LogFlag::Warning,
                       "Enforced minimum value, activityRecognitionInterval: "
                       "500 -> 1000"),
            0u);
  EXPECT_GT(countLines(LogFlag::Warning, "Invalid value for locationsOrderDirection: newest"), 0u);
}

TEST_F(ConfigSettingsTest, LogLevelReachesTheLogAsALevel) {
  settings().load({{"logLevel", 3}, {"noSuchSetting", 1}});
  EXPECT_EQ(GXLog::mask(), GXLog::maskForLevel(3));
  // The stored entry holds the decoded mask 7, while the state keeps the loaded level 3. An
  // unknown key is warned about once.
  EXPECT_EQ(entry("logLevel"), 7);
  EXPECT_EQ(countLines(LogFlag::Warning, "Unknown @config: noSuchSetting"), 1u);
  Settings::sharedInstance().load({{"logLevel", 1}});
  EXPECT_EQ(GXLog::mask(), GXLog::maskForLevel(1));
  EXPECT_EQ(Settings::sharedInstance().getState()["logLevel"], 1);
}

TEST_F(ConfigSettingsTest, StopDetectionIsReconciled) {
  struct Case {
    const char* load;
    bool disableStopDetection;
    bool pauses;
    bool preventSuspend;
    bool warned;
  };
  // useSignificantChangesOnly turns on disableStopDetection and leaves preventSuspend off. Turning
  // off pausesLocationUpdatesAutomatically also disables stop detection, with a warning. A plain
  // distanceFilter leaves all three settings false.
  const std::vector<Case> cases = {
      {R"({"useSignificantChangesOnly":true,"preventSuspend":true})", true, true, false, false},
      {R"({"useSignificantChangesOnly":true,"pausesLocationUpdatesAutomatically":false})", true,
       false, false, true},
      {R"({"distanceFilter":5})", false, false, false, false},
      {R"({"pausesLocationUpdatesAutomatically":false})", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load);
    Settings& s = settings();
    s.reset();
    // Clearing the lines per case means the warning check sees only this case's load.
    clearLines();
    s.load(Dictionary::parse(c.load));
    EXPECT_EQ(s.disableStopDetection(), c.disableStopDetection);
    EXPECT_EQ(s.pausesLocationUpdatesAutomatically(), c.pauses);
    EXPECT_EQ(s.preventSuspend(), c.preventSuspend);
    EXPECT_EQ(countLines(LogFlag::Warning, "stop-detection system is not permitted") > 0, c.warned);
  }
}

// Stored text may be any bytes: the verbose dump of a load shows them with
// replacement characters, and the load goes through to its end.
TEST_F(ConfigSettingsTest, TextThatIsNotUtf8IsLoggedReplacedAndTheLoadFinishes) {
  // A lone 0xE9 byte is not valid UTF-8.
  const std::string bad = "http://caf\xE9.example";
  settings().load({{"url", bad},
                   {"locationsOrderDirection", Dictionary::array({bad})},
                   {"useSignificantChangesOnly", true}});
  EXPECT_EQ(settings().url(), bad);
  // The array is refused as the wrong type and the direction stays ASC. The load still goes on to
  // apply useSignificantChangesOnly.
  EXPECT_EQ(settings().locationsOrderDirection(), "ASC");
  EXPECT_TRUE(settings().disableStopDetection());
  EXPECT_EQ(countLines(LogFlag::Verbose, "caf\uFFFD.example"), 1u);
  EXPECT_EQ(
      countLines(LogFlag::Warning, "Invalid type for locationsOrderDirection: [\"http://caf\uFFFD"),
      1u);

  // The text stays stored; a later launch loads over it.
  Settings::resetForTesting();
  clearLines();
  settings().load({{"distanceFilter", 5}});
  EXPECT_EQ(settings().distanceFilter(), 5);
  EXPECT_EQ(settings().url(), bad);
  // The verbose dump of the later load includes the stored URL, again shown with the replacement
  // character.
  EXPECT_EQ(countLines(LogFlag::Verbose, "caf\uFFFD.example"), 1u);
}

TEST_F(ConfigSettingsTest, AStoredMemberNestedTooDeeplyIsIgnoredAtLaunchAndTheRestLoads) {
  settings().load({{"distanceFilter", 55}});
  Settings::resetForTesting();
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // This is written as raw bytes under the whole-configuration key, which is read on the next
  // access.
  const std::string stored = R"({"headers":)" + deep + R"(,"distanceFilter":55})";
  platform::UserDefaults::standard().setData(Settings::kConfigKey,
                                             std::vector<uint8_t>(stored.begin(), stored.end()));
  EXPECT_EQ(settings().distanceFilter(), 55);
  EXPECT_TRUE(settings().headers().empty());
  // Only the over-nested member is dropped, with one warning. distanceFilter still loads.
  EXPECT_EQ(countLines(LogFlag::Warning, "Stored setting nested too deeply, ignored: headers"), 1u);
}

TEST_F(ConfigSettingsTest, ResetKeepsPersistentSettingsAndValuesSurviveRelaunch) {
  settings().load({{"distanceFilter", 55},
                   {"logMaxDays", 14},
                   {"headers", {{"X", "1"}}},
                   {"schedule", {"1 09:00-10:00"}}});
  settings().incrementOdometer(250);
  settings().setEnabled(true);

  Settings::resetForTesting();
  Settings& again = settings();
  EXPECT_EQ(again.distanceFilter(), 55);
  EXPECT_EQ(again.headers(), (Dictionary{{"X", "1"}}));
  EXPECT_EQ(again.schedule(), Dictionary::parse(R"(["1 09:00-10:00"])"));
  EXPECT_EQ(again.odometer(), 250);
  EXPECT_TRUE(again.enabled());

  // reset restores defaults but keeps the odometer, logMaxDays and enabled.
  again.reset();
  EXPECT_EQ(again.distanceFilter(), 10);
  EXPECT_TRUE(again.headers().empty());
  EXPECT_EQ(again.odometer(), 250);
  EXPECT_EQ(again.logMaxDays(), 14);
  EXPECT_TRUE(again.enabled());
  // The odometer does not go below zero: 250 minus 1000 gives 0.
  again.incrementOdometer(-1000);
  EXPECT_EQ(again.odometer(), 0);
}

}  // namespace
}  // namespace gx
