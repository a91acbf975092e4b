#pragma once

namespace platform {

// Distances and bearings on the WGS84 ellipsoid. Pure functions, safe from any
// thread.
class Geodesy {
 public:
  // Metres along the geodesic between two coordinates (degrees).
  static double distance(double lat1, double lon1, double lat2, double lon2);
  // Initial bearing from the first to the second coordinate, degrees 0..360
  // from true north; 0 when the points coincide.
  static double bearing(double lat1, double lon1, double lat2, double lon2);
  // The coordinate `metres` from the start along `bearingDegrees`.
  static void destination(double lat, double lon, double bearingDegrees, double metres,
                          double& outLat, double& outLon);
};

}  // namespace platform
