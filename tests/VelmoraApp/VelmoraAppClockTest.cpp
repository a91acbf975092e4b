// The app's drive clock as a user meets it: replies at their virtual moment,
// where a run ends, what a signal leaves behind, and the device's boot time.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/SourceTree.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "tests/VelmoraApp/AppExecutable.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

// Real seconds a run may take before it counts as hung; only a stuck app
// gets near it.
constexpr double kHangLimit = 180;

// A 30-second track: two points at the depot's edge.
constexpr const char* kShortTrack =
    "<?xml version=\"1.0\"?><gpx version=\"1.1\"><trk><trkseg>"
    "<trkpt lat=\"52.5\" lon=\"13.37\"><time>2026-12-16T07:00:00Z</time></trkpt>"
    "<trkpt lat=\"52.5003\" lon=\"13.37\"><time>2026-12-16T07:00:30Z</time></trkpt>"
    "</trkseg></trk></gpx>";

// Result of runApp: status is empty when wait gave no exit within kHangLimit or the exit carried
// no status, and output holds what the child printed.
struct TimedRun {
  std::optional<int> status;
  std::string output;
};

// Runs the app to its end over the data folder `dir/home`, its files in
// `dir/out`.
TimedRun runApp(const testsupport::TempDir& dir, std::vector<std::string> arguments) {
  // The executable goes in front as argv[0] and --out after the caller's arguments, so every run
  // over one TempDir writes to the same dir/out.
  arguments.insert(arguments.begin(), velmora::testing::appExecutable());
  arguments.insert(arguments.end(), {"--out", (dir / "out").string()});
  // TRAILKEEP_HOME points the app at dir/home; runs over the same TempDir therefore share the
  // engine's stored state, which the boot test below relies on.
  ChildProcess app(arguments, {{"TRAILKEEP_HOME", (dir / "home").string()}});
  auto exit = app.wait(kHangLimit);
  return {exit ? exit->status : std::nullopt, app.output()};
}

// The summary's simulated duration in seconds; -1 when it is missing.
int simulatedSeconds(const std::string& output) {
  // The hours group takes any number of digits, minutes and seconds exactly two; the first match
  // in the output wins.
  std::smatch match;
  if (!std::regex_search(output, match,
                         std::regex("simulated duration +([0-9]+):([0-9]{2}):([0-9]{2})"))) {
    return -1;
  }
  // Example: "simulated duration  0:01:30" gives 0 * 3600 + 1 * 60 + 30 = 90.
  return std::stoi(match[1]) * 3600 + std::stoi(match[2]) * 60 + std::stoi(match[3]);
}

// Gathers the uuid column of every row of table; a database that does not open gives an empty set,
// and a row whose uuid is not a string is skipped.
std::set<std::string> uuidsIn(const fs::path& database, const std::string& table) {
  std::set<std::string> uuids;
  platform::SqliteDatabase db(database.string());
  if (!db.open()) {
    return uuids;
  }
  for (const auto& row : db.executeQuery("SELECT uuid FROM " + table)) {
    if (row["uuid"].is_string()) {
      uuids.insert(row["uuid"].get<std::string>());
    }
  }
  return uuids;
}

TEST(VelmoraAppClockTest, EveryReplyComesBeforeTheNextSecondOfTheDrive) {
  testsupport::TempDir dir;
  // Each race logs only its first finisher, guarded by over, so a name logs one line; done is
  // passed as both the success and the failure callback, so an error reply also counts as the
  // reply arriving in time.
  std::string bundle = dir.write("race.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        var T = NativeModules.RNTrailkeep;
        var host = NativeModules.DriveHost;
        // Each reply against a timer of one simulated second, started with
        // the call: on a device the reply wins.
        function race(name, call) {
          var over = false;
          function finish(winner) {
            return function () {
              if (!over) {
                over = true;
                console.log('race ' + name + ': the ' + winner + ' won');
              }
            };
          }
          setTimeout(finish('timer'), 1000);
          call(finish('reply'));
        }
        T.ready({ url: host.uploadUrl, autoSync: false, logLevel: 5,
                  authorization: { strategy: 'JWT', accessToken: host.uploadToken } },
          function () {
            race('insertLocation', function (done) {
              T.insertLocation({ coords: { latitude: 52.5, longitude: 13.37 } }, done, done);
            });
            race('getLog', function (done) { T.getLog({}, done, done); });
            race('getGeofences', function (done) { T.getGeofences(done, done); });
            race('getLocations', function (done) { T.getLocations(done, done); });
            race('getCount', function (done) { T.getCount(done, done); });
            race('sync', function (done) { T.sync(done, done); });
          }, function () {});
      };
    });
  )js");
  // Thirty simulated seconds leave every one-second timer ample time to fire, so a late reply
  // would show as a timer win.
  TimedRun run = runApp(dir, {"--bundle", bundle, "--run-for", "30"});
  ASSERT_TRUE(run.status) << run.output;
  for (const char* name :
       {"insertLocation", "getLog", "getGeofences", "getLocations", "getCount", "sync"}) {
    EXPECT_NE(run.output.find(std::string("race ") + name + ": the reply won"), std::string::npos)
        << name << "\n"
        << run.output;
  }
  EXPECT_EQ(run.output.find("the timer won"), std::string::npos) << run.output;
}

