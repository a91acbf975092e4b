/*
 * Computes signed depths in metres for test geofences. A circle's depth uses the platform's
 * geodesic distance to the centre. A polygon is projected into a flat east/north plane around its
 * centre, once, when it is built. A point is then tested against it with the even-odd crossing
 * rule, and its depth is the distance to the nearest edge, positive inside and negative outside.
 * `polygon()` must construct the shape with its centre before projecting any vertex, because
 * `local()` reads that centre.
 */
#include "tests/GXLocationManager/GeofenceShape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Location/Geodesy.hpp"

namespace gx::testing {

namespace {

constexpr double kEarthRadius = 6371000.0;
// Metres per degree of arc on a sphere of this radius: 6371000·π/180 ≈ 111195 m.
constexpr double kMetresPerDegree = kEarthRadius * 3.141592653589793 / 180.0;

double segmentDistance(std::pair<double, double> p, std::pair<double, double> a,
                       std::pair<double, double> b) {
  const double dx = b.first - a.first;
  const double dy = b.second - a.second;
  const double length = dx * dx + dy * dy;
  // Projects p onto the line through a and b; clamping t to [0,1] keeps the nearest point on the
  // segment. Example: a=(0,0), b=(10,0), p=(15,3) gives t=1.5, clamped to 1, so the distance is
  // hypot(5,3) ≈ 5.83. A zero-length edge (repeated vertex) takes t=0, the distance to a.
  double t = length > 0 ? ((p.first - a.first) * dx + (p.second - a.second) * dy) / length : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.first - (a.first + t * dx), p.second - (a.second + t * dy));
}

}  // namespace

GeofenceShape::GeofenceShape(double latitude, double longitude, double radius)
    : latitude_(latitude), longitude_(longitude), radius_(radius) {}

GeofenceShape GeofenceShape::circle(double latitude, double longitude, double radius) {
  return GeofenceShape(latitude, longitude, radius);
}

GeofenceShape GeofenceShape::polygon(std::vector<Coordinate> vertices, double latitude,
                                     double longitude, double radius) {
  GeofenceShape shape(latitude, longitude, radius);
  for (const auto& [lat, lon] : vertices) {
    shape.vertices_.push_back(shape.local(lat, lon));
  }
  return shape;
}

std::pair<double, double> GeofenceShape::local(double latitude, double longitude) const {
  // remainder wraps the difference into [-180,180], so a point at 179 around a centre at -179 is
  // 358 → -2 degrees, i.e. just west. The east offset is scaled by the cosine of the centre's
  // latitude, not the point's.
  double dLon = std::remainder(longitude - longitude_, 360.0);
  return {dLon * std::cos(latitude_ * 3.141592653589793 / 180.0) * kMetresPerDegree,
          (latitude - latitude_) * kMetresPerDegree};
}

double GeofenceShape::centreDistance(double latitude, double longitude) const {
  return platform::Geodesy::distance(latitude_, longitude_, latitude, longitude);
}

double GeofenceShape::circleDepth(double latitude, double longitude) const {
  return radius_ - centreDistance(latitude, longitude);
}

double GeofenceShape::depth(double latitude, double longitude) const {
  if (vertices_.empty()) {
    return circleDepth(latitude, longitude);
  }
  const std::pair<double, double> p = local(latitude, longitude);
  bool inside = false;
  double nearest = std::numeric_limits<double>::infinity();
  // j trails i and starts at the last vertex, so the closing edge is included. The empty case
  // returned above, so size()-1 cannot wrap.
  for (size_t i = 0, j = vertices_.size() - 1; i < vertices_.size(); j = i++) {
    const auto& a = vertices_[i];
    const auto& b = vertices_[j];
    // The edge counts only if it straddles p's north coordinate; then a.second != b.second, so the
    // division is never by zero.
    if ((a.second > p.second) != (b.second > p.second) &&
        p.first < a.first + (p.second - a.second) / (b.second - a.second) * (b.first - a.first)) {
      inside = !inside;
    }
    nearest = std::min(nearest, segmentDistance(p, a, b));
  }
  return inside ? nearest : -nearest;
}

}  // namespace gx::testing
