#pragma once

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "tests/support/TempDir.hpp"

namespace benchsupport {

// A fresh app on a simulated device with always permission, on the virtual
// clock, its folders, user defaults, keychain and engine database in `dir`,
// with a default configuration and the log off.
inline void openPrivateDevice(const testsupport::TempDir& dir) {
  gx::GXLog::sharedInstance().setSystemLogEnabled(false);
  gx::GXLog::sharedInstance().setLogLevel(0);
  platform::Clock::shared().useVirtualTime(1797408000.0);
  platform::MainLoop::shared().startAfresh();
  platform::sim::SimWorld::resetForTesting();
  platform::NotificationCenter::shared().removeAllObservers();
  platform::sim::SimWorld::shared().setAuthorization(
      platform::LocationAuthorizationStatus::AuthorizedAlways);
  platform::Paths::shared().useRoot(dir.path() / "root");
  platform::UserDefaults::resetStandardForTesting(dir / "defaults.cbor");
  platform::Keychain::resetSharedForTesting(dir / "keychain.cbor");
  gx::GXConfig::resetForTesting();
  gx::GXConfig::sharedInstance().updateWithDictionary({{"logLevel", 0}});
  gx::GXLog::sharedInstance().setLogLevel(0);
  gx::DatabaseQueue::resetForTesting();
  gx::LocationDAO::resetForTesting();
  gx::GeofenceDAO::resetForTesting();
  gx::DatabaseQueue::sharedInstance().setDatabasePath(dir.path() / "engine");
}

}  // namespace benchsupport
