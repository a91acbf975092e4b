/*
 * Checks how the event, callback, device-info and current-position request types turn their inputs
 * into fields and dictionary forms. The plain TEST cases build events directly. The TEST_F cases
 * use the RecordsTest fixture for the virtual clock, config, simulated world and log capture.
 * RecordsDeviceTest also resets device facts, environment variables and the shared device info
 * after each test, so a machine or simulator override set in one test is gone in the next.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "GXLocationManager/Location/GXCurrentPositionRequest.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Util/GXActivityChangeEvent.hpp"
#include "GXLocationManager/Util/GXAuthorizationEvent.hpp"
#include "GXLocationManager/Util/GXCallback.hpp"
#include "GXLocationManager/Util/GXConnectivityChangeEvent.hpp"
#include "GXLocationManager/Util/GXDeviceInfo.hpp"
#include "GXLocationManager/Util/GXEnabledChangeEvent.hpp"
#include "GXLocationManager/Util/GXGeofencesChangeEvent.hpp"
#include "GXLocationManager/Util/GXHeartbeatEvent.hpp"
#include "GXLocationManager/Util/GXHttpEvent.hpp"
#include "GXLocationManager/Util/GXPowerSaveChangeEvent.hpp"
#include "GXLocationManager/Util/GXProviderChangeEvent.hpp"
#include "Platform/Foundation/DeviceFacts.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "tests/GXLocationManager/RecordsTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;

// Copies each char as one byte; a string built with an explicit length keeps its embedded NULs.
std::vector<uint8_t> bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Success covers 200 through 204 only: 199, 205, 0 and 500 are failures, and the dictionary's
// success key carries the same value as isSuccess.
TEST(RecordsEventsTest, HttpEventSuccessRange) {
  const std::pair<int64_t, bool> cases[] = {{199, false}, {200, true}, {201, true}, {204, true},
                                            {205, false}, {0, false},  {500, false}};
  for (auto [status, success] : cases) {
    GXHttpEvent event(status, Dictionary::object(), bytes("ok"), std::nullopt);
    EXPECT_EQ(event.isSuccess(), success) << status;
    EXPECT_EQ(event.toDictionary(),
              (Dictionary{{"success", success}, {"status", status}, {"responseText", "ok"}}));
  }
}

TEST(RecordsEventsTest, HttpEventReplyTextIsDecodedLossily) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Well-formed multi-byte text passes through unchanged. Each malformed input comes out with the
  // replacement sequence repeated as listed, so overlong, surrogate and out-of-range inputs are
  // replaced unit by unit rather than once. The final case, built with length 6, shows an embedded
  // NUL is kept rather than ending the text.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // truncated at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // truncated in the middle
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const Case& c : cases) {
    // Status 500 shows the text is decoded the same way on a failed reply.
    GXHttpEvent event(500, Dictionary::object(), bytes(c.in), std::nullopt);
    EXPECT_EQ(event.responseText(), c.out) << c.in;
    // Whatever came, the dictionary form can be written as JSON.
    EXPECT_NO_THROW((void)event.toDictionary().dump());
  }
}

TEST(RecordsEventsTest, AuthorizationEventForms) {
  // The success form has a null error and carries the response dictionary.
  GXAuthorizationEvent ok(Dictionary{{"accessToken", "x"}}, 200);
  EXPECT_EQ(ok.toDictionary(), (Dictionary{{"status", 200},
                                           {"success", true},
                                           {"error", nullptr},
                                           {"response", Dictionary{{"accessToken", "x"}}}}));
  // For a failure the response accessor gives an empty object, while the dictionary form writes
  // response as null and error as the error's message.
  GXAuthorizationEvent failed(platform::Error{"HTTP", 401, "Unauthorized"}, 401);
  EXPECT_EQ(failed.response(), Dictionary::object());
  EXPECT_EQ(
      failed.toDictionary(),
      (Dictionary{
          {"status", 401}, {"success", false}, {"error", "Unauthorized"}, {"response", nullptr}}));
}

TEST(RecordsEventsTest, SmallEventForms) {
  EXPECT_EQ(GXActivityChangeEvent("on_foot", 80).toDictionary(),
            (Dictionary{{"activity", "on_foot"}, {"confidence", 80}}));
  EXPECT_EQ(GXConnectivityChangeEvent(false).toDictionary(), (Dictionary{{"connected", false}}));
  EXPECT_TRUE(GXEnabledChangeEvent(true).enabled());

  auto home = std::make_shared<const GXGeofence>("home", 100, 1, 2, true, false, false, 0);
  // The "on" list holds each geofence's own dictionary and "off" holds bare identifiers. Empty
  // inputs still produce both keys with empty arrays.
  GXGeofencesChangeEvent change({home}, {"work", "gym"});
  Dictionary d = change.toDictionary();
  EXPECT_EQ(d["on"], Dictionary::array({home->toDictionary()}));
  EXPECT_EQ(d["off"], Dictionary::array({"work", "gym"}));
  EXPECT_EQ(GXGeofencesChangeEvent({}, {}).toDictionary(),
            (Dictionary{{"on", Dictionary::array()}, {"off", Dictionary::array()}}));
}

TEST(RecordsEventsTest, CallbackPairCarriesTypedValues) {
  int got = 0;
  std::string failure;
  // The pair remembers each callback's value type. Passing a string to the int success callback is
  // dropped without throwing, so got stays 7.
  auto pair = GXCallback::make(
      GXCallback::successOf<int>([&](int v) { got = v; }),
      GXCallback::failureOf<std::string>([&](const std::string& m) { failure = m; }));
  pair->callSuccess(7);
  pair->callFailure(std::string("boom"));
  EXPECT_EQ(got, 7);
  EXPECT_EQ(failure, "boom");
  pair->callSuccess(std::string("wrong type"));  // dropped, not thrown
  EXPECT_EQ(got, 7);
  // options is empty unless given. With a null failure callback, callFailure does nothing.
  EXPECT_FALSE(pair->options());
  GXCallback withOptions(GXCallback::ignore(), nullptr, Dictionary{{"a", 1}});
  EXPECT_EQ(withOptions.options(), (Dictionary{{"a", 1}}));
  withOptions.callFailure(1);  // no failure callback: nothing happens
}

class RecordsDeviceTest : public testing::RecordsTest {
 protected:
  void TearDown() override {
    platform::DeviceFacts::shared().resetForTesting();
    platform::Environment::shared().clear();
    GXDeviceInfo::resetForTesting();
    RecordsTest::TearDown();
  }
};

TEST_F(RecordsDeviceTest, DeviceIdAndDictionary) {
  auto& facts = platform::DeviceFacts::shared();
  auto& env = platform::Environment::shared();
  struct Case {
    const char* machine;
    std::optional<std::string> simulator;
    const char* expected;
  };
  // On a device model the simulator variable is ignored. When the machine is x86_64 or i386 and
  // the variable is set, the id is the simulated model with the machine in parentheses, for
  // example iPad7,1(i386). Without the variable the bare machine name is used.
  const Case cases[] = {
      {"iPhone14,2", std::nullopt, "iPhone14,2"},
      {"iPhone14,2", "iPhone15,3", "iPhone14,2"},
      {"x86_64", "iPhone15,3", "iPhone15,3(x86_64)"},
      {"i386", "iPad7,1", "iPad7,1(i386)"},
      {"x86_64", std::nullopt, "x86_64"},
  };
  for (const Case& c : cases) {
    facts.setMachine(c.machine);
    if (c.simulator) {
      env.set("SIMULATOR_MODEL_IDENTIFIER", *c.simulator);
    } else {
      env.unset("SIMULATOR_MODEL_IDENTIFIER");
    }
    EXPECT_EQ(GXDeviceInfo::getDeviceId(), c.expected) << c.machine;
  }
  facts.setSystemName("TestOS");
  facts.setSystemVersion("17.4");
  // Reset so the shared instance is built after the system name and version are set; its model
  // x86_64 is the last case's machine.
  GXDeviceInfo::resetForTesting();
  GXDeviceInfo& info = GXDeviceInfo::sharedInstance();
  EXPECT_EQ(info.toDictionary(), (Dictionary{{"model", "x86_64"},
                                             {"platform", "TestOS"},
                                             {"manufacturer", "Apple"},
                                             {"version", "17.4"},
                                             {"framework", "native"}}));
  // The framework argument replaces "native", and setModel replaces the machine-derived model.
  EXPECT_EQ(info.toDictionary("react-native")["framework"], "react-native");
  info.setModel("custom");
  EXPECT_EQ(info.toDictionary()["model"], "custom");
}

using RecordsRequestTest = testing::RecordsTest;

TEST_F(RecordsRequestTest, CurrentPositionRequestDefaults) {
  // locationTimeout 59.9 becomes a timeout of 59, and desiredAccuracy comes from stationaryRadius
  // 42. With tracking off, persist defaults to false, samples to 3, maximumAge to 0, and there are
  // no extras.
  configure(Dictionary{{"locationTimeout", 59.9}, {"stationaryRadius", 42}});
  GXCurrentPositionRequest off(nullptr, nullptr);
  EXPECT_EQ(off.timeout(), 59);
  EXPECT_EQ(off.maximumAge(), 0);
  EXPECT_FALSE(off.persist());
  EXPECT_EQ(off.samples(), 3);
  EXPECT_EQ(off.desiredAccuracy(), 42);
  EXPECT_FALSE(off.extras());

  config().setEnabled(true);
  // Once tracking is enabled, persist defaults to true. An explicit false with 7 samples is kept,
  // and giving only persist leaves samples at 3.
  EXPECT_TRUE(GXCurrentPositionRequest(nullptr, nullptr).persist());
  GXCurrentPositionRequest given(false, 7, nullptr, nullptr);
  EXPECT_FALSE(given.persist());
  EXPECT_EQ(given.samples(), 7);
  GXCurrentPositionRequest persistOnly(true, nullptr, nullptr);
  EXPECT_EQ(persistOnly.samples(), 3);
  GXCurrentPositionRequest full(10, 5000, true, 1, 5, Dictionary{{"a", 1}}, nullptr, nullptr);
  EXPECT_EQ(full.timeout(), 10);
  EXPECT_EQ(full.maximumAge(), 5000);
  EXPECT_EQ(full.extras(), (Dictionary{{"a", 1}}));

  // Properties may be set from one thread while another reads them.
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) {
      full.setExtras(Dictionary{{"i", i}});
      full.setSamples(i);
    }
  });
  // Each read sees either the initial {"a": 1} or one the writer stored, never a missing value.
  // After join, samples holds the writer's last value, 999.
  for (int i = 0; i < 1000; ++i) {
    auto extras = full.extras();
    ASSERT_TRUE(extras && (extras->contains("i") || extras->contains("a")));
  }
  writer.join();
  EXPECT_EQ(full.samples(), 999);

  // Beyond the 32-bit range a timeout saturates instead of running out at once.
  for (double configured : {1e10, 1e300}) {
    SCOPED_TRACE(configured);
    // Both 1e10 and 1e300 exceed 2147483647, so the timeout is clamped to that maximum.
    configure(Dictionary{{"locationTimeout", configured}});
    EXPECT_EQ(GXCurrentPositionRequest(nullptr, nullptr).timeout(),
              std::numeric_limits<int32_t>::max());
  }

  // A request built with no callbacks still has a callable success, which logs exactly one
  // warning.
  GXCurrentPositionRequest fallback;
  fallback.success()(nullptr);
  EXPECT_EQ(countLines(LogFlag::Warning, "init without success or failure callback"), 1u);
}

TEST_F(RecordsRequestTest, HeartbeatEvent) {
  // The fix is 600 s old with speedAccuracy 1. The heartbeat location is restamped to now, so age
  // is 0, and its speedAccuracy reads -1.
  platform::LocationFix fix = fixAt(10, 20, now() - 600);
  fix.speedAccuracy = 1;
  GXHeartbeatEvent event(fix);
  ASSERT_TRUE(event.location());
  const GXLocation& location = *event.location();
  EXPECT_EQ(location.type(), GXLocationTypeHeartbeat);
  EXPECT_EQ(location.event(), "heartbeat");
  EXPECT_EQ(location.location().timestamp, now());
  EXPECT_EQ(location.age(), 0);
  EXPECT_EQ(location.latitude(), 10);
  EXPECT_EQ(location.speedAccuracy(), -1);
  Dictionary d = event.toDictionary();
  EXPECT_EQ(d["location"]["event"], "heartbeat");
  EXPECT_EQ(d["location"]["coords"]["longitude"], 20);

  // With no fix there is no location, and the dictionary writes location as null.
  GXHeartbeatEvent empty(std::nullopt);
  EXPECT_FALSE(empty.location());
  EXPECT_EQ(empty.toDictionary(), (Dictionary{{"location", nullptr}}));
}

TEST_F(RecordsRequestTest, ProviderAndPowerSaveEvents) {
  auto& world = platform::sim::SimWorld::shared();
  platform::PlatformLocationManager manager;
  // Reduced accuracy is reported as 1. The event built with a null manager reports 0 even though
  // the world is still reduced. Disabling location services turns enabled false while gps and
  // network stay true.
  world.setAccuracyAuthorization(platform::AccuracyAuthorization::Reduced);
  GXProviderChangeEvent on(&manager, 3, "Always");
  EXPECT_EQ(on.toDictionary(), (Dictionary{{"enabled", true},
                                           {"network", true},
                                           {"gps", true},
                                           {"status", 3},
                                           {"accuracyAuthorization", 1}}));
  EXPECT_EQ(on.manager(), &manager);
  world.setLocationServicesEnabled(false);
  GXProviderChangeEvent off(nullptr, 2, "Always");
  Dictionary d = off.toDictionary();
  EXPECT_EQ(d["enabled"], false);
  EXPECT_EQ(d["gps"], true);
  EXPECT_EQ(d["network"], true);
  EXPECT_EQ(d["accuracyAuthorization"], 0);

  // isPowerSaveMode follows the world's low power mode when the event is built.
  EXPECT_FALSE(GXPowerSaveChangeEvent().isPowerSaveMode());
  world.setLowPowerMode(true);
  EXPECT_TRUE(GXPowerSaveChangeEvent().isPowerSaveMode());
}

}  // namespace
}  // namespace gx
