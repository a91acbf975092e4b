/*
 * Runs the RPC command queue against a recording engine and checks both the engine's recorded
 * calls and the captured log lines. The fixture's run helper parses the text, hands it to the
 * shared RPC instance and waits for idle, so each check sees the queue after it has drained or
 * stopped on a command still awaiting an answer. The cases cover the accepted command shapes and
 * unknown commands, wrong-kind arguments, a very long queue of commands that finish at once, and
 * geofence commands that wait on the engine. They also cover odometer commands that pause the
 * queue until the engine answers, and the ban command's removal of the token, URL, headers and
 * stored records.
 */
#include <gtest/gtest.h>

#include "GXLocationManager/Http/CorvaneAuthorizationToken.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "GXLocationManager/Util/RPCAction.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "tests/GXLocationManager/HttpServiceTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;

class RPCTest : public testing::HttpServiceTest {
 protected:
  // Text is parsed with json before running; waitIdle matters because commands continue on the
  // loop, so reading calls straight after run could miss queued commands.
  void run(const std::string& value) {
    RPC::sharedInstance().run(json(value));
    waitIdle();
  }
  // Reads whatever engine_ currently points to, so a test that swaps engine_ sees only the new
  // engine's record.
  std::vector<std::string> calls() { return engine_->calls(); }
};

