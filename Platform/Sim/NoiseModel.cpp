#include "Platform/Sim/NoiseModel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Platform/Location/Geodesy.hpp"

namespace platform::sim {

namespace {
// How long the position error stays correlated, seconds.
constexpr double kCorrelation = 30;
// The accuracy radius in open sky and under poor sky view (urban canyons,
// trees), metres.
constexpr double kOpenSkyAccuracy = 5;
constexpr double kPoorSkyAccuracy = 22;
// Chance per second of a spell of poor sky view, and its length range.
constexpr double kPoorSkyChance = 0.003;
constexpr double kPoorSkyShortest = 15;
constexpr double kPoorSkyLongest = 60;
// The geoid lies about 40 m above the ellipsoid here.
constexpr double kGeoidSeparation = 40;
constexpr double kUniformScale = 1.0 / 18446744073709551616.0;
}  // namespace

NoiseModel::NoiseModel(uint64_t seed) : random_(seed) {}

double NoiseModel::uniform() {
  return static_cast<double>(random_()) * kUniformScale;
}

double NoiseModel::gaussian() {
  // Box-Muller on our own uniform draws: the library's distributions may
  // differ between standard libraries, the seed's fixes must not.
  double u1 = uniform() + kUniformScale;
  double u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

LocationFix NoiseModel::next(const GpxTrack::State& truth, double time, double dt) {
  dt = std::max(dt, 0.0);
  if (!started_) {
    started_ = true;
    dt = kCorrelation * 10;
  }
  if (poorSkyLeft_ > 0) {
    poorSkyLeft_ -= dt;
  } else if (uniform() < 1 - std::pow(1 - kPoorSkyChance, dt)) {
    poorSkyLeft_ = kPoorSkyShortest + uniform() * (kPoorSkyLongest - kPoorSkyShortest);
  }
  double target = poorSkyLeft_ > 0 ? kPoorSkyAccuracy : kOpenSkyAccuracy;
  double pull = 1 - std::exp(-dt / 8);
  accuracy_ += (target - accuracy_) * pull + 0.4 * std::sqrt(std::min(dt, 10.0)) * gaussian();
  accuracy_ = std::clamp(accuracy_, 3.0, 48.0);

  // Per axis, about two thirds of fixes lie within the reported radius.
  double sigma = accuracy_ / 1.5;
  double keep = std::exp(-dt / kCorrelation);
  double fresh = sigma * std::sqrt(1 - keep * keep);
  north_ = north_ * keep + fresh * gaussian();
  east_ = east_ * keep + fresh * gaussian();

  LocationFix fix;
  double lat = 0;
  double lon = 0;
  Geodesy::destination(truth.latitude, truth.longitude, 0, north_, lat, lon);
  Geodesy::destination(lat, lon, 90, east_, fix.latitude, fix.longitude);
  fix.horizontalAccuracy = std::round(accuracy_ * 10) / 10;
  // The height error drifts as the position error does, within the vertical
  // accuracy the fix reports: a fresh draw per fix would have the height
  // jump by metres from one second to the next. The same draw either way,
  // so that a track's horizontal noise does not depend on whether it has
  // heights.
  up_ = up_ * keep + 1.5 * fresh * gaussian();
  if (truth.elevation) {
    fix.altitude = *truth.elevation + up_;
    fix.verticalAccuracy = std::round(accuracy_ * 15) / 10;
    fix.ellipsoidalAltitude = fix.altitude + kGeoidSeparation;
  } else {
    // A track without heights: the receiver reports no valid altitude.
    fix.verticalAccuracy = -1;
  }
  if (truth.speed < 0.3) {
    // Standing: the receiver reports a jitter of speed and no course.
    fix.speed = std::abs(0.1 * gaussian());
    fix.course = -1;
    fix.courseAccuracy = -1;
  } else {
    fix.speed = std::max(0.0, truth.speed + 0.25 * gaussian());
    fix.course = std::fmod(truth.course + 3 * gaussian() + 360.0, 360.0);
    fix.courseAccuracy = 5;
  }
  fix.speedAccuracy = 0.5;
  fix.timestamp = time;
  return fix;
}

}  // namespace platform::sim
