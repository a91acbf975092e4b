/*
 * Tests the SQLite geofence store. The cases cover batch insertion with per-record replacement and
 * refusal, lookups, decoding of stored JSON members, migration of an older table, and the
 * proximity query. Records are written through `createAll`, which returns how many it stored, and
 * read back through `find`, `all` and `allWithinRadius`. Some tests reach the table directly
 * through the database queue to plant a trigger, corrupt columns, write an older schema or count
 * indexes. `fullScan` evaluates the proximity formula on every row, and the random test checks the
 * prefiltered query against it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "tests/GXLocationManager/RecordsTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using platform::SqliteDatabase;
using GeofenceRef = GeofenceDAO::GeofenceRef;

// Metres in one degree of arc on a sphere of radius 6371000 m, about 111195.
constexpr double kMetresPerDegree = 6371000.0 * 3.141592653589793 / 180.0;

// Radius defaults to 100 m. The three flags and the trailing 0 follow the constructor's positional
// order, with only the first flag set.
GeofenceRef circle(const std::string& id, double latitude, double longitude, double radius = 100) {
  return std::make_shared<GXGeofence>(id, radius, latitude, longitude, true, false, false, 0);
}

// Keeps the order the store returned, so tests can assert ordering.
std::vector<std::string> identifiers(const std::vector<GeofenceRef>& geofences) {
  std::vector<std::string> ids;
  for (const auto& g : geofences) {
    ids.push_back(g->identifier());
  }
  return ids;
}

class DataGeofenceStoreTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    platform::Console::shared().startCapture();
  }
  void TearDown() override {
    platform::Console::shared().stopCapture();
    RecordsTest::TearDown();
  }
  GeofenceDAO& dao() { return GeofenceDAO::sharedInstance(); }

  // The proximity query without any prefilter: every row's distance computed.
  std::vector<std::string> fullScan(double radius, double latitude, double longitude,
                                    int64_t limit) {
    // Degrees to radians for the sin/cos terms the table stores per row.
    double lat = latitude * 3.141592653589793 / 180;
    double lng = longitude * 3.141592653589793 / 180;
    std::vector<std::string> ids;
    DatabaseQueue::sharedInstance().queue()->inDatabase([&](SqliteDatabase& db) {
      // Computes the spherical law of cosines. sin φ1·sin φ2 + cos φ1·cos φ2·cos Δλ is the cosine
      // of the angle between the points, with cos Δλ expanded from the stored longitude terms. A
      // row is kept when that cosine exceeds cos(radius / 6371 km), that is, when its angle is
      // smaller. For example, 1000 m gives about 1.5696e-4 rad, whose cosine is about
      // 0.9999999877. Sorting DESC puts the nearest rows first.
      auto rows = db.executeQuery(
          "SELECT identifier, ? * sin_latitude + ? * cos_latitude * (cos_longitude * ? + "
          "sin_longitude * ?) AS distance FROM geofences WHERE distance > ? ORDER BY distance "
          "DESC LIMIT " +
              std::to_string(limit),
          {std::sin(lat), std::cos(lat), std::cos(lng), std::sin(lng),
           std::cos(radius / 1000 / 6371)});
      for (const auto& row : rows) {
        ids.push_back(row["identifier"].get<std::string>());
      }
    });
    return ids;
  }
};

// Before `openDatabase` there is no database: inserts store 0, count is 0, lookups find nothing
// and `destroyAll` reports failure.
TEST_F(DataGeofenceStoreTest, WithoutADatabaseEverythingAnswersNothing) {
  EXPECT_EQ(dao().createAll({circle("a", 1, 1)}), 0);
  EXPECT_EQ(dao().count(), 0);
  EXPECT_FALSE(dao().find("a"));
  EXPECT_FALSE(dao().destroyAll());
}

TEST_F(DataGeofenceStoreTest, RoundTripAndLookups) {
  openDatabase();
  EXPECT_EQ(dao().maxRadius(), 0);
  EXPECT_FALSE(dao().exists("home"));
  EXPECT_FALSE(dao().find("home"));

  // `home` sets all three flags and extras but has no vertices. `poly` has vertices with radius
  // and centre left at 0.
  auto home = std::make_shared<GXGeofence>("home", 150, 45.5, -73.5, true, true, true, 30000,
                                           Dictionary{{"name", "Home"}, {"n", 1}}, std::nullopt);
  auto poly = std::make_shared<GXGeofence>(
      "poly", 0, 0, 0, false, false, false, 0, std::nullopt,
      Dictionary::parse("[[45,-73],[45,-72.99],[45.01,-72.99],[45.01,-73]]"));
  EXPECT_EQ(dao().createAll({home, poly, circle("plain", 1, 2, 1000)}), 3);
  EXPECT_EQ(dao().count(), 3);
  EXPECT_TRUE(dao().exists("home"));
  EXPECT_EQ(dao().maxRadius(), 1000);

  auto readHome = dao().find("home");
  ASSERT_TRUE(readHome);
  EXPECT_EQ(readHome->toDictionary(), home->toDictionary());
  auto readPoly = dao().find("poly");
  ASSERT_TRUE(readPoly);
  EXPECT_EQ(readPoly->toDictionary(), poly->toDictionary());  // the circle is not recomputed
  auto plain = dao().find("plain");
  EXPECT_FALSE(plain->extras());
  EXPECT_FALSE(plain->vertices());
  // `all` returns the rows in insertion order.
  EXPECT_EQ(identifiers(dao().all()), (std::vector<std::string>{"home", "poly", "plain"}));

  EXPECT_TRUE(dao().destroy("home"));
  // Destroying an identifier that was never stored still reports success.
  EXPECT_TRUE(dao().destroy("never stored"));
  EXPECT_EQ(dao().count(), 2);
  EXPECT_TRUE(dao().destroyAll());
  EXPECT_EQ(dao().count(), 0);
}

TEST_F(DataGeofenceStoreTest, ReplacementInOneBatchAndAcrossBatches) {
  openDatabase();
  // Both records count as stored. The later one with the same identifier replaces the earlier,
  // leaving one row with radius 200.
  EXPECT_EQ(dao().createAll({circle("a", 1, 1, 100), circle("a", 2, 2, 200)}), 2);
  EXPECT_EQ(dao().count(), 1);
  EXPECT_EQ(dao().find("a")->radius(), 200);
  // A later batch replaces the stored record too.
  EXPECT_EQ(dao().createAll({circle("a", 3, 3, 300)}), 1);
  EXPECT_EQ(dao().find("a")->latitude(), 3);
}

TEST_F(DataGeofenceStoreTest, AFailedRecordKeepsTheStoredGeofence) {
  openDatabase();
  ASSERT_EQ(dao().createAll({circle("keep", 1, 1, 100), circle("other", 5, 5)}), 2);
  // Extras JSON cannot hold: that record fails alone.
  auto bad = std::make_shared<GXGeofence>("keep", 999, 9, 9, true, false, false, 0,
                                          Dictionary{{"x", NAN}}, std::nullopt);
  auto badText = std::make_shared<GXGeofence>("other", 999, 9, 9, true, false, false, 0,
                                              Dictionary{{"x", "\xFF"}}, std::nullopt);
  // Only `new` is stored. The two failing records neither stop the batch nor disturb the rows
  // already under their identifiers.
  EXPECT_EQ(dao().createAll({bad, circle("new", 2, 2), badText}), 1);
  EXPECT_EQ(dao().find("keep")->radius(), 100);
  EXPECT_EQ(dao().find("other")->latitude(), 5);
  EXPECT_TRUE(dao().exists("new"));

  // A refused insert (here by a trigger) also keeps the stored one.
  DatabaseQueue::sharedInstance().queue()->inDatabase([](SqliteDatabase& db) {
    // Aborts any insert whose radius is 666.
    ASSERT_TRUE(db.executeUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON geofences WHEN NEW.radius = 666 BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END"));
  });
  // The refused replacement stores 0, and the old row with radius 100 is still there afterwards.
  EXPECT_EQ(dao().createAll({circle("keep", 1, 1, 666)}), 0);
  EXPECT_EQ(dao().find("keep")->radius(), 100);
}

// Whatever made them: a record the bridge would refuse is not stored, and
// the geofence stored under its identifier stays.
TEST_F(DataGeofenceStoreTest, UnusableRecordsAreRefused) {
  openDatabase();
  ASSERT_EQ(dao().createAll({circle("keep", 1, 1, 100)}), 1);
  auto polygon = [](const std::string& id, const char* vertices) {
    return std::make_shared<GXGeofence>(id, 0, 0, 0, true, true, false, 0, std::nullopt,
                                        Dictionary::parse(vertices));
  };
  // In order: an empty identifier, a negative radius, latitude 999, longitude 181, polygons of
  // zero, one and two vertices, and a vertex at latitude -91.
  const std::vector<GeofenceRef> refused = {
      circle("", 1, 1),
      circle("keep", 1, 1, -5),
      circle("keep", 999, 1),
      circle("keep", 1, 181),
      polygon("keep", "[]"),
      polygon("keep", "[[1,2]]"),
      polygon("keep", "[[1,2],[3,4]]"),
      polygon("keep", "[[1,2],[1,3],[-91,3]]"),
  };
  for (const GeofenceRef& geofence : refused) {
    // Each record goes in alone, so each refusal is tested separately.
    EXPECT_EQ(dao().createAll({geofence}), 0) << geofence->toDictionary().dump();
  }
  EXPECT_EQ(dao().count(), 1);
  EXPECT_EQ(dao().find("keep")->radius(), 100);
  // Three valid vertices are enough for a polygon.
  EXPECT_EQ(dao().createAll({polygon("tri", "[[1,2],[1,3],[2,3]]"), circle("c", 1, 1)}), 2);
}

// The queries that skip the vertex lists answer the same geofences, circles
// and flags, with no vertices.
TEST_F(DataGeofenceStoreTest, QueriesCanLeaveTheVerticesUnread) {
  openDatabase();
  auto poly = std::make_shared<GXGeofence>(
      "poly", 0, 0, 0, false, false, true, 0, Dictionary{{"k", 1}},
      Dictionary::parse("[[45,-73],[45,-72.99],[45.01,-72.99],[45.01,-73]]"));
  ASSERT_EQ(dao().createAll({poly, circle("plain", 45, -73)}), 2);
  // Both lists skip vertex reading. The proximity query uses 5000 m around 45,-73, which reaches
  // both records.
  const std::vector<GeofenceRef> lists[] = {
      dao().all(GeofenceDAO::Vertices::Skipped),
      dao().allWithinRadius(5000, 45, -73, 19, GeofenceDAO::Vertices::Skipped)};
  for (const auto& list : lists) {
    ASSERT_EQ(list.size(), 2u);
    for (const GeofenceRef& light : list) {
      GeofenceRef whole = dao().find(light->identifier());
      EXPECT_FALSE(light->vertices());
      Dictionary expected = whole->toDictionary();
      // The light copy differs from the full record only by an empty vertex array.
      expected["vertices"] = Dictionary::array();
      EXPECT_EQ(light->toDictionary(), expected);
    }
  }
  // The default `all` reads vertices again, and its first record, `poly`, is a polygon.
  EXPECT_TRUE(dao().all()[0]->isPolygon());
}

TEST_F(DataGeofenceStoreTest, UndecodableMembersAreLeftUnset) {
  openDatabase();
  ASSERT_EQ(dao().createAll({circle("g", 1, 1)}), 1);
  DatabaseQueue::sharedInstance().queue()->inDatabase([](SqliteDatabase& db) {
    // Both JSON columns are made undecodable. Reading must still return the row.
    ASSERT_TRUE(db.executeUpdate("UPDATE geofences SET extras='{bad', vertices='[[1,'"));
  });
  auto g = dao().find("g");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->extras());
  EXPECT_FALSE(g->vertices());
  // One error line per bad column.
  EXPECT_EQ(countLines(LogFlag::Error, "JSON ERROR!"), 2u);
}

// Extras nested beyond the bound are refused at insert, and stored ones (an
// older build's) read back unset, so nothing copies or writes them.
TEST_F(DataGeofenceStoreTest, ExtrasNestedBeyondTheBound) {
  openDatabase();
  const auto extrasText = [](size_t levels) {
    // Builds an object whose `x` holds levels-1 nested arrays, so the depth including the object
    // is `levels`. For example, 3 gives {"x":[[]]}.
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto geofence = [&](const std::string& id, size_t levels) {
    return std::make_shared<GXGeofence>(id, 100, 1, 1, true, false, false, 0,
                                        Dictionary::parse(extrasText(levels)), std::nullopt);
  };
  // 100 levels fit and 101 are refused, so the batch stores one record.
  EXPECT_EQ(dao().createAll({geofence("fits", 100), geofence("deep", 101)}), 1);
  EXPECT_FALSE(dao().exists("deep"));
  auto fits = dao().find("fits");
  ASSERT_TRUE(fits && fits->extras());
  EXPECT_TRUE(platform::sameContent(*fits->extras(), Dictionary::parse(extrasText(100))));

  DatabaseQueue::sharedInstance().queue()->inDatabase([&](SqliteDatabase& db) {
    // Plants 100000 levels directly, bypassing the insert check.
    ASSERT_TRUE(db.executeUpdate("UPDATE geofences SET extras = ?", {extrasText(100000)}));
  });
  auto stored = dao().find("fits");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->extras());
  EXPECT_EQ(countLines(LogFlag::Error, "JSON ERROR! nested deeper than 100 levels"), 1u);
}

TEST_F(DataGeofenceStoreTest, OlderTableGainsItsColumns) {
  // Writes an older schema without the dwell flag, the loitering delay and the vertex list before
  // the store opens the database.
  std::filesystem::create_directories(engineFolder());
  {
    SqliteDatabase db((engineFolder() / "gx_location_manager.sqlite").string());
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate(
        "CREATE TABLE geofences (id INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT NOT NULL "
        "UNIQUE, latitude DOUBLE NOT NULL, sin_latitude DOUBLE NOT NULL, cos_latitude DOUBLE NOT "
        "NULL, longitude DOUBLE NOT NULL, sin_longitude DOUBLE NOT NULL, cos_longitude DOUBLE NOT "
        "NULL, radius DOUBLE NOT NULL, notifyOnEntry BOOLEAN NOT NULL DEFAULT 0, notifyOnExit "
        "BOOLEAN NOT NULL DEFAULT 0, extras TEXT)"));
    ASSERT_TRUE(db.executeUpdate(
        "INSERT INTO geofences (identifier, latitude, sin_latitude, cos_latitude, longitude, "
        "sin_longitude, cos_longitude, radius, notifyOnEntry) VALUES ('old', 0, 0, 1, 0, 0, 1, "
        "50, 1)"));
  }
  openDatabase();
  auto old = dao().find("old");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->notifyOnDwell());
  EXPECT_EQ(old->loiteringDelay(), 1000);  // 0 stored: the record's default
  EXPECT_FALSE(old->vertices());
  // One ALTER line for each of those three missing columns.
  EXPECT_EQ(countLines(LogFlag::Info, "ALTER TABLE geofences ADD COLUMN"), 3u);
  size_t indexes = 0;
  DatabaseQueue::sharedInstance().queue()->inDatabase([&](SqliteDatabase& db) {
    indexes = db.executeQuery(
                    "SELECT name FROM sqlite_master WHERE type='index' AND name IN "
                    "('identifier','latitude','longitude','sin_latitude','cos_latitude',"
                    "'sin_longitude','cos_longitude','proximity')")
                  .size();
  });
  // All eight named indexes exist after the upgrade.
  EXPECT_EQ(indexes, 8u);
  // The old row at 0,0 is found by a 10 m query around 0,0.
  EXPECT_EQ(dao().allWithinRadius(10, 0, 0, 19).size(), 1u);
}

TEST_F(DataGeofenceStoreTest, ProximityBoundaries) {
  openDatabase();
  // An empty table returns nothing and logs the radius.
  EXPECT_TRUE(dao().allWithinRadius(1000, 45, -73, 19).empty());
  EXPECT_EQ(countLines(LogFlag::Debug, "No geofences in proximity of 1000 meters"), 1u);
  const double lat0 = 45;
  const double lng0 = -73;
  // The east offset is divided by cos(latitude) because a degree of longitude shrinks toward the
  // poles. `far` lies about 111 km north.
  ASSERT_EQ(
      dao().createAll({
          circle("999north", lat0 + 999 / kMetresPerDegree, lng0),
          circle("1001south", lat0 - 1001 / kMetresPerDegree, lng0),
          circle("500east", lat0, lng0 + 500 / kMetresPerDegree / std::cos(lat0 * M_PI / 180)),
          circle("centre", lat0, lng0),
          circle("far", lat0 + 1, lng0),
      }),
      5);
  // Nearest first. `1001south` lies outside 1000 m.
  EXPECT_EQ(identifiers(dao().allWithinRadius(1000, lat0, lng0, 19)),
            (std::vector<std::string>{"centre", "500east", "999north"}));
  // The limit keeps only the nearest rows.
  EXPECT_EQ(identifiers(dao().allWithinRadius(1000, lat0, lng0, 2)),
            (std::vector<std::string>{"centre", "500east"}));
  // 1002 m also reaches `1001south`, for 4 rows. `far` is still out.
  EXPECT_EQ(identifiers(dao().allWithinRadius(1002, lat0, lng0, 19)).size(), 4u);
  // A radius of 0 finds nothing, not even the centre itself.
  EXPECT_TRUE(dao().allWithinRadius(0, lat0, lng0, 19).empty());
  // A band wider than the poles still filters nothing the distance would keep.
  EXPECT_EQ(dao().allWithinRadius(1.5e7, lat0, lng0, 19).size(), 5u);
}

// The radius comes from a setting the server may change: one beyond half the
// earth's circumference reaches every centre (the angle would otherwise wrap
// around), and one that is no finite, positive number finds nothing.
TEST_F(DataGeofenceStoreTest, ProximityRadiusBeyondTheEarthOrUnusable) {
  openDatabase();
  // The log prints the radius as 1e+30.
  EXPECT_TRUE(dao().allWithinRadius(1e30, 45, -73, 19).empty());
  EXPECT_EQ(countLines(LogFlag::Debug, "No geofences in proximity of 1e+30 meters"), 1u);
  ASSERT_EQ(dao().createAll({circle("near", 45, -73), circle("far", -40, 100)}), 2);
  // 3e7 m is more than half the circumference (about 2.0e7 m), so the antipodal-side `far` is
  // found too, after `near`.
  EXPECT_EQ(identifiers(dao().allWithinRadius(3e7, 45, -73, 19)),
            (std::vector<std::string>{"near", "far"}));
  EXPECT_EQ(dao().allWithinRadius(1e30, 45, -73, 19).size(), 2u);
  const double inf = std::numeric_limits<double>::infinity();
  for (double radius : {inf, -inf, std::nan(""), -5.0}) {
    SCOPED_TRACE(radius);
    EXPECT_TRUE(dao().allWithinRadius(radius, 45, -73, 19).empty());
  }
  // One warning for each of the four unusable radii.
  EXPECT_EQ(countLines(LogFlag::Warning, "Proximity query refused"), 4u);
}

TEST_F(DataGeofenceStoreTest, ProximityEqualsAFullScanOnRandomQueries) {
  openDatabase();
  // A fixed seed makes every run place the same geofences and ask the same queries.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> lat(-85, 85);
  std::uniform_real_distribution<double> lng(-180, 180);
  std::uniform_real_distribution<double> near(-0.05, 0.05);
  std::vector<GeofenceRef> geofences;
  for (int i = 0; i < 2000; ++i) {
    // Every fourth geofence lies anywhere. The rest cluster within 0.05° of 45,-73, so nearby
    // queries meet many rows.
    double la = i % 4 == 0 ? lat(rng) : 45 + near(rng);
    double ln = i % 4 == 0 ? lng(rng) : -73 + near(rng);
    geofences.push_back(circle(fmt::format("g{}", i), la, ln));
  }
  ASSERT_EQ(dao().createAll(geofences), 2000);
  std::uniform_real_distribution<double> radius(10, 20000);
  for (int q = 0; q < 60; ++q) {
    double la = q % 3 == 0 ? lat(rng) : 45 + near(rng);
    double ln = q % 3 == 0 ? lng(rng) : -73 + near(rng);
    // Every tenth query uses 2e6 m, a band far wider than the cluster.
    double r = q % 10 == 0 ? 2e6 : radius(rng);
    int64_t limit = q % 2 == 0 ? 19 : 1000;
    // Compares whole ordered lists, so both the selection and the ordering must match the full
    // scan.
    EXPECT_EQ(identifiers(dao().allWithinRadius(r, la, ln, limit)), fullScan(r, la, ln, limit))
        << la << "," << ln << " r=" << r;
  }
}

}  // namespace
}  // namespace gx
