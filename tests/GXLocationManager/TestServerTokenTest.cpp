/*
 * Tests CorvaneAuthorizationToken against the fixture's local HTTP server. It covers registration
 * through POST /api/register, caching one token per host in the keychain, moving an entry from
 * user defaults into the keychain, mapping failed replies to errors, and converting to and from
 * dictionaries. fetch() turns the asynchronous findOrCreate into a blocking call by running the
 * loop until one of its callbacks has fired.
 */
#include <gtest/gtest.h>

#include <limits>

#include "GXLocationManager/Http/CorvaneAuthorizationToken.hpp"
#include "GXLocationManager/Util/GXDeviceInfo.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/GXLocationManager/HttpServiceTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;

class TestServerTokenTest : public testing::HttpServiceTest {
 protected:
  // The outcome of one findOrCreate. Each callback fills its own member and sets done.
  struct Answer {
    bool done = false;
    std::optional<CorvaneAuthorizationToken> token;
    std::optional<platform::Error> error;
  };

  Answer fetch(const std::string& url) {
    auto answer = std::make_shared<Answer>();
    // The answer and its mutex are held by shared_ptr copies in both callbacks, so they stay alive
    // even if a callback runs after fetch has returned. The mutex keeps the answer consistent
    // between the callbacks and the loop's check.
    auto mutex = std::make_shared<std::mutex>();
    CorvaneAuthorizationToken::findOrCreate(
        "acme", "driver7", url, "react-native",
        [answer, mutex](const CorvaneAuthorizationToken& token) {
          std::lock_guard lock(*mutex);
          answer->token = token;
          answer->done = true;
        },
        [answer, mutex](const platform::Error& error) {
          std::lock_guard lock(*mutex);
          answer->error = error;
          answer->done = true;
        });
    // If the loop stops before either callback runs, the expectation fails, and the answer is
    // still returned as it stands, copied under the lock.
    EXPECT_TRUE(loop().runUntil([&] {
      std::lock_guard lock(*mutex);
      return answer->done;
    }));
    std::lock_guard lock(*mutex);
    return *answer;
  }

  // An empty path gives the server's root, which findOrCreate takes as the host url.
  std::string base() { return server_.url(""); }
};

TEST_F(TestServerTokenTest, RegistersOnceAndAnswersFromTheCache) {
  server_.setReply("POST", "/api/register",
                   reply(200, R"({"accessToken":"acc-1","refreshToken":"ref-1","expires":99})"));
  // The console is captured to check the two log lines below.
  platform::Console::shared().startCapture();
  Answer first = fetch(base());
  ASSERT_TRUE(first.token);
  EXPECT_EQ(first.token->accessToken(), "acc-1");
  EXPECT_EQ(first.token->expires(), 99);
  Answer second = fetch(base());
  ASSERT_TRUE(second.token);
  EXPECT_EQ(second.token->refreshToken(), "ref-1");
  // The second fetch is answered from the cache, so the server sees only one request.
  EXPECT_EQ(server_.requestCount(), 1u);
  auto lines = platform::Console::shared().stopCapture();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "🔑 Received CorvaneAuthorizationToken from host 127.0.0.1",
                       "🔑 Found cached CorvaneAuthorizationToken for host 127.0.0.1"}));

  auto request = server_.requests().at(0);
  Dictionary body = json(request.body);
  const std::string model = GXDeviceInfo::sharedInstance().model();
  // The uuid sent is the device model followed by "-" and the username.
  EXPECT_EQ(body["uuid"], model + "-driver7");
  EXPECT_EQ(body["org"], "acme");
  EXPECT_EQ(body["framework"], "react-native");
  EXPECT_TRUE(body.contains("manufacturer"));
  EXPECT_EQ(request.headers.valueOr("Content-Type"), "application/json; charset=utf-8");

  // The token lives in the keychain only, and survives a new process.
  const std::string key = CorvaneAuthorizationToken::storageKeyForHost("127.0.0.1");
  EXPECT_EQ(key, "GXLocationManager:CorvaneAuthorizationToken:127.0.0.1");
  EXPECT_FALSE(GXConfig::userDefaults().hasKey(key));
  relaunch();
  EXPECT_TRUE(CorvaneAuthorizationToken::hasTokenForHost("127.0.0.1"));
  // destroyWithUrl removes the entry for the url's host.
  CorvaneAuthorizationToken::destroyWithUrl(base());
  EXPECT_FALSE(CorvaneAuthorizationToken::hasTokenForHost("127.0.0.1"));
  // A second host keeps its own entry.
  server_.setReply("POST", "/api/register", reply(200, R"({"accessToken":"acc-2"})"));
  Answer other = fetch("http://localhost:" + std::to_string(server_.port()));
  ASSERT_TRUE(other.token);
  EXPECT_TRUE(CorvaneAuthorizationToken::hasTokenForHost("localhost"));
  EXPECT_FALSE(CorvaneAuthorizationToken::hasTokenForHost("127.0.0.1"));
}

