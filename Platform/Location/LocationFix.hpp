#pragma once

#include <optional>

namespace platform {

// One position fix as the platform's location service delivers it. Fields the
// older systems do not have are optional and absent there.
struct LocationFix {
  double latitude = 0;
  double longitude = 0;
  // Metres above sea level; meaningful only when verticalAccuracy >= 0.
  double altitude = 0;
  // Radius in metres; negative means the coordinate is invalid.
  double horizontalAccuracy = -1;
  // Negative means the altitude is invalid.
  double verticalAccuracy = -1;
  // Metres per second; negative means unknown.
  double speed = -1;
  // Degrees from true north; negative means unknown.
  double course = -1;
  // Seconds since 1970 on the platform clock.
  double timestamp = 0;

  std::optional<double> speedAccuracy;
  std::optional<double> courseAccuracy;
  std::optional<double> ellipsoidalAltitude;
  // The building floor, when the fix was taken indoors in a mapped venue.
  std::optional<int> floor;
  // Whether the fix came from a simulator or an accessory rather than the device.
  std::optional<bool> isSimulatedBySoftware;
  std::optional<bool> isProducedByAccessory;

  bool hasValidCoordinate() const {
    return horizontalAccuracy >= 0 && latitude >= -90 && latitude <= 90 && longitude >= -180 &&
           longitude <= 180;
  }
};

}  // namespace platform
