/*
 * Exercises the location record: what it captures from a fix, with rounding, battery and motion
 * activity, and how it builds its dictionary form, whose keys depend on the location type. It also
 * covers the extras merge, timestamp meta, the key–text pairs given to templates, and JSON
 * rendering with or without a configured location or geofence template. The failure cases are
 * covered as well: unknown template variables, output that is not valid JSON, templates nested too
 * deep, non-finite numbers and invalid text. Configuration is changed through the fixture's
 * `configure` before each record is built, so each record reads the settings in force at that
 * moment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Util/NumberText.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/UI/Application.hpp"
#include "Platform/UI/SystemSounds.hpp"
#include "tests/GXLocationManager/RecordsTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;

// Collects keys in the dictionary's iteration order, so the tests can assert key order and not
// just which keys are present.
std::vector<std::string> keysOf(const Dictionary& d) {
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) {
    keys.push_back(it.key());
  }
  return keys;
}

class LocationRecordTest : public testing::RecordsTest {
 protected:
  // The fix is 2.5 s old, which is why ages later read 2500 ms. Its nine-decimal coordinates show
  // that latitude and longitude are kept unrounded.
  platform::LocationFix fix() const { return fixAt(45.123456789, -73.987654321, now() - 2.5); }
};

TEST_F(LocationRecordTest, TypesTableWithKeyOrder) {
  struct Case {
    int32_t type;
    std::optional<std::string> event;
    std::vector<std::string> keys;
  };
  // Every type starts with these six keys and ends with battery and activity; only the keys
  // between them vary with the type.
  const std::vector<std::string> base = {"timestamp", "age",       "uuid",
                                         "coords",    "is_moving", "odometer"};
  auto with = [&](std::vector<std::string> middle) {
    std::vector<std::string> keys = base;
    keys.insert(keys.end(), middle.begin(), middle.end());
    keys.push_back("battery");
    keys.push_back("activity");
    return keys;
  };
  // Motion change and heartbeat records add an "event" key naming themselves, and sample records
  // add "sample". Tracking, current position and watch position records add nothing.
  const Case cases[] = {
      {GXLocationTypeMotionChange, "motionchange", with({"event"})},
      {GXLocationTypeTracking, std::nullopt, with({})},
      {GXLocationTypeCurrentPosition, std::nullopt, with({})},
      {GXLocationTypeSample, std::nullopt, with({"sample"})},
      {GXLocationTypeWatchPosition, std::nullopt, with({})},
      {GXLocationTypeHeartbeat, "heartbeat", with({"event"})},
  };
  for (const Case& c : cases) {
    GXLocation record(fix(), c.type, std::nullopt);
    Dictionary d = record.toDictionary();
    EXPECT_EQ(keysOf(d), c.keys) << c.type;
    EXPECT_EQ(record.event(), c.event) << c.type;
    EXPECT_EQ(record.isSample(), c.type == GXLocationTypeSample);
    EXPECT_EQ(record.type(), c.type);
  }
  // A record built from the fix alone has type 0, no event, and the same keys as a tracking
  // record.
  GXLocation plain(fix());
  EXPECT_EQ(plain.type(), 0);
  EXPECT_FALSE(plain.event());
  EXPECT_EQ(keysOf(plain.toDictionary()), with({}));

  // A geofence record adds both "event", set to "geofence", and a "geofence" key holding the given
  // dictionary.
  auto geofence = GXLocation::forGeofence(
      fix(), Dictionary{{"identifier", "home"}, {"action", "ENTER"}, {"timestamp", "t"}});
  Dictionary g = geofence->toDictionary();
  EXPECT_EQ(keysOf(g), with({"event", "geofence"}));
  EXPECT_EQ(g["event"], "geofence");
  EXPECT_EQ(g["geofence"]["identifier"], "home");
}

TEST_F(LocationRecordTest, CaptureRoundingAndCoords) {
  platform::LocationFix f = fix();
  // Accuracies and altitudes are rounded to two decimals: 0.125 becomes 0.13, and -10.005 becomes
  // -10.01. The lambda upper-cases the uuid and compares it, so the uuid must already have no
  // lower-case letters.
  f.speedAccuracy = 0.125;
  f.courseAccuracy = 2.675;
  f.ellipsoidalAltitude = -10.005;
  f.floor = 3;
  f.isSimulatedBySoftware = true;
  GXLocation record(f, GXLocationTypeTracking, std::nullopt);
  EXPECT_EQ(record.latitude(), 45.123456789);
  EXPECT_EQ(record.longitude(), -73.987654321);
  EXPECT_EQ(record.altitude(), 12.35);
  EXPECT_EQ(record.accuracy(), 5.56);
  EXPECT_EQ(record.altitudeAccuracy(), 3.33);
  EXPECT_EQ(record.heading(), 90.13);
  EXPECT_EQ(record.speedAccuracy(), 0.13);
  EXPECT_EQ(record.ellipsoidalAltitude(), -10.01);
  EXPECT_EQ(record.age(), 2500);
  EXPECT_TRUE(record.mock());
  EXPECT_TRUE(platform::Uuid::isValid(record.uuid()));
  EXPECT_EQ(record.uuid(), [&] {
    std::string upper = record.uuid();
    for (char& ch : upper) {
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return upper;
  }());
  Dictionary d = record.toDictionary();
  EXPECT_EQ(keysOf(d["coords"]), (std::vector<std::string>{
                                     "latitude", "longitude", "speed", "speed_accuracy", "accuracy",
                                     "altitude", "ellipsoidal_altitude", "altitude_accuracy",
                                     "heading", "heading_accuracy", "floor"}));
  EXPECT_EQ(d["coords"]["floor"], 3);
  EXPECT_EQ(d["mock"], true);
  // The timestamp is the fix time, 2.5 s before now, in UTC ISO form with milliseconds. With no
  // motion source, the activity reads unknown at 100.
  EXPECT_EQ(d["timestamp"], "2026-12-16T07:59:57.500Z");
  EXPECT_EQ(d["activity"], (Dictionary{{"type", "unknown"}, {"confidence", 100}}));
  EXPECT_EQ(d["battery"]["is_charging"], false);

  // Missing optional readings.
  GXLocation older(fix());
  EXPECT_EQ(older.speedAccuracy(), -1);
  EXPECT_EQ(older.headingAccuracy(), -1);
  EXPECT_EQ(older.ellipsoidalAltitude(), 0);
  EXPECT_TRUE(older.toDictionary()["coords"]["floor"].is_null());
  EXPECT_EQ(older.locationTemplateData().at("floor"), "null");
  EXPECT_FALSE(older.mock());
  EXPECT_FALSE(older.toDictionary().contains("mock"));
}

TEST_F(LocationRecordTest, HalvesRoundAwayFromZero) {
  // 10.25 is exact in binary, so it is a true half and rounds away from zero to 10.3, and -10.25
  // rounds to -10.3.
  const std::pair<double, double> oneDecimal[] = {
      {10.25, 10.3}, {-10.25, -10.3}, {0.05, 0.1}, {2.449, 2.4}};
  for (auto [x, expected] : oneDecimal) {
    EXPECT_DOUBLE_EQ(GXLocation::roundTo(x, 1), expected) << x;
  }
  EXPECT_DOUBLE_EQ(GXLocation::roundTo(0.125, 2), 0.13);
  EXPECT_DOUBLE_EQ(GXLocation::roundTo(-1.005, 2), -1.0);  // -1.00499999... in binary

  // The configured odometer is rounded to one decimal in the record too: 10.25 becomes 10.3.
  config().setOdometer(10.25);
  GXLocation record(fix());
  EXPECT_EQ(record.odometer(), 10.3);
  EXPECT_EQ(record.toDictionary()["odometer"], 10.3);
}

TEST_F(LocationRecordTest, BatteryFromThePlatform) {
  EXPECT_EQ(GXLocation(fix()).batteryLevel(), -1.0f);  // not monitored: no reading
  platform::Application::shared().setBatteryMonitoringEnabled(true);
  // The level is rounded to two decimals: 0.125 becomes 0.13, and 0.994 becomes 0.99. Among these
  // four states, only Charging and Full count as charging. The template text is the rounded level
  // formatted by NumberText.
  const std::tuple<float, platform::BatteryState, double, bool> cases[] = {
      {0.125f, platform::BatteryState::Charging, 0.13, true},
      {1.0f, platform::BatteryState::Full, 1.0, true},
      {0.5f, platform::BatteryState::Unplugged, 0.5, false},
      {0.994f, platform::BatteryState::Unknown, 0.99, false},
  };
  for (const auto& [level, state, expected, charging] : cases) {
    platform::sim::SimWorld::shared().setBattery(level, state);
    GXLocation record(fix());
    Dictionary battery = record.toDictionary()["battery"];
    EXPECT_EQ(battery["level"], expected) << level;
    EXPECT_EQ(battery["is_charging"], charging) << level;
    EXPECT_EQ(record.locationTemplateData().at("battery.level"), NumberText::format(expected));
  }
}

TEST_F(LocationRecordTest, MotionActivityFromTheInstalledSource) {
  // A source that has no activity yields "unknown". An installed activity is copied with both its
  // type and its confidence.
  GXMotionActivitySource::install(std::make_shared<testing::FixedMotionActivity>(std::nullopt));
  EXPECT_EQ(GXLocation(fix()).activityType(), "unknown");
  GXMotionActivitySource::install(std::make_shared<testing::FixedMotionActivity>(
      GXMotionActivitySource::Activity{"in_vehicle", 75}));
  GXLocation record(fix());
  EXPECT_EQ(record.activityType(), "in_vehicle");
  EXPECT_EQ(record.activityConfidence(), 75);
  EXPECT_EQ(record.toDictionary()["activity"],
            (Dictionary{{"type", "in_vehicle"}, {"confidence", 75}}));
}

TEST_F(LocationRecordTest, ExtrasMerge) {
  struct Case {
    Dictionary configured;
    std::optional<Dictionary> given;
    std::optional<Dictionary> expected;
  };
  // Given extras override configured ones key by key, and configured keys that were not given are
  // kept. The record has no extras only when both sides are empty, and then the dictionary has no
  // "extras" key.
  const Case cases[] = {
      {Dictionary{{"a", 1}}, Dictionary{{"a", 2}, {"b", 3}}, Dictionary{{"a", 2}, {"b", 3}}},
      {Dictionary{{"a", 1}, {"c", 4}}, Dictionary{{"b", 3}},
       Dictionary{{"a", 1}, {"c", 4}, {"b", 3}}},
      {Dictionary{{"a", 1}}, std::nullopt, Dictionary{{"a", 1}}},
      {Dictionary::object(), Dictionary{{"b", 3}}, Dictionary{{"b", 3}}},
      {Dictionary::object(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    configure(Dictionary{{"extras", c.configured}});
    GXLocation record(fix(), GXLocationTypeCurrentPosition, c.given);
    ASSERT_EQ(record.extras().has_value(), c.expected.has_value()) << c.configured;
    if (c.expected) {
      EXPECT_TRUE(platform::sameContent(*record.extras(), *c.expected)) << *record.extras();
      EXPECT_TRUE(platform::sameContent(record.toDictionary()["extras"], *c.expected));
    } else {
      EXPECT_FALSE(record.toDictionary().contains("extras"));
    }
  }
}

TEST_F(LocationRecordTest, TimestampMeta) {
  GXLocation record(fix());
  // Timestamp meta always reaches template data as JSON text, but it reaches the dictionary only
  // once it is enabled. time is the fix time in ms and systemTime is now in ms. With no boot time
  // set, the elapsed reading becomes -1000.
  EXPECT_FALSE(record.toDictionary().contains("timestampMeta"));
  Dictionary meta = record.getTimestampMeta();
  EXPECT_EQ(keysOf(meta),
            (std::vector<std::string>{"time", "systemTime", "systemClockElapsedRealtime"}));
  EXPECT_EQ(meta["time"], static_cast<int64_t>((now() - 2.5) * 1000));
  EXPECT_EQ(meta["systemTime"], static_cast<int64_t>(now() * 1000));
  EXPECT_EQ(meta["systemClockElapsedRealtime"], 3600 * 1000);
  EXPECT_EQ(Dictionary::parse(record.locationTemplateData().at("timestampMeta")), meta);

  config().setEnableTimestampMeta(true);
  EXPECT_EQ(record.toDictionary()["timestampMeta"], meta);

  platform::Clock::shared().setBootTime(std::nullopt);
  EXPECT_EQ(record.getTimestampMeta()["systemClockElapsedRealtime"], -1000);
}

TEST_F(LocationRecordTest, TemplateDataTable) {
  configure(Dictionary{{"isMoving", true}});
  auto record = GXLocation::forGeofence(
      fix(), Dictionary{{"identifier", "a\"b\\c"}, {"action", "EXIT"}, {"timestamp", "T"}});
  GXTemplate::Data data = record->geofenceTemplateData();
  // Geofence template data is the 23 location entries plus three geofence.* entries. Text values
  // are escaped as inside a JSON string, so a"b\c becomes a\"b\\c. A tracking record's event is
  // the empty string.
  EXPECT_EQ(data.size(), 26u);
  EXPECT_EQ(record->locationTemplateData().size(), 23u);
  const std::pair<const char*, std::string> expected[] = {
      {"latitude", "45.123456789"},
      {"longitude", "-73.987654321"},
      {"altitude", "12.35"},
      {"age", "2500"},
      {"is_moving", "true"},
      {"event", "geofence"},
      {"odometer", "0"},
      {"activity.type", "unknown"},
      {"activity.confidence", "100"},
      {"battery.level", "-1"},
      {"battery.is_charging", "false"},
      {"mock", "false"},
      {"floor", "null"},
      {"speed_accuracy", "-1"},
      {"geofence.identifier", "a\\\"b\\\\c"},
      {"geofence.action", "EXIT"},
      {"geofence.timestamp", "T"},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(data.at(key), value) << key;
  }
  EXPECT_EQ(
      GXLocation(fix(), GXLocationTypeTracking, std::nullopt).locationTemplateData().at("event"),
      "");
}

// Without a template, the JSON is the dictionary form on one line, with the same key order.
TEST_F(LocationRecordTest, JsonWithoutTemplateIsTheDictionaryForm) {
  GXLocation record(fix(), GXLocationTypeTracking, Dictionary{{"k", "v"}});
  auto json = record.toJson();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find('\n'), std::string::npos);
  Dictionary parsed = Dictionary::parse(*json);
  EXPECT_EQ(keysOf(parsed), keysOf(record.toDictionary()));
  EXPECT_EQ(parsed["extras"]["k"], "v");
}

// The empty event of a tracking record removes the template's "event" key, while a motion change
// keeps it. Configured extras are laid over the rendered object, so "k" becomes "configured". The
// tag <%=uuid%> works even without spaces.
TEST_F(LocationRecordTest, ObjectTemplateDropsEventAndLaysExtrasOver) {
  configure(Dictionary{{"locationTemplate",
                        "{\"lat\":<%= latitude %>,\"event\":\"<%= event "
                        "%>\",\"k\":\"template\",\"id\":\"<%=uuid%>\"}"},
                       {"extras", Dictionary{{"k", "configured"}, {"n", 1}}}});
  GXLocation tracking(fix(), GXLocationTypeTracking, std::nullopt);
  const std::optional<std::string> json = tracking.toJson();
  ASSERT_TRUE(json);
  Dictionary out = Dictionary::parse(*json);
  EXPECT_FALSE(out.contains("event"));
  EXPECT_EQ(out["lat"], 45.123456789);
  EXPECT_EQ(out["k"], "configured");
  EXPECT_EQ(out["n"], 1);
  EXPECT_EQ(out["id"], tracking.uuid());

  GXLocation motion(fix(), GXLocationTypeMotionChange, std::nullopt);
  const std::optional<std::string> motionJson = motion.toJson();
  ASSERT_TRUE(motionJson);
  EXPECT_EQ(Dictionary::parse(*motionJson)["event"], "motionchange");
}

TEST_F(LocationRecordTest, GeofenceTemplatesObjectAndArray) {
  Dictionary geofence{{"identifier", "home"},
                      {"action", "ENTER"},
                      {"timestamp", "2026-12-16T08:00:00.000Z"},
                      {"extras", Dictionary{{"g", 1}, {"k", "geofence"}}}};
  // A geofence record renders with geofenceTemplate, never locationTemplate. Its own extras
  // override the configured ones, so "k" becomes "geofence", and "g" is added.
  configure(Dictionary{{"geofenceTemplate",
                        "{\"id\":\"<%= geofence.identifier %>\",\"a\":\"<%= geofence.action %>\"}"},
                       {"locationTemplate", "{\"never\":1}"},
                       {"extras", Dictionary{{"k", "configured"}}}});
  auto record = GXLocation::forGeofence(fix(), geofence);
  Dictionary out = Dictionary::parse(*record->toJson());
  EXPECT_EQ(out, (Dictionary{{"id", "home"}, {"a", "ENTER"}, {"k", "geofence"}, {"g", 1}}));

  // For an array template, the merged extras are appended as one last element, giving three
  // elements.
  configure(Dictionary{{"geofenceTemplate", "[\"<%= geofence.identifier %>\", <%= latitude %>]"}});
  auto arrayRecord = GXLocation::forGeofence(fix(), geofence);
  Dictionary array = Dictionary::parse(*arrayRecord->toJson());
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[0], "home");
  EXPECT_TRUE(platform::sameContent(array[2], Dictionary{{"k", "geofence"}, {"g", 1}}));
  // The merge works on a copy: the shared record is unchanged.
  EXPECT_EQ(*arrayRecord->extras(), (Dictionary{{"k", "configured"}}));

  // An array template for a record without extras gets nothing appended.
  configure(Dictionary{{"extras", Dictionary::object()},
                       {"locationTemplate", "[<%= latitude %>, <%= longitude %>]"}});
  GXLocation plain(fix(), GXLocationTypeTracking, std::nullopt);
  EXPECT_EQ(Dictionary::parse(*plain.toJson()).size(), 2u);
}

TEST_F(LocationRecordTest, TextValuesCannotChangeTheJsonShape) {
  // Because each value is escaped, a quote, a backslash, a newline, a control byte or UTF-8 text
  // comes back exactly as given. The text that tries to add an "admin" key still yields only the
  // template's three keys.
  configure(Dictionary{{"geofenceTemplate",
                        "{\"id\":\"<%= geofence.identifier %>\",\"at\":\"<%= "
                        "geofence.timestamp %>\",\"act\":\"<%= geofence.action %>\"}"}});
  const char* identifiers[] = {"a\"b",        "back\\slash", "\",\"admin\":true,\"x\":\"",
                               "line\nbreak", "\x01",        "caf\xC3\xA9"};
  for (const char* id : identifiers) {
    auto record = GXLocation::forGeofence(
        fix(), Dictionary{{"identifier", id}, {"action", "EX\"IT"}, {"timestamp", "\\"}});
    auto json = record->toJson();
    ASSERT_TRUE(json) << id;
    Dictionary out = Dictionary::parse(*json);
    EXPECT_EQ(out.size(), 3u) << id;
    EXPECT_EQ(out["id"], id);
    EXPECT_EQ(out["act"], "EX\"IT");
    EXPECT_EQ(out["at"], "\\");
  }
}

TEST_F(LocationRecordTest, TemplateFailures) {
  struct Case {
    const char* text;
    bool renders;
  };
  // Only an unknown variable fails during rendering, with code 3840 and a message naming the
  // variable. The other cases render but are refused afterwards: a bare number, a bare string, an
  // unclosed tag and a trailing comma.
  const Case cases[] = {
      {"{\"a\": <%= nope %>}", false}, {"<%= latitude %>", true},  // a bare number
      {"\"<%= uuid %>\"", true},                                   // a bare string
      {"{\"a\": <%= latitude ", true},  // no tail: literal, then unparsable
      {"{\"a\": 1,}", true},
  };
  platform::SystemSounds::shared().resetForTesting();
  for (const Case& c : cases) {
    configure(Dictionary{{"locationTemplate", c.text}});
    GXLocation record(fix(), GXLocationTypeTracking, std::nullopt);
    platform::Error error;
    clearLines();
    EXPECT_FALSE(record.toJson(&error)) << c.text;
    EXPECT_FALSE(error.message.empty()) << c.text;
    if (!c.renders) {
      EXPECT_EQ(error.code, 3840);
      EXPECT_EQ(error.message, "Unknown template variable 'nope'");
    }
    // Each failure logs exactly one error line, and with debug off no sound is played.
    EXPECT_EQ(countLines(LogFlag::Error, "locationTemplate error: "), 1u) << c.text;
  }
  EXPECT_TRUE(platform::SystemSounds::shared().played().empty());

  // With debug on, the same failure plays one system sound, which happens only once the main loop
  // runs.
  configure(Dictionary{{"debug", true}, {"locationTemplate", "{\"a\": <%= nope %>}"}});
  GXLocation record(fix(), GXLocationTypeTracking, std::nullopt);
  EXPECT_FALSE(record.toJson());
  loop().runUntilIdle();
  EXPECT_EQ(platform::SystemSounds::shared().played(), std::vector<uint32_t>{1006});
}

// A template may nest as deep as the bound. One beyond it is refused when it
// is set (the old one stays), so it can never make a rendering recurse
// without end; a rendering beyond it (an object in the innermost place)
// yields no JSON.
TEST_F(LocationRecordTest, TemplatesNestedBeyondTheBound) {
  // Wraps the given inner text in `levels` pairs of brackets.
  const auto nested = [](size_t levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  const std::string atBound = nested(100, "<%= latitude %>");
  configure(Dictionary{{"locationTemplate", atBound}});
  ASSERT_EQ(config().locationTemplate(), atBound);
  GXLocation record(fix(), GXLocationTypeTracking, std::nullopt);
  EXPECT_TRUE(record.toJson());
  // Templates nested 101 and 100000 levels deep are refused when set. The 100-level template stays
  // in place, and each refusal logs one line.
  for (size_t levels : {101u, 100000u}) {
    configure(Dictionary{{"locationTemplate", nested(levels, "<%= latitude %>")}});
    EXPECT_EQ(config().locationTemplate(), atBound);
  }
  EXPECT_EQ(countLines(LogFlag::Error, "Refused locationTemplate: it nests deeper than 100 levels"),
            2u);

  // timestampMeta expands to a JSON object, so this 100-level template renders one level deeper
  // than the bound and fails while parsing.
  const std::string meta = nested(100, "<%= timestampMeta %>");
  configure(Dictionary{{"locationTemplate", meta}});
  ASSERT_EQ(config().locationTemplate(), meta);
  platform::Error error;
  EXPECT_FALSE(record.toJson(&error));
  EXPECT_EQ(error.message, "JSON parse error: nested deeper than 100 levels");
}

TEST_F(LocationRecordTest, NonFiniteValuesYieldNoJson) {
  // A NaN latitude fails JSON output with an empty error message and a logged encoding exception.
  // The same happens with a template, with infinite extras, and with invalid UTF-8 text in extras.
  platform::LocationFix f = fix();
  f.latitude = NAN;
  GXLocation record(f, GXLocationTypeTracking, std::nullopt);
  platform::Error error;
  EXPECT_FALSE(record.toJson(&error));
  EXPECT_TRUE(error.message.empty());
  EXPECT_GE(countLines(LogFlag::Error, "JSON encoding exception"), 1u);

  configure(Dictionary{{"locationTemplate", "{\"lat\": <%= latitude %>}"}});
  EXPECT_FALSE(record.toJson());

  configure(Dictionary{{"locationTemplate", ""}});
  GXLocation bad(fix(), GXLocationTypeTracking, Dictionary{{"x", INFINITY}});
  EXPECT_FALSE(bad.toJson());
  GXLocation badText(fix(), GXLocationTypeTracking, Dictionary{{"x", "\xFF\xFE"}});
  EXPECT_FALSE(badText.toJson());
}

TEST_F(LocationRecordTest, SharedRecordReadWhileRendering) {
  // One thread dumps the dictionary while this thread renders the geofence template 200 times.
  // Afterwards the record still has no extras, because the geofence's own extras enter only the
  // rendered copy.
  configure(Dictionary{{"geofenceTemplate", "[<%= latitude %>]"}});
  auto record = GXLocation::forGeofence(
      fix(), Dictionary{{"identifier", "x"}, {"extras", Dictionary{{"g", 1}}}});
  std::shared_ptr<const GXLocation> shared = record;
  std::thread reader([shared] {
    for (int i = 0; i < 200; ++i) {
      (void)shared->toDictionary().dump();
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(shared->toJson());
  }
  reader.join();
  EXPECT_FALSE(shared->extras());
}

}  // namespace
}  // namespace gx
