/*
 * Stores geofences in the `geofences` table on `DatabaseQueue`'s queue and turns rows back into
 * `GXGeofence` objects. Every public operation first calls `ready()`, which creates and migrates
 * the schema the first time each queue object is seen. Reads go through `select`, which runs the
 * query on the queue and then hydrates each row. Writes run in transactions, and `createAll` gives
 * each geofence its own savepoint. The sines and cosines written at insert feed the proximity
 * query, which ranks centres by great-circle distance without trigonometry in SQL.
 */
#include "GXLocationManager/Data/GeofenceDAO.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/NumberText.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "Platform/Sqlite/SqliteSavepoint.hpp"

namespace gx {

using platform::Dictionary;
using platform::SqliteDatabase;

namespace {

// The `sin_*` and `cos_*` columns are filled by `doInsert` from the degree columns converted to
// radians.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS geofences (id INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT "
    "NOT NULL UNIQUE, latitude DOUBLE NOT NULL, sin_latitude DOUBLE NOT NULL, cos_latitude DOUBLE "
    "NOT NULL, longitude DOUBLE NOT NULL, sin_longitude DOUBLE NOT NULL, cos_longitude DOUBLE NOT "
    "NULL, radius DOUBLE NOT NULL, notifyOnEntry BOOLEAN NOT NULL DEFAULT 0, notifyOnExit BOOLEAN "
    "NOT NULL DEFAULT 0, notifyOnDwell BOOLEAN NOT NULL DEFAULT 0, loiteringDelay DOUBLE NOT NULL "
    "DEFAULT 0, extras TEXT, vertices TEXT)";
// Several statements joined by semicolons, which is why `createSchema` runs this through
// `executeStatements` rather than `executeUpdate`.
constexpr const char* kCreateIndexes =
    "CREATE index IF NOT EXISTS identifier ON geofences (identifier);CREATE index IF NOT EXISTS "
    "latitude ON geofences (latitude);CREATE index IF NOT EXISTS longitude ON geofences "
    "(longitude);CREATE index IF NOT EXISTS sin_latitude ON geofences (sin_latitude);CREATE index "
    "IF NOT EXISTS cos_latitude ON geofences (cos_latitude);CREATE index IF NOT EXISTS "
    "sin_longitude ON geofences (sin_longitude);CREATE index IF NOT EXISTS cos_longitude ON "
    "geofences (cos_longitude);";
// Holds everything the distance needs, so the proximity query computes it
// from the index alone and reads the table only for the rows it answers.
constexpr const char* kCreateProximityIndex =
    "CREATE index IF NOT EXISTS proximity ON geofences (latitude, sin_latitude, cos_latitude, "
    "sin_longitude, cos_longitude)";
// Rows come back as dictionaries keyed by column name, so these names must match the keys
// `hydrate` reads; their order does not matter.
constexpr const char* kColumns =
    "identifier, radius, latitude, longitude, notifyOnEntry, notifyOnExit, notifyOnDwell, "
    "loiteringDelay, extras, vertices";
// The same columns with the vertex list left unread: a long polygon costs
// nothing to a query that needs only the circles.
constexpr const char* kColumnsWithoutVertices =
    "identifier, radius, latitude, longitude, notifyOnEntry, notifyOnExit, notifyOnDwell, "
    "loiteringDelay, extras, NULL AS vertices";
// The fourteen placeholders match, in order, the argument list built in `doInsert`.
constexpr const char* kInsert =
    "INSERT INTO geofences (identifier, radius, latitude, sin_latitude, cos_latitude, longitude, "
    "sin_longitude, cos_longitude, notifyOnEntry, notifyOnExit, notifyOnDwell, loiteringDelay, "
    "extras, vertices) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct Migration {
  const char* column;
  const char* sql;
};
// Columns added to a table created in an earlier shape. Each is added only when `columnExists`
// says it is missing, so running this again on a migrated table does nothing.
constexpr Migration kMigrations[] = {
    {"notifyOnDwell", "ALTER TABLE geofences ADD COLUMN notifyOnDwell BOOLEAN NOT NULL DEFAULT 0"},
    {"loiteringDelay", "ALTER TABLE geofences ADD COLUMN loiteringDelay DOUBLE NOT NULL DEFAULT 0"},
    {"vertices", "ALTER TABLE geofences ADD COLUMN vertices TEXT"},
};

// A missing key or a non-number, including SQL NULL, reads as 0.
double numberOf(const Dictionary& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0;
}

// SQLite keeps BOOLEAN columns as integers, so a stored 1 reads true and 0 reads false.
bool boolOf(const Dictionary& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) {
    return false;
  }
  if (it->is_boolean()) {
    return it->get<bool>();
  }
  return it->is_number() && it->get<double>() != 0;
}

