#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sqlite/SqliteQueue.hpp"

namespace platform {
class SqliteDatabase;
}

namespace gx {

// Keeps the geofences the app added, circles and polygons alike (a polygon as
// its enclosing circle plus its vertices), in table "geofences" of the
// engine's database. Besides lookups it answers the stored geofences nearest
// a position within a radius, from sines and cosines of each centre stored at
// insert.
//
// One instance (`sharedInstance`), never destroyed. Safe from any thread:
// every statement runs on `DatabaseQueue`'s database queue and each operation
// returns once it has run. Without a database queue every operation does
// nothing and answers false, none, 0 or an empty list. Failures are logged
// and answered that way; nothing throws.
class GeofenceDAO {
 public:
  using GeofenceRef = std::shared_ptr<GXGeofence>;

  // Whether a query reads the polygons' vertex lists. `Skipped` answers
  // every geofence without vertices (a polygon then reads as its circle
  // alone, `isPolygon` false): for work on the circles only, such as
  // registering regions, where decoding long vertex lists would cost most.
  enum class Vertices { Decoded, Skipped };

  static constexpr const char* kClassName = "GeofenceDAO";
  static constexpr double kEarthRadiusKm = 6371;

  static GeofenceDAO& sharedInstance();
  // Test helper playing a new process: the next use creates and migrates the
  // schema again.
  static void resetForTesting();

  GeofenceDAO(const GeofenceDAO&) = delete;
  GeofenceDAO& operator=(const GeofenceDAO&) = delete;

  int64_t count();
  // None when no geofence has `identifier`.
  GeofenceRef find(const std::string& identifier);
  bool exists(const std::string& identifier);
  // The largest stored radius in metres; 0 for an empty table.
  double maxRadius();
  // Every geofence in the table's natural order.
  std::vector<GeofenceRef> all(Vertices vertices = Vertices::Decoded);
  // The stored geofences whose centre lies strictly within `radius` metres
  // (great circle on a sphere of 6371 km) of (latitude, longitude), nearest
  // first, at most `limit`. The geofences' own radii play no part. A radius
  // beyond half the earth's circumference takes in every geofence; one that
  // is negative or not finite finds none (with a warning).
  std::vector<GeofenceRef> allWithinRadius(double radius, double latitude, double longitude,
                                           int64_t limit, Vertices vertices = Vertices::Decoded);
  // Stores each geofence in order, replacing one stored under the same
  // identifier, all in one transaction that holds the queue for the batch.
  // Each geofence goes in on its own savepoint: one that fails (a refused
  // insert, extras or vertices that cannot be written as JSON or nest deeper
  // than `platform::kMaxNesting`) is left out
  // and the geofence stored before under its identifier stays. Answers the
  // number stored; 0 when the transaction could not begin or commit.
  int64_t createAll(const std::vector<GeofenceRef>& geofences);
  bool destroy(const std::string& identifier);
  // Deletes each identifier in one transaction. Answers the identifiers whose
  // delete ran (also when no row matched), in the given order; none when the
  // transaction could not begin or commit.
  std::vector<std::string> destroy(const std::vector<std::string>& identifiers);
  bool destroyAll();

  // A geofence from a row of the table (NULL columns as null). Extras or
  // vertices that no longer parse, or nest deeper than
  // `platform::kMaxNesting`, leave that member unset.
  static GeofenceRef hydrate(const platform::Dictionary& row);
  static std::optional<platform::Dictionary> decodeExtras(const std::string& json);
  static std::optional<platform::Dictionary> decodeVertices(const std::string& json);

 private:
  GeofenceDAO() = default;

  std::shared_ptr<platform::SqliteQueue> ready();
  void createSchema(platform::SqliteQueue& queue);
  bool doInsert(platform::SqliteDatabase& db, const GXGeofence& geofence);
  static bool exists(platform::SqliteDatabase& db, const std::string& identifier);
  std::vector<GeofenceRef> select(const std::string& sql,
                                  const std::vector<platform::SqliteValue>& args);

  platform::Mutex mutex_;
  std::shared_ptr<platform::SqliteQueue> schemaQueue_ GUARDED_BY(mutex_);
};

}  // namespace gx
