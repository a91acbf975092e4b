/*
 * Tests the configuration builder and the key tables it shares with the store. The tests cover the
 * builder's default values and the order and types of the builder's and GXConfig's property
 * tables. They cover dirty-key tracking and its walk, the accuracy and activity-type decoders, and
 * typed equality. They also cover the strict conversion of script or server values and
 * ConfigModule's typed reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GXLocationManager/ConfigModule.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/GXConfigBuilder.hpp"
#include "GXLocationManager/GXConfigKeys.hpp"

namespace gx {
namespace {

using platform::Dictionary;

TEST(ConfigBuilderTest, NewBuilderHoldsEveryDefaultAndNothingDirty) {
  GXConfigBuilder builder;
  EXPECT_FALSE(builder.hasDirtyKeys());
  // Among the defaults, desiredAccuracy is -1 and maxBatchSize is -1.
  EXPECT_EQ(builder.desiredAccuracy(), -1);
  EXPECT_EQ(builder.distanceFilter(), 10);
  EXPECT_EQ(builder.stationaryRadius(), 25);
  EXPECT_TRUE(builder.pausesLocationUpdatesAutomatically());
  EXPECT_EQ(builder.locationAuthorizationRequest(), "Always");
  EXPECT_EQ(builder.locationAuthorizationAlert()["cancelButton"], "Cancel");
  EXPECT_EQ(builder.geofenceProximityRadius(), 2000);
  EXPECT_EQ(builder.activityType(), 1);
  EXPECT_EQ(builder.activityRecognitionInterval(), 10000);
  EXPECT_EQ(builder.minimumActivityRecognitionConfidence(), 70);
  EXPECT_EQ(builder.method(), "POST");
  EXPECT_EQ(builder.httpRootProperty(), "location");
  EXPECT_TRUE(builder.params().is_object() && builder.params().empty());
  EXPECT_TRUE(builder.autoSync());
  EXPECT_EQ(builder.maxBatchSize(), -1);
  EXPECT_EQ(builder.locationsOrderDirection(), "ASC");
  EXPECT_EQ(builder.httpTimeout(), 60000);
  EXPECT_EQ(builder.persistMode(), 2);
  EXPECT_EQ(builder.authorization()->strategy(), "JWT");
  EXPECT_TRUE(builder.stopOnTerminate());
  EXPECT_EQ(builder.heartbeatInterval(), 60);
  EXPECT_TRUE(builder.schedule().is_array() && builder.schedule().empty());
  EXPECT_EQ(builder.logLevel(), 0);
  EXPECT_EQ(builder.logMaxDays(), 3);
}

TEST(ConfigBuilderTest, KeyTablesKeepTheirDeclarationOrders) {
  std::vector<std::string> builderNames;
  GXConfigBuilder::eachProperty(
      [&](std::string_view name, ConfigType) { builderNames.emplace_back(name); });
  // The builder walks 54 properties and GXConfig walks 62. Their orders differ: the store puts
  // isMoving second, and disableLocationAuthorizationAlert before locationAuthorizationAlert.
  ASSERT_EQ(builderNames.size(), 54u);
  EXPECT_EQ(builderNames.front(), "desiredAccuracy");
  EXPECT_EQ(builderNames[10], "locationAuthorizationAlert");
  EXPECT_EQ(builderNames[11], "disableLocationAuthorizationAlert");
  EXPECT_EQ(builderNames[17], "isMoving");
  EXPECT_EQ(builderNames.back(), "logMaxDays");

  std::vector<std::string> storeNames;
  GXConfig::eachProperty([&](std::string_view name, ConfigType) { storeNames.emplace_back(name); });
  ASSERT_EQ(storeNames.size(), 62u);
  EXPECT_EQ(storeNames[1], "isMoving");
  EXPECT_EQ(storeNames[8], "didLaunchInBackground");
  EXPECT_EQ(storeNames[9], "desiredAccuracy");
  EXPECT_EQ(storeNames[19], "disableLocationAuthorizationAlert");
  EXPECT_EQ(storeNames[20], "locationAuthorizationAlert");

  EXPECT_EQ(GXConfigBuilder::getPropertyType("lastLocationAuthorizationStatus"), ConfigType::Int32);
  EXPECT_EQ(GXConfigBuilder::getPropertyType("authorization"), ConfigType::Module);
  EXPECT_EQ(GXConfigBuilder::getPropertyType("schedule"), ConfigType::Array);
  // A name in neither table has type Unknown.
  EXPECT_EQ(GXConfigBuilder::getPropertyType("noSuchKey"), ConfigType::Unknown);
}

TEST(ConfigBuilderTest, DirtyKeysWalkInDeclarationOrderWithDefaultsForAbsentValues) {
  GXConfigBuilder builder;
  builder.setLogLevel(3);
  builder.setUrl("https://example.test");
  builder.setDesiredAccuracy(10);
  builder.setDistanceFilter(10);  // the default still counts as set
  // setDirty returns true for a known key and false for an unknown one.
  EXPECT_TRUE(builder.setDirty("schedule"));
  EXPECT_FALSE(builder.setDirty("noSuchKey"));
  // A null authorization still walks as a non-null module, so the walk passes a default object
  // rather than nothing.
  builder.setAuthorization(nullptr);

  std::vector<std::string> walked;
  builder.eachDirtyProperty([&](std::string_view name, const ConfigValue& value, ConfigType type) {
    walked.emplace_back(name);
    if (name == "schedule") {
      EXPECT_TRUE(GXConfigKeys::toDictionaryValue(value, false).is_array());
    }
    if (name == "authorization") {
      EXPECT_EQ(type, ConfigType::Module);
      EXPECT_TRUE(std::get<ConfigModuleRef>(value) != nullptr);
    }
  });
  // The walk follows declaration order, not the order the setters were called. schedule, marked
  // dirty with no value, is given its default array.
  EXPECT_EQ(walked, (std::vector<std::string>{"desiredAccuracy", "distanceFilter", "url",
                                              "authorization", "schedule", "logLevel"}));
}

TEST(ConfigBuilderTest, Decoders) {
  struct Case {
    double in;
    double out;
  };
  // Fractions are truncated (10.7 gives 10). The values 0, 5, 99 and -1 all become -1, while -2,
  // 100, 1000 and 3000 are kept. Every result decodes to itself.
  for (const Case& c : std::vector<Case>{{10.7, 10},
                                         {0, -1},
                                         {5, -1},
                                         {-1, -1},
                                         {99, -1},
                                         {-2, -2},
                                         {100, 100},
                                         {1000, 1000},
                                         {3000, 3000}}) {
    EXPECT_EQ(GXConfigBuilder::decodeDesiredAccuracy(c.in), c.out) << c.in;
    EXPECT_EQ(GXConfigBuilder::decodeDesiredAccuracy(c.out), c.out) << "decodes to itself";
  }
  // Activity names match without regard to case, and an unknown name gives 1.
  EXPECT_EQ(GXConfigBuilder::decodeActivityType("fitness"), 3);
  EXPECT_EQ(GXConfigBuilder::decodeActivityType("automotivenavigation"), 2);
  EXPECT_EQ(GXConfigBuilder::decodeActivityType("OtherNavigation"), 4);
  EXPECT_EQ(GXConfigBuilder::decodeActivityType("Airborne"), 5);
  EXPECT_EQ(GXConfigBuilder::decodeActivityType("Skateboard"), 1);
}

TEST(ConfigBuilderTest, TypedEquality) {
  auto dict = [](const char* json) {
    return ConfigValue(std::make_shared<const Dictionary>(Dictionary::parse(json)));
  };
  // Dictionary comparison ignores key order. Arrays, by contrast, compare in order, and strings
  // compare with case.
  EXPECT_TRUE(GXConfigKeys::isEqual(dict(R"({"a":1,"b":[1,2]})"), dict(R"({"b":[1,2],"a":1})"),
                                    ConfigType::Dictionary));
  EXPECT_FALSE(GXConfigKeys::isEqual(dict(R"([1,2])"), dict(R"([2,1])"), ConfigType::Array));
  EXPECT_FALSE(GXConfigKeys::isEqual(std::string("Post"), std::string("POST"), ConfigType::String));
  EXPECT_TRUE(GXConfigKeys::isEqual(60.0, 60.0, ConfigType::Double));
  // Under the Double type an integer 60 equals 60.0.
  EXPECT_TRUE(GXConfigKeys::isEqual(int64_t{60}, 60.0, ConfigType::Double));
  EXPECT_FALSE(GXConfigKeys::isEqual(true, false, ConfigType::Bool));
}

// Values from the script or a server are converted strictly; what cannot be
// taken is refused and the key keeps its value.
TEST(ConfigBuilderTest, ConversionFromOutside) {
  struct Case {
    ConfigKey key;
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Numeric strings are parsed, but one with a unit or an empty one is refused, and true becomes
  // 1.0. Int64 values clamp at the type's limits (1e30 and 2^64-1 both give the maximum), and 7.9
  // truncates to 7. Int32 clamps 2^32 to 2147483647.
  const std::vector<Case> cases = {
      {ConfigKey::distanceFilter, "50", "50.0"},
      {ConfigKey::distanceFilter, R"("12.5")", "12.5"},
      {ConfigKey::distanceFilter, R"("12.5m")", nullptr},
      {ConfigKey::distanceFilter, R"("")", nullptr},
      {ConfigKey::distanceFilter, "true", "1.0"},
      {ConfigKey::distanceFilter, "[1]", nullptr},
      {ConfigKey::maxBatchSize, "1e30", "9223372036854775807"},
      {ConfigKey::maxBatchSize, "-1e30", "-9223372036854775808"},
      {ConfigKey::maxBatchSize, "18446744073709551615", "9223372036854775807"},
      {ConfigKey::maxBatchSize, "7.9", "7"},
      {ConfigKey::maxBatchSize, R"("-3")", "-3"},
      {ConfigKey::lastLocationAuthorizationStatus, "4294967296", "2147483647"},
      {ConfigKey::debug, R"("YES")", "true"},
      {ConfigKey::debug, R"("false")", "false"},
      {ConfigKey::debug, R"("0")", "false"},
      {ConfigKey::debug, "2", "true"},
      {ConfigKey::debug, R"("maybe")", nullptr},
      {ConfigKey::debug, "{}", nullptr},
      {ConfigKey::url, "5", nullptr},
      {ConfigKey::url, R"("https://a.test")", R"("https://a.test")"},
      {ConfigKey::headers, R"("X-Key: 1")", nullptr},
      {ConfigKey::headers, R"({"X-Key":"1"})", R"({"X-Key":"1"})"},
      {ConfigKey::schedule, R"({"a":1})", nullptr},
      {ConfigKey::authorization, R"("token")", nullptr},
  };
  for (const Case& c : cases) {
    auto converted = GXConfigKeys::fromDictionaryValue(c.key, Dictionary::parse(c.in));
    SCOPED_TRACE(std::string(GXConfigKeys::name(c.key)) + " <- " + c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(converted.has_value());
    } else {
      ASSERT_TRUE(converted.has_value());
      EXPECT_EQ(GXConfigKeys::toDictionaryValue(*converted, false).dump(), c.out);
    }
  }
}

TEST(ConfigBuilderTest, ModuleReadsOnlyValuesOfTheDeclaredKind) {
  Dictionary d = {{"name", "x"}, {"count", 3}, {"none", nullptr}, {"flag", true}};
  // A value that is null, missing or of another kind yields the supplied default. So does the
  // number 3 when it is read as a Dictionary.
  EXPECT_EQ(ConfigModule::valueFromDictionary(d, "name", ConfigType::String, "def"), "x");
  EXPECT_EQ(ConfigModule::valueFromDictionary(d, "none", ConfigType::String, "def"), "def");
  EXPECT_EQ(ConfigModule::valueFromDictionary(d, "missing", ConfigType::String, "def"), "def");
  EXPECT_EQ(ConfigModule::valueFromDictionary(d, "name", ConfigType::Double, -1), -1);
  EXPECT_EQ(ConfigModule::valueFromDictionary(d, "count", ConfigType::Double, -1), 3);
  EXPECT_EQ(ConfigModule::valueFromDictionary(d, "count", ConfigType::Dictionary, {}),
            Dictionary{});
}

}  // namespace
}  // namespace gx
