#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Location/LocationManager.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "tests/GXLocationManager/ConfigTestFixture.hpp"

namespace gx::testing {

// A device whose app declares background location and holds always
// permission, with no notification observers, no pending authorization
// decision and a fresh background-task manager. Main thread, on the virtual
// clock.
inline void setUpAuthorizedDevice() {
  platform::NotificationCenter::shared().removeAllObservers();
  LocationAuthorization::resetForTesting();
  platform::sim::SimWorld& world = platform::sim::SimWorld::shared();
  world.setInfoDictionary({{"UIBackgroundModes", {"location"}}});
  world.setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
  platform::MainLoop::shared().runUntilIdle();
  BackgroundTaskManager::resetForTesting();
}

// A request manager on a simulated device with always permission, its
// answers and errors recorded.
class LocationManagerTest : public ConfigTest {
 protected:
  struct Answer {
    platform::LocationFix fix;
    bool isSample;
  };

  void SetUp() override {
    ConfigTest::SetUp();
    platform::sim::SimWorld::resetForTesting();
    setUpAuthorizedDevice();
    manager_ = std::make_unique<LocationManager>();
    manager_->setLocationChangedBlock(
        [this](LocationManager&, const platform::LocationFix& fix, bool isSample) {
          answers_.push_back({fix, isSample});
        });
    manager_->setErrorBlock(
        [this](LocationManager&, const platform::Error& error) { errors_.push_back(error); });
  }

  void TearDown() override {
    manager_.reset();
    BackgroundTaskManager::resetForTesting();
    LocationAuthorization::resetForTesting();
    loop().runUntilIdle();
    ConfigTest::TearDown();
    platform::sim::SimWorld::resetForTesting();
  }

  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }
  LocationManager& manager() { return *manager_; }

  // The device obtains a moving fix of `accuracy` metres taken `ageSeconds`
  // ago; the loop then delivers it.
  void feed(double accuracy, double ageSeconds = 0, double latitude = 52.52) {
    platform::LocationFix fix;
    fix.latitude = latitude;
    fix.longitude = 13.405;
    fix.horizontalAccuracy = accuracy;
    fix.speed = 8;
    fix.course = 90;
    fix.timestamp = now() - ageSeconds;
    world().feedFix(fix);
    loop().runUntilIdle();
  }

  std::unique_ptr<LocationManager> manager_;
  std::vector<Answer> answers_;
  std::vector<platform::Error> errors_;
};

}  // namespace gx::testing