TEST(VelmoraAppClockTest, ARunEndsAtTheEndOfItsDriveOrAtRunForWhicheverComesFirst) {
  testsupport::TempDir dir;
  std::string track = dir.write("short.gpx", kShortTrack);
  // The drive is the track and a minute for the engine to settle: 90 s.
  struct Case {
    const char* runFor;
    int seconds;
  };
  // Worked through: 30 s of track plus 60 s of settling is 90 s. 7200 and 1e308 run past it and
  // end at 90; 90 ties; 89 and 20 end at --run-for. 1e308 also checks that a huge floating value
  // is accepted as a length, not refused.
  const std::vector<Case> cases = {{"7200", 90}, {"1e308", 90}, {"90", 90}, {"89", 89}, {"20", 20}};
  for (const Case& c : cases) {
    TimedRun run = runApp(dir, {"--scenario", track, "--run-for", c.runFor});
    ASSERT_TRUE(run.status) << c.runFor << ": hung\n" << run.output;
    // 2 is the status of refused input; none of these lengths may be refused.
    EXPECT_NE(*run.status, 2) << c.runFor << "\n" << run.output;
    EXPECT_EQ(simulatedSeconds(run.output), c.seconds) << c.runFor << "\n" << run.output;
  }
}

TEST(VelmoraAppClockTest, EventsFarPastTheTrackAndPacesThatOverflowAreRefused) {
  testsupport::TempDir dir;
  std::string track = dir.write("short.gpx", kShortTrack);
  // A day after the track's 30 s is the last moment an event may have.
  std::string lastMoment = dir.write("last.json", "[{\"at\": 86430, \"type\": \"background\"}]");
  std::string tooLate = dir.write("late.json",
                                  "[{\"at\": 10, \"type\": \"background\"},\n"
                                  " {\"at\": 86431, \"type\": \"foreground\"},\n"
                                  " {\"at\": 1e300, \"type\": \"suspend\"}]");
  struct Case {
    std::vector<std::string> arguments;
    bool refused;
    std::string says;
  };
  // The first case must run and print its summary; the --speed values are positive yet refused,
  // their pace too large to hold, and the message echoes the option with its value.
  const std::vector<Case> cases = {
      {{"--events", lastMoment, "--run-for", "5"}, false, "Drive summary"},
      {{"--events", tooLate}, true, "lines 2, 3"},
      {{"--speed", "1e-300"}, true, "--speed 1e-300"},
      {{"--speed", "1e-30"}, true, "--speed 1e-30"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // Each case runs over the 30 s track, which is what the event moments are measured against.
    arguments.insert(arguments.end(), {"--scenario", track});
    TimedRun run = runApp(dir, arguments);
    ASSERT_TRUE(run.status) << c.says << ": hung\n" << run.output;
    // Exit status 2 means refused; the comparison fails both for a refused good case and an
    // accepted bad one.
    EXPECT_EQ(*run.status == 2, c.refused) << c.says << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

TEST(VelmoraAppClockTest, TheDeviceBootsOnTheDrivesClockAndARebootMovesIt) {
  testsupport::TempDir dir;
  std::string bundle = dir.write("boot.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        NativeModules.RNTrailkeep.ready({ reset: false }, function (state) {
          console.log('boot: rebooted ' + state.didDeviceReboot);
        }, function () {});
      };
    });
  )js");
  // Launches at 0, 6 and 20 each call ready once, so three answers: the relaunch after terminate
  // is no reboot, the relaunch after the reboot at 10 is one. With reset false the stored state
  // carries across the relaunches.
  std::string events = dir.write("events.json",
                                 "[{\"at\": 5, \"type\": \"terminate\"},"
                                 " {\"at\": 6, \"type\": \"relaunch\"},"
                                 " {\"at\": 10, \"type\": \"reboot\"},"
                                 " {\"at\": 20, \"type\": \"relaunch\"}]");
  TimedRun run = runApp(dir, {"--bundle", bundle, "--events", events, "--run-for", "30"});
  ASSERT_TRUE(run.status) << run.output;
  std::vector<std::string> answers;
  std::regex pattern("boot: rebooted (true|false)");
  for (std::sregex_iterator it(run.output.begin(), run.output.end(), pattern), end; it != end;
       ++it) {
    answers.push_back((*it)[1]);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"false", "false", "true"})) << run.output;
  // The boot time must be readable on every launch, so this warning may not appear at all.
  EXPECT_EQ(run.output.find("The boot time cannot be read"), std::string::npos) << run.output;

  // A drive run again on the same files, with no reboot, finds the boot
  // time it stored.
  testsupport::TempDir other;
  // The first run's result is ignored; it only leaves the stored boot time in other/home.
  runApp(other, {"--bundle", bundle, "--run-for", "3"});
  TimedRun again = runApp(other, {"--bundle", bundle, "--run-for", "3"});
  EXPECT_NE(again.output.find("boot: rebooted false"), std::string::npos) << again.output;
}

