/*
 * Tests token refresh against a local HTTP server. Most cases set the server's reply to POST
 * /token and run `resolve` through the fixture's `refresh` helper. They then check the event,
 * which callback fired, and the authorization stored in the configuration. Two tables cover reply
 * shapes and failing replies. Other tests call `buildRequest` and `applyResponseData` directly, or
 * check that an empty refresh URL sends nothing.
 */
#include <gtest/gtest.h>

#include "GXLocationManager/Config/GXAuthorizationRefresh.hpp"
#include "tests/GXLocationManager/HttpServiceTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;

class AuthorizationRefreshTest : public testing::HttpServiceTest {
 protected:
  // Every case starts from expiry 5, so a reply that names no expiry leaves 5 behind, as many
  // table rows expect.
  std::shared_ptr<const GXAuthorization> module(const std::string& refreshUrl) {
    return GXAuthorization::createWithDictionary({{"accessToken", "old-access"},
                                                  {"refreshToken", "old-refresh"},
                                                  {"refreshUrl", refreshUrl},
                                                  {"expires", 5}});
  }

  // Runs one refresh against the server and waits for its answer.
  std::optional<GXAuthorizationEvent> refresh(const std::shared_ptr<const GXAuthorization>& auth,
                                              bool* succeeded = nullptr) {
    // Stored first, so a failed refresh leaves "old-access" in place for the assertions to find.
    config().setAuthorization(auth);
    // Either callback may run off the test thread, so every access to `event` and `ok` takes the
    // lock.
    std::mutex mutex;
    std::optional<GXAuthorizationEvent> event;
    bool ok = false;
    GXAuthorizationRefresh::resolve(
        auth, 401,
        [&](const GXAuthorizationEvent& e) {
          std::lock_guard lock(mutex);
          event = e;
          // Only the success callback sets `ok`; the failure callback records the event alone.
          ok = true;
        },
        [&](const GXAuthorizationEvent& e) {
          std::lock_guard lock(mutex);
          event = e;
        });
    // Waits at most 5 for either callback; on timeout `event` stays empty and the caller's
    // `ASSERT_TRUE` fails.
    loop().runUntil(
        [&] {
          std::lock_guard lock(mutex);
          return event.has_value();
        },
        5);
    if (succeeded) {
      *succeeded = ok;
    }
    return event;
  }
};

// What the reply search takes from each reply shape.
TEST_F(AuthorizationRefreshTest, ReplySearchTable) {
  struct Case {
    const char* reply;
    bool success;
    const char* access;
    const char* refreshToken;
    double expires;
  };
  // Worked rows: "expiration":"120" as text gives 120 and "expiry":7.9 gives 7.
  // "access_token":12345 is passed over for "authToken", and an access token holding CR LF is
  // passed over for "auth". A token 17 objects deep is not found.
  const std::vector<Case> cases = {
      {R"({"refresh_token":"r2","data":{"access_token":"a2","expires_in":3600}})", true, "a2", "r2",
       3600},
      {R"({"accessToken":"a3","accessToken2":"ignored","expiration":"120"})", true, "a3",
       "old-refresh", 120},
      {R"({"auth":null,"id_token":"a4","renewal":"r4","expiry":7.9})", true, "a4", "r4", 7},
      {R"({"access_token":12345,"authToken":"a5"})", true, "a5", "old-refresh", 5},
      {R"({"access_token":"bad\r\nX: 1","auth":"a6"})", true, "a6", "old-refresh", 5},
      // Only text is a token: booleans, numbers and arrays under a token key are passed over.
      {R"({"authenticated":true,"access_token":"GOOD","refresh_token":"R2"})", true, "GOOD", "R2",
       5},
      {R"({"access_token":"abc","renewable":true})", true, "abc", "old-refresh", 5},
      {R"({"auth":false,"refresh":1.5,"renew":["r"],"id_token":"a7","renewal":"r7"})", true, "a7",
       "r7", 5},
      {R"({"authorized":true,"auth_level":3})", false, "old-access", "old-refresh", 5},
      {R"({"token":"t","AccessToken":"t"})", false, "old-access", "old-refresh", 5},
      {R"(["access_token","x"])", false, "old-access", "old-refresh", 5},
      {R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":{"j":{"k":{"l":{"m":{"n":{"o":{"p":{"q":{"access_token":"deep"}}}}}}}}}}}}}}}}}})",
       false, "old-access", "old-refresh", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.setReply("POST", "/token", reply(200, c.reply));
    bool ok = false;
    auto event = refresh(module(server_.url("/token")), &ok);
    ASSERT_TRUE(event);
    // Exactly one callback fires, and only a failure carries an error.
    EXPECT_EQ(ok, c.success);
    EXPECT_EQ(event->error().has_value(), !c.success);
    auto stored = config().authorization();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken(), c.access);
    // A failed refresh must leave "old-access" stored, so its other fields are not checked.
    if (c.success) {
      EXPECT_EQ(stored->refreshToken(), c.refreshToken);
      EXPECT_EQ(stored->expires(), c.expires);
      EXPECT_EQ(stored->refreshUrl(), server_.url("/token"));
    } else {
      EXPECT_EQ(event->error()->domain, "GXAuthorization");
      // `rfind` at position 0 is a starts-with test on the error message.
      EXPECT_EQ(
          event->error()->message.rfind("Failed to find an attribute:  foundAccessToken: 0", 0), 0u)
          << event->error()->message << " " << event->error()->domain;
    }
  }
}

