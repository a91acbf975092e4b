/*
 * Describes a circle by its centre, radius and identifier. A coordinate is inside when its
 * Geodesy::distance from the centre is at most the radius, so points on the boundary count.
 */
#include "Platform/CircularRegion.hpp"

#include <utility>

#include "Platform/Geodesy.hpp"

namespace platform {

CircularRegion::CircularRegion(double latitude, double longitude, double radius,
                               std::string identifier)
    : latitude_(latitude),
      longitude_(longitude),
      radius_(radius),
      identifier_(std::move(identifier)) {}

bool CircularRegion::containsCoordinate(double latitude, double longitude) const {
  return Geodesy::distance(latitude_, longitude_, latitude, longitude) <= radius_;
}

}  // namespace platform