// Compact JSON of a member, or none when JSON cannot hold it: such a geofence
// is refused rather than stored with a member it would not read back.
bool serialise(const std::optional<Dictionary>& value, platform::SqliteValue& out) {
  // An absent member becomes SQL NULL, which `hydrate` leaves unset because it is not text.
  if (!value) {
    out = nullptr;
    return true;
  }
  if (platform::unwritableReason(*value)) {
    return false;
  }
  // An exception from `dump` is turned into a refusal, keeping the promise that nothing throws.
  try {
    out = value->dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const char* columnsFor(GeofenceDAO::Vertices vertices) {
  return vertices == GeofenceDAO::Vertices::Decoded ? kColumns : kColumnsWithoutVertices;
}

}  // namespace

GeofenceDAO& GeofenceDAO::sharedInstance() {
  return platform::LeakedSingleton<GeofenceDAO>::instance(
      [] { return std::unique_ptr<GeofenceDAO>(new GeofenceDAO()); });
}

// Forgetting the queue makes the next `ready()` run `createSchema` again.
void GeofenceDAO::resetForTesting() {
  GeofenceDAO& dao = sharedInstance();
  platform::MutexLock lock(dao.mutex_);
  dao.schemaQueue_.reset();
}

// Compares queue objects, not paths, so a queue replaced by `setDatabasePath` or a test reset gets
// its schema created again. `mutex_` is held across `createSchema`, so concurrent first callers
// create it once. `createSchema` returns nothing, so the queue is recorded whatever its outcome.
std::shared_ptr<platform::SqliteQueue> GeofenceDAO::ready() {
  std::shared_ptr<platform::SqliteQueue> queue = DatabaseQueue::sharedInstance().queue();
  if (!queue) {
    return nullptr;
  }
  platform::MutexLock lock(mutex_);
  if (schemaQueue_ != queue) {
    createSchema(*queue);
    schemaQueue_ = queue;
  }
  return queue;
}

void GeofenceDAO::createSchema(platform::SqliteQueue& queue) {
  GXLogDebug("{}", kCreateTable);
  GXLogDebug("{}", kCreateIndexes);
  // A failed table or index creation rolls back the whole transaction. A failed column migration
  // is only logged, and the rest still commits.
  queue.inTransaction([](SqliteDatabase& db, bool& rollback) {
    if (!db.executeUpdate(kCreateTable)) {
      GXLogError("{}: Error creating table: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
      rollback = true;
      return;
    }
    if (!db.executeStatements(kCreateIndexes) || !db.executeUpdate(kCreateProximityIndex)) {
      GXLogError("{}: Error creating index: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
      rollback = true;
      return;
    }
    for (const Migration& m : kMigrations) {
      if (db.columnExists("geofences", m.column)) {
        continue;
      }
      if (db.executeUpdate(m.sql)) {
        GXLogTagged(Info, Ok, "{}", m.sql);
      } else {
        GXLogError("{}: Error migrating database, code({}), {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
      }
    }
  });
}

// Answers 0 both for an empty table and for a failed query, which is logged.
int64_t GeofenceDAO::count() {
  auto queue = ready();
  if (!queue) {
    return 0;
  }
  int64_t n = 0;
  queue->inDatabase([&](SqliteDatabase& db) {
    platform::SqliteRows rows = db.query("SELECT count(*) AS count FROM geofences;");
    if (rows.next()) {
      n = rows.int64ForColumn("count");
    } else {
      GXLogError("{}: Query error: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
  });
  return n;
}

// Hydration and JSON decoding run after the queue block returns, so they do not hold the queue.
// Rows returned alongside an error are still hydrated.
std::vector<GeofenceDAO::GeofenceRef> GeofenceDAO::select(
    const std::string& sql, const std::vector<platform::SqliteValue>& args) {
  auto queue = ready();
  if (!queue) {
    return {};
  }
  std::vector<Dictionary> rows;
  queue->inDatabase([&](SqliteDatabase& db) {
    rows = db.executeQuery(sql, args);
    if (db.hadError()) {
      GXLogError("{}: Query error: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
  });
  std::vector<GeofenceRef> geofences;
  geofences.reserve(rows.size());
  for (const Dictionary& row : rows) {
    geofences.push_back(hydrate(row));
  }
  return geofences;
}

GeofenceDAO::GeofenceRef GeofenceDAO::find(const std::string& identifier) {
  // Reads every column, vertices included. `identifier` is UNIQUE, so at most one row matches.
  auto found =
      select(fmt::format("SELECT {} FROM geofences WHERE identifier=?", kColumns), {identifier});
  return found.empty() ? nullptr : found.front();
}

// A failed query leaves `n` at 0, which answers false. Because `identifier` is UNIQUE, the count
// is 0 or 1.
bool GeofenceDAO::exists(const std::string& identifier) {
  auto queue = ready();
  if (!queue) {
    return false;
  }
  int64_t n = 0;
  queue->inDatabase([&](SqliteDatabase& db) {
    platform::SqliteRows rows =
        db.query("SELECT count(*) AS count FROM geofences WHERE identifier=?", {identifier});
    if (rows.next()) {
      n = rows.int64ForColumn("count");
    }
  });
  return n == 1;
}

// Runs on the caller's connection, so it can be used inside a queue block without entering the
// queue again.
bool GeofenceDAO::exists(SqliteDatabase& db, const std::string& identifier) {
  platform::SqliteRows rows =
      db.query("SELECT count(*) AS count FROM geofences WHERE identifier=?", {identifier});
  return rows.next() && rows.int64ForColumn("count") > 0;
}

// Answers 0 when there is no row to read.
double GeofenceDAO::maxRadius() {
  auto queue = ready();
  if (!queue) {
    return 0;
  }
  double radius = 0;
  queue->inDatabase([&](SqliteDatabase& db) {
    platform::SqliteRows rows = db.query("SELECT MAX(radius) as radius FROM geofences");
    if (rows.next()) {
      radius = rows.doubleForColumn("radius");
    }
  });
  return radius;
}

std::vector<GeofenceDAO::GeofenceRef> GeofenceDAO::all(Vertices vertices) {
  return select(fmt::format("SELECT {} FROM geofences", columnsFor(vertices)), {});
}

std::vector<GeofenceDAO::GeofenceRef> GeofenceDAO::allWithinRadius(double radius, double latitude,
                                                                   double longitude, int64_t limit,
                                                                   Vertices vertices) {
  // `isfinite` also rejects NaN, which the `< 0` test alone would let through.
  if (!std::isfinite(radius) || radius < 0) {
    GXLogWarn("Proximity query refused: the radius {} is not a finite, positive number of metres",
              NumberText::format(radius));
    return {};
  }
  double lat = GXGeofencing::toRad(latitude);
  double lng = GXGeofencing::toRad(longitude);
  // Half the earth's circumference already reaches every centre; a larger
  // angle would wrap around in the cosine and shrink the bound again.
  double angle = std::min(radius / 1000 / kEarthRadiusKm, GXGeofencing::kPi);
  // For example, 10000 m gives an angle of 10 / 6371 ≈ 0.00157 rad, so the bound is cos(0.00157) ≈
  // 0.9999988.
  double bound = std::cos(angle);
  // A centre within the central angle differs in latitude by at most that
  // angle, so the band on the indexed latitude drops only rows the distance
  // test would drop too; the covering index then spares reading the table for
  // every row of the band. The margin covers rounding in the stored sines and
  // cosines.
  double band = GXGeofencing::toDeg(angle) + 1e-6;
  // `distance` is the cosine of the central angle by the spherical law of cosines, with cos(Δλ)
  // expanded into the stored longitude sines and cosines. A larger cosine means a nearer centre,
  // so DESC puts the nearest first and `>` keeps centres strictly inside. `limit` is written into
  // the text. INDEXED BY makes SQLite fail the statement if the `proximity` index is missing, and
  // `ready()` creates it.
  std::string sql = fmt::format(
      "SELECT {}, ? * sin_latitude + ? * cos_latitude * (cos_longitude * ? + sin_longitude * ?) "
      "AS distance FROM geofences INDEXED BY proximity WHERE latitude BETWEEN ? AND ? AND distance "
      "> ? ORDER BY "
      "distance DESC LIMIT {}",
      columnsFor(vertices), limit);
  // Arguments follow the placeholders: four factors in radians, the latitude band in degrees (the
  // stored `latitude` is in degrees), then the bound. For 10 km at latitude 48, the band is about
  // 47.910 to 48.090.
  std::vector<GeofenceRef> found =
      select(sql, {std::sin(lat), std::cos(lat), std::cos(lng), std::sin(lng), latitude - band,
                   latitude + band, bound});
  if (found.empty()) {
    // In text: a radius beyond the integer range has no integer form.
    GXLogDebug("No geofences in proximity of {} meters", NumberText::format(std::trunc(radius)));
  }
  return found;
}

// Runs inside the caller's savepoint. When JSON serialisation fails after the old row was deleted,
// the caller's rollback to that savepoint brings the old row back.
bool GeofenceDAO::doInsert(SqliteDatabase& db, const GXGeofence& geofence) {
  // Refused before the stored one is deleted, so that one stays.
  if (std::optional<std::string> reason = geofence.invalidReason()) {
    GXLogError("{}: Error creating geofence: code({}): {}: {}", kClassName, 0,
               geofence.identifier(), *reason);
    return false;
  }
  // Deleting first and then inserting keeps the UNIQUE constraint from rejecting a replacement.
  if (exists(db, geofence.identifier())) {
    if (!db.executeUpdate("DELETE FROM geofences WHERE identifier = ?", {geofence.identifier()})) {
      GXLogError("{}: Error creating geofence: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
      return false;
    }
  }
  platform::SqliteValue extras;
  platform::SqliteValue vertices;
  if (!serialise(geofence.extras(), extras) || !serialise(geofence.vertices(), vertices)) {
    GXLogError("{}: Error creating geofence: code({}): {}", kClassName, 0,
               "extras or vertices cannot be written as JSON");
    return false;
  }
  // Converted to radians only for the trigonometric columns; `latitude` and `longitude` are stored
  // in degrees.
  double lat = GXGeofencing::toRad(geofence.latitude());
  double lng = GXGeofencing::toRad(geofence.longitude());
  bool ok = db.executeUpdate(
      kInsert, {geofence.identifier(), geofence.radius(), geofence.latitude(), std::sin(lat),
                std::cos(lat), geofence.longitude(), std::sin(lng), std::cos(lng),
                geofence.notifyOnEntry(), geofence.notifyOnExit(), geofence.notifyOnDwell(),
                geofence.loiteringDelay(), extras, vertices});
  if (ok) {
    GXLogDebug("{}", geofence.identifier());
  } else {
    GXLogError("{}: Error creating geofence: code({}): {}", kClassName, db.lastErrorCode(),
               db.lastErrorMessage());
  }
  return ok;
}

int64_t GeofenceDAO::createAll(const std::vector<GeofenceRef>& geofences) {
  auto queue = ready();
  if (!queue) {
    return 0;
  }
  int64_t stored = 0;
  queue->inDatabase([&](SqliteDatabase& db) {
    if (!db.beginTransaction()) {
      GXLogError("{}: Error creating geofence: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
      return;
    }
    int64_t count = 0;
    // Null entries and entries whose savepoint could not open are skipped without being counted. A
    // failed insert rolls back only its own savepoint, so the geofences before it stay in the
    // transaction.
    for (const GeofenceRef& geofence : geofences) {
      if (!geofence) {
        continue;
      }
      platform::SqliteSavepoint savepoint(db);
      if (!savepoint.active()) {
        continue;
      }
      if (doInsert(db, *geofence)) {
        savepoint.release();
        ++count;
      } else {
        savepoint.rollback();
      }
    }
    // The count is published only after a successful commit. A failed commit rolls everything back
    // and answers 0.
    if (db.commit()) {
      stored = count;
    } else {
      GXLogError("{}: Error creating geofence: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
      db.rollback();
    }
  });
  return stored;
}

bool GeofenceDAO::destroy(const std::string& identifier) {
  auto queue = ready();
  if (!queue) {
    return false;
  }
  bool ok = false;
  queue->inDatabase([&](SqliteDatabase& db) {
    // Answers true when the statement ran, even if no row had this identifier.
    ok = db.executeUpdate("DELETE FROM geofences WHERE identifier = ?", {identifier});
    if (ok) {
      GXLogDebug("{}", identifier);
    } else {
      GXLogError("{}: Error destroying geofence: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
  });
  return ok;
}

std::vector<std::string> GeofenceDAO::destroy(const std::vector<std::string>& identifiers) {
  auto queue = ready();
  if (!queue) {
    return {};
  }
  std::vector<std::string> deleted;
  queue->inDatabase([&](SqliteDatabase& db) {
    if (!db.beginTransaction()) {
      GXLogError("{}: Error destroying geofence: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
      return;
    }
    std::vector<std::string> ran;
    for (const std::string& identifier : identifiers) {
      // A failed delete is logged and left out of the answer, but it does not stop the others or
      // the commit.
      if (db.executeUpdate("DELETE FROM geofences WHERE identifier = ?", {identifier})) {
        GXLogDebug("{}", identifier);
        ran.push_back(identifier);
      } else {
        GXLogError("{}: Error destroying geofence: code({}): {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
      }
    }
    // A failed commit answers an empty list, even for deletes that had run.
    if (db.commit()) {
      deleted = std::move(ran);
    } else {
      GXLogError("{}: Error destroying geofence: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
      db.rollback();
    }
  });
  return deleted;
}

bool GeofenceDAO::destroyAll() {
  auto queue = ready();
  if (!queue) {
    return false;
  }
  bool ok = false;
  queue->inDatabase([&](SqliteDatabase& db) {
    ok = db.executeUpdate("DELETE FROM geofences");
    if (!ok) {
      GXLogError("{}: Error destroying geofences: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
  });
  return ok;
}

// A missing identifier becomes the empty string, and missing numbers and flags become 0 or false.
// Extras and vertices are decoded only when they are text, so the NULL produced by
// `Vertices::Skipped` leaves vertices unset.
GeofenceDAO::GeofenceRef GeofenceDAO::hydrate(const Dictionary& row) {
  auto identifier = row.find("identifier");
  auto geofence = std::make_shared<GXGeofence>(
      identifier != row.end() && identifier->is_string() ? identifier->get<std::string>() : "",
      numberOf(row, "radius"), numberOf(row, "latitude"), numberOf(row, "longitude"),
      boolOf(row, "notifyOnEntry"), boolOf(row, "notifyOnExit"), boolOf(row, "notifyOnDwell"),
      numberOf(row, "loiteringDelay"));
  auto extras = row.find("extras");
  if (extras != row.end() && extras->is_string()) {
    geofence->setExtras(decodeExtras(extras->get<std::string>()));
  }
  auto vertices = row.find("vertices");
  if (vertices != row.end() && vertices->is_string()) {
    geofence->setVertices(decodeVertices(vertices->get<std::string>()));
  }
  return geofence;
}

std::optional<Dictionary> GeofenceDAO::decodeExtras(const std::string& json) {
  std::string reason;
  Dictionary parsed = platform::parseWithinNesting(json, &reason);
  // A discarded result covers both unparsable text and nesting beyond the limit, and `reason` says
  // which.
  if (parsed.is_discarded()) {
    GXLogError("JSON ERROR! {}", reason);
    return std::nullopt;
  }
  return parsed;
}

std::optional<Dictionary> GeofenceDAO::decodeVertices(const std::string& json) {
  // Vertices go through the same parser and the same nesting limit as extras.
  return decodeExtras(json);
}

}  // namespace gx