// A refresh succeeds on 200 and 201 only: the same token reply under the
// statuses around them.
TEST_F(AuthorizationRefreshTest, SuccessStatusesAre200And201) {
  const std::vector<std::pair<int, bool>> statuses = {{200, true}, {201, true}, {202, false}};
  for (const auto& [status, success] : statuses) {
    SCOPED_TRACE(status);
    server_.setReply("POST", "/token", reply(status, R"({"access_token":"fresh"})"));
    // `ok` starts opposite to the expected outcome, so a callback that never sets it cannot pass.
    bool ok = !success;
    auto event = refresh(module(server_.url("/token")), &ok);
    ASSERT_TRUE(event);
    EXPECT_EQ(ok, success);
    EXPECT_EQ(config().authorization()->accessToken(), success ? "fresh" : "old-access");
  }
}

TEST_F(AuthorizationRefreshTest, FailureTable) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* message;
    int64_t eventStatus;
  };
  // The "not json" row expects an empty substring, which any message contains; that row checks
  // only the status and the failure.
  const std::vector<Case> cases = {
      {"204", 204, "",
       "Token refresh failed to receive token from host 127.0.0.1. HTTP STATUS: 204", 204},
      {"500", 500, "{}", "HTTP STATUS: 500", 500},
      {"not json", 200, "<html>", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setReply("POST", "/token", reply(c.status, c.body));
    // Starts true, so only a failure callback that leaves `ok` false passes.
    bool ok = true;
    auto event = refresh(module(server_.url("/token")), &ok);
    ASSERT_TRUE(event);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(event->error());
    EXPECT_NE(event->error()->message.find(c.message), std::string::npos)
        << event->error()->message;
    EXPECT_EQ(event->status(), c.eventStatus);
    EXPECT_EQ(config().authorization()->accessToken(), "old-access");
  }
  // Of the three replies, exactly one is logged as a parse failure.
  EXPECT_EQ(countLines(LogFlag::Error, "Failed to parse refresh-token response"), 1u);

  // Nobody listening: a transport error with status 0.
  bool ok = true;
  // A closed port yields no HTTP status; the event reports 0 and a transport-error domain.
  auto event = refresh(
      module("http://127.0.0.1:" + std::to_string(testsupport::LocalHttpServer::closedPort())),
      &ok);
  ASSERT_TRUE(event);
  EXPECT_FALSE(ok);
  EXPECT_EQ(event->status(), 0);
  EXPECT_EQ(event->error()->domain, "NSURLErrorDomain");
}

TEST_F(AuthorizationRefreshTest, EmptyRefreshUrlCallsNothing) {
  bool called = false;
  // Each callback holds a token: once resolve has let go of both, no later
  // turn can call either.
  auto token = std::make_shared<int>(0);
  // Watches the token without keeping it alive.
  std::weak_ptr<int> held = token;
  GXAuthorizationRefresh::resolve(
      module(""), 401, [&called, token](const GXAuthorizationEvent&) { called = true; },
      [&called, token](const GXAuthorizationEvent&) { called = true; });
  // The test's own reference goes here, so the `held` expiry that follows shows `resolve` kept no
  // copy of either callback.
  token.reset();
  EXPECT_TRUE(held.expired());
  loop().runUntilIdle();
  EXPECT_FALSE(called);
  // The server saw no request at all.
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(countLines(LogFlag::Warning, "cannot resolve HTTP 401 since since authorizationUrl"),
            1u);
}

