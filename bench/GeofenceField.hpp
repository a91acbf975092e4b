#pragma once

#include <fmt/format.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Geofence/GXGeofence.hpp"

namespace benchsupport {

// `count` geofences of 100 m named "g0", "g1", ...: every second one over
// the whole globe, the others in a city two degrees across centred on 45.5,
// -73.6, where the benchmarks' queries are. The same field on every call.
inline std::vector<gx::GeofenceDAO::GeofenceRef> geofenceField(int count) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> lat(-80, 80);
  std::uniform_real_distribution<double> lng(-180, 180);
  std::uniform_real_distribution<double> city(-1, 1);
  std::vector<gx::GeofenceDAO::GeofenceRef> geofences;
  geofences.reserve(count);
  for (int i = 0; i < count; ++i) {
    bool inCity = i % 2 == 0;
    geofences.push_back(std::make_shared<gx::GXGeofence>(
        fmt::format("g{}", i), 100, inCity ? 45.5 + city(rng) : lat(rng),
        inCity ? -73.6 + city(rng) : lng(rng), true, true, false, 0));
  }
  return geofences;
}

}  // namespace benchsupport
