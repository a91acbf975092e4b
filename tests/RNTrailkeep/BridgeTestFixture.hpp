#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTBridge.hpp"
#include "Platform/ReactNative/RCTBridgeModule.hpp"
#include "RNTrailkeep/RNTrailkeep.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {

// What the test bundle reported: {"kind", "name", "value"} in arrival order.
// It outlives the probe module, which the runtime owns.
class ScriptReports {
 public:
  static ScriptReports& shared();
  void add(const platform::Dictionary& report);
  void clear();
  std::vector<platform::Dictionary> all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<platform::Dictionary> reports_;
};

// The native module the test bundle reports through.
class BridgeProbe : public rn::RCTBridgeModule {
 public:
  BridgeProbe();
  void report(const platform::Dictionary& value);
};

// The engine on the simulated device with a script runtime running
// tests/RNTrailkeep/bridge_test.js, so every call goes through the real script
// engine, the module's method queue and the engine's threads.
class BridgeTest : public EngineTest, public rn::RCTBridgeDelegate {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::optional<std::string> sourceURLForBridge(rn::RCTBridge& bridge) override;

  // Starts a runtime on the test bundle and lets the script listen to every
  // event when `listen`.
  void launch(bool listen = true);
  // Shuts the runtime down (the module goes with it).
  void shutdown();
  // Ends the process and starts the next over the same files, as a terminate
  // and a (background) relaunch do; `beforeLaunch` runs in the new process
  // before its runtime starts.
  void relaunchProcess(bool inBackground, const std::function<void()>& beforeLaunch = {});

  // Adds the geofence "dock" (entry only), 200 m around a point some 1.4 km
  // east of the depot, from the script.
  void addDock();
  // Drives east from `fromEast` at 15 m/s until a "geofence" event reached
  // the script (two minutes at most); answers the position reached.
  double driveUntilGeofence(double fromEast);

  // Runs `T[name](args...)` in the script and answers what it resolved with.
  platform::Dictionary run(const std::string& name,
                           const platform::Dictionary& args = platform::Dictionary::array());
  // Starts `T[name](args...)` without waiting; `awaitRun` waits for it.
  void startRun(const std::string& name,
                const platform::Dictionary& args = platform::Dictionary::array());
  platform::Dictionary awaitRun(const std::string& name);
  // One script call of the module's `method`; answers {"id", "side", "args"}.
  platform::Dictionary call(const std::string& method,
                            const platform::Dictionary& args = platform::Dictionary::array());

  // Bodies of the events `name` the script received, in order.
  std::vector<platform::Dictionary> events(const std::string& name) const;
  bool waitForEvent(const std::string& name, size_t count = 1);
  // Runs main until `done`, or until nothing more can happen at this virtual
  // moment (the script, main and the engine's work off main all idle), so a
  // wait for something only a later moment brings fails at once; answers
  // `done()`.
  bool waitUntil(const std::function<bool()>& done);
  // Script calls whose reply callbacks were answered other than exactly once.
  std::vector<std::string> callsNotAnsweredOnce() const;

  std::shared_ptr<RNTrailkeep> module() const;
  rn::RCTBridge& bridge() { return *bridge_; }

  std::unique_ptr<rn::RCTBridge> bridge_;

 private:
  std::map<std::string, size_t> runsDone_;
};

}  // namespace gx::testing
