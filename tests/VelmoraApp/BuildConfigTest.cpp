/*
 * Checks the build-time environment dictionary: its keys, their order and string values, that a
 * reference to it stays valid and unchanged while threads read it, how envFor answers set, unset
 * and unknown keys, and that AppConfigModule::config serves the same dictionary.
 */
#include "VelmoraApp/BuildConfig.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ReactNative/Packages/AppConfigModule.hpp"

namespace {

using velmora::BuildConfig;

TEST(BuildConfigTest, EnvHoldsExactlyTheTenKeysInOrderAsStrings) {
  std::vector<std::string> keys;
  // The expected list below is not in alphabetical order, so this passes only if items() keeps the
  // dictionary's own order.
  for (const auto& [key, value] : BuildConfig::env().items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"APP_IDENTIFIER", "APP_LINK_PREFIX", "APP_NAME",
                                            "FACEBOOK_APP_ID", "FACEBOOK_CLIENT_TOKEN",
                                            "KESTRIX_HOST", "KESTRIX_KEY", "GOOGLE_CLIENT_ID",
                                            "GOOGLE_IOS_CLIENT_ID", "GOOGLE_MAPS_API_KEY"}));
}

TEST(BuildConfigTest, AReferenceToEnvStaysValidWhileOtherThreadsReadIt) {
  const platform::Dictionary& held = BuildConfig::env();
  // Taken before any reader starts; the four threads make 800 reads between them, each compared
  // with this copy, and the reference held above is compared again after the joins.
  const platform::Dictionary copy = held;
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (BuildConfig::env() != copy || BuildConfig::envFor("FACEBOOK_APP_ID") != "0") {
          ++mismatches;
        }
      }
    });
  }
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(held, copy);
  EXPECT_EQ(held.size(), 10u);
}

TEST(BuildConfigTest, EnvForAnswersEmptyStringsForUnsetKeysAndNoneForUnknownOnes) {
  for (const auto& [key, value] : BuildConfig::env().items()) {
    EXPECT_EQ(BuildConfig::envFor(key), value.get<std::string>()) << key;
  }
  auto token = BuildConfig::envFor("FACEBOOK_CLIENT_TOKEN");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "");
  EXPECT_EQ(BuildConfig::envFor("FACEBOOK_APP_ID"), "0");
  EXPECT_EQ(BuildConfig::envFor("NOT_A_KEY"), std::nullopt);
  // The empty key is unknown as well, answered with no value rather than an empty string.
  EXPECT_EQ(BuildConfig::envFor(""), std::nullopt);
}

TEST(BuildConfigTest, TheConfigurationPackageOffersTheSameDictionary) {
  EXPECT_EQ(rn::AppConfigModule::config(), BuildConfig::env());
}

}  // namespace