// SIGTERM at seeded moments of a fast run, chosen by how many fixes the
// script has announced: every one is then stored or at the server.
TEST(VelmoraAppClockTest, SigtermDuringAFastRunLosesNoAnnouncedFixAndEndsTheUploadUnderWay) {
  // Three seeds, each drawing its target between 1 and 600 from mt19937_64, so a failing seed
  // replays the same target.
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    std::mt19937_64 random(seed);
    const int target = std::uniform_int_distribution<int>(1, 600)(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": SIGTERM after the " + std::to_string(target) +
                 "th announced fix");
    testsupport::TempDir dir;
    std::atomic<int> announced{0};
    // The line callback may run while app is still being built, before self is set below, so it
    // checks for null; signalled lets at most one SIGTERM be sent.
    ChildProcess* self = nullptr;
    std::atomic<bool> signalled{false};
    ChildProcess app({velmora::testing::appExecutable(), "--bundle", velmora::testing::demoBundle(),
                      "--out", (dir / "out").string()},
                     {{"TRAILKEEP_HOME", (dir / "home").string()}}, [&](const std::string& line) {
                       // rfind with position 0 tests for the prefix only: a line counts when it
                       // starts with "event location ".
                       if (line.rfind("event location ", 0) == 0 && ++announced == target &&
                           !signalled.exchange(true) && self != nullptr) {
                         self->kill(SIGTERM);
                       }
                     });
    self = &app;
    auto exit = app.wait(kHangLimit);
    ASSERT_TRUE(exit) << app.output();
    // Fewer announced fixes than the target means the drive ended before the signal, and the trial
    // tests nothing.
    ASSERT_TRUE(signalled.load()) << "the drive ended first";
    EXPECT_NE(app.output().find("Terminating on SIGTERM"), std::string::npos) << app.output();

    std::set<std::string> kept = uuidsIn(dir / "home" / "Library" / "Application Support" /
                                             "GXLocationManager" / "gx_location_manager.sqlite",
                                         "locations");
    // The upload under way at the signal finished: what the server has, the
    // app no longer keeps to send again.
    for (const auto& uuid : uuidsIn(dir / "out" / "received.sqlite", "received")) {
      EXPECT_FALSE(kept.count(uuid)) << "received and still stored: " << uuid;
      kept.insert(uuid);
    }
    std::ifstream log(dir / "out" / "events.jsonl");
    std::string line;
    size_t checked = 0;
    while (std::getline(log, line)) {
      // Parsed without exceptions: a line that is not JSON comes back discarded, fails is_object
      // and is skipped.
      auto entry = platform::Dictionary::parse(line, nullptr, false);
      // A sample fix (of a motion change's sampling) is never stored.
      if (entry.is_object() && entry["event"] == "location" && entry["data"]["uuid"].is_string() &&
          entry["data"].value("sample", false) == false) {
        ++checked;
        EXPECT_TRUE(kept.count(entry["data"]["uuid"].get<std::string>()))
            << "announced, neither stored nor received: " << entry["data"]["uuid"];
      }
    }
    // Keeps the check from passing on a short log: at least 90 % of the target must have been
    // checked, e.g. target 600 needs 540 checked fixes.
    EXPECT_GE(checked * 10, static_cast<size_t>(target) * 9);
  }
}

}  // namespace
