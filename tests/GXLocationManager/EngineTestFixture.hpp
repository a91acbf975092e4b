#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXBackgroundWork.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Http/GXHttpService.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/MotionDetector/GXMotionDetector.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "tests/GXLocationManager/RecordsTestFixture.hpp"
#include "tests/support/LocalHttpServer.hpp"

namespace gx::testing {

// The whole engine on a simulated device, over the private folders, user
// defaults and keychain of `RecordsTest`: always permission, the "location"
// background mode, Wi-Fi to a local server, the log captured. `relaunch`
// plays the next process over the same files, as the device would start it.
class EngineTest : public RecordsTest {
 protected:
  // A depot on the edge of town; fixes move east of it.
  static constexpr double kDepotLat = 52.5200;
  static constexpr double kDepotLon = 13.4050;

  static GXLocationManager::FixRef ref(const platform::LocationFix& fix) {
    return std::make_shared<const platform::LocationFix>(fix);
  }

  void SetUp() override {
    RecordsTest::SetUp();
    platform::NotificationCenter::shared().removeAllObservers();
    world().setInfoDictionary({{"UIBackgroundModes", {"location", "fetch"}}});
    world().setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
    world().setNetwork(platform::sim::NetworkType::WiFi);
    loop().runUntilIdle();
    GXLocationManager::endProcessForRelaunch();
    config().updateWithDictionary({{"logLevel", 5}});
  }

  void TearDown() override {
    drain();
    GXLocationManager::endProcessForRelaunch();
    loop().runUntilIdle();
    RecordsTest::TearDown();
  }

  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }
  GXLocationManager& engine() { return GXLocationManager::sharedInstance(); }
  GXMotionDetector& detector() { return GXMotionDetector::sharedInstance(); }

  // Settings, then the first ready (as the bridge's first ready does); the
  // log at verbose unless `settings` says otherwise.
  void configureAndReady(platform::Dictionary settings) {
    if (!settings.contains("logLevel")) {
      settings["logLevel"] = 5;
    }
    engine().configure(settings);
    loop().runUntilIdle();
  }

  // Settings and ready, listening, the odometer at 0, then started moving
  // or stationary: the motionchange acquisition runs.
  void startTracking(const platform::Dictionary& settings, bool moving) {
    configureAndReady(settings);
    listen();
    config().setOdometer(0);
    config().setIsMoving(moving);
    engine().start();
    loop().runUntilIdle();
  }

  // Records what the listeners of the main events receive.
  void listen() {
    engine().onLocation(
        [this](const GXLocationManager::LocationRef& record) { locations_.push_back(record); },
        [this](const platform::Error& error) { locationErrors_.push_back(error); });
    engine().onMotionChange(
        [this](const GXLocationManager::LocationRef& record) { motionChanges_.push_back(record); });
  }

  // Whether each motionchange was moving, in order.
  std::vector<bool> motionChangeStates() const {
    std::vector<bool> states;
    for (const auto& record : motionChanges_) {
      states.push_back(record->isMoving());
    }
    return states;
  }

  // A fix `east` metres east of the depot, taken `age` seconds ago.
  platform::LocationFix fixAt(double east, double accuracy = 5, double speed = 0, double age = 0) {
    platform::LocationFix fix;
    platform::Geodesy::destination(kDepotLat, kDepotLon, 90, east, fix.latitude, fix.longitude);
    fix.altitude = 34;
    fix.horizontalAccuracy = accuracy;
    fix.verticalAccuracy = 3;
    fix.speed = speed;
    fix.course = speed > 0 ? 90 : -1;
    fix.timestamp = now() - age;
    return fix;
  }

  // The device obtains `fix`; the loop delivers it.
  void feed(const platform::LocationFix& fix) {
    world().feedFix(fix);
    loop().runUntilIdle();
  }

  // One second per fix at `speed` m/s from `fromEast`, for `seconds`.
  // Answers the position reached.
  double drive(double fromEast, double speed, int seconds, double accuracy = 5) {
    double east = fromEast;
    for (int i = 0; i < seconds; ++i) {
      advance(1);
      east += speed;
      feed(fixAt(east, accuracy, speed));
    }
    return east;
  }

  // Background inserts and uploads finished, their answers delivered. Main
  // keeps running while it waits: work finishing there may need it.
  void drain() {
    ASSERT_EQ(GXBackgroundWork::settle({}, {}, GXBackgroundWork::kDrainLimitSeconds),
              GXBackgroundWork::Outcome::Settled);
  }

  // Ends the process and starts the next one over the same files; the new
  // engine is created and readied as the bridge would, `beforeReady` running
  // in the new process just before its ready (to listen or plant state).
  void relaunch(bool inBackground, std::function<void()> beforeReady = {}) {
    drain();
    world().setRelaunchHandler([this, beforeReady](const platform::sim::LaunchOptions&) {
      GXLocationManager::endProcessForRelaunch();
      locations_.clear();
      motionChanges_.clear();
      engine();
      listen();
      if (beforeReady) {
        beforeReady();
      }
      engine().ready();
    });
    world().terminate();
    platform::sim::LaunchOptions options;
    options.inBackground = inBackground;
    world().relaunch(options);
    loop().runUntilIdle();
  }

  using RecordsTest::countLines;
  // Lines at any level whose message contains `text`.
  size_t countLines(const std::string& text) {
    size_t n = 0;
    for (LogFlag flag :
         {LogFlag::Error, LogFlag::Warning, LogFlag::Info, LogFlag::Debug, LogFlag::Verbose}) {
      n += countLines(flag, text);
    }
    return n;
  }

  testsupport::LocalHttpServer server_;
  std::vector<GXLocationManager::LocationRef> locations_;
  std::vector<GXLocationManager::LocationRef> motionChanges_;
  std::vector<platform::Error> locationErrors_;
};

}  // namespace gx::testing
