#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Geofence/StateChange.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "tests/GXLocationManager/LocationManagerTestFixture.hpp"
#include "tests/GXLocationManager/RecordsTestFixture.hpp"

namespace gx::testing {

// A geofence manager over a real engine database on a simulated device with
// always permission, tracking enabled, its "geofence" and "geofenceschange"
// deliveries recorded. Positions are given as metres east of a fixed origin.
class GeofenceManagerTest : public RecordsTest {
 protected:
  static constexpr double kOriginLatitude = 45.5;
  static constexpr double kOriginLongitude = -73.6;

  void SetUp() override {
    RecordsTest::SetUp();
    // Only what the engine flushes reaches the file before a kill.
    platform::UserDefaults::holdWriteBehindForTesting(true);
    setUpAuthorizedDevice();
    openDatabase();
    config().updateWithDictionary({{"autoSync", false}});
    config().setEnabled(true);
    // The settings were written long before any process of a test ends.
    platform::UserDefaults::standard().synchronize();
    // The lines counted here are those from the test's own start on.
    clearLines();
    // A new process: no polygon under test, no confirmation run.
    StateChange::clear();
    GXGeofencing::resetForTesting();
    mainThread_ = std::this_thread::get_id();
    other_ = std::make_shared<platform::PlatformLocationManager>();
    makeManager();
  }

  void TearDown() override {
    manager_.reset();
    other_.reset();
    StateChange::clear();
    GXGeofencing::resetForTesting();
    BackgroundTaskManager::resetForTesting();
    LocationAuthorization::resetForTesting();
    loop().runUntilIdle();
    platform::NotificationCenter::shared().removeAllObservers();
    platform::UserDefaults::holdWriteBehindForTesting(false);
    RecordsTest::TearDown();
  }

  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }
  GXGeofenceManager& manager() { return *manager_; }

  // A new manager in place of the current one, as a new process makes it;
  // the app's regions stay with the platform.
  void makeManager() {
    manager_.reset();
    manager_ = std::make_unique<GXGeofenceManager>();
    manager_->onGeofence([this](const std::shared_ptr<const GXGeofenceEvent>& event) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread_);
      events_.push_back(event);
    });
    manager_->onGeofencesChange([this](const std::shared_ptr<const GXGeofencesChangeEvent>& e) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread_);
      changes_.push_back(e);
    });
  }

  // The coordinate `east` metres east and `north` metres north of the origin.
  static platform::LocationFix fixAt(double east, double north, double accuracy, double time) {
    platform::LocationFix fix;
    double latitude = kOriginLatitude;
    double longitude = kOriginLongitude;
    if (north != 0) {
      platform::Geodesy::destination(latitude, longitude, north > 0 ? 0 : 180, std::abs(north),
                                     latitude, longitude);
    }
    if (east != 0) {
      platform::Geodesy::destination(latitude, longitude, east > 0 ? 90 : 270, std::abs(east),
                                     latitude, longitude);
    }
    fix.latitude = latitude;
    fix.longitude = longitude;
    fix.horizontalAccuracy = accuracy;
    fix.verticalAccuracy = 5;
    fix.speed = 1;
    fix.course = 90;
    fix.timestamp = time;
    return fix;
  }
  platform::LocationFix here(double east, double north = 0, double accuracy = 10) {
    return fixAt(east, north, accuracy, now());
  }

  // A circular geofence centred `east` metres east of the origin.
  static std::shared_ptr<GXGeofence> circle(const std::string& id, double east, double radius,
                                            bool entry = true, bool exit = true, bool dwell = false,
                                            double loiteringDelay = 0) {
    platform::LocationFix centre = fixAt(east, 0, 0, 0);
    return std::make_shared<GXGeofence>(id, radius, centre.latitude, centre.longitude, entry, exit,
                                        dwell, loiteringDelay);
  }

  // Stores `geofences`, answering the failure message or "" on success.
  std::string create(const std::vector<std::shared_ptr<GXGeofence>>& geofences) {
    std::optional<std::string> answer;
    manager().create(
        geofences, [&] { answer = ""; }, [&](const std::string& message) { answer = message; });
    loop().runUntilIdle();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or("(no answer)");
  }
  std::string destroy(const std::vector<std::string>& identifiers) {
    std::optional<std::string> answer;
    manager().destroy(
        identifiers, [&] { answer = ""; }, [&](const std::string& message) { answer = message; });
    loop().runUntilIdle();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or("(no answer)");
  }

  // The device is at `fix`: the world learns it (crossings follow), then the
  // engine hands it to the manager, as the location pipeline does.
  void moveTo(const platform::LocationFix& fix, bool isMoving = true) {
    world().feedFix(fix);
    loop().runUntilIdle();
    manager().setLocation(fix, isMoving);
    loop().runUntilIdle();
  }
  // Only the world learns it: crossings and the manager's own requests.
  void feed(const platform::LocationFix& fix) {
    world().feedFix(fix);
    loop().runUntilIdle();
  }
  // Lets the buffer after a store change run out (with a margin, so the
  // clock's rounding cannot leave it just short).
  void afterBuffer() { advance(GXGeofenceManager::kBufferInterval + 0.05); }
  // Starts the manager and makes its first evaluation at `fix`.
  void startAt(const platform::LocationFix& fix) {
    manager().start();
    moveTo(fix);
  }

  std::vector<platform::CircularRegion> regions() { return other_->monitoredRegions(); }
  // Geofence identifiers of this manager's regions, sorted.
  std::vector<std::string> registered() {
    std::vector<std::string> ids;
    for (const auto& region : regions()) {
      if (auto id = GXGeofenceManager::geofenceIdentifier(region.identifier())) {
        ids.push_back(*id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // A region registered by someone else (an earlier run, the engine's
  // stationary region).
  void registerRegion(const std::string& identifier, double east, double radius) {
    platform::LocationFix centre = fixAt(east, 0, 0, 0);
    other_->startMonitoringForRegion(
        platform::CircularRegion(centre.latitude, centre.longitude, radius, identifier));
    loop().runUntilIdle();
  }

  size_t linesFrom(const std::string& function, const std::string& message) const {
    return log_.count([&](const LogMessage& line) {
      return line.function == function && line.message == message;
    });
  }
  size_t linesContaining(const std::string& text) const { return log_.countLines(text); }

  static std::vector<std::string> ids(const std::vector<std::shared_ptr<const GXGeofence>>& list) {
    std::vector<std::string> out;
    for (const auto& geofence : list) {
      out.push_back(geofence->identifier());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
  }
  // The actions reported for one geofence, in order.
  std::vector<std::string> actionsOf(const std::string& identifier) const {
    std::vector<std::string> out;
    for (const auto& event : events_) {
      if (event->identifier() == identifier) {
        out.push_back(event->action());
      }
    }
    return out;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& event : events_) {
      out.push_back(event->action() + " " + event->identifier());
    }
    return out;
  }

  std::unique_ptr<GXGeofenceManager> manager_;
  std::shared_ptr<platform::PlatformLocationManager> other_;
  std::vector<std::shared_ptr<const GXGeofenceEvent>> events_;
  std::vector<std::shared_ptr<const GXGeofencesChangeEvent>> changes_;
  std::thread::id mainThread_;
};

}  // namespace gx::testing
