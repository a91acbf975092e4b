// The geofence manager over 100,000 stored geofences, each figure beside its
// baseline in the same run:
// - one evaluation in geofences-only mode (the proximity query, the selection
//   and the registration diff against the platform's regions, with the
//   platform's answers to the registrations) beside the bare proximity query
//   it makes. Target: within 1.5 times the query.
// - `isInfiniteMonitoring`, which the engine asks on every fix, beside the
//   store's count query it no longer makes.
// - removing 100 geofences in one transaction beside 100 single removals.
// - with 18 stored, where every evaluation reads all of them: 17 circles and
//   a polygon of 10,000 vertices beside 18 circles. Target: within 1.5 times
//   the circles, as only the circles are read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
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

enum class Field {
  // 100,000 geofences of 100 m, half over the whole globe, half in a city two
  // degrees across where the device is.
  Large,
  // 18 of those circles.
  Circles,
  // 17 of them and a polygon of 10,000 vertices, 1 km across, in the city.
  CirclesAndPolygon,
};

std::vector<gx::GeofenceDAO::GeofenceRef> geofencesOf(Field field) {
  if (field == Field::Large) {
    return benchsupport::geofenceField(kGeofences);
  }
  if (field == Field::Circles) {
    return benchsupport::geofenceField(kFew);
  }
  std::vector<gx::GeofenceDAO::GeofenceRef> geofences = benchsupport::geofenceField(kFew - 1);
  platform::Dictionary vertices = platform::Dictionary::array();
  for (int i = 0; i < kPolygonVertices; ++i) {
    double a = 2 * gx::GXGeofencing::kPi * i / kPolygonVertices;
    vertices.push_back(
        platform::Dictionary::array({45.5 + 0.0045 * std::sin(a), -73.6 + 0.0064 * std::cos(a)}));
  }
  geofences.push_back(std::make_shared<gx::GXGeofence>("polygon", 0, 0, 0, true, true, false, 0,
                                                       std::nullopt, std::move(vertices)));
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
  }

  gx::GXGeofenceManager& manager() { return *manager_; }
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

// One evaluation per iteration, each at the next fix of the drive.
void evaluateEachFix(benchmark::State& state, GeofenceWorld& w) {
  platform::MainLoop& loop = platform::MainLoop::shared();
  size_t i = 0;
  for (auto _ : state) {
    platform::LocationFix fix = w.fixes()[i++ % w.fixes().size()];
    fix.timestamp = platform::Clock::shared().now();
    w.manager().setLocation(fix, false);
    loop.runUntilIdle();
  }
  if (w.manager().locationManager()->monitoredRegions().empty()) {
    state.SkipWithError("the evaluations registered nothing");
  }
}

void BM_EvaluateGeofencesOnly100k(benchmark::State& state) {
  evaluateEachFix(state, world());
}
BENCHMARK(BM_EvaluateGeofencesOnly100k)->Unit(benchmark::kMicrosecond);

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

// Last, as they replace the large field.
void BM_EvaluateCirclesAndA10kVertexPolygon(benchmark::State& state) {
  evaluateEachFix(state, world(Field::CirclesAndPolygon));
}
BENCHMARK(BM_EvaluateCirclesAndA10kVertexPolygon)->Unit(benchmark::kMicrosecond);

void BM_BaselineEvaluate18Circles(benchmark::State& state) {
  evaluateEachFix(state, world(Field::Circles));
}
BENCHMARK(BM_BaselineEvaluate18Circles)->Unit(benchmark::kMicrosecond);

}  // namespace
