// The geofence manager over 100,000 stored geofences, each figure beside its
// baseline in the same run:
// - one evaluation in geofences-only mode (the proximity query, the selection
//   and the registration diff against the platform's regions, with the
//   platform's answers to the registrations) beside the bare store query for
//   the 19 nearest centres, on a fresh manager and on one that has selected
//   every geofence once. Target: within 1.5 times the query. Each fix is evaluated and
//   queried in turn, in alternating order, both timed in the process's CPU
//   time, so a machine whose load changes during the run weighs on both
//   alike; the figures are the counters "evaluation_us", "query_us" and
//   "ratio".
// - `isInfiniteMonitoring`, which the engine asks on every fix, beside the
//   store's count query it no longer makes.
// - removing 100 geofences in one transaction beside 100 single removals.
// - with 18 stored, where every evaluation reads all of them: 17 circles and
//   a polygon of 10,000 vertices beside 18 circles. Target: within 1.5 times
//   the circles, as only the circles are read. Both in one world: the
//   polygon's row is swapped for a circle of the same name and back between
//   whole drives, so both are measured alike (CPU time as above); a few
//   pairs of drives, each iteration timed as one drive; counters
//   "polygon_us", "circles_us" (per fix) and "ratio".
// - adding 4,000 geofences in one `create` after the manager was started
//   beside the same before it is started. Target: within 2 times, the
//   presence being written once per batch. Both timed in CPU time as above,
//   in alternating order; counters "after_ms", "before_ms" and "ratio".
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "bench/GeofenceField.hpp"
#include "bench/PrivateDevice.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr int kGeofences = 100000;
constexpr int kBatch = 100;
constexpr double kAccuracy = 10;
// The most geofences the manager registers without a proximity query.
constexpr int kFew = static_cast<int>(gx::GXGeofenceManager::kRegisterAllThreshold);
constexpr int kPolygonVertices = 10000;
constexpr int kAdditions = 4000;

enum class Field {
  // 100,000 geofences of 100 m, half over the whole globe, half in a city two
  // degrees across where the device is.
  Large,
  // 17 of them and a polygon of 10,000 vertices, 1 km across, in the city
  // beside the drive (whose fixes never fall within its circle: the polygon
  // is never tested, only stored).
  CirclesAndPolygon,
};

constexpr double kPolygonLatitude = 45.5;
constexpr double kPolygonLongitude = -73.5;

gx::GeofenceDAO::GeofenceRef polygonGeofence() {
  platform::Dictionary vertices = platform::Dictionary::array();
  for (int i = 0; i < kPolygonVertices; ++i) {
    double a = 2 * gx::GXGeofencing::kPi * i / kPolygonVertices;
    vertices.push_back(platform::Dictionary::array(
        {kPolygonLatitude + 0.0045 * std::sin(a), kPolygonLongitude + 0.0064 * std::cos(a)}));
  }
  return std::make_shared<gx::GXGeofence>("polygon", 0, 0, 0, true, true, false, 0, std::nullopt,
                                          std::move(vertices));
}

// The polygon's enclosing circle as a plain circle of the same name.
gx::GeofenceDAO::GeofenceRef polygonAsCircle() {
  gx::GeofenceDAO::GeofenceRef polygon = polygonGeofence();
  return std::make_shared<gx::GXGeofence>("polygon", polygon->radius(), polygon->latitude(),
                                          polygon->longitude(), true, true, false, 0);
}

std::vector<gx::GeofenceDAO::GeofenceRef> geofencesOf(Field field) {
  if (field == Field::Large) {
    return benchsupport::geofenceField(kGeofences);
  }
  std::vector<gx::GeofenceDAO::GeofenceRef> geofences = benchsupport::geofenceField(kFew - 1);
  geofences.push_back(polygonGeofence());
  return geofences;
}

// A private app over a temporary folder on a simulated device with the
// geofences of `field` stored; a started manager in geofences-only mode.
class GeofenceWorld {
 public:
  explicit GeofenceWorld(Field field) {
    benchsupport::openPrivateDevice(dir_);
    gx::GXConfig& config = gx::GXConfig::sharedInstance();
    config.updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
    config.setTrackingMode(0);

    gx::GeofenceDAO::sharedInstance().createAll(geofencesOf(field));

    std::mt19937 queryRng(9);
    std::uniform_real_distribution<double> near(-0.01, 0.01);
    // A drive: each fix a little further on, so each selection differs from
    // the one before by a few geofences, as on the road.
    double latitude = 45.2;
    double longitude = -73.9;
    for (int i = 0; i < 256; ++i) {
      latitude += 0.0025 + near(queryRng) / 10;
      longitude += 0.0025 + near(queryRng) / 10;
      platform::LocationFix fix;
      fix.latitude = latitude;
      fix.longitude = longitude;
      fix.horizontalAccuracy = kAccuracy;
      fix.speed = 10;
      fixes_.push_back(fix);
    }
    manager_ = std::make_unique<gx::GXGeofenceManager>();
    manager_->start();
    platform::MainLoop::shared().runUntilIdle();
    // One drive before anything is measured: the platform's regions, the
    // store's pages and the manager's state are then as in every later
    // drive.
    for (size_t i = 0; i < fixes_.size(); ++i) {
      evaluate(i);
    }
  }

