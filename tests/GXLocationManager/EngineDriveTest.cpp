#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Sim/Scenario.hpp"
#include "Platform/Sim/ScenarioPlayer.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {
namespace {

using platform::sim::Scenario;
using platform::sim::ScenarioPlayer;

// The shipped delivery round, replayed end to end through the engine: the
// depot, the roads, six deliveries, the return, a termination and a relaunch.
class EngineDriveTest : public EngineTest {
 protected:
  // Seconds of stillness after which the engine turns stationary: the motion
  // trigger (10 s), then the stop timeout. 1.5 minutes keeps every pause of
  // the round (at most 60 s: lights, parking) clear of it, and every wait at
  // a door (at least 120 s) beyond it.
  static constexpr double kStopTimeoutMinutes = 1.5;
  static constexpr double kStillBeforeStationary = 10 + kStopTimeoutMinutes * 60;
  // The true speed below which the device counts as still.
  static constexpr double kStillSpeed = 0.4;

  // The still periods of the track (seconds after its start) long enough to
  // turn the engine stationary, leaving out those the app spends suspended
  // by the scenario (from "suspend" to the next "foreground"): a suspended
  // app runs no timer, so it cannot notice a stop.
  static std::vector<std::pair<double, double>> longStops(const Scenario& scenario) {
    using Type = platform::sim::ScenarioEvent::Type;
    std::vector<std::pair<double, double>> suspended;
    for (const auto& event : scenario.events().events()) {
      if (event.type == Type::Suspend) {
        suspended.emplace_back(event.at, scenario.duration());
      } else if (event.type == Type::Foreground && !suspended.empty() &&
                 suspended.back().second == scenario.duration()) {
        suspended.back().second = event.at;
      }
    }
    const auto& track = scenario.track();
    std::vector<std::pair<double, double>> stops;
    double begin = -1;
    for (double t = 0; t <= scenario.duration(); t += 1) {
      const bool still = track.stateAt(track.startTime() + t).speed < kStillSpeed;
      if (still && begin < 0) {
        begin = t;
      }
      if ((!still || t + 1 > scenario.duration()) && begin >= 0) {
        bool whileSuspended = false;
        for (const auto& [from, to] : suspended) {
          whileSuspended = whileSuspended || (begin < to && t > from);
        }
        if (t - begin > kStillBeforeStationary && !whileSuspended) {
          stops.emplace_back(begin, t);
        }
        begin = -1;
      }
    }
    return stops;
  }

  // The sequence with repeats of the same state merged.
  static std::vector<bool> collapsed(const std::vector<bool>& states) {
    std::vector<bool> out;
    for (bool s : states) {
      if (out.empty() || out.back() != s) {
        out.push_back(s);
      }
    }
    return out;
  }

  void recordStored() {
    engine().onLocation([this](const GXLocationManager::LocationRef& record) {
      if (record->type() <= GXLocationTypeTracking) {
        stored_.insert(record->uuid());
        storedAt_[record->uuid()] = now() - start_;
      }
      if (record->type() == GXLocationTypeMotionChange) {
        changes_.emplace_back(record->isMoving(), now() - start_);
      }
    });
  }

