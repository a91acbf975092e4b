#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "Platform/UI/Application.hpp"
#include "tests/GXLocationManager/HttpServiceTestFixture.hpp"
#include "tests/support/CannedTcpServer.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using platform::sim::NetworkType;

class HttpServiceRunTest : public testing::HttpServiceTest {};

// Whether a run may start, and what it answers when it may not.
TEST_F(HttpServiceRunTest, GateTable) {
  struct Case {
    const char* name;
    std::string url;
    NetworkType network;
    int rows;
    int64_t code;  // 0: success
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"no url", "", NetworkType::WiFi, 1, 1, 0},
      {"not http", "ftp://127.0.0.1/x", NetworkType::WiFi, 1, 1, 0},
      {"no host", "http://", NetworkType::WiFi, 1, 1, 0},
      {"no network", server_.url("/locations"), NetworkType::None, 1, 2, 0},
      {"nothing stored", server_.url("/locations"), NetworkType::WiFi, 0, 0, 0},
      {"cellular explicit", server_.url("/locations"), NetworkType::Cellular, 1, 0, 1},
  };
  configure({{"disableAutoSyncOnCellular", true}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    configure({{"url", c.url}});
    world().setNetwork(c.network);
    loop().runUntilIdle();
    store(c.rows);
    Outcome outcome = sync();
    if (c.code == 0) {
      ASSERT_TRUE(outcome.locations);
      EXPECT_EQ(outcome.locations->size(), static_cast<size_t>(c.rows));
    } else {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->domain, "GXHttpService");
      EXPECT_EQ(outcome.error->code, c.code);
    }
    EXPECT_EQ(server_.requestCount(), c.requests);
    EXPECT_FALSE(service().isBusy());
    EXPECT_EQ(service().bgTask(), BackgroundTaskManager::kInvalidTask);
    ASSERT_TRUE(dao().clear());
  }
  loop().runUntilIdle();  // tasks end on a later turn of main
  EXPECT_TRUE(platform::Application::shared().openBackgroundTasks().empty());
}

TEST_F(HttpServiceRunTest, AutomaticRunsObeyThresholdAndCellularRule) {
  configure({{"autoSyncThreshold", 5}});
  store(3);
  service().flush();
  waitIdle();
  EXPECT_EQ(server_.requestCount(), 0u);
  service().flush(true);  // a motionchange ignores the threshold
  waitIdle();
  EXPECT_EQ(server_.requestCount(), 3u);
  EXPECT_EQ(dao().getCount(), 0);
  // Below the threshold nothing; as many rows as the threshold: a run.
  store(4);
  service().flush();
  waitIdle();
  EXPECT_EQ(server_.requestCount(), 3u);
  store(1);
  service().flush();
  waitIdle();
  EXPECT_EQ(server_.requestCount(), 8u);
  EXPECT_EQ(dao().getCount(), 0);

  // A negative threshold never holds a run back.
  configure({{"autoSyncThreshold", -1}, {"disableAutoSyncOnCellular", true}});
  world().setNetwork(NetworkType::Cellular);
  loop().runUntilIdle();
  store(1);
  service().flush(true);  // automatic even when forced: the cellular rule holds
  waitIdle();
  EXPECT_EQ(countLines(LogFlag::Warning, "autoSync disabled"), 1u);
  EXPECT_EQ(server_.requestCount(), 8u);
  world().setNetwork(NetworkType::WiFi);
  loop().runUntilIdle();
  service().flush();
  waitIdle();
  EXPECT_EQ(server_.requestCount(), 9u);
}

