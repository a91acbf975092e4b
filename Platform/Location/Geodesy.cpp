/*
 * Thin wrappers over GeographicLib's WGS84 geodesic: `Inverse` answers distance and bearing,
 * `Direct` projects a destination.
 */
#include "Platform/Location/Geodesy.hpp"

#include <GeographicLib/Geodesic.hpp>

#include <cmath>

namespace platform {

double Geodesy::distance(double lat1, double lon1, double lat2, double lon2) {
  double metres = 0;
  GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, metres);
  return metres;
}

double Geodesy::bearing(double lat1, double lon1, double lat2, double lon2) {
  double metres = 0;
  double azimuth1 = 0;
  double azimuth2 = 0;
  GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, metres, azimuth1, azimuth2);
  // Coincident points have no defined azimuth, so the header's promise of 0 is kept here.
  if (metres == 0) {
    return 0;
  }
  // The azimuth comes back in -180..180; adding 360 and taking the remainder maps it to 0..360,
  // e.g. -90 becomes 270.
  double degrees = std::fmod(azimuth1 + 360.0, 360.0);
  return degrees;
}

void Geodesy::destination(double lat, double lon, double bearingDegrees, double metres,
                          double& outLat, double& outLon) {
  GeographicLib::Geodesic::WGS84().Direct(lat, lon, bearingDegrees, metres, outLat, outLon);
}

}  // namespace platform
