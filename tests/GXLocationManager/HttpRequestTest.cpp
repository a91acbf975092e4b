/*
 * Tests the HTTP request the service builds from stored rows, run against the fixture's local
 * server. It covers the body's shape by batch mode, root property and params; stored text passed
 * through unchanged; method, headers and timeout; the Authorization header by strategy; and a body
 * that cannot be serialised. Each case configures the service, stores rows with `store(n)`, runs
 * `sync()`, then inspects `server_.requests()` and the logged lines through `countLines`.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Http/HttpRequest.hpp"
#include "tests/GXLocationManager/HttpServiceTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;

class HttpRequestTest : public testing::HttpServiceTest {};

// The body of each post by batch mode, root property and params.
TEST_F(HttpRequestTest, BodyByBatchRootPropertyAndParams) {
  // `bodies` is the expected body of each request, compared after uuids are stripped. `warning` is
  // a log text that must appear once, or null.
  struct Case {
    bool batch;
    std::string root;
    Dictionary params;
    std::vector<Dictionary> bodies;
    const char* warning;
  };
  const Dictionary l0 = {{"n", 0}};
  const Dictionary l1 = {{"n", 1}};
  // With root "." a batch body is the bare array, so params cannot attach and a warning is logged.
  // A single body merges params into the location, so n=9 overrides each location's n. A param
  // named like the root property is dropped with a warning.
  const std::vector<Case> cases = {
      {true, "location", {{"a", 1}}, {{{"location", {l0, l1}}, {"a", 1}}}, nullptr},
      {true, ".", {{"a", 1}}, {{l0, l1}}, "Cannot attach HTTP #params"},
      {true, ".", Dictionary::object(), {{l0, l1}}, nullptr},
      {false,
       "location",
       {{"a", 1}},
       {{{"location", l0}, {"a", 1}}, {{"location", l1}, {"a", 1}}},
       nullptr},
      {false, ".", {{"a", 1}, {"n", 9}}, {{{"n", 9}, {"a", 1}}, {{"n", 9}, {"a", 1}}}, nullptr},
      {true,
       "data",
       {{"data", "x"}, {"b", 2}},
       {{{"data", {l0, l1}}, {"b", 2}}},
       "named like the #httpRootProperty"},
  };
  // The handler keeps every request, as a listener may: the run then hands
  // its caller copies and the kept requests stay whole.
  std::mutex mutex;
  // Guarded by the mutex because the handler may run off the test thread.
  std::vector<std::shared_ptr<const HttpRequest>> kept;
  service().setHttpResponseBlock(
      [&](const std::shared_ptr<const HttpRequest>& request, const HttpResponse&) {
        std::lock_guard lock(mutex);
        kept.push_back(request);
      });
  auto keptCount = [&] {
    std::lock_guard lock(mutex);
    return kept.size();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + (c.batch ? " batch" : " single") + " " + c.params.dump());
    clearLines();
    server_.clearRequests();
    {
      std::lock_guard lock(mutex);
      kept.clear();
    }
    configure({{"batchSync", c.batch}, {"httpRootProperty", c.root}, {"params", c.params}});
    store(2);
    Outcome outcome = sync();
    ASSERT_TRUE(outcome.locations) << (outcome.error ? outcome.error->message : "");
    EXPECT_EQ(numbers(*outcome.locations), (std::vector<int>{0, 1}));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), c.bodies.size());
    // The handler runs after `sync()` has answered, so the loop is turned until every request has
    // been kept.
    ASSERT_TRUE(loop().runUntil([&] { return keptCount() == requests.size(); }));
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_TRUE(platform::sameContent(withoutUuids(json(requests[i].body)), c.bodies[i]))
          << requests[i].body;
      // The body object the handler is shown is the one that was sent.
      EXPECT_TRUE(platform::sameContent(kept[i]->requestData(), json(requests[i].body)))
          << kept[i]->requestData().dump();
      // Each kept request holds both rows in batch mode and one row otherwise.
      EXPECT_EQ(kept[i]->records().size(), c.batch ? 2u : 1u);
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].path, "/locations");
    }
    // Only the case whose warning begins "Cannot" may log this line; every other case must log it
    // zero times.
    EXPECT_EQ(countLines(LogFlag::Warning, "Cannot attach HTTP #params"),
              c.warning && std::string(c.warning).find("Cannot") == 0 ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(countLines(LogFlag::Warning, c.warning), 1u);
    }
    // Every row is removed once delivered.
    EXPECT_EQ(dao().getCount(), 0);
  }
  // Cleared so the handler cannot reach this test's locals after it returns.
  service().setHttpResponseBlock(nullptr);
}

// Stored text goes out as it was stored, whatever its spacing; a row carrying
// no stored text is serialised.
TEST_F(HttpRequestTest, StoredTextIsSentAsStored) {
  configure({{"batchSync", true}});
  // A number past 64 bits and odd spacing would both change if parsed and re-serialised, so an
  // exact match shows the stored text is copied verbatim into the batch array.
  const std::string stored = R"({ "n" : 0, "big": 123456789012345678901234 })";
  store(1);
  bool rewritten = false;
  DatabaseQueue::sharedInstance().queue()->inDatabase([&](platform::SqliteDatabase& db) {
    rewritten = db.executeUpdate("UPDATE locations SET data = ?",
                                 {platform::SqliteBytes(stored.begin(), stored.end())});
  });
  ASSERT_TRUE(rewritten);
  Outcome outcome = sync();
  ASSERT_TRUE(outcome.locations);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body, R"({"location":[)" + stored + "]}");

  // A byte-order mark the decoder skipped is not sent inside the batch.
  server_.clearRequests();
  store(1);
  // A UTF-8 byte-order mark before the JSON; the sent body must hold only the object after it.
  const std::string marked = "\xEF\xBB\xBF{\"n\":1}";
  DatabaseQueue::sharedInstance().queue()->inDatabase([&](platform::SqliteDatabase& db) {
    rewritten = db.executeUpdate("UPDATE locations SET data = ?",
                                 {platform::SqliteBytes(marked.begin(), marked.end())});
  });
  ASSERT_TRUE(rewritten);
  ASSERT_TRUE(sync().locations);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body, R"({"location":[{"n":1}]})");

  // A record given as a dictionary with no stored text is serialised compactly, as the batch body
  // shows.
  std::optional<platform::UrlRequest> built =
      HttpRequest::create({Dictionary{{"id", 1}, {"location", {{"n", 1}}}}}, nullptr)
          ->build(nullptr);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->body, R"({"location":[{"n":1}]})");
}

TEST_F(HttpRequestTest, MethodHeadersAndTimeout) {
  // A numeric header value goes out as text, names are matched without regard to case, a
  // configured Content-Length is replaced, and a value holding CR LF is refused with one warning.
  configure({{"method", "PUT"},
             {"httpTimeout", 0},
             {"headers",
              {{"X-Device", "abc"},
               {"x-number", 7},
               {"Content-Type", "application/vnd.test+json"},
               {"Content-Length", "99999"},
               {"X-Bad", "one\r\nX-Injected: 1"}}}});
  store(1, {{"text", "Grüße 🚚"}});
  ASSERT_TRUE(sync().locations);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.headers.valueOr("X-Device"), "abc");
  EXPECT_EQ(r.headers.valueOr("X-Number"), "7");
  EXPECT_EQ(r.headers.valueOr("content-type"), "application/vnd.test+json");
  EXPECT_FALSE(r.headers.contains("X-Bad"));
  EXPECT_FALSE(r.headers.contains("X-Injected"));
  EXPECT_EQ(countLines(LogFlag::Warning, "Refused HTTP header"), 1u);
  // The length is the UTF-8 byte count of the body, whatever was configured.
  EXPECT_EQ(r.headers.valueOr("Content-Length"), std::to_string(r.body.size()));
  // `dump` with ensure_ascii escapes the non-ASCII text, so a different length shows the body went
  // out as raw UTF-8.
  EXPECT_NE(r.body.size(), json(r.body).dump(-1, ' ', true).size());
  EXPECT_EQ(json(r.body)["location"]["text"], "Grüße 🚚");

  // A timeout of 0 still gives the request a finite limit.
  auto request = HttpRequest::create({}, nullptr);
  auto built = request->build(nullptr);
  ASSERT_TRUE(built);
  // A timeout of 0 gives 60 s. The next case, 12999 ms, gives 12.0, so the fraction of a second is
  // dropped.
  EXPECT_EQ(built->timeoutSeconds, 60.0);
  configure({{"httpTimeout", 12999}});
  EXPECT_EQ(HttpRequest::create({}, nullptr)->build(nullptr)->timeoutSeconds, 12.0);
}

TEST_F(HttpRequestTest, AuthorizationHeaderForBearerAndSas) {
  struct Case {
    const char* strategy;
    const char* expected;
  };
  // The strategy name is matched without regard to case. JWT prefixes "Bearer ", SAS sends the
  // bare token, and either replaces the configured header.
  for (const Case& c :
       {Case{"JWT", "Bearer tok-123"}, Case{"jwt", "Bearer tok-123"}, Case{"SAS", "tok-123"}}) {
    SCOPED_TRACE(c.strategy);
    server_.clearRequests();
    configure({{"headers", {{"authorization", "configured"}}},
               {"authorization", {{"strategy", c.strategy}, {"accessToken", "tok-123"}}}});
    store(1);
    ASSERT_TRUE(sync().locations);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.valueOr("Authorization"), c.expected);
  }
  // An empty token leaves the configured header alone.
  server_.clearRequests();
  configure({{"authorization", {{"strategy", "JWT"}, {"accessToken", ""}}}});
  store(1);
  ASSERT_TRUE(sync().locations);
  EXPECT_EQ(server_.requests().at(0).headers.valueOr("Authorization"), "configured");
}

TEST_F(HttpRequestTest, BodyThatCannotBeSerialisedSendsNothing) {
  std::optional<HttpResponse> answered;
  // "\xff\xfe" is not valid UTF-8, so composing the body fails. The handler still gets a response,
  // with a serialisation error and status 0, and nothing reaches the server.
  auto request = HttpRequest::create(
      {Dictionary{{"id", 1}, {"uuid", "u"}, {"location", {{"text", std::string("\xff\xfe")}}}}},
      [&](const std::shared_ptr<const HttpRequest>&, const HttpResponse& response) {
        answered = response;
      });
  request->run();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(answered->error());
  EXPECT_EQ(answered->error()->domain, "GXHttpService");
  EXPECT_EQ(answered->error()->code, HttpRequest::kSerializationError);
  EXPECT_EQ(answered->status(), 0);
  EXPECT_EQ(countLines(LogFlag::Error, "JSON error composing HTTP POST data"), 1u);
  EXPECT_EQ(server_.requestCount(), 0u);
}

}  // namespace
}  // namespace gx