// Five rows in batches of two: three posts, rows locked while in flight, a
// second explicit run refused as busy, everything delivered in order.
TEST_F(HttpServiceRunTest, BatchRunLocksRowsWhilePostIsHeld) {
  configure({{"batchSync", true}, {"maxBatchSize", 2}});
  store(5);
  server_.holdReplies();
  auto outcome = std::make_shared<Outcome>();
  service().flush(
      [outcome](const Dictionary& l) {
        outcome->locations = l;
        outcome->done = true;
      },
      [outcome](const platform::Error& e) {
        outcome->error = e;
        outcome->done = true;
      });
  ASSERT_TRUE(server_.waitForHeld(1));
  EXPECT_TRUE(service().isBusy());
  EXPECT_NE(service().bgTask(), BackgroundTaskManager::kInvalidTask);
  // Only the three rows not in flight can be taken by anyone else.
  auto free = dao().allWithLocking(0);
  EXPECT_EQ(free.size(), 3u);
  ASSERT_TRUE(dao().unlockAll(free));

  Outcome busy = sync();
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->code, GXHttpService::kBusy);
  EXPECT_EQ(busy.error->message, "Busy with previous request");

  server_.releaseAll();
  ASSERT_TRUE(loop().runUntil([&] { return outcome->done; }));
  ASSERT_TRUE(outcome->locations);
  EXPECT_EQ(numbers(*outcome->locations), (std::vector<int>{0, 1, 2, 3, 4}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(json(requests[0].body)["location"].size(), 2u);
  EXPECT_EQ(json(requests[2].body)["location"].size(), 1u);
  EXPECT_EQ(dao().getCount(), 0);
  waitIdle();
  EXPECT_TRUE(platform::Application::shared().openBackgroundTasks().empty());
}

TEST_F(HttpServiceRunTest, FailureMidRunKeepsTheRest) {
  server_.queueReply(reply(200));
  server_.queueReply(reply(500, "down"));
  store(3);
  Outcome outcome = sync();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
  EXPECT_EQ(outcome.error->code, 500);
  EXPECT_EQ(outcome.error->message, "HTTP ERROR: 500\n***\n* down\n");
  EXPECT_EQ(server_.requestCount(), 2u);
  auto left = dao().all();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["location"]["n"], 1);
  EXPECT_EQ(dao().allWithLocking(0).size(), 2u);  // both unlocked
  EXPECT_EQ(countLines(LogFlag::Info, "UNLOCKED: "), 1u);
  EXPECT_EQ(countLines(LogFlag::Info, "DESTROY: "), 1u);
}

// An automatic run asked for while one is under way is not dropped: it runs
// once that one ends, here after its post failed, and drains both rows.
TEST_F(HttpServiceRunTest, AnAutomaticRunAskedForDuringARunFollowsIt) {
  server_.queueReply(reply(500, "down"));
  store(1);
  server_.holdReplies();
  service().flush();
  ASSERT_TRUE(server_.waitForHeld(1));
  store(1);
  service().flush();
  server_.releaseAll();
  ASSERT_TRUE(loop().runUntil([&] { return dao().getCount() == 0; }));
  waitIdle();
  EXPECT_EQ(server_.requestCount(), 3u);
}

// However a post fails (a server error, a connection cut off mid-reply, no
// answer in time), its rows are unlocked at once: a later run in the same
// process, against a server that works again, drains every row.
TEST_F(HttpServiceRunTest, FailedPostLeavesEveryRowForTheNextRun) {
  configure({{"maxBatchSize", 2}, {"httpTimeout", 1000}});
  testsupport::ScriptedReply cut = reply(200, std::string(4096, 'x'));
  cut.dropConnection = true;
  testsupport::ScriptedReply late = reply(200);
  late.delaySeconds = 120;  // far beyond the 1 s timeout; released when the server stops
  struct Case {
    const char* name;
    testsupport::ScriptedReply failure;
  };
  const Case cases[] = {{"500", reply(500)}, {"cut off", cut}, {"timeout", late}};
  for (bool batch : {true, false}) {
    configure({{"batchSync", batch}});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(batch ? "batch, " : "single, ") + c.name);
      store(3);
      server_.queueReply(c.failure);
      Outcome failed = sync();
      ASSERT_TRUE(failed.error);
      EXPECT_EQ(dao().getCount(), 3);
      Outcome drained = sync();
      ASSERT_TRUE(drained.locations);
      EXPECT_EQ(numbers(*drained.locations), (std::vector<int>{0, 1, 2}));
      EXPECT_EQ(dao().getCount(), 0);
    }
  }
}