TEST_F(RPCTest, CommandFormsAndContinuation) {
  struct Case {
    const char* value;
    std::vector<std::string> calls;
  };
  // A flat array starting with a string is one command whose later elements are arguments, an
  // array of arrays is a queue, and a bare string runs nothing. In the fourth case "Stop" is
  // unknown, and [], 5 and [null] account for the three "Invalid command: null" lines, yet
  // startGeofences still runs. In the fifth, setConfig with a string is refused and stop still
  // follows.
  const std::vector<Case> cases = {
      {R"(["stop"])", {"stop"}},
      {R"(["stop", "stopSchedule"])", {"stop"}},  // one command; the second element is its argument
      {R"([["stopSchedule"], ["stop"], ["start"]])", {"stopSchedule", "stop", "start"}},
      {R"([["start"], ["Stop"], [], 5, [null], ["startGeofences"]])", {"start", "startGeofences"}},
      {R"([["startSchedule"], ["setConfig", "text"], ["stop"]])", {"startSchedule", "stop"}},
      {R"("stop")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh engine per case keeps each case's calls apart, but the log is not cleared, so the
    // counts after the loop total all cases.
    engine_ = std::make_shared<testing::RecordingEngine>();
    RPCEngine::install(engine_);
    run(c.value);
    EXPECT_EQ(calls(), c.calls);
  }
  // The unknown-action warning keeps the command as written, so "Stop" does not match "stop".
  EXPECT_EQ(countLines(LogFlag::Warning, "Unknown action: ⚡-[RPCAction command:Stop args:(null)]"),
            1u);
  EXPECT_EQ(countLines(LogFlag::Error, "Invalid command: null"), 3u);
  EXPECT_EQ(countLines(LogFlag::Error,
                       "RPC Error: expected argument of type NSDictionary but received NSString"),
            1u);
  EXPECT_EQ(countLines(LogFlag::Error, "[RPC Error] Actions must be in the form of an Array"), 1u);
}

// Commands that finish at once run in one loop on main, not by recursion.
TEST_F(RPCTest, TwoHundredThousandCommandsDoNotGrowTheStack) {
  GXLog::sharedInstance().setLogLevel(2);
  Dictionary commands = Dictionary::array();
  // Alternating stopSchedule and startSchedule gives 200,000 commands that complete at once; a
  // pendingCount of 0 after waitIdle shows the whole queue drained.
  for (int i = 0; i < 200000; ++i) {
    commands.push_back(Dictionary::array({i % 2 ? "startSchedule" : "stopSchedule"}));
  }
  RPC::sharedInstance().run(commands);
  waitIdle();
  EXPECT_EQ(calls().size(), 200000u);
  EXPECT_EQ(RPC::sharedInstance().pendingCount(), 0u);
}

// A server's argument of the wrong kind refuses its command with the
// argument error, and the queue goes on; nothing reads it as another kind.
TEST_F(RPCTest, ArgumentOfTheWrongKindRefusesOnlyItsCommand) {
  config().setEnabled(true);
  const std::string place = R"("identifier": "g", "radius": 200, "latitude": 1, "longitude": 2)";
  const std::vector<std::string> refused = {
      R"(["setOdometer", true])",
      R"(["setOdometer", "12"])",
      R"(["resetOdometer", {}])",
      R"(["changePace", "yes"])",
      R"(["changePace", []])",
      R"(["setConfig", [{"distanceFilter": 1}]])",
      R"(["setConfig", true])",
      R"(["addGeofence", ["g"]])",
      R"(["addGeofences", {"identifier": "g"}])",
      R"(["removeGeofence", 5])",
      R"(["removeGeofences", "g"])",
      R"(["removeGeofences", ["g", 1]])",
      R"(["uploadLog", {"url": "http://127.0.0.1/"}])",
      R"(["ban", 7])",
  };
  // Members of a geofence object are read by kind too.
  const std::vector<std::string> invalidGeofences = {
      R"({"identifier": "g", "radius": "200", "latitude": 1, "longitude": 2})",
      R"({"identifier": "g", "radius": true, "latitude": 1, "longitude": 2})",
      "{" + place + R"(, "notifyOnEntry": "yes"})",
      "{" + place + R"(, "loiteringDelay": false})",
      "{" + place + R"(, "extras": [1]})",
  };
  // Each refused command is followed by ["stop"], so the expected record is one stop per entry: 14
  // refused plus 5 invalid geofences gives 19. The final addGeofences, whose only member is
  // invalid, has no stop after it and adds no call.
  std::string commands = "[";
  for (const std::string& command : refused) {
    commands += command + R"(, ["stop"], )";
  }
  for (const std::string& geofence : invalidGeofences) {
    commands += R"(["addGeofence", )" + geofence + R"(], ["stop"], )";
  }
  commands += R"(["addGeofences", [)" + invalidGeofences[0] + "]]]";
  const std::string url = config().url();
  // One stored record; a count of 1 at the end shows the refused ["ban", 7] deleted nothing.
  store(1);
  run(commands);
  EXPECT_EQ(calls(), std::vector<std::string>(refused.size() + invalidGeofences.size(),
                                              std::string("stop")));
  // Of the 14 refused commands, 13 log the generic kind error; ["removeGeofences", ["g", 1]] logs
  // the identifier message instead, so the expected count is 13.
  EXPECT_EQ(countLines(LogFlag::Error, "RPC Error: expected argument of type"),
            refused.size() - 1);  // the mixed identifier list has its own line
  EXPECT_EQ(countLines(LogFlag::Error, "RPC Error: geofence identifier must be a string"), 1u);
  // The five invalid geofences sent through addGeofence plus the one inside the final addGeofences
  // give 6 lines.
  EXPECT_EQ(countLines(LogFlag::Error, "Invalid geofence data: "), invalidGeofences.size() + 1);
  // distanceFilter stays at 10, so neither setConfig argument, the array-wrapped object or true,
  // was applied.
  EXPECT_EQ(config().distanceFilter(), 10);
  EXPECT_EQ(config().url(), url);  // the malformed ban was not carried out
  EXPECT_EQ(dao().getCount(), 1);
}

// The first request is dropped while tracking is off, true records changePace:1, 1 is dropped
// because the config already says moving, and 0 records changePace:0. Numbers are accepted here,
// where "yes" and [] are refused elsewhere.
TEST_F(RPCTest, ChangePaceOnlyWhenEnabledAndDifferent) {
  run(R"([["changePace", true]])");  // tracking off
  config().setEnabled(true);
  run(R"([["changePace", true]])");
  config().setIsMoving(true);
  run(R"([["changePace", 1]])");  // already moving
  run(R"([["changePace", 0]])");
  EXPECT_EQ(calls(), (std::vector<std::string>{"changePace:1", "changePace:0"}));
}

// The Info line lists only the changed keys; the second count confirms the header's value appears
// in no Info line.
TEST_F(RPCTest, SetConfigLogsKeyNamesNotValues) {
  run(R"([["setConfig", {"distanceFilter": 42, "headers": {"Authorization": "Bearer s3cr3t"}}]])");
  EXPECT_EQ(config().distanceFilter(), 42);
  EXPECT_EQ(config().headers()["Authorization"], "Bearer s3cr3t");
  EXPECT_EQ(countLines(LogFlag::Info, "[RPC] setConfig changed: distanceFilter, headers"), 1u);
  EXPECT_EQ(countLines(LogFlag::Info, "s3cr3t"), 0u);
}

TEST_F(RPCTest, GeofenceCommandsWaitForTheEngine) {
  // Every geofence call the engine receives fails with this message. Four commands reach it
  // (addGeofence b, addGeofences, removeGeofence, removeGeofences), matching the four "no room"
  // lines, and stop still runs afterward, so a failure answer continues the queue.
  engine_->failWith = "no room";
  run(R"([["addGeofence", {"identifier": "a", "latitude": 1, "longitude": 2, "radius": null}],
         ["addGeofence", {"identifier": "b", "latitude": 1, "longitude": 2, "radius": 200}],
         ["addGeofences", [{"identifier": "c", "radius": 100}, 7, {"identifier": "d", "vertices": [[1, 2], [1, 3], [2, 3]]}]],
         ["removeGeofence", "b"],
         ["removeGeofences"],
         ["stop"]])");
  // Geofence a with a null radius and the bare 7 inside addGeofences are the two invalid-data
  // lines; c and d are kept, and removeGeofences with no argument is recorded with 0.
  EXPECT_EQ(calls(), (std::vector<std::string>{"addGeofence:b", "addGeofences:c,d,",
                                               "removeGeofence:b", "removeGeofences:0", "stop"}));
  EXPECT_EQ(countLines(LogFlag::Error, "Invalid geofence data: "), 2u);
  EXPECT_EQ(countLines(LogFlag::Error, "no room"), 4u);

  // A null identifier rejects the polygon. The circle builds with only an identifier, latitude,
  // exit flag and delay, and notifyOnEntry stays false when only notifyOnExit is given.
  auto polygon = RPCAction::buildGeofence(json(R"({"identifier": null, "vertices": [[1, 2]]})"));
  EXPECT_FALSE(polygon);
  auto circle = RPCAction::buildGeofence(json(
      R"({"identifier": "x", "latitude": 1.5, "notifyOnExit": true, "loiteringDelay": 30000})"));
  ASSERT_TRUE(circle);
  EXPECT_EQ(circle->latitude(), 1.5);
  EXPECT_TRUE(circle->notifyOnExit());
  EXPECT_FALSE(circle->notifyOnEntry());
}

