/*
 * Provides gtest support for location-manager tests on a simulated device. SimTest resets the
 * shared SimWorld and the notification observers around each test, then grants AuthorizedAlways.
 * RecordingDelegate logs each delegate callback as one string in order, and keeps fixes and errors
 * apart so tests can check both sequence and content. fixAt turns metre offsets from the depot
 * into a fix, and drive advances the virtual clock, feeds that fix and drains the loop, so
 * callbacks have arrived by the time the test checks them.
 */
#pragma once

#include <string>
#include <vector>

#include <cmath>

#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace simtest {

// A depot on the edge of town; tests move around it.
inline constexpr double kDepotLat = 52.5200;
inline constexpr double kDepotLon = 13.4050;

// Records every delegate callback as a line, in order.
class RecordingDelegate : public platform::LocationManagerDelegate {
 public:
  // One string per callback; region and error events append the identifier or code after a space,
  // which count() must then match in full.
  std::vector<std::string> events;
  std::vector<platform::LocationFix> fixes;
  std::vector<platform::Error> errors;

  void didUpdateLocations(platform::PlatformLocationManager&,
                          const std::vector<platform::LocationFix>& locations) override {
    // A batch of several fixes adds all of them to fixes but only one "fix" to events, so
    // count("fix") counts deliveries, not fixes.
    fixes.insert(fixes.end(), locations.begin(), locations.end());
    events.push_back("fix");
  }
  void didFailWithError(platform::PlatformLocationManager&, const platform::Error& error) override {
    errors.push_back(error);
    events.push_back("error " + std::to_string(error.code));
  }
  void didChangeAuthorizationStatus(platform::PlatformLocationManager&,
                                    platform::LocationAuthorizationStatus status) override {
    // The status is logged as its integer value, so tests compare against the enum's underlying
    // number.
    events.push_back("auth " + std::to_string(static_cast<int>(status)));
  }
  void didEnterRegion(platform::PlatformLocationManager&,
                      const platform::CircularRegion& region) override {
    events.push_back("enter " + region.identifier());
  }
  void didExitRegion(platform::PlatformLocationManager&,
                     const platform::CircularRegion& region) override {
    events.push_back("exit " + region.identifier());
  }
  void didStartMonitoringForRegion(platform::PlatformLocationManager&,
                                   const platform::CircularRegion& region) override {
    events.push_back("start " + region.identifier());
  }
  void monitoringDidFailForRegion(platform::PlatformLocationManager&,
                                  const platform::CircularRegion& region,
                                  const platform::Error& error) override {
    // Region monitoring failures also go into errors, so errors mixes both kinds; events tells
    // them apart as "fail" or "error".
    errors.push_back(error);
    events.push_back("fail " + region.identifier());
  }
  void didPauseLocationUpdates(platform::PlatformLocationManager&) override {
    events.push_back("pause");
  }
  void didResumeLocationUpdates(platform::PlatformLocationManager&) override {
    events.push_back("resume");
  }

  // Exact string match: count("enter") never matches "enter depot", so region events need the
  // identifier.
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (const auto& e : events) {
      n += e == event ? 1 : 0;
    }
    return n;
  }
};

// A fresh device on the virtual clock, permission granted, app active.
class SimTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    // The world and notification center are process-wide singletons, so they are reset to keep an
    // earlier test's regions, fixes and observers out of this one.
    platform::sim::SimWorld::resetForTesting();
    platform::NotificationCenter::shared().removeAllObservers();
    // Every test starts authorized; a test of refused permission must change this itself.
    world().setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
  }
  void TearDown() override {
    VirtualTimeTest::TearDown();
    // Reset again on the way out, so nothing a test registered outlives it.
    platform::sim::SimWorld::resetForTesting();
    platform::NotificationCenter::shared().removeAllObservers();
  }

  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }

  // A fix `north` and `east` metres from the depot, one second after the last.
  platform::LocationFix fixAt(double north, double east, double speed = 10,
                              double accuracy = 5) const {
    platform::LocationFix fix;
    double lat = 0;
    double lon = 0;
    // Two legs: first north or south from the depot, then east or west from that point, with the
    // sign choosing the bearing and the distance taken as absolute. For example, fixAt(-100, 50)
    // goes 100 m at bearing 180, then 50 m at bearing 90.
    platform::Geodesy::destination(kDepotLat, kDepotLon, north >= 0 ? 0 : 180, std::abs(north), lat,
                                   lon);
    platform::Geodesy::destination(lat, lon, east >= 0 ? 90 : 270, std::abs(east), fix.latitude,
                                   fix.longitude);
    fix.horizontalAccuracy = accuracy;
    fix.speed = speed;
    // The stamp is the virtual clock's current time; it is one second after the previous fix only
    // because drive advances the clock before calling here.
    fix.timestamp = now();
    return fix;
  }
  // Moves the clock a second and feeds the fix, then runs what it posted.
  void drive(double north, double east, double speed = 10) {
    advance(1);
    world().feedFix(fixAt(north, east, speed));
    // Delivers what feedFix posted, so the delegate's events already include this fix when drive
    // returns.
    loop().runUntilIdle();
  }
};

}  // namespace simtest
