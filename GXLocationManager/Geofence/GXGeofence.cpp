/*
 * Describes a geofence that is a circle or, when vertices are given, a polygon that is monitored
 * through a circle containing it. The two shorter constructors delegate to the full one, which
 * fills in the default loitering delay and, for a polygon without a centre, derives the centre and
 * radius from the vertices. invalidReason checks the fields in a fixed order and returns the first
 * problem found, or nullopt when the geofence is usable. toDictionary writes every field under
 * fixed keys.
 */
#include "GXLocationManager/Geofence/GXGeofence.hpp"

#include <array>
#include <cmath>

#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Log/GXLog.hpp"

namespace gx {

// A default geofence is "UNNAMED" at 0,0 with the default radius, notifying on entry only.
GXGeofence::GXGeofence()
    : GXGeofence("UNNAMED", kDefaultRadius, 0, 0, true, false, false, 0, std::nullopt,
                 std::nullopt) {}

GXGeofence::GXGeofence(std::string identifier, double radius, double latitude, double longitude,
                       bool notifyOnEntry, bool notifyOnExit, bool notifyOnDwell,
                       double loiteringDelay)
    : GXGeofence(std::move(identifier), radius, latitude, longitude, notifyOnEntry, notifyOnExit,
                 notifyOnDwell, loiteringDelay, std::nullopt, std::nullopt) {}

GXGeofence::GXGeofence(std::string identifier, double radius, double latitude, double longitude,
                       bool notifyOnEntry, bool notifyOnExit, bool notifyOnDwell,
                       double loiteringDelay, std::optional<platform::Dictionary> extras,
                       std::optional<platform::Dictionary> vertices)
    : notifyOnEntry_(notifyOnEntry),
      notifyOnExit_(notifyOnExit),
      notifyOnDwell_(notifyOnDwell),
      identifier_(std::move(identifier)),
      radius_(radius),
      latitude_(latitude),
      longitude_(longitude),
      loiteringDelay_(loiteringDelay > 0 ? loiteringDelay : kDefaultLoiteringDelay),
      extras_(std::move(extras)),
      vertices_(std::move(vertices)) {
  // The circle is derived only when either centre coordinate is exactly 0, taken as no centre
  // given; a polygon passed with a non-zero centre keeps the caller's centre and radius.
  if (isPolygon() && (latitude == 0 || longitude == 0) && verticesAreValid(*vertices_)) {
    std::array<double, 3> circle = GXGeofencing::minimumEnclosingCircle(*vertices_);
    latitude_ = circle[0];
    longitude_ = circle[1];
    // The radius goes through float and is rounded to one decimal, e.g. 123.456 gives 1234.56,
    // rounds to 1235, then 123.5; anything below kMinimumPolygonRadius is raised to it.
    double narrowed = static_cast<float>(circle[2]);
    double rounded = std::round(narrowed * 10) / 10;
    radius_ = rounded < kMinimumPolygonRadius ? kMinimumPolygonRadius : rounded;
    // A derived polygon always notifies on entry and exit, whatever the arguments asked for.
    notifyOnEntry_ = true;
    notifyOnExit_ = true;
    GXLogDebug("Calculated polygon containing-geofence: {:f}, {:f}, radius: {:.1f}", latitude_,
               longitude_, radius_);
  }
}

bool GXGeofence::verticesAreValid(const platform::Dictionary& vertices) {
  return GXGeofencing::verticesAreValid(vertices);
}

namespace {

bool isLatitude(double value) {
  return std::isfinite(value) && value >= -90 && value <= 90;
}

bool isLongitude(double value) {
  return std::isfinite(value) && value >= -180 && value <= 180;
}

}  // namespace

std::optional<std::string> GXGeofence::invalidReason() const {
  if (identifier_.empty()) {
    return "the identifier is empty";
  }
  if (!std::isfinite(radius_) || radius_ <= 0) {
    return "the radius is not a positive number of metres";
  }
  if (!isLatitude(latitude_) || !isLongitude(longitude_)) {
    return "the centre lies outside latitude -90..90 or longitude -180..180";
  }
  // Absent or null vertices, and an empty array further down, mean a plain circle, matching
  // isPolygon's false for empty vertices.
  if (!vertices_ || vertices_->is_null()) {
    return std::nullopt;
  }
  if (!vertices_->is_array()) {
    return "the vertices are not an array";
  }
  if (vertices_->empty()) {
    return std::nullopt;
  }
  if (vertices_->size() < 3) {
    return "a polygon needs at least three vertices";
  }
  if (!verticesAreValid(*vertices_)) {
    return "a vertex is not a pair of numbers [latitude, longitude]";
  }
  // Indexing [0] and [1] relies on verticesAreValid having confirmed each vertex is a pair of
  // numbers.
  for (const auto& vertex : *vertices_) {
    if (!isLatitude(vertex[0].get<double>()) || !isLongitude(vertex[1].get<double>())) {
      return "a vertex lies outside latitude -90..90 or longitude -180..180";
    }
  }
  return std::nullopt;
}

bool GXGeofence::isPolygon() const {
  return vertices_.has_value() && !vertices_->empty();
}

platform::Dictionary GXGeofence::toDictionary() const {
  platform::Dictionary d = platform::Dictionary::object();
  d["identifier"] = identifier_;
  d["radius"] = radius_;
  d["latitude"] = latitude_;
  d["longitude"] = longitude_;
  d["notifyOnEntry"] = notifyOnEntry_;
  d["notifyOnDwell"] = notifyOnDwell_;
  d["notifyOnExit"] = notifyOnExit_;
  // Absent extras are written as an empty object and absent vertices as an empty array, so every
  // key is always present; an empty vertices array still reads as a circle.
  d["extras"] = extras_ ? *extras_ : platform::Dictionary::object();
  d["vertices"] = vertices_ ? *vertices_ : platform::Dictionary::array();
  d["loiteringDelay"] = loiteringDelay_;
  return d;
}

}  // namespace gx