// Builds the request without sending it, to check the headers and the form encoding.
TEST_F(AuthorizationRefreshTest, RequestHeadersAndForm) {
  configure({{"headers", {{"X-App", "velmora"}, {"Authorization", "configured"}}}});
  auto auth = GXAuthorization::createWithDictionary(
      {{"strategy", "SAS"},
       {"accessToken", "acc"},
       {"refreshToken", "a b=c"},
       {"refreshUrl", "http://127.0.0.1/token"},
       {"refreshPayload", {{"grant type", "refresh"}, {"token", "{refreshToken}"}, {"n", 3}}}});
  platform::UrlRequest request = GXAuthorizationRefresh::buildRequest(*auth);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.valueOr("X-App"), "velmora");
  // Under this strategy the access token replaces the configured Authorization header.
  EXPECT_EQ(request.headers.valueOr("Authorization"), "acc");  // SAS refresh headers
  EXPECT_EQ(request.headers.valueOr("Content-Type"), "application/x-www-form-urlencoded");
  // The `{refreshToken}` placeholder becomes "a b=c". Space is encoded as %20, "=" as %3D, and the
  // number 3 as "3".
  EXPECT_EQ(request.body, "grant%20type=refresh&token=a%20b%3Dc&n=3");
  EXPECT_EQ(request.headers.valueOr("Content-Length"), std::to_string(request.body.size()));
}

// A reply may name its members at any length; a long key is matched by its
// start alone and neither exhausts the stack nor is scanned at every offset.
TEST_F(AuthorizationRefreshTest, LongReplyKeysAreSearchedSafely) {
  // Each key gets 1,048,576 trailing 'x' characters.
  const std::string tail(1 << 20, 'x');
  Dictionary reply = Dictionary::object();
  reply["other" + tail] = "o";
  reply["expires" + tail] = 3600;
  reply["access_token" + tail] = "a7";
  // `applyResponseData` is called on a reply built in memory; no request reaches the server.
  GXAuthorizationRefresh refresh(module(server_.url("/token")));
  GXAuthorization target;
  refresh.applyResponseData(target, reply);
  EXPECT_TRUE(refresh.foundAccessToken());
  EXPECT_TRUE(refresh.foundExpires());
  EXPECT_EQ(target.accessToken(), "a7");
  EXPECT_EQ(target.expires(), 3600);
}

// The event carries the reply, and copying a value recurses once per level of
// nesting: a reply nested without bound fails like one that does not parse.
TEST_F(AuthorizationRefreshTest, DeeplyNestedReplyFails) {
  // The reply object is the first level.
  const auto replyNested = [](size_t levels) {
    // The outer object counts as one level, so n levels take n-1 brackets. 100 gives the object
    // plus 99 arrays, which is accepted; 101 is one too many.
    return R"({"access_token":"a8","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  server_.setReply("POST", "/token", reply(200, replyNested(100)));
  bool ok = false;
  ASSERT_TRUE(refresh(module(server_.url("/token")), &ok));
  EXPECT_TRUE(ok);
  // 101 is just over the limit; 200000 would recurse that many times if it were copied.
  for (size_t levels : {101u, 200000u}) {
    SCOPED_TRACE(levels);
    server_.setReply("POST", "/token", reply(200, replyNested(levels)));
    ok = true;
    auto event = refresh(module(server_.url("/token")), &ok);
    ASSERT_TRUE(event);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(event->error());
    EXPECT_EQ(event->error()->message, "nested deeper than 100 levels");
    EXPECT_EQ(config().authorization()->accessToken(), "old-access");
  }
  // Both over-deep replies are logged as parse failures.
  EXPECT_EQ(countLines(LogFlag::Error, "Failed to parse refresh-token response"), 2u);
}

}  // namespace
}  // namespace gx
