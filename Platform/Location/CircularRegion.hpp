#pragma once

#include <string>

namespace platform {

// A circle on the WGS84 ellipsoid that the location service can monitor. A
// plain value: the service keeps its own copy of every monitored region and
// hands copies back; two regions are the same region when their identifiers
// are equal.
class CircularRegion {
 public:
  CircularRegion() = default;
  CircularRegion(double latitude, double longitude, double radius, std::string identifier);

  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  // Metres.
  double radius() const { return radius_; }
  const std::string& identifier() const { return identifier_; }

  // Both default to true, as on the platform.
  bool notifyOnEntry() const { return notifyOnEntry_; }
  bool notifyOnExit() const { return notifyOnExit_; }
  void setNotifyOnEntry(bool value) { notifyOnEntry_ = value; }
  void setNotifyOnExit(bool value) { notifyOnExit_ = value; }

  // True when the geodesic distance from the centre to the coordinate is at
  // most the radius. Safe from any thread.
  bool containsCoordinate(double latitude, double longitude) const;

 private:
  double latitude_ = 0;
  double longitude_ = 0;
  double radius_ = 0;
  std::string identifier_;
  bool notifyOnEntry_ = true;
  bool notifyOnExit_ = true;
};

}  // namespace platform
