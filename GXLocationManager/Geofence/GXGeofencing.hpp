#pragma once

#include <array>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// Polygon geometry for polygon geofences: the smallest circle around a vertex
// list (what the platform monitors in place of the polygon), a process-wide
// registry of the polygons under test, an even-odd point test and a ring test
// that turns a position with an uncertainty radius into a confidence.
//
// Vertices are JSON arrays [latitude, longitude] in degrees; geometry runs in
// the plane (x = longitude, y = latitude) with the longitudes unwrapped into
// one continuous range around the polygon, so a polygon across the 180th
// meridian is tested and enclosed as the small shape it is.
// Every operation is safe from any thread: the registry has one lock.
class GXGeofencing {
 public:
  static constexpr double kEarthRadiusMeters = 6371000.0;
  static constexpr double kPi = 3.141592653589793;
  static constexpr int kProbeCount = 16;

  struct Point {
    double x = 0;  // longitude
    double y = 0;  // latitude
  };

  // The answer of `isLocationInPolygon`.
  struct RingResult {
    float confidence = 0;
    bool centerIsInPolygon = false;
    platform::Dictionary toDictionary() const;
  };

  GXGeofencing() = delete;

  static double toRad(double degrees) { return degrees * kPi / 180.0; }
  static double toDeg(double radians) { return radians * 180.0 / kPi; }

  // True when `vertices` is an array in which every element is an array whose
  // first two elements are finite numbers. An empty array passes.
  static bool verticesAreValid(const platform::Dictionary& vertices);
  // The plane points of `vertices`, each longitude within 180 degrees of the
  // one before (so it may lie beyond +-180); empty when the list fails
  // `verticesAreValid`, so a malformed list makes a polygon nothing is inside.
  static std::vector<Point> toPoints(const platform::Dictionary& vertices);

  // [centre latitude, centre longitude (within -180..180), radius in metres]
  // of the smallest circle enclosing the vertices, in expected linear time.
  // Answers [0, 0, 0] for an empty or malformed list. Writes the circle to
  // the console.
  static std::array<double, 3> minimumEnclosingCircle(const platform::Dictionary& vertices);
  // The same over plane points: {centre x, centre y, squared radius} in degrees.
  static std::array<double, 3> enclosingCircleOfPoints(std::vector<Point> points);

  // Registers (or replaces) the polygon tested under `identifier`.
  static void loadPolygon(const std::string& identifier, const platform::Dictionary& vertices);
  // Forgets the polygon; harmless when it is not registered.
  static void clearPolygon(const std::string& identifier);
  // Whether a polygon is registered under `identifier`.
  static bool hasPolygon(const std::string& identifier);

  // Even-odd test of (latitude, longitude) against the registered polygon;
  // false (with a console line) when `identifier` is not registered.
  static bool pointInPolygon(const std::string& identifier, double latitude, double longitude);
  // The share of 16 probes on a ring of `radius` metres around the position
  // that lie inside, and whether the position itself does. Confidence 0 and
  // centre outside when `identifier` is not registered.
  static RingResult isLocationInPolygon(const std::string& identifier, double latitude,
                                        double longitude, double radius);

  // The even-odd rule over `polygon` (points as `toPoints` gives them),
  // without the registry.
  static bool pointInPoints(const std::vector<Point>& polygon, double latitude, double longitude);

  // Test control: empties the registry, as at process start.
  static void resetForTesting();
};

}  // namespace gx
