/*
 * Provides planar geometry for polygon geofences in degrees, with x as longitude and y as
 * latitude. Vertex lists are turned into points whose longitudes run in one continuous range, and
 * each polygon is stored with the middle of that range. Queries are unwrapped around that middle
 * longitude, so polygons across the 180th meridian are tested as small shapes. Polygons live in a
 * process-wide map behind one mutex, and the point and ring tests read that map while the lock is
 * held. The smallest enclosing circle is found by the shuffled incremental method, shifted
 * relative to the first vertex for precision.
 */
#include "GXLocationManager/Geofence/GXGeofencing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/UniqueLock.hpp"

namespace gx {

namespace {

struct Polygon {
  std::vector<GXGeofencing::Point> points;
  // Middle longitude of the points, computed once at load so each query can unwrap against it
  // without rescanning the vertices.
  double reference = 0;
};

struct Registry {
  platform::Mutex mutex;
  // Keyed by identifier; loading under an existing identifier replaces that polygon in place.
  std::map<std::string, Polygon> polygons GUARDED_BY(mutex);
};

// Never destroyed, so a test at static destruction time cannot find it gone.
Registry& registry() {
  return platform::LeakedSingleton<Registry>::instance();
}

using Point = GXGeofencing::Point;

struct Circle {
  double x = 0;
  double y = 0;
  // Squared radius, so containment compares squared distances and needs no square root.
  double r2 = 0;
};

// A relative slack keeps points that lie on the circle (up to rounding) inside,
// which the incremental algorithm relies on to terminate with the right circle.
bool contains(const Circle& c, const Point& p) {
  double dx = p.x - c.x;
  double dy = p.y - c.y;
  // The slack scales with the radius; a zero-radius circle around a single point admits only
  // points that coincide with it.
  return dx * dx + dy * dy <= c.r2 * (1 + 1e-12);
}

Circle diameterCircle(const Point& a, const Point& b) {
  Circle c;
  // The midpoint is the centre and half the distance is the radius, so both points lie exactly on
  // the circle.
  c.x = (a.x + b.x) / 2;
  c.y = (a.y + b.y) / 2;
  double dx = a.x - c.x;
  double dy = a.y - c.y;
  c.r2 = dx * dx + dy * dy;
  return c;
}

Circle circumCircle(const Point& a, const Point& b, const Point& c) {
  double bx = b.x - a.x;
  double by = b.y - a.y;
  double cx = c.x - a.x;
  double cy = c.y - a.y;
  double b2 = bx * bx + by * by;
  double c2 = cx * cx + cy * cy;
  // Twice the cross product of the two edge vectors from a; it is zero when the three points are
  // collinear, and the circumcentre formula would divide by it.
  double d = 2 * (bx * cy - by * cx);
  // The threshold is relative to the squared edge lengths, so the collinear test does not depend
  // on the polygon's scale.
  if (std::abs(d) <= 1e-14 * (b2 + c2)) {
    // Collinear: the circle over the two points farthest apart encloses the third.
    Circle ab = diameterCircle(a, b);
    Circle ac = diameterCircle(a, c);
    Circle bc = diameterCircle(b, c);
    Circle best = ab.r2 >= ac.r2 ? ab : ac;
    return bc.r2 > best.r2 ? bc : best;
  }
  // Circumcentre offset from a, solved from equal distances to b and c; the squared radius is the
  // squared length of that offset.
  double ux = (cy * b2 - by * c2) / d;
  double uy = (bx * c2 - cx * b2) / d;
  return Circle{a.x + ux, a.y + uy, ux * ux + uy * uy};
}

std::mt19937_64& shuffleEngine() {
  // One engine per thread, so concurrent calls never share generator state; it is seeded from the
  // random device on first use in each thread.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// The longitude equal to `longitude` (modulo 360 degrees) nearest `reference`.
double unwrapped(double longitude, double reference) {
  // std::remainder yields a difference in [-180, 180]. For example, longitude -179 with reference
  // 179 gives 179 + remainder(-358, 360) = 179 + 2 = 181.
  return reference + std::remainder(longitude - reference, 360.0);
}

// The middle of the polygon's longitude range; a point inside lies within
// 180 degrees of it, so a query unwrapped around it meets the vertices in
// the same continuous range.
double referenceLongitude(const std::vector<Point>& polygon) {
  if (polygon.empty()) {
    return 0;
  }
  auto [low, high] = std::minmax_element(polygon.begin(), polygon.end(),
                                         [](const Point& a, const Point& b) { return a.x < b.x; });
  // Points spanning longitudes 170 to 190 give 180; an empty list gives 0.
  return (low->x + high->x) / 2;
}

bool pointInPolygonUnlocked(const std::vector<Point>& polygon, double reference, double lat,
                            double longitude) {
  // The query is unwrapped before the loop, so it falls in the same continuous range as the
  // vertices.
  const double lng = unwrapped(longitude, reference);
  bool inside = false;
  size_t n = polygon.size();
  // Each edge runs from vertex j to vertex i, with j starting at the last vertex to close the
  // ring. With no vertices the loop body never runs and the answer is false.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    double latI = polygon[i].y;
    double lngI = polygon[i].x;
    double latJ = polygon[j].y;
    double lngJ = polygon[j].x;
    // The half-open comparison counts an edge whose end lies exactly on the query latitude only
    // once, so a vertex on the ray does not toggle twice.
    bool straddles = (latI < lat && latJ >= lat) || (latJ < lat && latI >= lat);
    if (straddles && (lngI <= lng || lngJ <= lng)) {
      // Longitude where the edge meets the query latitude; each crossing west of the query flips
      // the even-odd state.
      if (lngI + (lat - latI) / (latJ - latI) * (lngJ - lngI) < lng) {
        inside = !inside;
      }
    }
  }
  return inside;
}

}  // namespace

platform::Dictionary GXGeofencing::RingResult::toDictionary() const {
  return platform::Dictionary{{"confidence", confidence}, {"centerIsInPolygon", centerIsInPolygon}};
}

bool GXGeofencing::verticesAreValid(const platform::Dictionary& vertices) {
  if (!vertices.is_array()) {
    return false;
  }
  for (const auto& vertex : vertices) {
    // Only the first two elements are checked; any further elements of a vertex are ignored.
    if (!vertex.is_array() || vertex.size() < 2) {
      return false;
    }
    for (size_t k = 0; k < 2; ++k) {
      if (!vertex[k].is_number() || !std::isfinite(vertex[k].get<double>())) {
        return false;
      }
    }
  }
  return true;
}

std::vector<GXGeofencing::Point> GXGeofencing::toPoints(const platform::Dictionary& vertices) {
  std::vector<Point> points;
  if (!verticesAreValid(vertices)) {
    return points;
  }
  points.reserve(vertices.size());
  for (const auto& vertex : vertices) {
    // Vertices are [latitude, longitude], so element 1 becomes x and element 0 becomes y.
    double x = vertex[1].get<double>();
    // Each vertex is taken within 180 degrees of the one before, so an edge
    // across the 180th meridian stays short instead of circling the globe.
    if (!points.empty()) {
      x = unwrapped(x, points.back().x);
    }
    points.push_back(Point{x, vertex[0].get<double>()});
  }
  return points;
}

// Takes the points by value because it shifts and shuffles them.
std::array<double, 3> GXGeofencing::enclosingCircleOfPoints(std::vector<Point> points) {
  if (points.empty()) {
    // A single point yields that point as centre with a squared radius of 0.
    return {0, 0, 0};
  }
  // Working relative to one vertex keeps small polygons far from the origin precise.
  const Point origin = points.front();
  for (Point& p : points) {
    p.x -= origin.x;
    p.y -= origin.y;
  }
  // The random order is what gives expected linear time; a fixed order could trigger the nested
  // rebuilds far more often.
  std::shuffle(points.begin(), points.end(), shuffleEngine());

  Circle circle{points[0].x, points[0].y, 0};
  for (size_t i = 1; i < points.size(); ++i) {
    if (contains(circle, points[i])) {
      continue;
    }
    // Point i lies outside the circle so far, so it must be on the boundary of the circle over the
    // first i+1 points; rebuilding starts from i alone.
    circle = Circle{points[i].x, points[i].y, 0};
    for (size_t j = 0; j < i; ++j) {
      if (contains(circle, points[j])) {
        continue;
      }
      // Points i and j must both lie on the boundary; the innermost loop widens this to a
      // circumcircle through a third point whenever an earlier point falls outside.
      circle = diameterCircle(points[i], points[j]);
      for (size_t k = 0; k < j; ++k) {
        if (!contains(circle, points[k])) {
          circle = circumCircle(points[i], points[j], points[k]);
        }
      }
    }
  }
  return {circle.x + origin.x, circle.y + origin.y, circle.r2};
}

std::array<double, 3> GXGeofencing::minimumEnclosingCircle(const platform::Dictionary& vertices) {
  std::array<double, 3> plane = enclosingCircleOfPoints(toPoints(vertices));
  // Vertices unwrapped past the 180th meridian may put the centre there too.
  plane[0] = std::remainder(plane[0], 360.0);
  // The radius in degrees is converted as an arc on the Earth's sphere: 0.5 degrees is about
  // 55,597 m.
  double meters = std::sqrt(plane[2]) * kEarthRadiusMeters * kPi / 180.0;
  auto& console = platform::Console::shared();
  console.print(fmt::format("[EnclosingCircle] Circle coordinate: {:f}, {:f}, radius: {:f}",
                            plane[1], plane[0], meters));
  console.print(fmt::format("[EnclosingCircle] squared_radius: {:f}, corrected radius: {:f}",
                            plane[2], meters));
  // Reorders to latitude first, then longitude.
  return {plane[1], plane[0], meters};
}

void GXGeofencing::loadPolygon(const std::string& identifier,
                               const platform::Dictionary& vertices) {
  Polygon polygon;
  // A malformed list yields no points, so the stored polygon contains nothing.
  polygon.points = toPoints(vertices);
  polygon.reference = referenceLongitude(polygon.points);
  platform::Console::shared().print(
      fmt::format("[Geofencing] loadPolygon {}, {}", identifier,
                  vertices.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace)));
  // The polygon is built before the lock is taken, which holds the lock only for the map
  // assignment.
  Registry& reg = registry();
  platform::MutexLock lock(reg.mutex);
  reg.polygons[identifier] = std::move(polygon);
}

