// Replay speed of the simulated device: simulated hours per wall-clock second
// for the shipped delivery round, bare and with the managers an engine keeps,
// beside the cost of reading the scenario files.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "Platform/Motion/MotionActivityManager.hpp"
#include "Platform/Sim/Scenario.hpp"
#include "Platform/Sim/ScenarioPlayer.hpp"
#include "Platform/Sim/SimWorld.hpp"

namespace {

using platform::sim::Scenario;
using platform::sim::ScenarioPlayer;

// Each replay restarts the virtual clock at this same instant, so every iteration replays the
// scenario against identical times.
constexpr double kEpoch = 1797408000.0;

// Loads the default scenario once, on first call, and keeps it for the rest of the process; a
// failed load prints its message and aborts, so no replay runs without a scenario.
const Scenario& shipped() {
  static const Scenario* scenario = [] {
    platform::Error error;
    auto loaded = Scenario::loadDefault(error);
    if (!loaded) {
      fprintf(stderr, "%s\n", error.message.c_str());
      std::abort();
    }
    return new Scenario(std::move(*loaded));
  }();
  return *scenario;
}

// Clears the clock, main loop, simulated world and observers left by a previous replay, then
// grants always-authorization on the reset world.
void freshProcess() {
  platform::Clock::shared().useVirtualTime(kEpoch);
  platform::MainLoop::shared().startAfresh();
  platform::sim::SimWorld::resetForTesting();
  platform::NotificationCenter::shared().removeAllObservers();
  platform::sim::SimWorld::shared().setAuthorization(
      platform::LocationAuthorizationStatus::AuthorizedAlways);
}

class CountingDelegate : public platform::LocationManagerDelegate {
 public:
  // Adds the size of each delivered batch, so `fixes` is the total fix count across calls.
  void didUpdateLocations(platform::PlatformLocationManager&,
                          const std::vector<platform::LocationFix>& locations) override {
    fixes += locations.size();
  }
  size_t fixes = 0;
};

// kIsRate divides by elapsed time: an 8-hour scenario run 10 times in 2 s reports 40 simulated
// hours per second.
void report(benchmark::State& state, double hours) {
  state.counters["sim_hours_per_s"] = benchmark::Counter(
      hours * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReadScenarioFiles(benchmark::State& state) {
  for (auto _ : state) {
    platform::Error error;
    // The load result and error are not checked; only the cost of reading is timed.
    auto scenario = Scenario::loadDefault(error);
    benchmark::DoNotOptimize(scenario);
  }
}
BENCHMARK(BM_ReadScenarioFiles)->Unit(benchmark::kMillisecond);

void BM_ReplayBareWorld(benchmark::State& state) {
  // duration() is in seconds: 28,800 s gives 8 hours.
  double hours = shipped().duration() / 3600;
  for (auto _ : state) {
    freshProcess();
    ScenarioPlayer player(shipped());
    player.start();
    player.runToEnd();
    benchmark::DoNotOptimize(player.fixesFed());
  }
  report(state, hours);
}
BENCHMARK(BM_ReplayBareWorld)->Unit(benchmark::kMillisecond);

void BM_ReplayWithEngineManagers(benchmark::State& state) {
  double hours = shipped().duration() / 3600;
  const auto& depot = shipped().track().points().front();
  for (auto _ : state) {
    freshProcess();
    // The engine's own manager, three request managers, the geofence manager
    // with twenty regions, and activity updates.
    std::vector<std::unique_ptr<CountingDelegate>> delegates;
    std::vector<std::unique_ptr<platform::PlatformLocationManager>> managers;
    // Each manager gets its own delegate, kept alive in `delegates` beside it; managers 2 and 3
    // only get background updates enabled here.
    for (int i = 0; i < 5; ++i) {
      delegates.push_back(std::make_unique<CountingDelegate>());
      managers.push_back(
          std::make_unique<platform::PlatformLocationManager>(delegates.back().get()));
      managers.back()->setAllowsBackgroundLocationUpdates(true);
    }
    managers[0]->startUpdatingLocation();
    managers[0]->setDistanceFilter(10);
    managers[1]->startMonitoringSignificantLocationChanges();
    // Twenty 200-unit regions on a five-by-four grid from the depot: r=7 sits 0.02 degrees north
    // and 0.01 east.
    for (int r = 0; r < 20; ++r) {
      managers[4]->startMonitoringForRegion(platform::CircularRegion(
          depot.latitude + 0.01 * (r % 5), depot.longitude + 0.01 * (r / 5), 200,
          "region-" + std::to_string(r)));
    }
    platform::MotionActivityManager activity;
    size_t activities = 0;
    activity.startActivityUpdates(nullptr, [&](const platform::MotionActivity&) { ++activities; });
    ScenarioPlayer player(shipped());
    player.start();
    player.runToEnd();
    // Summing both counts keeps the delivered fixes and activity callbacks observed.
    benchmark::DoNotOptimize(delegates[0]->fixes + activities);
  }
  report(state, hours);
}
BENCHMARK(BM_ReplayWithEngineManagers)->Unit(benchmark::kMillisecond);

}  // namespace