  gx::GXGeofenceManager& manager() { return *manager_; }

  // Evaluates at the drive's fix `i` (wrapping), as the engine hands it over.
  void evaluate(size_t i) {
    platform::LocationFix fix = fixes_[i % fixes_.size()];
    fix.timestamp = platform::Clock::shared().now();
    manager_->setLocation(fix, false);
    platform::MainLoop::shared().runUntilIdle();
  }
  // The bare store query for the 19 nearest centres within the evaluation's
  // reach at fix `i`.
  size_t query(size_t i) {
    const platform::LocationFix& fix = fixes_[i % fixes_.size()];
    return gx::GeofenceDAO::sharedInstance()
        .allWithinRadius(manager_->proximityRadius() + kAccuracy, fix.latitude, fix.longitude,
                         gx::GXGeofenceManager::kMaximumRegions, gx::GeofenceDAO::Vertices::Skipped)
        .size();
  }
  // Evaluates once 150 m north of each geofence that no evaluation has
  // selected yet, outside it, so that every geofence has been selected once.
  // A reach of 20 km meanwhile lets each evaluation select 19 at once.
  void selectEveryGeofenceOnce() {
    const double proximity = manager_->proximityRadius();
    manager_->setProximityRadius(20000);
    platform::MainLoop::shared().runUntilIdle();
    std::unordered_set<std::string> selected;
    for (const gx::GeofenceDAO::GeofenceRef& geofence : geofencesOf(Field::Large)) {
      if (selected.contains(geofence->identifier())) {
        continue;
      }
      platform::LocationFix fix;
      platform::Geodesy::destination(geofence->latitude(), geofence->longitude(), 0, 150,
                                     fix.latitude, fix.longitude);
      fix.horizontalAccuracy = kAccuracy;
      fix.timestamp = platform::Clock::shared().now();
      manager_->setLocation(fix, false);
      platform::MainLoop::shared().runUntilIdle();
      for (const platform::CircularRegion& region :
           manager_->locationManager()->monitoredRegions()) {
        if (auto id = gx::GXGeofenceManager::geofenceIdentifier(region.identifier())) {
          selected.insert(*id);
        }
      }
    }
    manager_->setProximityRadius(proximity);
    platform::MainLoop::shared().runUntilIdle();
    for (size_t i = 0; i < fixes_.size(); ++i) {
      evaluate(i);
    }
  }
  const std::vector<platform::LocationFix>& fixes() const { return fixes_; }

 private:
  testsupport::TempDir dir_;
  std::vector<platform::LocationFix> fixes_;
  std::unique_ptr<gx::GXGeofenceManager> manager_;
};

// One world at a time, as each opens the device afresh; made again only when
// a benchmark asks for another field.
GeofenceWorld& world(Field field = Field::Large) {
  static auto* current = new std::unique_ptr<GeofenceWorld>();
  static Field made = Field::Large;
  if (!*current || made != field) {
    current->reset();
    *current = std::make_unique<GeofenceWorld>(field);
    made = field;
  }
  return **current;
}