// A server that does not answer while moving on cellular makes automatic
// runs wait for more records; the next delivered post restores the setting.
TEST_F(HttpServiceRunTest, NoReplyRaisesThresholdUntilAPostSucceeds) {
  configure({{"autoSyncThreshold", 0}, {"maxRecordsToPersist", -1}});
  config().setEnabled(true);
  config().setIsMoving(true);
  world().setNetwork(NetworkType::Cellular);
  loop().runUntilIdle();
  const std::string good = server_.url("/locations");
  configure(
      {{"url", "http://127.0.0.1:" + std::to_string(testsupport::LocalHttpServer::closedPort()) +
                   "/x?k=secret"}});
  store(4);
  service().flush();
  waitIdle();
  EXPECT_EQ(service().autoSyncThreshold(), 14);
  EXPECT_EQ(
      countLines(LogFlag::Warning, "127.0.0.1 is not responding.  Will try again after 10 records"),
      1u);
  configure({{"url", good}});
  service().flush();  // 4 < 14
  waitIdle();
  EXPECT_EQ(server_.requestCount(), 0u);
  ASSERT_TRUE(sync().locations);
  EXPECT_EQ(service().autoSyncThreshold(), 0);
  EXPECT_EQ(dao().getCount(), 0);
}

TEST_F(HttpServiceRunTest, RegainedConnectivityStartsARun) {
  configure({{"autoSync", true}, {"autoSyncThreshold", 0}});
  std::mutex mutex;
  std::vector<bool> events;
  auto token = service().onConnectivityChange(
      [&](const std::shared_ptr<const GXConnectivityChangeEvent>& event) {
        EXPECT_TRUE(platform::MainLoop::shared().isMainThread());
        std::lock_guard lock(mutex);
        events.push_back(event->hasConnection());
      });
  world().setNetwork(NetworkType::None);
  loop().runUntilIdle();
  service().startMonitoring();
  EXPECT_FALSE(service().hasNetworkConnection());
  store(1);
  world().setNetwork(NetworkType::WiFi);
  ASSERT_TRUE(loop().runUntil([&] { return server_.requestCount() == 1; }));
  waitIdle();
  EXPECT_TRUE(service().hasNetworkConnection());
  EXPECT_EQ(dao().getCount(), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<bool>{false, true}));
  }
  service().un("connectivitychange", token);
  service().un("connectivitychange", token);
  EXPECT_EQ(countLines(LogFlag::Info, "Removed connectivitychange event listener"), 1u);
  EXPECT_EQ(countLines(LogFlag::Warning,
                       "Failed to remove listener for connectivitychange event (NOT FOUND)"),
            1u);
  service().stopMonitoring();
}

// Regained connectivity uploads once the stored count reaches the
// threshold: one row short of it waits, the count equal to it goes.
TEST_F(HttpServiceRunTest, RegainedConnectivityUploadsFromTheThresholdOn) {
  configure({{"autoSync", true}, {"autoSyncThreshold", 3}, {"batchSync", true}});
  world().setNetwork(NetworkType::None);
  loop().runUntilIdle();
  service().startMonitoring();
  store(2);
  world().setNetwork(NetworkType::WiFi);
  ASSERT_TRUE(loop().runUntil([&] { return service().hasNetworkConnection(); }));
  waitIdle();
  EXPECT_EQ(server_.requestCount(), 0u);

  world().setNetwork(NetworkType::None);
  ASSERT_TRUE(loop().runUntil([&] { return !service().hasNetworkConnection(); }));
  store(1);
  world().setNetwork(NetworkType::WiFi);
  ASSERT_TRUE(loop().runUntil([&] { return server_.requestCount() == 1; }));
  waitIdle();
  EXPECT_EQ(dao().getCount(), 0);
  service().stopMonitoring();
}