void GXGeofencing::clearPolygon(const std::string& identifier) {
  platform::Console::shared().print(fmt::format("[Geofencing] clearPolygon {}", identifier));
  Registry& reg = registry();
  platform::MutexLock lock(reg.mutex);
  reg.polygons.erase(identifier);
}

bool GXGeofencing::hasPolygon(const std::string& identifier) {
  Registry& reg = registry();
  platform::MutexLock lock(reg.mutex);
  return reg.polygons.count(identifier) > 0;
}

bool GXGeofencing::pointInPoints(const std::vector<Point>& polygon, double latitude,
                                 double longitude) {
  return pointInPolygonUnlocked(polygon, referenceLongitude(polygon), latitude, longitude);
}

bool GXGeofencing::pointInPolygon(const std::string& identifier, double latitude,
                                  double longitude) {
  Registry& reg = registry();
  // A unique lock, so it can be released early on the miss path. On a hit it stays held through
  // the test, because the points are read straight out of the map.
  platform::UniqueLock lock(reg.mutex);
  auto it = reg.polygons.find(identifier);
  if (it == reg.polygons.end()) {
    lock.unlock();
    platform::Console::shared().print(
        fmt::format("[Geofencing] pointInPolygon failed to find vertices for {}", identifier));
    return false;
  }
  return pointInPolygonUnlocked(it->second.points, it->second.reference, latitude, longitude);
}

