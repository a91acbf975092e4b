// The script bridge: a script awaiting 10,000 getCount replies, and 10,000
// "location" events reaching a script listener, each beside its baseline in
// the same run: the same native call hopped to a method queue and back by
// hand, and the bare emitter sending a ready-made payload.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "GXLocationManager/GXLocationManager.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/ReactNative/FileURL.hpp"
#include "Platform/ReactNative/RCTBridge.hpp"
#include "Platform/ReactNative/RCTBridgeModule.hpp"
#include "Platform/ReactNative/RCTModuleRegistry.hpp"
#include "RNTrailkeep/RNTrailkeep.hpp"
#include "bench/PrivateDevice.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::Dictionary;

// Each measured iteration makes this many calls or events. The counters use
// kIsIterationInvariantRate, so 10,000 per iteration at 50 ms an iteration reads as 200,000 per
// second.
constexpr int kCalls = 10000;

// Counts finished script loops reported through BenchProbe.done. It only grows, so waitDone
// compares it with the value read before the loop began.
std::atomic<int> gDone{0};

// Tells the benchmark that a script loop finished.
class BenchProbe : public rn::RCTBridgeModule {
 public:
  // Exposes "done" to the script as NativeModules.BenchProbe.done. The number passed is ignored,
  // and each call adds one to gDone.
  BenchProbe() { exportMethod("done", &BenchProbe::done); }
  void done(double) { ++gDone; }
};

// Registers the module during static initialisation, before any Runtime creates a bridge. The bool
// exists only so the call runs.
[[maybe_unused]] const bool kProbe = rn::RCTRegisterModule<BenchProbe>("BenchProbe");

// The listener calls done once its count reaches the number set by expectEvents, then resets both
// values for the next iteration. The -1 keeps it from matching before expectEvents runs. countLoop
// awaits each getCount before starting the next, so the calls run one after another.
const char* const kBundle = R"js(
var RN = NativeModules.RNTrailkeep;
var received = 0;
var wanted = -1;
new NativeEventEmitter(RN).addListener('location', function () {
  if (++received === wanted) { received = 0; wanted = -1; NativeModules.BenchProbe.done(0); }
});
globalThis.expectEvents = function (n) { wanted = n; };
globalThis.countLoop = async function (n) {
  for (var i = 0; i < n; i++) {
    await new Promise(function (resolve) { RN.getCount(resolve, resolve); });
  }
  NativeModules.BenchProbe.done(n);
};
)js";

