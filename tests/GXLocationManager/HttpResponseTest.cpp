/*
 * Tests how the service classifies replies to a post. 200, 201 and 204 deliver. Other statuses
 * fail in NSURLErrorDomain with the status as the code. Redirects are refused as GXHttpService
 * code 1 and shown to the response block as 301. A 410 drops the cached token for the host. A
 * refused connection carries the transport error with status 0. After each failure the rows stay
 * stored and unlocked.
 */
#include <gtest/gtest.h>

#include "GXLocationManager/Http/CorvaneAuthorizationToken.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "tests/GXLocationManager/HttpServiceTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;

class HttpResponseTest : public testing::HttpServiceTest {};

// One stored row posted alone; what the reply makes of it.
TEST_F(HttpResponseTest, ClassificationTable) {
  // `message` is matched as a prefix, via rfind at position 0.
  struct Case {
    int status;
    const char* location;  // Location header, or none
    bool delivered;
    const char* domain;
    int64_t code;
    const char* message;  // start of the error message
  };
  const std::vector<Case> cases = {
      {200, nullptr, true, "", 0, ""},
      {201, nullptr, true, "", 0, ""},
      {204, nullptr, true, "", 0, ""},
      {202, nullptr, false, "NSURLErrorDomain", 202, "HTTP ERROR: 202\n***\n"},
      {203, nullptr, false, "NSURLErrorDomain", 203, "HTTP ERROR: 203"},
      {500, nullptr, false, "NSURLErrorDomain", 500, "HTTP ERROR: 500\n***\n* oops\n"},
      {302, "http://elsewhere.example/x", false, "GXHttpService", 1,
       "301/302 redirect are disallowed"},
      {307, "/other", false, "GXHttpService", 1, "301/302 redirect are disallowed"},
      {304, nullptr, false, "NSURLErrorDomain", 304, "HTTP ERROR: 304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The 500 body "oops" must show in the message. 204 and 304 carry no body, and every other
    // status carries one "stop" command.
    testsupport::ScriptedReply r =
        reply(c.status, c.status == 500                      ? "oops"
                        : c.status == 204 || c.status == 304 ? ""
                                                             : R"({"trail_keep": ["stop"]})");
    if (c.location) {
      r.headers.set("Location", c.location);
    }
    server_.queueReply(r);
    store(1);
    Outcome outcome = sync();
    waitIdle();
    if (c.delivered) {
      ASSERT_TRUE(outcome.locations);
      EXPECT_EQ(outcome.locations->size(), 1u);
      EXPECT_EQ(dao().getCount(), 0);
    } else {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->domain, c.domain);
      EXPECT_EQ(outcome.error->code, c.code);
      EXPECT_EQ(outcome.error->message.rfind(c.message, 0), 0u) << outcome.error->message;
      // Kept and unlocked for the next run.
      EXPECT_EQ(dao().getCount(), 1);
      // `allWithLocking(0)` finding the row shows it was not left locked; `clear` then empties the
      // store so the next case starts from zero.
      EXPECT_EQ(dao().allWithLocking(0).size(), 1u);
      ASSERT_TRUE(dao().clear());
    }
  }
  // Commands run whatever the status (200, 201, 202, 203 carry them; 204 and
  // 304 have no body, 500 no JSON), but never from a refused redirect.
  size_t stops = 0;
  for (const auto& call : engine_->calls()) {
    stops += call == "stop";
  }
  // Four stops, from the replies to 200, 201, 202 and 203.
  EXPECT_EQ(stops, 4u);
}

TEST_F(HttpResponseTest, RedirectIsReportedAs301ToTheResponseBlock) {
  std::atomic<int64_t> seen{-1};
  service().setHttpResponseBlock([&](const std::shared_ptr<const HttpRequest>&,
                                     const HttpResponse& response) { seen = response.status(); });
  testsupport::ScriptedReply r = reply(308);
  // The Location carries credentials and a query, which must not reach the log.
  r.headers.set("Location", "https://user:pw@other.example/path?token=secret");
  server_.queueReply(r);
  store(1);
  ASSERT_TRUE(sync().error);
  // The handler runs after the run has answered.
  ASSERT_TRUE(loop().runUntil([&] { return seen.load() != -1; }));
  // A 308 reaches the handler as status 301.
  EXPECT_EQ(seen.load(), 301);
  // The log names the other address without its credentials or query.
  EXPECT_EQ(countLines(LogFlag::Debug, "response.URL: https://other.example/path"), 1u);
  EXPECT_EQ(countLines(LogFlag::Debug, "secret"), 0u);
  service().setHttpResponseBlock(nullptr);
}

TEST_F(HttpResponseTest, GoneDropsTheCachedTestServerToken) {
  const std::string host = "127.0.0.1";
  // The key under which a token for the local server's host is cached.
  const std::string key = CorvaneAuthorizationToken::storageKeyForHost(host);
  ASSERT_TRUE(platform::Keychain::shared().set(key, R"({"accessToken":"a"})"));
  server_.queueReply(reply(410));
  store(1);
  Outcome outcome = sync();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, 410);
  // The 410 reply removed that token.
  EXPECT_FALSE(CorvaneAuthorizationToken::hasTokenForHost(host));
}

TEST_F(HttpResponseTest, ConnectionRefusedCarriesTheTransportError) {
  configure(
      {{"url", "http://127.0.0.1:" + std::to_string(testsupport::LocalHttpServer::closedPort()) +
                   "/locations"}});
  std::atomic<int64_t> seen{-1};
  service().setHttpResponseBlock([&](const std::shared_ptr<const HttpRequest>&,
                                     const HttpResponse& response) { seen = response.status(); });
  store(2);
  Outcome outcome = sync();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
  // Nothing listens on the closed port, so the platform's cannot-connect code is expected.
  EXPECT_EQ(outcome.error->code,
            static_cast<int64_t>(platform::HttpErrorCode::CannotConnectToHost));
  ASSERT_TRUE(loop().runUntil([&] { return seen.load() != -1; }));
  // Status 0: no HTTP reply was received.
  EXPECT_EQ(seen.load(), 0);
  // Both rows remain and neither is locked.
  EXPECT_EQ(dao().allWithLocking(0).size(), 2u);
  service().setHttpResponseBlock(nullptr);
}

}  // namespace
}  // namespace gx
