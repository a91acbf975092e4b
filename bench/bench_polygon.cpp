// The polygon service's cost per fix with three polygons of 1,000 vertices
// under test (the device inside one of them, outside the others, so no fix
// decides a transition), beside the bare geometry of the same fix in the same
// run: the centre and 16 probes against each polygon's plane points, with no
// registry, no lock and no service around them. The service makes one
// registry lookup per polygon and copies no vertex, so it should stay close
// to the bare tests.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Geofence/PolygonGeofencingService.hpp"
#include "GXLocationManager/Geofence/StateChange.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "bench/PrivateDevice.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr int kVertices = 1000;
constexpr double kLatitude = 45.5;
constexpr double kLongitude = -73.6;
constexpr double kAccuracy = 10;

double degrees(double metres) {
  return gx::GXGeofencing::toDeg(metres / gx::GXGeofencing::kEarthRadiusMeters);
}

// A polygon of `kVertices` on a circle of `radius` metres around the point
// `north` and `east` metres from the origin.
platform::Dictionary ring(double north, double east, double radius) {
  platform::Dictionary vertices = platform::Dictionary::array();
  for (int k = 0; k < kVertices; ++k) {
    double a = 2 * gx::GXGeofencing::kPi * k / kVertices;
    vertices.push_back(
        platform::Dictionary::array({kLatitude + degrees(north + radius * std::sin(a)),
                                     kLongitude + degrees(east + radius * std::cos(a))}));
  }
  return vertices;
}

// A private app over a temporary folder on a simulated device, with three
// stored polygons of 300 m under test by one service, inside the first.
class PolygonWorld {
 public:
  PolygonWorld() {
    benchsupport::openPrivateDevice(dir_);
    gx::GXConfig::sharedInstance().setIsMoving(true);
    gx::StateChange::clear();
    gx::GXGeofencing::resetForTesting();

    // Loading a polygon prints its vertices to the console.
    platform::Console::shared().startCapture();
    service_ = std::make_unique<gx::PolygonGeofencingService>();
    service_->setOnGeofence([this](const gx::GXGeofenceEventRef&) { ++events_; });
    const std::vector<platform::Dictionary> polygons = {ring(0, 0, 300), ring(0, 500, 300),
                                                        ring(500, 0, 300)};
    for (size_t i = 0; i < polygons.size(); ++i) {
      auto geofence = std::make_shared<gx::GXGeofence>("p" + std::to_string(i), 0, 0, 0, true, true,
                                                       false, 0, std::nullopt, polygons[i]);
      gx::GeofenceDAO::sharedInstance().createAll({geofence});
      service_->didEnterRegion(gx::GeofenceDAO::sharedInstance().find(geofence->identifier()));
      points_.push_back(gx::GXGeofencing::toPoints(polygons[i]));
    }
    platform::MainLoop::shared().runUntilIdle();

    // Fixes wandering within 50 m of the first polygon's centre.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> near(-50, 50);
    for (int i = 0; i < 256; ++i) {
      platform::LocationFix fix;
      fix.latitude = kLatitude + degrees(near(rng));
      fix.longitude = kLongitude + degrees(near(rng));
      fix.horizontalAccuracy = kAccuracy;
      fix.speed = 5;
      fixes_.push_back(fix);
    }
    for (int i = 0; i < gx::PolygonGeofencingService::kConfirmations; ++i) {
      feed(fixes_[i]);
    }
    enteredEvents_ = events_;
    platform::Console::shared().stopCapture();
  }

  // One fix as the service's own location manager delivers it.
  void feed(const platform::LocationFix& fix) {
    service_->didUpdateLocations(*service_->locationManager(), {fix});
  }
  const std::vector<platform::LocationFix>& fixes() const { return fixes_; }
  const std::vector<std::vector<gx::GXGeofencing::Point>>& points() const { return points_; }
  // Whether the fixes since the entry decided nothing, as intended.
  bool steady() const { return enteredEvents_ == 1 && events_ == 1; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<gx::PolygonGeofencingService> service_;
  std::vector<std::vector<gx::GXGeofencing::Point>> points_;
  std::vector<platform::LocationFix> fixes_;
  int events_ = 0;
  int enteredEvents_ = 0;
};

PolygonWorld& world() {
  static PolygonWorld* instance = new PolygonWorld();
  return *instance;
}

void BM_PolygonServicePerFix3x1000(benchmark::State& state) {
  PolygonWorld& w = world();
  size_t i = 0;
  for (auto _ : state) {
    w.feed(w.fixes()[i++ % w.fixes().size()]);
  }
  if (!w.steady()) {
    state.SkipWithError("the fixes decided a transition");
  }
}
BENCHMARK(BM_PolygonServicePerFix3x1000)->Unit(benchmark::kMicrosecond);

// The same ring test, bare: the inside tolerance of the first polygon (twice
// the accuracy) and the accuracy for the others, as the service uses them.
void BM_BaselineBarePointTests3x1000(benchmark::State& state) {
  PolygonWorld& w = world();
  const double d = kAccuracy / gx::GXGeofencing::kEarthRadiusMeters;
  size_t i = 0;
  for (auto _ : state) {
    const platform::LocationFix& fix = w.fixes()[i++ % w.fixes().size()];
    int hits = 0;
    for (size_t p = 0; p < w.points().size(); ++p) {
      const double r = p == 0 ? 2 * d : d;
      for (int k = 0; k < gx::GXGeofencing::kProbeCount; ++k) {
        double a = k * (gx::GXGeofencing::kPi / 8);
        double lat =
            gx::GXGeofencing::toDeg(gx::GXGeofencing::toRad(fix.latitude) + r * std::sin(a));
        double lng =
            gx::GXGeofencing::toDeg(gx::GXGeofencing::toRad(fix.longitude) + r * std::cos(a));
        hits += gx::GXGeofencing::pointInPoints(w.points()[p], lat, lng) ? 1 : 0;
      }
      hits += gx::GXGeofencing::pointInPoints(w.points()[p], fix.latitude, fix.longitude) ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_BaselineBarePointTests3x1000)->Unit(benchmark::kMicrosecond);

}  // namespace
