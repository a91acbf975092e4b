/*
 * Tests GXAuthorization, the configuration module holding an access token and its refresh
 * settings. The tests cover defaults and how typed members are read from a dictionary. They also
 * cover how the Authorization header follows the strategy, the full and redacted dictionary forms
 * with their round trip, and which members count toward equality.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GXLocationManager/Config/GXAuthorization.hpp"

namespace gx {
namespace {

using platform::Dictionary;

TEST(ConfigAuthorizationTest, DefaultsAndDictionaryConstruction) {
  GXAuthorization plain;
  EXPECT_EQ(plain.strategy(), "JWT");
  // With no expiry given, expires reads -1.
  EXPECT_EQ(plain.expires(), -1);
  EXPECT_TRUE(plain.refreshHeaders().empty());

  struct Case {
    const char* in;
    const char* strategy;
    const char* refreshHeaders;
    double expires;
  };
  // Default refresh headers follow the strategy: SAS sends the bare token and the other strategies
  // send it as Bearer. A strategy that is not a string reads as an empty string, and in that case
  // refreshHeaders is an empty object.
  const std::vector<Case> cases = {
      {R"({"accessToken":"a"})", "JWT", R"({"Authorization":"Bearer {accessToken}"})", -1},
      {R"({"accessToken":"a","strategy":"SAS"})", "SAS", R"({"Authorization":"{accessToken}"})",
       -1},
      {R"({"strategy":"jwt"})", "jwt", R"({"Authorization":"Bearer {accessToken}"})", -1},
      {R"({"refreshHeaders":{"X":"1"},"expires":3600})", "JWT", R"({"X":"1"})", 3600},
      // Wrong kinds fall back to the defaults.
      {R"({"strategy":5,"refreshHeaders":"x","expires":"soon"})", "", "{}", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto module = GXAuthorization::createWithDictionary(Dictionary::parse(c.in));
    EXPECT_EQ(module->strategy(), c.strategy);
    EXPECT_EQ(module->refreshHeaders().dump(), c.refreshHeaders);
    EXPECT_EQ(module->expires(), c.expires);
  }
}

// The script hands the module its dictionary directly; a member nested
// beyond the bound reads as the default instead of being copied.
TEST(ConfigAuthorizationTest, MemberNestedBeyondTheBoundReadsAsTheDefault) {
  // The brackets balance, so the member's nesting depth is what the module meets, not a parse
  // failure.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* member : {"refreshPayload", "refreshHeaders"}) {
    SCOPED_TRACE(member);
    auto module = GXAuthorization::createWithDictionary(Dictionary::parse(
        R"({"accessToken":"a",")" + std::string(member) + R"(":{"p":)" + deep + "}}"));
    EXPECT_EQ(module->accessToken(), "a");
    EXPECT_TRUE(module->settingsDictionary()[member].empty());
  }
}

TEST(ConfigAuthorizationTest, AuthorizationHeader) {
  struct Case {
    const char* strategy;
    const char* token;
    std::optional<std::string> header;
  };
  // Strategy names match without regard to case, and an unknown strategy falls back to Bearer. An
  // empty token produces no header, and apply then sets none.
  for (const Case& c : std::vector<Case>{{"JWT", "t1", "Bearer t1"},
                                         {"jwt", "t1", "Bearer t1"},
                                         {"SAS", "t1", "t1"},
                                         {"sas", "t1", "t1"},
                                         {"other", "t1", "Bearer t1"},
                                         {"JWT", "", std::nullopt}}) {
    GXAuthorization module(Dictionary{{"strategy", c.strategy}, {"accessToken", c.token}});
    EXPECT_EQ(module.authorizationHeader(), c.header) << c.strategy << " " << c.token;
    platform::UrlRequest request;
    module.apply(request);
    EXPECT_EQ(request.headers.get("Authorization"), c.header);
  }
}

TEST(ConfigAuthorizationTest, DictionaryFormsAndRedaction) {
  GXAuthorization empty(Dictionary{{"refreshUrl", "https://r.test"}, {"refreshToken", "x"}});
  // toDictionary needs an access token, while settingsDictionary keeps every member regardless.
  EXPECT_TRUE(empty.toDictionary().empty()) << "no access token, no dictionary form";
  EXPECT_EQ(empty.settingsDictionary()["refreshUrl"], "https://r.test");

  GXAuthorization module(Dictionary{{"accessToken", "0123456789"}, {"refreshToken", "abcde"}});
  Dictionary full = module.toDictionary();
  // The full form has seven entries, with strategy first.
  EXPECT_EQ(full.size(), 7u);
  EXPECT_EQ(full.begin().key(), "strategy");
  EXPECT_EQ(full["accessToken"], "0123456789");
  Dictionary redacted = module.toDictionary(true);
  // Redaction keeps the first five characters of the access token and replaces the rest. The
  // refresh token is left as is.
  EXPECT_EQ(redacted["accessToken"], "01234<redacted>");
  EXPECT_EQ(redacted["refreshToken"], "abcde");
  // Building a module from its own full form gives back the same settings.
  EXPECT_EQ(GXAuthorization(full).settingsDictionary(), module.settingsDictionary());
}

TEST(ConfigAuthorizationTest, Equality) {
  const Dictionary base = {{"accessToken", "a"},
                           {"refreshToken", "r"},
                           {"refreshUrl", "https://r.test"},
                           {"refreshPayload", {{"a", 1}, {"b", 2}}},
                           {"expires", 10}};
  GXAuthorization one(base);
  Dictionary reordered = base;
  reordered["refreshPayload"] = {{"b", 2}, {"a", 1}};
  reordered["strategy"] = "jwt";
  // Key order inside refreshPayload and the case of the strategy name do not affect equality.
  EXPECT_TRUE(one.isEqual(GXAuthorization(reordered)));
  for (const char* member : {"accessToken", "refreshToken", "refreshUrl"}) {
    Dictionary changed = base;
    changed[member] = "other";
    EXPECT_FALSE(one.isEqual(GXAuthorization(changed))) << member;
  }
  Dictionary later = base;
  later["expires"] = 11;
  // A different expiry breaks equality, and so does comparing with a plain ConfigModule.
  EXPECT_FALSE(one.isEqual(GXAuthorization(later)));
  EXPECT_FALSE(one.isEqual(ConfigModule()));
  // isNumeric accepts numbers only; numeric strings and booleans are refused.
  EXPECT_TRUE(GXAuthorization::isNumeric(3));
  EXPECT_FALSE(GXAuthorization::isNumeric("3"));
  EXPECT_FALSE(GXAuthorization::isNumeric(true));
}

}  // namespace
}  // namespace gx