TEST_F(TestServerTokenTest, LegacyDefaultsEntryMovesToTheKeychain) {
  const std::string key = CorvaneAuthorizationToken::storageKeyForHost("127.0.0.1");
  // The entry is placed in user defaults under the same key. fetch answers from it without a
  // request and moves it into the keychain.
  GXConfig::userDefaults().setObject(
      key, {{"accessToken", "legacy"}, {"refreshToken", ""}, {"expires", -1}});
  Answer answer = fetch(base());
  ASSERT_TRUE(answer.token);
  EXPECT_EQ(answer.token->accessToken(), "legacy");
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_FALSE(GXConfig::userDefaults().hasKey(key));
  EXPECT_TRUE(platform::Keychain::shared().has(key));
}

TEST_F(TestServerTokenTest, ErrorTable) {
  // Copying a value recurses once per level of nesting; the reply's error
  // object must be read without one, also when the deep member comes first
  // (parsing copies it when the next member makes the object grow).
  const std::string arrays = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep = R"({"error":"GONE_DEEP","x":)" + arrays + "}";
  const std::string deepFirst = R"({"x":)" + arrays + R"(,"y":1,"error":"GONE_DEEP"})";
  struct Case {
    const char* name;
    int status;
    const char* body;
    int64_t code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"403 with error", 403, R"({"error":"DEVICE_NOT_ALLOWED"})", 403, "DEVICE_NOT_ALLOWED"},
      {"500 empty", 500, "", 500, "UNKNOWN_ERROR"},
      {"500 not json", 500, "<html>", 500, "UNKNOWN_ERROR"},
      {"201 is not success", 201, R"({"accessToken":"x"})", 201, "UNKNOWN_ERROR"},
      {"200 without token", 200, R"({"refreshToken":"r"})", 200, "UNKNOWN_ERROR"},
      {"200 empty token", 200, R"({"accessToken":""})", 200, "UNKNOWN_ERROR"},
      {"200 array", 200, R"(["accessToken"])", 200, "UNKNOWN_ERROR"},
      {"500 deeply nested", 500, deep.c_str(), 500, "GONE_DEEP"},
      {"500 deeply nested first", 500, deepFirst.c_str(), 500, "GONE_DEEP"},
  };
  // No failure case stores a token.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setReply("POST", "/api/register", reply(c.status, c.body));
    Answer answer = fetch(base());
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain, "CorvaneAuthorizationToken");
    // The code is the HTTP status, and the message is the server's "error" member or
    // UNKNOWN_ERROR.
    EXPECT_EQ(answer.error->code, c.code);
    EXPECT_EQ(answer.error->message, c.message);
    EXPECT_FALSE(CorvaneAuthorizationToken::hasTokenForHost("127.0.0.1"));
  }
  size_t before = server_.requestCount();
  // These urls fail with "Invalid url" before any request is sent, which the unchanged request
  // count confirms.
  for (const char* url : {"not a url", "file:///etc", "mailto:someone"}) {
    SCOPED_TRACE(url);
    Answer answer = fetch(url);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->message, "Invalid url");
  }
  EXPECT_EQ(server_.requestCount(), before);
  // A refused connection has no HTTP status, so the error code is 0.
  Answer refused =
      fetch("http://127.0.0.1:" + std::to_string(testsupport::LocalHttpServer::closedPort()));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 0);
}

TEST_F(TestServerTokenTest, DictionaryForms) {
  EXPECT_TRUE(platform::sameContent(CorvaneAuthorizationToken().toDictionary(),
                                    {{"accessToken", ""}, {"refreshToken", ""}, {"expires", -1}}));
  CorvaneAuthorizationToken token(Dictionary{{"accessToken", "a"}, {"expires", 12.7}});
  EXPECT_EQ(token.accessToken(), "a");
  // A fractional expiry is truncated toward zero.
  EXPECT_EQ(token.expires(), 12);
  // A server's expiry beyond the integer range saturates instead of being
  // converted out of range.
  EXPECT_EQ(CorvaneAuthorizationToken(Dictionary{{"expires", 1e300}}).expires(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(CorvaneAuthorizationToken(Dictionary{{"expires", -1e300}}).expires(),
            std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace gx
