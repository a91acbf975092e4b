#pragma once

#include <utility>
#include <vector>

namespace gx::testing {

// Where a coordinate truly lies towards one geofence, for judging a drive: the
// signed depth in metres (positive inside, negative outside) of its circle or
// of its polygon, and of the circle the platform watches for it. A polygon is
// taken as the engine takes it: straight edges between the vertices in the
// latitude-longitude plane, longitudes unwrapped around its centre, the
// even-odd rule; distances are measured in a local plane around the centre,
// which is good to well under a metre over a few kilometres.
class GeofenceShape {
 public:
  using Coordinate = std::pair<double, double>;  // latitude, longitude

  static GeofenceShape circle(double latitude, double longitude, double radius);
  // `vertices` as [latitude, longitude]; the circle is the one the geofence
  // record carries.
  static GeofenceShape polygon(std::vector<Coordinate> vertices, double latitude, double longitude,
                               double radius);

  bool isPolygon() const { return !vertices_.empty(); }
  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  double radius() const { return radius_; }

  // Signed depth into the geofence: its polygon, or its circle.
  double depth(double latitude, double longitude) const;
  // Signed depth into its circle: radius minus the distance to the centre.
  double circleDepth(double latitude, double longitude) const;
  // Metres from the centre.
  double centreDistance(double latitude, double longitude) const;

 private:
  GeofenceShape(double latitude, double longitude, double radius);
  // The local plane around the centre, metres east and north.
  std::pair<double, double> local(double latitude, double longitude) const;

  double latitude_;
  double longitude_;
  double radius_;
  // The vertices in the local plane; empty for a circle.
  std::vector<std::pair<double, double>> vertices_;
};

}  // namespace gx::testing