// 401: the run ends with the rows kept, then the refresh posts the form, the
// new token is stored (the old refresh token kept), an "authorization" event
// goes out and a new run delivers with the new token. A server refusing the
// fresh token too is not asked again.
TEST_F(HttpServiceRunTest, UnauthorizedRefreshesTokenAndUploadsAgain) {
  configure({{"authorization",
              {{"accessToken", "old-token"},
               {"refreshToken", "r+&/1"},
               {"refreshUrl", server_.url("/token")},
               {"refreshPayload",
                {{"grant_type", "refresh_token"}, {"refresh_token", "{refreshToken}"}}}}}});
  server_.setHandler(
      [](const testsupport::RecordedRequest& r) -> std::optional<testsupport::ScriptedReply> {
        if (r.path == "/token") {
          return reply(200, R"({"data": {"access_token": "new-token", "expires_in": 3600}})");
        }
        return reply(r.headers.valueOr("Authorization") == "Bearer new-token" ? 200 : 401);
      });
  std::mutex mutex;
  std::vector<std::shared_ptr<const GXAuthorizationEvent>> events;
  service().onAuthorization([&](const std::shared_ptr<const GXAuthorizationEvent>& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  });
  store(2);
  Outcome first = sync();
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code, 401);
  ASSERT_TRUE(loop().runUntil([&] { return dao().getCount() == 0; }));
  waitIdle();

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].headers.valueOr("Authorization"), "Bearer old-token");
  EXPECT_EQ(requests[1].path, "/token");
  EXPECT_EQ(requests[1].body, "grant_type=refresh_token&refresh_token=r%2B%26%2F1");
  EXPECT_EQ(requests[1].headers.valueOr("Authorization"), "Bearer old-token");
  EXPECT_EQ(requests[1].headers.valueOr("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[2].headers.valueOr("Authorization"), "Bearer new-token");
  auto stored = config().authorization();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken(), "new-token");
  EXPECT_EQ(stored->refreshToken(), "r+&/1");
  EXPECT_EQ(stored->expires(), 3600);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]->error());
    EXPECT_EQ(events[0]->status(), 200);
  }
  EXPECT_EQ(countLines(LogFlag::Debug, "new-token"), 0u);
  EXPECT_EQ(countLines(LogFlag::Info, "new-token"), 0u);

  // The server now refuses every token: one refresh, then no more.
  server_.clearRequests();
  server_.setHandler(
      [](const testsupport::RecordedRequest& r) -> std::optional<testsupport::ScriptedReply> {
        if (r.path == "/token") {
          return reply(200, R"({"access_token": "newer-token"})");
        }
        return reply(401);
      });
  store(1);
  ASSERT_TRUE(sync().error);
  waitIdle();
  ASSERT_TRUE(loop().runUntil(
      [&] { return countLines(LogFlag::Warning, "Server refused the refreshed token") == 1; }));
  waitIdle();
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);  // post, refresh, post
  EXPECT_EQ(requests[1].path, "/token");
  EXPECT_EQ(countLines(LogFlag::Warning, "Server refused the refreshed token"), 1u);
  EXPECT_EQ(dao().getCount(), 1);
}