// The process's CPU time, every thread's (the store's queue included): on a
// loaded machine the wall clock also counts each hand-off between threads
// waiting to be scheduled, which weighs on whichever side makes more of
// them, and made the ratios drift from run to run.
struct Clock {
  using duration = std::chrono::nanoseconds;
  static std::chrono::time_point<Clock, duration> now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::time_point<Clock, duration>(
        duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  }
};

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Per iteration, one fix is evaluated and queried, in alternating order.
void evaluationBesideItsQuery(benchmark::State& state, GeofenceWorld& w) {
  Clock::duration evaluating{};
  Clock::duration querying{};
  size_t i = 0;
  for (auto _ : state) {
    const bool queryFirst = i % 2 == 1;
    if (queryFirst) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(w.query(i));
      querying += Clock::now() - start;
    }
    const auto start = Clock::now();
    w.evaluate(i);
    const auto evaluated = Clock::now();
    evaluating += evaluated - start;
    if (!queryFirst) {
      benchmark::DoNotOptimize(w.query(i));
      querying += Clock::now() - evaluated;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ++i;
  }
  if (w.manager().locationManager()->monitoredRegions().empty()) {
    state.SkipWithError("the evaluations registered nothing");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["evaluation_us"] = microseconds(evaluating) / n;
  state.counters["query_us"] = microseconds(querying) / n;
  state.counters["ratio"] = microseconds(evaluating) / std::max(1.0, microseconds(querying));
}

void BM_EvaluateGeofencesOnly100k(benchmark::State& state) {
  evaluationBesideItsQuery(state, world());
}
BENCHMARK(BM_EvaluateGeofencesOnly100k)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_BaselineProximityQuery100k(benchmark::State& state) {
  GeofenceWorld& w = world();
  gx::GeofenceDAO& dao = gx::GeofenceDAO::sharedInstance();
  double radius = w.manager().proximityRadius() + kAccuracy;
  size_t i = 0;
  for (auto _ : state) {
    const platform::LocationFix& fix = w.fixes()[i++ % w.fixes().size()];
    benchmark::DoNotOptimize(dao.allWithinRadius(radius, fix.latitude, fix.longitude,
                                                 gx::GXGeofenceManager::kMaximumRegions));
  }
}
BENCHMARK(BM_BaselineProximityQuery100k)->Unit(benchmark::kMicrosecond);

// After every geofence was selected once: what the manager keeps must not
// grow with that history.
void BM_EvaluateGeofencesOnly100kAfterEverySelected(benchmark::State& state) {
  static bool once = [] {
    world().selectEveryGeofenceOnce();
    return true;
  }();
  benchmark::DoNotOptimize(once);
  evaluationBesideItsQuery(state, world());
}
BENCHMARK(BM_EvaluateGeofencesOnly100kAfterEverySelected)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

void BM_IsInfiniteMonitoring100k(benchmark::State& state) {
  GeofenceWorld& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.manager().isInfiniteMonitoring());
  }
}
BENCHMARK(BM_IsInfiniteMonitoring100k);

void BM_BaselineStoreCount100k(benchmark::State& state) {
  world();
  gx::GeofenceDAO& dao = gx::GeofenceDAO::sharedInstance();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dao.count() > 17);
  }
}
BENCHMARK(BM_BaselineStoreCount100k)->Unit(benchmark::kMicrosecond);

std::vector<gx::GeofenceDAO::GeofenceRef> batchGeofences() {
  std::vector<gx::GeofenceDAO::GeofenceRef> geofences;
  for (int i = 0; i < kBatch; ++i) {
    geofences.push_back(std::make_shared<gx::GXGeofence>(fmt::format("batch{}", i), 100, 10,
                                                         10 + i * 0.001, true, true, false, 0));
  }
  return geofences;
}

std::vector<std::string> batchIdentifiers() {
  std::vector<std::string> ids;
  for (int i = 0; i < kBatch; ++i) {
    ids.push_back(fmt::format("batch{}", i));
  }
  return ids;
}

// Stores the 100 geofences again before every measured removal.
template <typename Remove>
void measureRemoval(benchmark::State& state, Remove remove) {
  world();
  gx::GeofenceDAO& dao = gx::GeofenceDAO::sharedInstance();
  const auto geofences = batchGeofences();
  const auto ids = batchIdentifiers();
  for (auto _ : state) {
    state.PauseTiming();
    dao.createAll(geofences);
    state.ResumeTiming();
    remove(dao, ids);
  }
}

void BM_DestroyBatchOfOneHundred(benchmark::State& state) {
  measureRemoval(state, [](gx::GeofenceDAO& dao, const std::vector<std::string>& ids) {
    benchmark::DoNotOptimize(dao.destroy(ids));
  });
}
BENCHMARK(BM_DestroyBatchOfOneHundred)->Unit(benchmark::kMicrosecond);

void BM_BaselineOneHundredSingleDestroys(benchmark::State& state) {
  measureRemoval(state, [](gx::GeofenceDAO& dao, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      benchmark::DoNotOptimize(dao.destroy(id));
    }
  });
}
BENCHMARK(BM_BaselineOneHundredSingleDestroys)->Unit(benchmark::kMicrosecond);

