/*
 * Checks that GXEnv derives its testing flag from XPC_SERVICE_NAME on each reload, that the flag
 * can be overridden directly, and that the single shared instance shares the flag across threads.
 * The fixture clears the environment and reloads after each test, so no variable or override leaks
 * into the next one.
 */
#include "GXLocationManager/Util/GXEnv.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "Platform/Foundation/Environment.hpp"

namespace {

using gx::GXEnv;

class UtilGXEnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::Environment::shared().clear();
    GXEnv::sharedInstance().reload();
  }
};

TEST_F(UtilGXEnvTest, IsTestingFollowsTheServiceName) {
  // The value counts when it ends in lowercase xctest. Text after it, a missing leading x,
  // different case, an empty value or no variable at all give false.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"com.apple.dt.xctest", true},
      {"xctest", true},
      {"application.com.velmora.app.xctest", true},
      {"xctest.runner", false},
      {"com.velmora.app", false},
      {"XCTEST", false},
      {"ctest", false},
      {"", false},
      {std::nullopt, false},
  };
  auto& environment = platform::Environment::shared();
  for (const auto& [value, testing] : cases) {
    if (value) {
      environment.set("XPC_SERVICE_NAME", *value);
    } else {
      environment.unset("XPC_SERVICE_NAME");
    }
    // The flag is read only on reload, so each row reloads after changing the variable.
    GXEnv::sharedInstance().reload();
    EXPECT_EQ(GXEnv::sharedInstance().isTesting(), testing) << value.value_or("(absent)");
  }
}

TEST_F(UtilGXEnvTest, FlagCanBeSetDirectly) {
  platform::Environment::shared().unset("XPC_SERVICE_NAME");
  GXEnv& env = GXEnv::sharedInstance();
  env.reload();
  EXPECT_FALSE(env.isTesting());
  env.setIsTesting(true);
  EXPECT_TRUE(env.isTesting());
  // Another thread's lookup sees the flag set here.
  bool seen = false;
  // The override lives in the shared instance, so a lookup from another thread sees it; reload
  // then rereads the variable and drops the override.
  std::thread([&seen] { seen = GXEnv::sharedInstance().isTesting(); }).join();
  EXPECT_TRUE(seen);
  // Reading the environment again puts it back.
  GXEnv::sharedInstance().reload();
  EXPECT_FALSE(env.isTesting());
}

}  // namespace