// resetOdometer is sent to the engine as setOdometer:0. The queue then reports busy and holds stop
// until the engine answers the odometer request. loop().runUntilIdle() drains the loop without the
// fixture's waitIdle, so the waiting state can be observed.
TEST_F(RPCTest, ResetOdometerContinuesOnceThePositionAnswers) {
  RPC::sharedInstance().run(json(R"([["resetOdometer"], ["stop"]])"));
  loop().runUntilIdle();
  EXPECT_EQ(calls(), (std::vector<std::string>{"setOdometer:0"}));
  EXPECT_TRUE(RPC::sharedInstance().isBusy());
  ASSERT_TRUE(engine_->answerOdometer());
  waitIdle();
  EXPECT_EQ(calls(), (std::vector<std::string>{"setOdometer:0", "stop"}));
  EXPECT_EQ(countLines(LogFlag::Debug, "[RPC] setOdometer success"), 1u);
  RPC::sharedInstance().run(json(R"([["setOdometer", 1500]])"));
  loop().runUntilIdle();
  ASSERT_TRUE(engine_->answerOdometer());
  waitIdle();
  EXPECT_EQ(calls().back(), "setOdometer:1500");
}

// The ban prints a banner of 72 asterisks around the server's message and the upload URL. It
// removes the stored access token for the host and clears the config's url and headers. It also
// deletes all three stored records, so a later sync of a new record fails with "Invalid url".
TEST_F(RPCTest, BanStopsUploadsAndForgetsTheDevice) {
  RPCAction::setTestServerHost("test.server.example");
  configure({{"headers", {{"X-Key", "k"}}}});
  const std::string key = CorvaneAuthorizationToken::storageKeyForHost("127.0.0.1");
  ASSERT_TRUE(platform::Keychain::shared().set(key, R"({"accessToken":"a"})"));
  store(3);
  platform::Console::shared().startCapture();
  run(R"(["ban", "Too many requests"])");
  auto lines = platform::Console::shared().stopCapture();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(72, '*'));
  EXPECT_EQ(lines[1], "Too many requests");
  EXPECT_EQ(lines[2],
            "Your devices are now banned from to posting to " + server_.url("/locations"));
  EXPECT_EQ(lines[3], std::string(72, '*'));
  EXPECT_FALSE(CorvaneAuthorizationToken::hasTokenForHost("127.0.0.1"));
  EXPECT_EQ(config().url(), "");
  EXPECT_TRUE(config().headers().empty());
  EXPECT_EQ(dao().getCount(), 0);
  store(1);
  Outcome outcome = sync();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message, "Invalid url");
  // Clears the test host override so later tests do not inherit it.
  RPCAction::setTestServerHost("");
}

}  // namespace
}  // namespace gx
