/*
 * Implements the bridge fixture. The test bundle reports through the BridgeProbe module into the
 * process-wide ScriptReports list, and `awaitRun`, `events` and `callsNotAnsweredOnce` read that
 * list back, filtered by report kind and name. A step starts by evaluating `T.run(name, args...)`
 * in the runtime. `awaitRun` counts "done" reports per name, so repeated runs of one step each get
 * their own answer. `waitUntil` drives the loop through `GXBackgroundWork::settle` until a
 * condition holds or the bridge goes idle. SetUp clears the reports and starts console capture
 * before any launch, and TearDown shuts the runtime down before stopping capture.
 */
#include "tests/RNTrailkeep/BridgeTestFixture.hpp"

#include <filesystem>
#include <utility>

#include "GXLocationManager/GXBackgroundWork.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/SourceTree.hpp"
#include "Platform/ReactNative/FileURL.hpp"
#include "Platform/ReactNative/RCTModuleRegistry.hpp"

namespace gx::testing {
namespace {

using platform::Dictionary;

// Registering at static initialisation makes the probe available as "BridgeProbe" to every runtime
// the fixture starts; the bool only exists so the call runs.
[[maybe_unused]] const bool kProbeRegistered = rn::RCTRegisterModule<BridgeProbe>("BridgeProbe");

// Real seconds a script step may take on a loaded machine; reached only by
// a stuck thread, since a wait ends once nothing more can happen.
constexpr double kStepLimit = 120;

}  // namespace

// The instance is created once and never deleted, so the same list stays reachable from every test
// and thread until the process exits.
ScriptReports& ScriptReports::shared() {
  static auto* reports = new ScriptReports();
  return *reports;
}

void ScriptReports::add(const Dictionary& report) {
  std::lock_guard lock(mutex_);
  reports_.push_back(report);
}

void ScriptReports::clear() {
  std::lock_guard lock(mutex_);
  reports_.clear();
}

// Returns a copy taken under the lock, so callers can iterate it while the script keeps adding
// reports.
std::vector<Dictionary> ScriptReports::all() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

BridgeProbe::BridgeProbe() {
  // "report" is the only method the script can call on the probe; each call appends one report
  // object.
  exportMethod("report", &BridgeProbe::report);
}

void BridgeProbe::report(const Dictionary& value) {
  ScriptReports::shared().add(value);
}

// The shared list is cleared here, so reports left by an earlier test cannot satisfy this test's
// waits.
void BridgeTest::SetUp() {
  EngineTest::SetUp();
  ScriptReports::shared().clear();
  platform::Console::shared().startCapture();
}

// The runtime is shut down while the console is still captured and before the engine base tears
// down.
void BridgeTest::TearDown() {
  shutdown();
  platform::Console::shared().stopCapture();
  EngineTest::TearDown();
}

// Every runtime loads `tests/RNTrailkeep/bridge_test.js` from the source tree as a file URL.
std::optional<std::string> BridgeTest::sourceURLForBridge(rn::RCTBridge&) {
  return rn::FileURL::fromPath(std::filesystem::path(platform::sourceTreeDirectory()) / "tests" /
                               "RNTrailkeep" / "bridge_test.js");
}

void BridgeTest::launch(bool listen) {
  bridge_ = std::make_unique<rn::RCTBridge>(*this);
  bridge_->start();
  // A failed ASSERT here returns only from launch, not from the calling test, so the test carries
  // on after the recorded failure.
  ASSERT_TRUE(waitUntil([this] { return bridge_->state() == rn::RCTBridge::State::Running; }));
  if (listen) {
    // The "listen" step must answer 15; any other value fails here.
    EXPECT_EQ(run("listen"), 15);
  }
}

void BridgeTest::shutdown() {
  // Destroying the bridge takes its runtime and modules with it; `runUntilIdle` then runs the
  // main-loop work that teardown queued.
  bridge_.reset();
  loop().runUntilIdle();
}

void BridgeTest::relaunchProcess(bool inBackground, const std::function<void()>& beforeLaunch) {
  shutdown();
  drain();
  // The handler runs in the relaunched process: it ends the engine's process state first, then
  // runs `beforeLaunch`, all before `launch` below starts a runtime.
  world().setRelaunchHandler([beforeLaunch](const platform::sim::LaunchOptions&) {
    GXLocationManager::endProcessForRelaunch();
    if (beforeLaunch) {
      beforeLaunch();
    }
  });
  world().terminate();
  platform::sim::LaunchOptions options;
  options.inBackground = inBackground;
  world().relaunch(options);
  loop().runUntilIdle();
  ScriptReports::shared().clear();
  // This must be cleared with the reports. Otherwise `awaitRun` would ask for, say, the fourth
  // "call" done report while the fresh list only ever holds new ones from the first.
  runsDone_.clear();
  launch();
}

void BridgeTest::startRun(const std::string& name, const Dictionary& args) {
  // The name and each argument are dumped as JSON and used as script literals. For example,
  // `call("getOdometer")` evaluates `T.run("call", "getOdometer", []);`.
  std::string source = "T.run(" + Dictionary(name).dump();
  for (const auto& arg : args) {
    source += ", " + arg.dump();
  }
  bridge_->evaluateScript(source + ");", "step.js");
}

Dictionary BridgeTest::awaitRun(const std::string& name) {
  // `wanted` is the ordinal of this wait for `name`. The second `awaitRun("call")` skips the first
  // "done" report named "call" and answers the value of the second.
  size_t wanted = ++runsDone_[name];
  std::optional<Dictionary> answer;
  bool done = waitUntil([&] {
    size_t seen = 0;
    for (const auto& report : ScriptReports::shared().all()) {
      if (report["kind"] == "done" && report["name"] == name && ++seen == wanted) {
        answer = report["value"];
        return true;
      }
    }
    return false;
  });
  // On timeout the test continues with a null Dictionary, so later checks fail on that value
  // instead of crashing.
  EXPECT_TRUE(done) << "script step " << name << " did not finish";
  return answer.value_or(Dictionary());
}

Dictionary BridgeTest::run(const std::string& name, const Dictionary& args) {
  startRun(name, args);
  return awaitRun(name);
}

Dictionary BridgeTest::call(const std::string& method, const Dictionary& args) {
  // The method and its argument array become the two arguments of the script's "call" step.
  return run("call", Dictionary::array({method, args}));
}

void BridgeTest::addDock() {
  EXPECT_EQ(call("addGeofence", Dictionary::array({{{"identifier", "dock"},
                                                    {"radius", 200},
                                                    {"latitude", kDepotLat},
                                                    {"longitude", kDepotLon + 0.02},
                                                    {"notifyOnEntry", true}}}))["side"],
            "success");
}

double BridgeTest::driveUntilGeofence(double fromEast) {
  double east = fromEast;
  // Each step moves virtual time by 1 and the position 15 further east, for at most 120 steps;
  // starting from 0, the tenth fix is at 150. If an event was already seen, no fix is fed and
  // `fromEast` is returned.
  for (int i = 0; i < 120 && events("geofence").empty(); ++i) {
    advance(1);
    east += 15;
    feed(fixAt(east, 5, 15));
  }
  // The loop can end with the last fix's event still in flight, so the wait for it comes after the
  // loop.
  EXPECT_TRUE(waitForEvent("geofence"));
  return east;
}

std::vector<Dictionary> BridgeTest::events(const std::string& name) const {
  std::vector<Dictionary> bodies;
  for (const auto& report : ScriptReports::shared().all()) {
    if (report["kind"] == "event" && report["name"] == name) {
      bodies.push_back(report["value"]);
    }
  }
  return bodies;
}

bool BridgeTest::waitForEvent(const std::string& name, size_t count) {
  return waitUntil([&] { return events(name).size() >= count; });
}

bool BridgeTest::waitUntil(const std::function<bool()>& done) {
  // The real-time limit only catches a thread that is stuck.
  GXBackgroundWork::settle([this] { return bridge_ == nullptr || bridge_->isIdle(); }, done,
                           kStepLimit);
  // `done` is evaluated again, since settle can stop on idleness without it holding.
  return done();
}

std::vector<std::string> BridgeTest::callsNotAnsweredOnce() const {
  // Maps each call id to its method name and reply count. A call report sets the count to 0. A
  // reply whose id has no call report creates an entry with an empty name, and it is listed if its
  // count is not 1.
  std::map<int64_t, std::pair<std::string, int>> calls;
  for (const auto& report : ScriptReports::shared().all()) {
    if (report["kind"] == "call") {
      calls[report["value"].get<int64_t>()] = {report["name"].get<std::string>(), 0};
    } else if (report["kind"] == "reply") {
      ++calls[report["value"]["id"].get<int64_t>()].second;
    }
  }
  std::vector<std::string> wrong;
  for (const auto& [id, entry] : calls) {
    if (entry.second != 1) {
      wrong.push_back(entry.first + " #" + std::to_string(id) + " answered " +
                      std::to_string(entry.second) + " times");
    }
  }
  return wrong;
}

std::shared_ptr<RNTrailkeep> BridgeTest::module() const {
  // Answers null if no module is registered as "RNTrailkeep" or if it is of another type.
  return std::dynamic_pointer_cast<RNTrailkeep>(bridge_->moduleForName("RNTrailkeep"));
}

}  // namespace gx::testing
