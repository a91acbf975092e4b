// Draining 100,000 stored locations to a local server, in batches of 100 and
// of 1,000, through the upload service, beside a baseline in the same run
// that reads the same rows with bare SQLite and posts the same bodies with
// bare libcurl over one kept-alive handle, deleting each batch after its
// reply. Reported as rows per second. Target: the service's automatic run
// within 1.5 times the baseline's time. The explicit run is shown beside
// them: it also collects every uploaded location, decoded, for its caller,
// which the baseline has no counterpart for.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/GXHttpService.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "bench/BareUpload.hpp"
#include "tests/support/LocalHttpServer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr int kRows = 100000;

// A private app over a temporary folder with the engine database open and a
// local server taking every post.
class SyncBench {
 public:
  explicit SyncBench(int64_t batchSize) {
    gx::GXLog::sharedInstance().setSystemLogEnabled(false);
    gx::GXLog::sharedInstance().setLogLevel(0);
    platform::Clock::shared().useVirtualTime(1797408000.0);
    platform::MainLoop::shared().startAfresh();
    platform::sim::SimWorld::resetForTesting();
    platform::Paths::shared().useRoot(dir_.path() / "root");
    platform::UserDefaults::resetStandardForTesting(dir_ / "defaults.cbor");
    platform::Keychain::resetSharedForTesting(dir_ / "keychain.cbor");
    gx::GXConfig::resetForTesting();
    gx::GXConfig::sharedInstance().updateWithDictionary({{"url", server_.url("/locations")},
                                                         {"batchSync", true},
                                                         {"maxBatchSize", batchSize},
                                                         {"maxRecordsToPersist", -1},
                                                         {"logLevel", 0}});
    gx::GXLog::sharedInstance().setLogLevel(0);
    gx::DatabaseQueue::resetForTesting();
    gx::LocationDAO::resetForTesting();
    gx::GeofenceDAO::resetForTesting();
    gx::BackgroundTaskManager::resetForTesting();
    gx::GXHttpService::resetForTesting();
    gx::RPC::resetForTesting();
    gx::DatabaseQueue::sharedInstance().setDatabasePath(dir_.path() / "engine");
    gx::LocationDAO::sharedInstance().getCount();  // creates the table
    databaseFile_ = (dir_.path() / "engine" / gx::DatabaseQueue::kDatabaseFileName).string();
  }

  ~SyncBench() {
    gx::GXHttpService::resetForTesting();
    gx::BackgroundTaskManager::resetForTesting();
    gx::DatabaseQueue::resetForTesting();
    gx::LocationDAO::resetForTesting();
    gx::GXConfig::resetForTesting();
    platform::UserDefaults::resetStandardForTesting(std::nullopt);
    platform::Keychain::resetSharedForTesting(std::nullopt);
    platform::Paths::shared().useSystemRoot();
    platform::MainLoop::shared().startAfresh();
    platform::Clock::shared().useSystemTime();
  }

  // Stores `kRows` location objects in one transaction.
  void fill() {
    benchsupport::BareUpload::Connection db(databaseFile_);
    db.exec("BEGIN");
    sqlite3_stmt* insert = db.prepare(
        "INSERT INTO locations (uuid, timestamp, data, encrypted, locked) VALUES (?, ?, ?, 0, 0)");
    for (int i = 0; i < kRows; ++i) {
      const std::string uuid = "uuid-" + std::to_string(i);
      const std::string json =
          R"({"uuid":")" + uuid +
          R"(","timestamp":"2026-12-16T08:00:00.000Z","is_moving":true,"odometer":1234.5,)"
          R"("coords":{"latitude":52.520008,"longitude":13.404954,"accuracy":5,"speed":12.3,)"
          R"("heading":90.5,"altitude":34},"activity":{"type":"in_vehicle","confidence":100},)"
          R"("battery":{"level":0.8,"is_charging":false}})";
      sqlite3_bind_text(insert, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, 1797408000.0 + i);
      sqlite3_bind_blob(insert, 3, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    db.exec("COMMIT");
  }

  // The engine's own drain: one automatic run, which posts batch after batch
  // until nothing unlocked is left.
  int64_t drainAutomatically() {
    auto& service = gx::GXHttpService::sharedInstance();
    service.flush(true);
    platform::MainLoop::shared().runUntil([&] { return !service.isBusy(); }, 600);
    return gx::LocationDAO::sharedInstance().getCount();
  }

  // An explicit run, which also hands every uploaded location to its caller.
  int64_t drainWithService() {
    auto& service = gx::GXHttpService::sharedInstance();
    bool done = false;
    bool failed = false;
    service.flush([&](const platform::Dictionary&) { done = true; },
                  [&](const platform::Error&) { done = failed = true; });
    platform::MainLoop::shared().runUntil([&] { return done; }, 600);
    if (failed) {
      throw std::runtime_error("upload failed");
    }
    return gx::LocationDAO::sharedInstance().getCount();
  }

  // The same rows and bodies with bare SQLite and libcurl.
  int64_t drainBare(int batchSize) {
    benchsupport::BareUpload::drain(databaseFile_, server_.url("/locations"), batchSize);
    return gx::LocationDAO::sharedInstance().getCount();
  }

 private:
  testsupport::TempDir dir_;
  testsupport::LocalHttpServer server_;
  std::string databaseFile_;
};

// Fills the store before each drain (untimed) and times `drain`, which
// answers the rows left.
template <typename Drain>
void runDrains(benchmark::State& state, Drain drain) {
  SyncBench bench(state.range(0));
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.fill();
    state.ResumeTiming();
    if (drain(bench) != 0) {
      state.SkipWithError("rows left after the drain");
    }
    rows += kRows;
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_DrainBareLibcurl(benchmark::State& state) {
  const int batchSize = static_cast<int>(state.range(0));
  runDrains(state, [batchSize](SyncBench& bench) { return bench.drainBare(batchSize); });
}

void BM_DrainAutomatic(benchmark::State& state) {
  runDrains(state, [](SyncBench& bench) { return bench.drainAutomatically(); });
}

void BM_DrainWithService(benchmark::State& state) {
  runDrains(state, [](SyncBench& bench) { return bench.drainWithService(); });
}

void drainSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(100)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DrainBareLibcurl)->Apply(drainSizes);
BENCHMARK(BM_DrainAutomatic)->Apply(drainSizes);
BENCHMARK(BM_DrainWithService)->Apply(drainSizes);

}  // namespace
