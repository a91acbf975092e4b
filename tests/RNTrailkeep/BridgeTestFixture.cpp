#include "tests/RNTrailkeep/BridgeTestFixture.hpp"

#include <filesystem>
#include <utility>

#include "Platform/Foundation/Console.hpp"
#include "Platform/ReactNative/FileURL.hpp"
#include "Platform/ReactNative/RCTModuleRegistry.hpp"

namespace gx::testing {
namespace {

using platform::Dictionary;

[[maybe_unused]] const bool kProbeRegistered = rn::RCTRegisterModule<BridgeProbe>("BridgeProbe");

// Real seconds a script step may take on a loaded machine.
constexpr double kStepLimit = 120;

}  // namespace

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

std::vector<Dictionary> ScriptReports::all() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

BridgeProbe::BridgeProbe() {
  exportMethod("report", &BridgeProbe::report);
}

void BridgeProbe::report(const Dictionary& value) {
  ScriptReports::shared().add(value);
}

void BridgeTest::SetUp() {
  EngineTest::SetUp();
  ScriptReports::shared().clear();
  platform::Console::shared().startCapture();
}

void BridgeTest::TearDown() {
  shutdown();
  platform::Console::shared().stopCapture();
  EngineTest::TearDown();
}

std::optional<std::string> BridgeTest::sourceURLForBridge(rn::RCTBridge&) {
  return rn::FileURL::fromPath(std::filesystem::path(TRAILKEEP_SOURCE_DIR) / "tests" /
                               "RNTrailkeep" / "bridge_test.js");
}

void BridgeTest::launch(bool listen) {
  bridge_ = std::make_unique<rn::RCTBridge>(*this);
  bridge_->start();
  ASSERT_TRUE(loop().runUntil([this] { return bridge_->state() == rn::RCTBridge::State::Running; },
                              kStepLimit));
  if (listen) {
    EXPECT_EQ(run("listen"), 15);
  }
}

void BridgeTest::shutdown() {
  bridge_.reset();
  loop().runUntilIdle();
}

void BridgeTest::relaunchProcess(bool inBackground, const std::function<void()>& beforeLaunch) {
  shutdown();
  drain();
  world().setRelaunchHandler([this, beforeLaunch](const platform::sim::LaunchOptions&) {
    GXLocationManager::resetEngineForTesting();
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
  runsDone_.clear();
  launch();
}

void BridgeTest::startRun(const std::string& name, const Dictionary& args) {
  std::string source = "T.run(" + Dictionary(name).dump();
  for (const auto& arg : args) {
    source += ", " + arg.dump();
  }
  bridge_->evaluateScript(source + ");", "step.js");
}

Dictionary BridgeTest::awaitRun(const std::string& name) {
  size_t wanted = ++runsDone_[name];
  std::optional<Dictionary> answer;
  bool done = loop().runUntil(
      [&] {
        size_t seen = 0;
        for (const auto& report : ScriptReports::shared().all()) {
          if (report["kind"] == "done" && report["name"] == name && ++seen == wanted) {
            answer = report["value"];
            return true;
          }
        }
        return false;
      },
      kStepLimit);
  EXPECT_TRUE(done) << "script step " << name << " did not finish";
  return answer.value_or(Dictionary());
}

Dictionary BridgeTest::run(const std::string& name, const Dictionary& args) {
  startRun(name, args);
  return awaitRun(name);
}

Dictionary BridgeTest::call(const std::string& method, const Dictionary& args) {
  return run("call", Dictionary::array({method, args}));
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
  return loop().runUntil([&] { return events(name).size() >= count; }, kStepLimit);
}

std::vector<std::string> BridgeTest::callsNotAnsweredOnce() const {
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
  return std::dynamic_pointer_cast<RNTrailkeep>(bridge_->moduleForName("RNTrailkeep"));
}

}  // namespace gx::testing
