// A ten-hour shift at one fix a second (36,000 fixes) through the whole
// engine on the simulated device: intake and filters, the motion state
// machine, records, the store, the listeners and batched uploads to a local
// server, on the virtual clock. Beside it, in the same run, the sum of two
// baselines for the same rows: building each record and storing it as the
// engine does (one insert per fix, the least a recorded fix costs), then
// draining the rows with bare SQLite and libcurl in batches of the same
// size. Reported as simulated hours per second. Target: the engine within
// twice the baseline's time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXBackgroundWork.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Http/GXHttpService.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "bench/BareUpload.hpp"
#include "bench/PrivateDevice.hpp"
#include "tests/support/LocalHttpServer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr double kEpoch = 1797408000.0;
constexpr int kShiftSeconds = 10 * 3600;
constexpr int kBatchSize = 100;
constexpr double kStartLat = 52.52;
constexpr double kStartLon = 13.405;

// The rows the engine's shift stored (fixes during a stop timeout are not
// recorded), so the baseline stores and drains as many; the whole shift
// when the engine's figure was not taken in this run.
int64_t gRowsOfTheShift = kShiftSeconds;

// The van's true fix at second `t` of the shift: 20 minutes at 12 m/s on a
// square loop of 4 km, then 5 minutes still, and again.
platform::LocationFix shiftFix(int t, double now) {
  constexpr int kCycle = 25 * 60;
  constexpr int kDrive = 20 * 60;
  const int cycle = t / kCycle;
  const int inCycle = t % kCycle;
  const double speed = inCycle < kDrive ? 12 : 0;
  const double along = std::fmod((cycle * kDrive + std::min(inCycle, kDrive)) * 12.0, 16000.0);
  const int side = static_cast<int>(along / 4000);
  const double onSide = std::fmod(along, 4000.0);
  double lat = kStartLat;
  double lon = kStartLon;
  const double bearings[] = {90, 0, 270, 180};
  for (int s = 0; s < side; ++s) {
    platform::Geodesy::destination(lat, lon, bearings[s], 4000, lat, lon);
  }
  platform::Geodesy::destination(lat, lon, bearings[side], onSide, lat, lon);
  platform::LocationFix fix;
  fix.latitude = lat;
  fix.longitude = lon;
  fix.altitude = 34;
  fix.horizontalAccuracy = 5;
  fix.verticalAccuracy = 3;
  fix.speed = speed;
  fix.course = speed > 0 ? bearings[side] : -1;
  fix.timestamp = now;
  return fix;
}

// A fresh process over a temporary folder, with a local server that takes
// every post.
class Shift {
 public:
  Shift() {
    benchsupport::openPrivateDevice(dir_);
    world().setInfoDictionary({{"UIBackgroundModes", {"location"}}});
    world().setNetwork(platform::sim::NetworkType::WiFi);
    platform::MainLoop::shared().runUntilIdle();
    gx::GXLocationManager::endProcessForRelaunch();
    gx::GXConfig::sharedInstance().updateWithDictionary(settings());
    gx::GXLog::sharedInstance().setLogLevel(0);
  }

  ~Shift() {
    gx::GXLocationManager::endProcessForRelaunch();
    platform::sim::SimWorld::resetForTesting();
    platform::NotificationCenter::shared().removeAllObservers();
    gx::GXLocationManager::endProcessForRelaunch();
    platform::UserDefaults::resetStandardForTesting(std::nullopt);
    platform::Keychain::resetSharedForTesting(std::nullopt);
    platform::Paths::shared().useSystemRoot();
    platform::MainLoop::shared().startAfresh();
    platform::Clock::shared().useSystemTime();
  }

  platform::Dictionary settings() const {
    // Every fix is recorded: no distance filter leaves one out.
    return {{"url", server_.url("/locations")},
            {"batchSync", true},
            {"maxBatchSize", kBatchSize},
            {"autoSyncThreshold", kBatchSize},
            {"maxRecordsToPersist", -1},
            {"distanceFilter", 0},
            {"logLevel", 0}};
  }

  static platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }
  std::string databaseFile() const {
    return (dir_.path() / "root/Library/Application Support/GXLocationManager" /
            gx::DatabaseQueue::kDatabaseFileName)
        .string();
  }
  std::string url() const { return server_.url("/locations"); }

  // Waits for the last inserts and uploads, and sends what is left.
  static void drain() {
    auto& service = gx::GXHttpService::sharedInstance();
    constexpr double kLimit = gx::GXBackgroundWork::kDrainLimitSeconds;
    for (int pass = 0; pass < 2; ++pass) {
      gx::GXBackgroundWork::settle({}, {}, kLimit);
      service.flush(true);
    }
    gx::GXBackgroundWork::settle({}, {}, kLimit);
  }

 private:
  testsupport::TempDir dir_;
  testsupport::LocalHttpServer server_;
};

void report(benchmark::State& state) {
  state.counters["sim_hours_per_s"] = benchmark::Counter(
      static_cast<double>(kShiftSeconds) / 3600 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_ShiftThroughEngine(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto shift = std::make_unique<Shift>();
    auto& engine = gx::GXLocationManager::sharedInstance();
    int64_t heard = 0;
    int64_t recorded = 0;
    engine.onLocation([&](const gx::GXLocationManager::LocationRef& record) {
      ++heard;
      recorded += record->type() <= gx::GXLocationTypeTracking ? 1 : 0;
    });
    engine.onMotionChange([&](const gx::GXLocationManager::LocationRef&) { ++heard; });
    engine.configure(shift->settings());
    auto& loop = platform::MainLoop::shared();
    loop.runUntilIdle();
    state.ResumeTiming();

    engine.start();
    for (int t = 0; t < kShiftSeconds; ++t) {
      loop.advance(1);
      Shift::world().feedFix(shiftFix(t, platform::Clock::shared().now()));
      loop.runUntilIdle();
    }
    Shift::drain();

    state.PauseTiming();
    const int64_t left = gx::LocationDAO::sharedInstance().getCount();
    state.counters["records"] = static_cast<double>(recorded);
    gRowsOfTheShift = recorded;
    state.counters["rows_left"] = static_cast<double>(left);
    shift.reset();
    state.ResumeTiming();
    if (left != 0 || recorded < kShiftSeconds / 2) {
      state.SkipWithError("rows left or fixes not heard");
      break;
    }
  }
  report(state);
}
BENCHMARK(BM_ShiftThroughEngine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same number of records built and stored one insert at a time, then
// drained bare in batches of the same size.
void BM_BaselineRecordInsertThenBareDrain(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto shift = std::make_unique<Shift>();
    gx::DatabaseQueue::sharedInstance().setDatabasePath(*gx::GXLog::engineFolder());
    auto& dao = gx::LocationDAO::sharedInstance();
    dao.getCount();  // the schema, outside the figure
    state.ResumeTiming();

    for (int64_t t = 0; t < gRowsOfTheShift; ++t) {
      platform::Clock::shared().setVirtualNow(kEpoch + static_cast<double>(t) + 1);
      gx::GXLocation record(shiftFix(static_cast<int>(t), platform::Clock::shared().now()),
                            gx::GXLocationTypeTracking, std::nullopt);
      if (!dao.create(record)) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    benchsupport::BareUpload::drain(shift->databaseFile(), shift->url(), kBatchSize);

    state.PauseTiming();
    const int64_t left = dao.getCount();
    shift.reset();
    state.ResumeTiming();
    if (left != 0) {
      state.SkipWithError("rows left");
      break;
    }
  }
  report(state);
}
BENCHMARK(BM_BaselineRecordInsertThenBareDrain)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
