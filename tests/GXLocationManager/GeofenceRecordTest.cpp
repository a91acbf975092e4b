/*
 * Checks how a GXGeofence record normalises what it is given and when it refuses it. Each test
 * builds records through the long constructor. It passes an identifier, radius, latitude,
 * longitude, three notify flags, a loitering delay, an unset optional and, for polygons, a parsed
 * vertex list. Polygon records may get a centre and radius derived from their vertices.
 * invalidReason is the single gate on whether a record is usable, and the last test pins the field
 * order of the dictionary form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "Platform/Foundation/Console.hpp"

namespace gx {
namespace {

using platform::Dictionary;

TEST(GeofenceRecordTest, DefaultsAndLoiteringDelay) {
  GXGeofence g;
  EXPECT_EQ(g.identifier(), "UNNAMED");
  EXPECT_EQ(g.radius(), 200);
  EXPECT_TRUE(g.notifyOnEntry());
  EXPECT_FALSE(g.notifyOnExit());
  EXPECT_FALSE(g.notifyOnDwell());
  EXPECT_EQ(g.loiteringDelay(), 1000);
  EXPECT_FALSE(g.isPolygon());
  // Zero and negative delays fall back to the 1000 default, while any positive value, even 0.5, is
  // kept exactly as given.
  const std::pair<double, double> delays[] = {{0, 1000}, {-5, 1000}, {2500, 2500}, {0.5, 0.5}};
  for (auto [given, expected] : delays) {
    GXGeofence f("x", 100, 1, 2, false, true, false, given);
    EXPECT_EQ(f.loiteringDelay(), expected) << given;
  }
}

TEST(GeofenceRecordTest, PolygonWithoutCentreGetsEnclosingCircle) {
  platform::Console::shared().startCapture();
  Dictionary sq = Dictionary::parse("[[0,0],[0,0.001],[0.001,0.001],[0.001,0]]");
  // All three notify flags are passed false, yet every one is expected true afterwards, and the
  // 0,0 centre is replaced by the square's middle at (0.0005, 0.0005).
  GXGeofence g("poly", 10, 0, 0, false, false, true, 0, std::nullopt, sq);
  platform::Console::shared().stopCapture();
  EXPECT_TRUE(g.isPolygon());
  EXPECT_NEAR(g.latitude(), 0.0005, 1e-12);
  EXPECT_NEAR(g.longitude(), 0.0005, 1e-12);
  // Half the square's diagonal is only about 78.6 m, yet the radius comes out as 150, so a small
  // polygon gets a larger circle than its vertices need.
  EXPECT_EQ(g.radius(), 150);
  EXPECT_TRUE(g.notifyOnEntry());
  EXPECT_TRUE(g.notifyOnExit());
  EXPECT_TRUE(g.notifyOnDwell());

  // A larger polygon keeps its own radius, rounded to one decimal.
  Dictionary big = Dictionary::parse("[[45,0],[45,0.01],[45.01,0.01],[45.01,0]]");
  // Latitude 0 with longitude 7 still gets a derived centre, so a non-zero longitude alone does
  // not count as a supplied centre here.
  GXGeofence b("big", 10, 0, 7, false, false, false, 0, std::nullopt, big);
  // Half the diagonal is 0.00707 degrees, and times about 111195 metres per degree that gives
  // roughly 786.3 m. The float cast and one-decimal rounding mirror the record's arithmetic so
  // that EXPECT_DOUBLE_EQ can match exactly.
  double expected = std::round(static_cast<float>(std::sqrt(2 * 0.005 * 0.005) * 6371000 *
                                                  3.141592653589793 / 180) *
                               10.0) /
                    10;
  EXPECT_DOUBLE_EQ(b.radius(), expected);
  EXPECT_NEAR(b.latitude(), 45.005, 1e-9);
}

TEST(GeofenceRecordTest, PolygonWithCentreKeepsWhatItBrings) {
  Dictionary sq = Dictionary::parse("[[0,0],[0,0.001],[0.001,0.001],[0.001,0]]");
  // With a non-zero centre no circle is derived, so radius, centre and the false entry flag all
  // survive unchanged.
  GXGeofence g("poly", 321.5, 3, 4, false, false, false, 0, std::nullopt, sq);
  EXPECT_EQ(g.latitude(), 3);
  EXPECT_EQ(g.longitude(), 4);
  EXPECT_EQ(g.radius(), 321.5);
  EXPECT_FALSE(g.notifyOnEntry());
}

TEST(GeofenceRecordTest, MalformedVerticesComputeNoCircle) {
  // One non-numeric coordinate stops the derivation, so the radius and centre stay as passed.
  GXGeofence g("bad", 100, 0, 0, true, false, false, 0, std::nullopt,
               Dictionary::parse("[[1,\"a\"],[2,3]]"));
  EXPECT_EQ(g.radius(), 100);
  EXPECT_EQ(g.latitude(), 0);
  EXPECT_FALSE(GXGeofence::verticesAreValid(*g.vertices()));
}

// The one check every maker of outside records relies on.
TEST(GeofenceRecordTest, InvalidReasonRefusesUnusableRecords) {
  platform::Console::shared().startCapture();
  const char* triangle = "[[1,2],[1,3],[2,3]]";
  // A null vertices string means no vertex list at all, unlike "[]". The rows show inclusive
  // bounds at ±90 and ±180, and a polygon needs three numeric in-range pairs but may have radius
  // 0. Non-array vertices are refused.
  const struct {
    const char* identifier;
    double radius;
    double latitude;
    double longitude;
    const char* vertices;  // none when null
    bool valid;
  } rows[] = {
      {"c", 100, 45, -73, nullptr, true},
      {"c", 100, 90, 180, nullptr, true},
      {"c", 100, -90, -180, nullptr, true},
      {"", 100, 45, -73, nullptr, false},
      {"c", 0, 45, -73, nullptr, false},
      {"c", -5, 45, -73, nullptr, false},
      {"c", NAN, 45, -73, nullptr, false},
      {"c", 100, 999, -73, nullptr, false},
      {"c", 100, 90.001, -73, nullptr, false},
      {"c", 100, 45, -180.001, nullptr, false},
      {"c", 100, 45, INFINITY, nullptr, false},
      // An empty list is a circle; the radius decides.
      {"c", 100, 45, -73, "[]", true},
      {"p", 0, 0, 0, "[]", false},
      {"p", 0, 0, 0, "[[1,2]]", false},
      {"p", 0, 0, 0, "[[1,2],[3,4]]", false},
      {"p", 0, 0, 0, triangle, true},
      {"p", 0, 0, 0, "[[1,2],[1,3],[2,\"x\"]]", false},
      {"p", 0, 0, 0, "[[1,2],[1,3],[91,3]]", false},
      {"p", 0, 0, 0, "[[1,2],[1,-181],[2,3]]", false},
      {"p", 0, 0, 0, "{}", false},
      {"p", 0, 0, 0, "5", false},
  };
  for (const auto& row : rows) {
    std::optional<Dictionary> vertices;
    if (row.vertices != nullptr) {
      vertices = Dictionary::parse(row.vertices);
    }
    GXGeofence g(row.identifier, row.radius, row.latitude, row.longitude, true, true, false, 0,
                 std::nullopt, vertices);
    // The message echoes the row and its reason so a failing case can be found in the table.
    EXPECT_EQ(!g.invalidReason().has_value(), row.valid)
        << "\"" << row.identifier << "\" " << row.radius << " at " << row.latitude << ", "
        << row.longitude << " " << (row.vertices ? row.vertices : "") << ": "
        << g.invalidReason().value_or("valid");
  }
  platform::Console::shared().stopCapture();
}

TEST(GeofenceRecordTest, DictionaryFormKeyOrder) {
  GXGeofence g("home", 150, 45.5, -73.5, true, true, false, 30000);
  Dictionary d = g.toDictionary();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) {
    keys.push_back(it.key());
  }
  // The expected list fixes iteration order, with notifyOnDwell placed before notifyOnExit.
  EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "radius", "latitude", "longitude",
                                            "notifyOnEntry", "notifyOnDwell", "notifyOnExit",
                                            "extras", "vertices", "loiteringDelay"}));
  // Unset extras serialise as an empty object and a circle's vertices as an empty array, rather
  // than being left out.
  EXPECT_EQ(d["extras"], Dictionary::object());
  EXPECT_EQ(d["vertices"], Dictionary::array());
  EXPECT_EQ(d["loiteringDelay"], 30000.0);
  // Extras set after construction appear in every later dictionary form.
  g.setExtras(Dictionary{{"k", "v"}});
  EXPECT_EQ(g.toDictionary()["extras"]["k"], "v");
}

}  // namespace
}  // namespace gx