GXGeofencing::RingResult GXGeofencing::isLocationInPolygon(const std::string& identifier,
                                                           double latitude, double longitude,
                                                           double radius) {
  Registry& reg = registry();
  platform::UniqueLock lock(reg.mutex);
  auto it = reg.polygons.find(identifier);
  if (it == reg.polygons.end()) {
    lock.unlock();
    platform::Console::shared().print(
        fmt::format("[Geofencing] isLocationInPolygon failed to find vertices for {}", identifier));
    return RingResult{};
  }
  const std::vector<Point>& polygon = it->second.points;
  const double reference = it->second.reference;
  // The ring radius as an angle in radians on the sphere: 100 m is about 1.57e-5 rad, or about
  // 0.0009 degrees.
  double d = radius / kEarthRadiusMeters;
  int hits = 0;
  for (int k = 0; k < kProbeCount; ++k) {
    // Steps of pi/8 over 16 probes cover one full turn; the same angular offset is added to
    // latitude and longitude.
    double a = k * (kPi / 8);
    double probeLat = toDeg(toRad(latitude) + d * std::sin(a));
    double probeLng = toDeg(toRad(longitude) + d * std::cos(a));
    if (pointInPolygonUnlocked(polygon, reference, probeLat, probeLng)) {
      ++hits;
    }
  }
  RingResult result;
  // For example, 12 of 16 probes inside gives a confidence of 0.75.
  result.confidence = static_cast<float>(hits) / static_cast<float>(kProbeCount);
  result.centerIsInPolygon = pointInPolygonUnlocked(polygon, reference, latitude, longitude);
  return result;
}

void GXGeofencing::resetForTesting() {
  Registry& reg = registry();
  platform::MutexLock lock(reg.mutex);
  reg.polygons.clear();
}

}  // namespace gx