  double start_ = 0;
  std::set<std::string> stored_;
  std::map<std::string, double> storedAt_;
  // (moving, seconds after the start) of every motionchange, both processes.
  std::vector<std::pair<bool, double>> changes_;
};

TEST_F(EngineDriveTest, TheDepotDriveIsTrackedStoredAndUploaded) {
  platform::Error error;
  std::optional<Scenario> scenario = Scenario::loadDefault(error);
  ASSERT_TRUE(scenario) << error.message;
  server_.setDefaultReply({200, {}, "{}", "application/json"});
  const platform::Dictionary settings = {{"url", server_.url("/locations")},
                                         {"stopTimeout", kStopTimeoutMinutes},
                                         {"stopOnTerminate", false},
                                         {"logLevel", 2}};
  engine().configure(settings);
  recordStored();
  // The next process, as the device starts it after the termination.
  world().setRelaunchHandler([this](const platform::sim::LaunchOptions&) {
    GXLocationManager::endProcessForRelaunch();
    recordStored();
    engine().ready();
  });
  start_ = now();
  engine().start();
  loop().runUntilIdle();

  ScenarioPlayer player(*scenario);
  player.start();
  player.runToEnd();
  advance(60);
  drain();

  // Moving at the depot exit, stationary at each long stop, moving again;
  // the relaunch at the depot resumes stationary.
  const auto stops = longStops(*scenario);
  ASSERT_GE(stops.size(), 6u);
  std::vector<bool> states;
  for (const auto& [moving, at] : changes_) {
    states.push_back(moving);
  }
  std::vector<bool> expected;
  for (size_t i = 0; i < stops.size(); ++i) {
    if (i > 0) {
      expected.push_back(true);
    }
    expected.push_back(false);
  }
  EXPECT_EQ(collapsed(states), expected);
  // Each stationary change after the depot lies within its stop; the last
  // one, after the relaunch, at the depot again.
  std::vector<double> stationaryAt;
  for (size_t i = 1; i < changes_.size(); ++i) {
    if (!changes_[i].first && changes_[i - 1].first) {
      stationaryAt.push_back(changes_[i].second);
    }
  }
  ASSERT_EQ(stationaryAt.size(), stops.size() - 1);
  for (size_t i = 0; i < stationaryAt.size(); ++i) {
    EXPECT_GT(stationaryAt[i], stops[i + 1].first) << i;
    EXPECT_LT(stationaryAt[i], stops[i + 1].second) << i;
  }
  EXPECT_FALSE(changes_.back().first);
  ASSERT_GE(changes_.size(), 2u);
  EXPECT_FALSE(changes_[0].first);
  EXPECT_TRUE(changes_[1].first);
  EXPECT_GT(changes_[1].second, stops[0].second) << "moving only after leaving the depot";
  EXPECT_LT(changes_[1].second, stops[0].second + 60);

  // Every stored record reached the server; the store is empty.
  std::set<std::string> uploaded;
  for (const auto& request : server_.requests()) {
    platform::Dictionary body = platform::Dictionary::parse(request.body, nullptr, false);
    const platform::Dictionary& posted = body["location"];
    if (posted.is_object()) {
      uploaded.insert(posted.value("uuid", ""));
    }
    for (const auto& location : posted.is_array() ? posted : platform::Dictionary::array()) {
      uploaded.insert(location.value("uuid", ""));
    }
  }
  EXPECT_GT(stored_.size(), 500u) << "the drive was recorded";
  for (const auto& uuid : stored_) {
    if (uploaded.count(uuid) == 0) {
      ADD_FAILURE() << "never uploaded: the record of " << storedAt_[uuid] << " s";
      break;
    }
  }
  EXPECT_EQ(engine().getCount(), 0);
  // The odometer measures the road driven, through the tunnel too.
  EXPECT_NEAR(config().odometer() /
                  (scenario->track().length() + scenario->track().lengthBetweenSegments()),
              1, 0.01);
}

// An upload that a background insert sets off while the process ends (the
// reset waits for that queue, and main runs meanwhile) finishes in that
// process: its rows are deleted there and never sent again by the next one.
TEST_F(EngineDriveTest, AnUploadStartedWhileTheProcessEndsFinishesBeforeTheNextOne) {
  configureAndReady({{"url", server_.url("/locations")}, {"autoSync", false}, {"batchSync", true}});
  std::optional<std::string> uuid;
  engine().insertLocation(
      {{"timestamp", "2026-12-16T07:00:00.000Z"}}, [&](const std::string& u) { uuid = u; },
      [](const std::string&) {});
  drain();
  ASSERT_TRUE(uuid);

  server_.holdReplies();
  std::thread releaser([this] {
    if (server_.waitForHeld(1, 60)) {
      server_.releaseAll();
    }
  });
  // As an insert does when it finishes: it asks main for an upload, which the
  // reset's wait for this queue runs; the upload's own work then queues here
  // behind the reset's marker.
  GXQueue::sharedInstance().runInBackground([] {
    GXQueue::sharedInstance().runInMain([] { GXHttpService::sharedInstance().flush(true); });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!GXHttpService::sharedInstance().isBusy() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
  });
  GXLocationManager::endProcessForRelaunch();
  releaser.join();
  EXPECT_FALSE(GXHttpService::sharedInstance().isBusy()) << "the next process began mid-upload";
  loop().runUntil([] { return !GXHttpService::sharedInstance().isBusy(); }, 60);

  // The next process uploads what it finds stored.
  engine().ready();
  loop().runUntilIdle();
  GXHttpService::sharedInstance().flush(true);
  drain();
  size_t sent = 0;
  for (const auto& request : server_.requests()) {
    sent += request.body.find(*uuid) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(sent, 1u) << "the record was sent again after its upload succeeded";
  EXPECT_EQ(engine().getCount(), 0);
}

}  // namespace
}  // namespace gx::testing
