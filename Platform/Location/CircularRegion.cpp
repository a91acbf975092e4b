#include "Platform/Location/CircularRegion.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Platform/Location/Geodesy.hpp"

namespace platform {

CircularRegion::CircularRegion(double latitude, double longitude, double radius,
                               std::string identifier)
    : latitude_(latitude),
      longitude_(longitude),
      radius_(radius),
      identifier_(std::move(identifier)) {}

bool CircularRegion::containsCoordinate(double latitude, double longitude) const {
  // A spherical estimate settles most points; it differs from the ellipsoid
  // by well under 1%, so only points near the boundary need the geodesic.
  constexpr double kEarthRadius = 6371008.8;
  constexpr double kRadians = 3.14159265358979323846 / 180;
  double p1 = latitude_ * kRadians;
  double p2 = latitude * kRadians;
  double dp = p2 - p1;
  double dl = (longitude - longitude_) * kRadians;
  double h = std::sin(dp / 2) * std::sin(dp / 2) +
             std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  double estimate = 2 * kEarthRadius * std::asin(std::sqrt(std::min(h, 1.0)));
  double margin = 0.01 * std::max(estimate, radius_) + 1;
  if (estimate > radius_ + margin) {
    return false;
  }
  if (estimate < radius_ - margin) {
    return true;
  }
  return Geodesy::distance(latitude_, longitude_, latitude, longitude) <= radius_;
}

}  // namespace platform
