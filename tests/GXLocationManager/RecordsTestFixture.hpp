/*
 * Shared fixture for record and store tests. It points the app's folders, user defaults and
 * keychain at a temporary directory and sets boot time one hour before the virtual epoch. It also
 * captures the log at level 5 and resets the config and the database and DAO singletons, so each
 * test starts empty. TearDown undoes these and returns paths and boot time to the system. relaunch
 * resets the stores, reloads defaults, keychain and config from the same files, and reopens the
 * database, like a new process.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/GXMotionActivitySource.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace gx::testing {

// A motion activity reading a test sets.
class FixedMotionActivity : public GXMotionActivitySource {
 public:
  // A nullopt activity means currentActivity reports no reading.
  explicit FixedMotionActivity(std::optional<Activity> activity) : activity_(std::move(activity)) {}
  std::optional<Activity> currentActivity() const override { return activity_; }

 private:
  std::optional<Activity> activity_;
};

// Records and stores over private folders on the virtual clock: the app's
// folders, user defaults and keychain live in a temporary folder, the log is
// captured, and `relaunch` plays a new process over the same files.
class RecordsTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    platform::sim::SimWorld::resetForTesting();
    // Boot time 3600 s before the virtual epoch means the device has been up one hour when a test
    // starts.
    platform::Clock::shared().setBootTime(testsupport::kVirtualEpoch - 3600);
    platform::Paths::shared().useRoot(dir_.path() / "root");
    GXLog::sharedInstance().setSystemLogEnabled(false);
    GXLog::sharedInstance().setLogLevel(5);
    log_.start();
    platform::UserDefaults::resetStandardForTesting(dir_ / "defaults.cbor");
    platform::Keychain::resetSharedForTesting(dir_ / "keychain.cbor");
    GXConfig::resetForTesting();
    // Clears any activity source a previous test installed.
    GXMotionActivitySource::install(nullptr);
    resetStores();
  }

  void TearDown() override {
    resetStores();
    GXMotionActivitySource::install(nullptr);
    log_.stop();
    // Level 0 after capture stops; SimWorld is reset only after VirtualTimeTest::TearDown.
    GXLog::sharedInstance().setLogLevel(0);
    GXConfig::resetForTesting();
    platform::UserDefaults::resetStandardForTesting(std::nullopt);
    platform::Keychain::resetSharedForTesting(std::nullopt);
    platform::Clock::shared().clearBootTimeOverride();
    platform::Paths::shared().useSystemRoot();
    VirtualTimeTest::TearDown();
    platform::sim::SimWorld::resetForTesting();
  }

  // The database queue is reset before both DAOs; SetUp, TearDown and relaunch all use this.
  static void resetStores() {
    DatabaseQueue::resetForTesting();
    LocationDAO::resetForTesting();
    GeofenceDAO::resetForTesting();
  }

  GXConfig& config() { return GXConfig::sharedInstance(); }
  std::filesystem::path engineFolder() const { return dir_.path() / "engine"; }

  // Opens the engine database as a start-up does.
  void openDatabase() { DatabaseQueue::sharedInstance().setDatabasePath(engineFolder()); }
  // A new process over the same files.
  void relaunch(bool killed = false) {
    // SetUp never opens the database, so relaunch, or a test calling openDatabase, is what points
    // it at engineFolder.
    resetStores();
    if (killed) {
      // Killed without notice: user defaults not yet written are lost.
      platform::UserDefaults::killStandardForTesting(dir_ / "defaults.cbor");
    } else {
      platform::UserDefaults::resetStandardForTesting(dir_ / "defaults.cbor");
    }
    platform::Keychain::resetSharedForTesting(dir_ / "keychain.cbor");
    GXConfig::resetForTesting();
    openDatabase();
  }

  void configure(const platform::Dictionary& values) { config().updateWithDictionary(values); }

  // Only position and timestamp vary; the other fields get fixed non-integer values a test can
  // compare against.
  static platform::LocationFix fixAt(double latitude, double longitude, double timestamp) {
    platform::LocationFix fix;
    fix.latitude = latitude;
    fix.longitude = longitude;
    fix.altitude = 12.345;
    fix.horizontalAccuracy = 5.555;
    fix.verticalAccuracy = 3.333;
    fix.speed = 1.005;
    fix.course = 90.125;
    fix.timestamp = timestamp;
    return fix;
  }

  // Delegates to the log capture; clearLines lets a test count only lines written after a given
  // point.
  size_t countLines(LogFlag flag, const std::string& text) const {
    return log_.countLines(flag, text);
  }
  void clearLines() { log_.clear(); }

  testsupport::TempDir dir_;
  testsupport::LogCapture log_;
};

}  // namespace gx::testing