class Runtime : public rn::RCTBridgeDelegate {
 public:
  // The bundle is written before start() because sourceURLForBridge points at that file. The
  // second wait makes sure the script's listener has reached the module, so no event of the first
  // iteration is lost.
  Runtime() {
    benchsupport::openPrivateDevice(dir_);
    gx::GXLocationManager::endProcessForRelaunch();
    gx::GXLog::sharedInstance().setLogLevel(0);
    std::ofstream(dir_.path() / "bench.js") << kBundle;
    bridge_ = std::make_unique<rn::RCTBridge>(*this);
    bridge_->start();
    loop().runUntil([this] { return bridge_->state() == rn::RCTBridge::State::Running; }, 60);
    module_ = std::dynamic_pointer_cast<gx::RNTrailkeep>(bridge_->moduleForName("RNTrailkeep"));
    module_->registerEventListeners();
    loop().runUntil([this] { return module_->listenerCount() > 0; }, 60);
  }
  // The module and bridge are released before the engine ends, and the loop is then drained of
  // work they left queued.
  ~Runtime() override {
    module_.reset();
    bridge_.reset();
    gx::GXLocationManager::endProcessForRelaunch();
    loop().runUntilIdle();
  }
  std::optional<std::string> sourceURLForBridge(rn::RCTBridge&) override {
    return rn::FileURL::fromPath(dir_.path() / "bench.js");
  }
  platform::MainLoop& loop() { return platform::MainLoop::shared(); }
  // Pumps the shared main loop until a done arrives after `before`, giving up at the limit of 600.
  void waitDone(int before) {
    loop().runUntil([before] { return gDone.load() > before; }, 600);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<rn::RCTBridge> bridge_;
  std::shared_ptr<gx::RNTrailkeep> module_;
};

void BM_BridgeGetCountFromScript(benchmark::State& state) {
  Runtime runtime;
  for (auto _ : state) {
    int before = gDone.load();
    runtime.bridge_->evaluateScript("countLoop(" + std::to_string(kCalls) + ");", "loop.js");
    runtime.waitDone(before);
  }
  state.counters["calls_per_second"] = benchmark::Counter(
      static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate);
}

// The physical cost of the bridge's two hops: from a script-side queue to a
// method queue for the native call, and back with the answer.
void BM_BaselineGetCountTwoHops(benchmark::State& state) {
  Runtime runtime;
  platform::SerialQueue script("bench.script");
  platform::SerialQueue method("bench.method");
  gx::GXLocationManager& engine = gx::GXLocationManager::sharedInstance();
  for (auto _ : state) {
    // Each hop captures `left` by value, since the parameter of `next` is gone by the time the
    // queued block runs. 10,000 calls make 20,000 hops.
    std::atomic<bool> finished{false};
    std::function<void(int)> next = [&](int left) {
      if (left == 0) {
        finished = true;
        return;
      }
      method.async([&, left] {
        benchmark::DoNotOptimize(engine.getCount());
        script.async([&, left] { next(left - 1); });
      });
    };
    script.async([&] { next(kCalls); });
    // Only the main loop is pumped here, while the two serial queues run the chain on their own.
    runtime.loop().runUntil([&] { return finished.load(); }, 600);
  }
  state.counters["calls_per_second"] = benchmark::Counter(
      static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate);
}

// The timestamp comes from the clock that openPrivateDevice switched to virtual time.
std::shared_ptr<const gx::GXLocation> sampleLocation() {
  platform::LocationFix fix;
  fix.latitude = 52.52;
  fix.longitude = 13.405;
  fix.horizontalAccuracy = 5;
  fix.timestamp = platform::Clock::shared().now();
  return std::make_shared<const gx::GXLocation>(fix);
}

void BM_BridgeLocationEventsToScript(benchmark::State& state) {
  Runtime runtime;
  auto location = sampleLocation();
  auto* listeners = gx::GXLocationManager::sharedInstance().getListeners("location");
  // The std::any holds the shared location, as the engine hands it to its listeners, so each
  // callSuccess converts it for the bridge.
  std::any value = location;
  for (auto _ : state) {
    int before = gDone.load();
    runtime.bridge_->evaluateScript("expectEvents(" + std::to_string(kCalls) + ");", "e.js");
    // Every registered "location" listener is called once per event.
    for (int i = 0; i < kCalls; ++i) {
      listeners->forEach([&](gx::GXCallback& listener) { listener.callSuccess(value); });
    }
    runtime.waitDone(before);
  }
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate);
}

// The emitter alone, with the payload built once.
void BM_BaselineBareEmitter(benchmark::State& state) {
  Runtime runtime;
  Dictionary body = sampleLocation()->toDictionary();
  for (auto _ : state) {
    int before = gDone.load();
    runtime.bridge_->evaluateScript("expectEvents(" + std::to_string(kCalls) + ");", "e.js");
    for (int i = 0; i < kCalls; ++i) {
      // Sends the prebuilt dictionary, skipping the per-event conversion measured above.
      runtime.module_->sendEventWithName("location", body);
    }
    runtime.waitDone(before);
  }
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate);
}

// Real time is used because most of the work runs on the main loop and other queues, not on the
// benchmark thread.
BENCHMARK(BM_BridgeGetCountFromScript)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineGetCountTwoHops)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeLocationEventsToScript)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineBareEmitter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