// A 401 holds every other run back until its refresh answers: a fix stored
// while the refused post was held, runs asked for while the refresh is held
// (an explicit one is told the service is busy), and all of them leave in
// one post with the new token. The refresh server rotates refresh tokens
// and refuses a reused one.
TEST_F(HttpServiceRunTest, RunsWaitForTheRefreshA401Started) {
  configure({{"batchSync", true},
             {"authorization",
              {{"accessToken", "A0"},
               {"refreshToken", "R0"},
               {"refreshUrl", server_.url("/token")},
               {"refreshPayload", {{"refresh_token", "{refreshToken}"}}}}}});
  std::mutex mutex;
  std::vector<std::string> used;
  server_.setHandler(
      [&](const testsupport::RecordedRequest& r) -> std::optional<testsupport::ScriptedReply> {
        std::lock_guard lock(mutex);
        if (r.path == "/token") {
          const bool reused = std::find(used.begin(), used.end(), r.body) != used.end();
          used.push_back(r.body);
          if (reused) {
            return reply(400, R"({"error": "invalid_grant"})");
          }
          return reply(200, R"({"access_token": "A1", "refresh_token": "R1"})");
        }
        return reply(r.headers.valueOr("Authorization") == "Bearer A1" ? 200 : 401);
      });
  server_.holdReplies();
  store(1);
  service().flush();
  ASSERT_TRUE(server_.waitForHeld(1));
  store(1);
  service().flush();  // queued behind the held post
  ASSERT_TRUE(server_.releaseOne());
  ASSERT_TRUE(server_.waitForRequests(2));
  ASSERT_TRUE(server_.waitForHeld(1));
  GXQueue::sharedInstance().waitBackgroundIdle();
  loop().runUntilIdle();
  store(1);
  service().flush();
  service().flush(true);
  Outcome busy = sync();
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->code, GXHttpService::kBusy);
  GXQueue::sharedInstance().waitBackgroundIdle();
  loop().runUntilIdle();
  EXPECT_EQ(server_.requestCount(), 2u);
  server_.releaseAll();
  ASSERT_TRUE(loop().runUntil([&] { return dao().getCount() == 0; }));
  waitIdle();

  const auto requests = server_.requests();
  std::vector<std::string> seen;
  for (const auto& r : requests) {
    seen.push_back(r.path == "/token" ? r.body : r.headers.valueOr("Authorization"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer A0", "refresh_token=R0", "Bearer A1"}));
  EXPECT_EQ(config().authorization()->refreshToken(), "R1");
}

// A 401 whose refresh fails, or that no refresh can follow, drops the run
// queued behind it: with no new token it would post the refused one again.
// The rows stay for the next trigger.
TEST_F(HttpServiceRunTest, A401WithoutNewTokenDropsTheQueuedRun) {
  struct Case {
    const char* name;
    std::string refreshUrl;
    size_t requests;
  };
  const Case cases[] = {{"refresh fails", server_.url("/token"), 2}, {"no refresh url", "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    configure({{"authorization",
                {{"accessToken", "A0"}, {"refreshToken", "R0"}, {"refreshUrl", c.refreshUrl}}}});
    server_.setHandler(
        [](const testsupport::RecordedRequest& r) -> std::optional<testsupport::ScriptedReply> {
          return reply(r.path == "/token" ? 500 : 401);
        });
    server_.holdReplies();
    store(1);
    service().flush();
    ASSERT_TRUE(server_.waitForHeld(1));
    store(1);
    service().flush();
    server_.releaseAll();
    ASSERT_TRUE(server_.waitForRequests(c.requests));
    waitIdle();
    GXQueue::sharedInstance().waitBackgroundIdle();
    loop().runUntilIdle();
    EXPECT_EQ(server_.requestCount(), c.requests);
    EXPECT_GE(dao().getCount(), 2);
  }
}

// Rows a 2xx reply took are reported to the store's watcher as delivered,
// one post at a time or in batches; none of a failed post is.
TEST_F(HttpServiceRunTest, RowsA2xxReplyTookAreReportedDelivered) {
  struct Report {
    size_t rows;
    LocationDAO::Removal why;
  };
  std::mutex mutex;
  std::vector<Report> reports;
  dao().setRemovalObserver([&](const std::vector<std::string>& uuids, LocationDAO::Removal why) {
    std::lock_guard lock(mutex);
    reports.push_back({uuids.size(), why});
  });
  std::shared_ptr<void> unobserve(nullptr, [this](void*) { dao().setRemovalObserver(nullptr); });
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    {
      std::lock_guard lock(mutex);
      reports.clear();
    }
    configure({{"batchSync", batch}});
    store(3);
    server_.queueReply(reply(500));
    ASSERT_TRUE(sync().error);
    ASSERT_TRUE(sync().locations);
    ASSERT_EQ(dao().getCount(), 0);
    std::lock_guard lock(mutex);
    size_t delivered = 0;
    for (const Report& r : reports) {
      EXPECT_EQ(r.why, LocationDAO::Removal::Delivered);
      delivered += r.rows;
    }
    EXPECT_EQ(delivered, 3u);
  }
}

