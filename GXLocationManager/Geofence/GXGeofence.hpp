#pragma once

#include <optional>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// The record of one geofence: a circle (centre and radius) or a polygon
// (vertices [latitude, longitude], closed implicitly) with the transitions it
// reports. For a polygon the centre and radius are the smallest circle around
// the vertices, which is what the platform monitors.
//
// A plain value: its maker sets it up, then shares it (usually as
// std::shared_ptr<const GXGeofence>); once shared it is only read, from any
// thread.
class GXGeofence {
 public:
  static constexpr double kDefaultRadius = 200;
  static constexpr double kDefaultLoiteringDelay = 1000;
  static constexpr double kMinimumPolygonRadius = 150;

  // "UNNAMED", radius 200 at 0, 0, entry only, loitering delay 1000 ms.
  GXGeofence();
  GXGeofence(std::string identifier, double radius, double latitude, double longitude,
             bool notifyOnEntry, bool notifyOnExit, bool notifyOnDwell, double loiteringDelay);
  // A loitering delay of 0 or less becomes 1000 ms. A polygon arriving with a
  // centre coordinate of 0 gets the enclosing circle of its vertices as centre
  // and radius (at least 150 m) and reports entry and exit; one arriving with a
  // centre (read back from the store) keeps what it brings. Vertices that fail
  // `verticesAreValid` are kept as given but no circle is computed from them,
  // and the polygon service finds nothing inside them: builders of outside
  // input refuse such lists first.
  GXGeofence(std::string identifier, double radius, double latitude, double longitude,
             bool notifyOnEntry, bool notifyOnExit, bool notifyOnDwell, double loiteringDelay,
             std::optional<platform::Dictionary> extras,
             std::optional<platform::Dictionary> vertices);

  // True for an array of arrays whose first two elements are finite numbers.
  static bool verticesAreValid(const platform::Dictionary& vertices);

  // Why this geofence cannot be monitored, or none when it can: an empty
  // identifier; a radius that is not a positive number; a centre outside
  // latitude -90..90 or longitude -180..180; vertices that are not an array,
  // or a polygon of fewer than three vertices, a vertex that fails
  // `verticesAreValid` or lies outside those ranges. An empty vertex list is
  // a circle. The bridge answers "Invalid geofence data: %@" for such a
  // record and the store refuses it.
  std::optional<std::string> invalidReason() const;

  bool isPolygon() const;
  // {"identifier", "radius", "latitude", "longitude", "notifyOnEntry",
  // "notifyOnDwell", "notifyOnExit", "extras" ({} when unset), "vertices" ([]
  // when unset), "loiteringDelay"}.
  platform::Dictionary toDictionary() const;

  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  double radius() const { return radius_; }
  void setRadius(double radius) { radius_ = radius; }
  double latitude() const { return latitude_; }
  void setLatitude(double latitude) { latitude_ = latitude; }
  double longitude() const { return longitude_; }
  void setLongitude(double longitude) { longitude_ = longitude; }
  bool notifyOnEntry() const { return notifyOnEntry_; }
  void setNotifyOnEntry(bool value) { notifyOnEntry_ = value; }
  bool notifyOnExit() const { return notifyOnExit_; }
  void setNotifyOnExit(bool value) { notifyOnExit_ = value; }
  bool notifyOnDwell() const { return notifyOnDwell_; }
  void setNotifyOnDwell(bool value) { notifyOnDwell_ = value; }
  // Milliseconds.
  double loiteringDelay() const { return loiteringDelay_; }
  void setLoiteringDelay(double value) { loiteringDelay_ = value; }
  const std::optional<platform::Dictionary>& extras() const { return extras_; }
  void setExtras(std::optional<platform::Dictionary> extras) { extras_ = std::move(extras); }
  const std::optional<platform::Dictionary>& vertices() const { return vertices_; }
  void setVertices(std::optional<platform::Dictionary> vertices) {
    vertices_ = std::move(vertices);
  }

 private:
  bool notifyOnEntry_ = true;
  bool notifyOnExit_ = false;
  bool notifyOnDwell_ = false;
  std::string identifier_ = "UNNAMED";
  double radius_ = kDefaultRadius;
  double latitude_ = 0;
  double longitude_ = 0;
  double loiteringDelay_ = kDefaultLoiteringDelay;
  std::optional<platform::Dictionary> extras_;
  std::optional<platform::Dictionary> vertices_;
};

}  // namespace gx