// Last, as it replaces the large field. Each iteration drives the whole
// drive twice, with the polygon and with the circle in its place, in
// alternating order.
void BM_EvaluateCirclesAndA10kVertexPolygon(benchmark::State& state) {
  GeofenceWorld& w = world(Field::CirclesAndPolygon);
  gx::GeofenceDAO& dao = gx::GeofenceDAO::sharedInstance();
  const gx::GeofenceDAO::GeofenceRef polygon = polygonGeofence();
  const gx::GeofenceDAO::GeofenceRef circle = polygonAsCircle();
  const size_t drive = w.fixes().size();
  auto driveOnce = [&] {
    const auto start = Clock::now();
    for (size_t i = 0; i < drive; ++i) {
      w.evaluate(i);
    }
    return Clock::now() - start;
  };
  // Warms the circle's row as the world's drive warmed the polygon's.
  dao.createAll({circle});
  driveOnce();
  dao.createAll({polygon});
  Clock::duration withPolygon{};
  Clock::duration withCircles{};
  int64_t k = 0;
  for (auto _ : state) {
    const bool circlesFirst = k++ % 2 == 1;
    if (circlesFirst) {
      dao.createAll({circle});
      withCircles += driveOnce();
      dao.createAll({polygon});
    }
    const auto polygonTime = driveOnce();
    withPolygon += polygonTime;
    if (!circlesFirst) {
      dao.createAll({circle});
      withCircles += driveOnce();
      dao.createAll({polygon});
    }
    state.SetIterationTime(std::chrono::duration<double>(polygonTime).count());
  }
  if (w.manager().locationManager()->monitoredRegions().size() != static_cast<size_t>(kFew)) {
    state.SkipWithError("the evaluations did not register every geofence");
  }
  const double fixes = static_cast<double>(state.iterations()) * static_cast<double>(drive);
  state.counters["polygon_us"] = microseconds(withPolygon) / fixes;
  state.counters["circles_us"] = microseconds(withCircles) / fixes;
  state.counters["ratio"] = microseconds(withPolygon) / std::max(1.0, microseconds(withCircles));
}
// A fixed count: each iteration is two whole drives and three stores of the
// polygon, far longer than the time per fix it reports.
BENCHMARK(BM_EvaluateCirclesAndA10kVertexPolygon)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

std::vector<gx::GeofenceDAO::GeofenceRef> additions() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> city(-0.05, 0.05);
  std::vector<gx::GeofenceDAO::GeofenceRef> geofences;
  for (int i = 0; i < kAdditions; ++i) {
    geofences.push_back(std::make_shared<gx::GXGeofence>(
        fmt::format("add{}", i), 100, 45.5 + city(rng), -73.6 + city(rng), true, true, false, 0));
  }
  return geofences;
}

// Each iteration adds the 4,000 in one call before the manager is started
// and again after it was started and took its first look, in alternating
// order, and removes them from the store after each (not timed).
void BM_CreateFourThousandAfterStartBesideBeforeStart(benchmark::State& state) {
  GeofenceWorld& w = world(Field::CirclesAndPolygon);
  gx::GXGeofenceManager& manager = w.manager();
  const std::vector<gx::GeofenceDAO::GeofenceRef> geofences = additions();
  std::vector<std::string> ids;
  for (const gx::GeofenceDAO::GeofenceRef& geofence : geofences) {
    ids.push_back(geofence->identifier());
  }
  auto run = [] { platform::MainLoop::shared().runUntilIdle(); };
  bool failed = false;
  auto addAll = [&] {
    bool stored = false;
    const auto start = Clock::now();
    manager.create(
        geofences, [&] { stored = true; }, nullptr);
    run();
    const auto took = Clock::now() - start;
    failed = failed || !stored;
    // Straight from the store: the manager's removal of each is not what is
    // measured, and the presence it keeps of them is dropped at the stop.
    gx::GeofenceDAO::sharedInstance().destroy(ids);
    return took;
  };
  auto beforeStart = [&] {
    manager.stop();
    run();
    return addAll();
  };
  auto afterStart = [&] {
    manager.start();
    run();
    w.evaluate(0);
    return addAll();
  };
  Clock::duration before{};
  Clock::duration after{};
  int64_t k = 0;
  for (auto _ : state) {
    const bool afterFirst = k++ % 2 == 1;
    if (afterFirst) {
      after += afterStart();
    }
    const auto beforeTime = beforeStart();
    before += beforeTime;
    if (!afterFirst) {
      after += afterStart();
    }
    state.SetIterationTime(std::chrono::duration<double>(beforeTime).count());
  }
  if (failed) {
    state.SkipWithError("a create failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["after_ms"] = microseconds(after) / n / 1000;
  state.counters["before_ms"] = microseconds(before) / n / 1000;
  state.counters["ratio"] = microseconds(after) / std::max(1.0, microseconds(before));
}
BENCHMARK(BM_CreateFourThousandAfterStartBesideBeforeStart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

}  // namespace
