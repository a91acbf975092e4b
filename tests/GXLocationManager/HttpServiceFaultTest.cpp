#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "Platform/UI/Application.hpp"
#include "tests/GXLocationManager/HttpServiceTestFixture.hpp"
#include "tests/support/SilentTcpServer.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;

class HttpServiceFaultTest : public testing::HttpServiceTest {
 protected:
  // Every n the server received in upload bodies (single or batched).
  std::multiset<int> receivedNumbers() {
    std::multiset<int> out;
    for (const RecordedRequest& r : server_.requests()) {
      if (r.path != "/locations") {
        continue;
      }
      Dictionary body = json(r.body);
      Dictionary location = body.is_object() ? body.value("location", Dictionary()) : Dictionary();
      if (location.is_array()) {
        for (const auto& l : location) {
          out.insert(l.value("n", -1));
        }
      } else if (location.is_object()) {
        out.insert(location.value("n", -1));
      }
    }
    return out;
  }

  testsupport::SilentTcpServer silent_;
};

// A server misbehaving in each way it can, for single and batched posts:
// no stored row is lost, every row is unlocked for the next run, the run
// ends (busy flag and background task cleared) and the next good server
// drains every row. The real timeouts below are only a backstop against a
// hang; the slow cases end on the 1 s request timeout.
TEST_F(HttpServiceFaultTest, EveryFaultKeepsRowsForTheNextGoodServer) {
  struct Case {
    std::string name;
    // Scripts the fault on the servers and answers the upload URL to use.
    std::function<std::string()> arrange;
    // The server took the rows (a 2xx whose body is unreadable).
    bool delivered = false;
    // What must have happened before the fault counts as over.
    std::function<bool()> settled;
  };
  const std::string good = server_.url("/locations");
  const auto once = [this, good](ScriptedReply r) {
    return [this, good, r] {
      server_.queueReply(r);
      return good;
    };
  };
  std::vector<Case> cases;
  cases.push_back({"500", once(reply(500, "down")), false, nullptr});
  cases.push_back({"503", once(reply(503, "busy")), false, nullptr});
  ScriptedReply slow = reply(200);
  slow.delaySeconds = 600;  // released when the server stops
  cases.push_back({"slower than the timeout", once(slow), false, nullptr});
  ScriptedReply reset = reply(200, std::string(256 * 1024, 'r'));
  reset.resetConnection = true;
  cases.push_back({"connection reset mid-body", once(reset), false, nullptr});
  ScriptedReply truncated = reply(200, std::string(4096, 't'));
  truncated.truncateBody = true;
  cases.push_back({"truncated body", once(truncated), false, nullptr});
  for (int status : {301, 302, 303, 307, 308}) {
    ScriptedReply redirect = reply(status);
    redirect.headers.set("Location", server_.url("/moved"));
    cases.push_back({"redirect " + std::to_string(status), once(redirect), false, nullptr});
  }
  cases.push_back(
      {"malformed JSON", once(reply(200, R"x({"trail_keep": [["stop")x")), true, nullptr});
  cases.push_back(
      {"20 MiB body", once(reply(200, std::string(20u * 1024 * 1024, ' '))), false, nullptr});
  cases.push_back(
      {"endless 401 through the token refresh",
       [this, good] {
         auto issued = std::make_shared<std::atomic<int>>(0);
         server_.setHandler([issued](const RecordedRequest& r) -> std::optional<ScriptedReply> {
           if (r.path == "/token") {
             return reply(200, R"({"access_token": "fresh-)" + std::to_string(++*issued) + R"("})");
           }
           return reply(401);
         });
         return good;
       },
       false,
       [this] { return countLines(LogFlag::Warning, "Server refused the refreshed token") > 0; }});
  cases.push_back(
      {"accepts and never answers", [this] { return silent_.url("/locations"); }, false, nullptr});

  configure({{"maxBatchSize", 2},
             {"httpTimeout", 1000},
             {"authorization",
              {{"accessToken", "first-token"},
               {"refreshToken", "refresh-1"},
               {"refreshUrl", server_.url("/token")}}}});
  for (bool batch : {false, true}) {
    configure({{"batchSync", batch}});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(batch ? "batch, " : "single, ") + c.name);
      server_.clearRequests();
      clearLines();
      configure({{"url", c.arrange()}});
      store(3);
      Outcome faulty = sync();
      ASSERT_TRUE(faulty.done);
      if (c.settled) {
        ASSERT_TRUE(loop().runUntil(c.settled, 60));
      }
      waitIdle();
      EXPECT_FALSE(service().isBusy());
      EXPECT_EQ(service().bgTask(), BackgroundTaskManager::kInvalidTask);
      if (c.delivered) {
        EXPECT_TRUE(faulty.locations);
        EXPECT_EQ(dao().getCount(), 0);
      } else {
        EXPECT_TRUE(faulty.error);
        EXPECT_EQ(dao().getCount(), 3);
        auto unlocked = dao().allWithLocking(0);
        EXPECT_EQ(unlocked.size(), 3u);
        ASSERT_TRUE(dao().unlockAll(unlocked));
      }
      for (const RecordedRequest& r : server_.requests()) {
        EXPECT_NE(r.path, "/moved");  // redirects are never followed
      }

      server_.setHandler(nullptr);
      configure({{"url", good}});
      Outcome drained = sync();
      ASSERT_TRUE(drained.locations);
      waitIdle();
      EXPECT_EQ(dao().getCount(), 0);
      EXPECT_FALSE(service().isBusy());
      const std::multiset<int> received = receivedNumbers();
      for (int n : {0, 1, 2}) {
        EXPECT_GE(received.count(n), 1u) << "row " << n << " never reached a server";
      }
    }
  }
  loop().runUntilIdle();  // background tasks end on a later turn of main
  EXPECT_TRUE(platform::Application::shared().openBackgroundTasks().empty());
}

}  // namespace
}  // namespace gx