// An automatic run asked for during a run keeps what it asked: one that
// ignores the threshold runs after the first one failed, with fewer rows
// stored than the threshold; one that obeys it waits.
TEST_F(HttpServiceRunTest, AQueuedRunKeepsIgnoringTheThreshold) {
  configure({{"autoSyncThreshold", 5}});
  for (bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "ignores the threshold" : "obeys the threshold");
    server_.clearRequests();
    server_.queueReply(reply(500));
    store(1);
    server_.holdReplies();
    service().flush(true);
    ASSERT_TRUE(server_.waitForHeld(1));
    store(1);
    service().flush(ignore);
    server_.releaseAll();
    ASSERT_TRUE(server_.waitForRequests(1));
    if (ignore) {
      ASSERT_TRUE(loop().runUntil([&] { return dao().getCount() == 0; }));
    }
    waitIdle();
    EXPECT_EQ(server_.requestCount(), ignore ? 3u : 1u);
    EXPECT_EQ(dao().getCount(), ignore ? 0 : 2);
    ASSERT_TRUE(sync().locations);
  }
}

// A reply cut off inside its header block is no answer, whatever status it
// began with: the rows stay stored and the run fails.
TEST_F(HttpServiceRunTest, AReplyCutInsideItsHeadersKeepsTheRows) {
  testsupport::CannedTcpServer cut("HTTP/1.1 200 OK\r\nContent-Le");
  configure({{"url", cut.url("/locations")}});
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    configure({{"batchSync", batch}});
    const int64_t before = dao().getCount();
    store(2);
    Outcome outcome = sync();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code,
              static_cast<int64_t>(platform::HttpErrorCode::NetworkConnectionLost));
    EXPECT_EQ(dao().getCount(), before + 2);
  }
  EXPECT_EQ(dao().allWithLocking(0).size(), 4u);  // none left locked
  EXPECT_GE(cut.answeredCount(), 2u);
}

TEST_F(HttpServiceRunTest, RemoteCommandsInAReplyRun) {
  server_.queueReply(reply(200, R"({"trail_keep": [["stopSchedule"], ["stop"]]})"));
  store(1);
  ASSERT_TRUE(sync().locations);
  // The reply's commands are read once the run has answered.
  ASSERT_TRUE(loop().runUntil([&] { return engine_->calls().size() == 2; }));
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"stopSchedule", "stop"}));
}

// A boolean where a number belongs used to end the process with a JSON type
// error; it now refuses that command, and the next one runs.
TEST_F(HttpServiceRunTest, ReplyCommandOfTheWrongKindIsRefusedInEitherMode) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    engine_ = std::make_shared<testing::RecordingEngine>();
    RPCEngine::install(engine_);
    configure({{"batchSync", batch}});
    server_.queueReply(reply(200, R"({"trail_keep": [["setOdometer", true], ["stop"]]})"));
    store(1);
    ASSERT_TRUE(sync().locations);
    ASSERT_TRUE(loop().runUntil([&] { return engine_->calls().size() == 1; }));
    waitIdle();
    EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"stop"}));
  }
  EXPECT_EQ(countLines(LogFlag::Error,
                       "RPC Error: expected argument of type NSNumber but received Boolean"),
            2u);
}

// Copying or printing a JSON value recurses once per level of nesting, so a
// reply nested without bound must not reach the command queue.
TEST_F(HttpServiceRunTest, DeeplyNestedReplyRunsNoCommands) {
  // The reply, the command list, the command, its argument and "extras" are
  // five levels around the innermost arrays.
  const auto replyNested = [](size_t levels) {
    const size_t inner = levels - 5;
    return R"({"trail_keep": [["stopSchedule"], ["setConfig", {"extras": {"a": )" +
           std::string(inner, '[') + std::string(inner, ']') + "}}]]}";
  };
  server_.queueReply(reply(200, replyNested(100)));
  server_.queueReply(reply(200, replyNested(101)));
  server_.queueReply(reply(200, replyNested(200000)));
  store(3);
  Outcome outcome = sync();
  ASSERT_TRUE(outcome.locations);
  EXPECT_EQ(outcome.locations->size(), 3u);
  // The last reply is read after the run has answered.
  ASSERT_TRUE(loop().runUntil(
      [&] { return countLines(LogFlag::Warning, "remote commands ignored") == 2; }));
  waitIdle();
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"stopSchedule"}));
  EXPECT_TRUE(platform::nestsDeeperThan(config().extras(), 95));
  EXPECT_EQ(countLines(LogFlag::Warning, "remote commands ignored"), 2u);
}

}  // namespace
}  // namespace gx
