/*
 * Tests the geofence geometry helpers: the minimum enclosing circle, vertex validation, the named
 * polygon registry with its point-in-polygon and ring-confidence tests, shapes across the
 * antimeridian, and registry use from several threads. `bruteForceCircle` is a slow reference that
 * the random-set test compares against `enclosingCircleOfPoints`. Polygons are arrays of [lat,
 * lng] pairs, often built by `square`. Each test resets the registry and captures console output,
 * so log lines can be checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "Platform/Foundation/Console.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using Vertex = GXGeofencing::Point;

// Builds the four corners of a square in [lat, lng] order, starting at (lat0, lng0) and rising
// first in longitude; square(0, 0, 1) is the unit square.
Dictionary square(double lat0, double lng0, double size) {
  return Dictionary::array({Dictionary::array({lat0, lng0}), Dictionary::array({lat0, lng0 + size}),
                            Dictionary::array({lat0 + size, lng0 + size}),
                            Dictionary::array({lat0 + size, lng0})});
}

// Resets the registry before capturing and again after, so no polygon loaded in one test is seen
// by the next.
class GeofenceGeometryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GXGeofencing::resetForTesting();
    platform::Console::shared().startCapture();
  }
  void TearDown() override {
    platform::Console::shared().stopCapture();
    GXGeofencing::resetForTesting();
  }
};

// The smallest circle is the smallest of the circles through 2 or 3 of the
// points that contain all of them.
std::array<double, 3> bruteForceCircle(const std::vector<Vertex>& pts) {
  // Starts at infinity so the first candidate circle that holds every point is taken.
  double bestR2 = INFINITY;
  std::array<double, 3> best{0, 0, 0};
  // A candidate is dropped unless it is strictly smaller than the best so far and holds every
  // point. The 1e-9 relative and 1e-18 absolute slack let points on the edge count as inside
  // despite rounding.
  auto consider = [&](double cx, double cy, double r2) {
    if (r2 >= bestR2) {
      return;
    }
    for (const Vertex& p : pts) {
      double dx = p.x - cx;
      double dy = p.y - cy;
      if (dx * dx + dy * dy > r2 * (1 + 1e-9) + 1e-18) {
        return;
      }
    }
    bestR2 = r2;
    best = {cx, cy, r2};
  };
  // With one point the pair loops never run and best would stay at the origin, so the point itself
  // is returned with radius 0.
  if (pts.size() == 1) {
    return {pts[0].x, pts[0].y, 0};
  }
  for (size_t i = 0; i < pts.size(); ++i) {
    for (size_t j = i + 1; j < pts.size(); ++j) {
      // The circle with points i and j as its diameter.
      double cx = (pts[i].x + pts[j].x) / 2;
      double cy = (pts[i].y + pts[j].y) / 2;
      double dx = pts[i].x - cx;
      double dy = pts[i].y - cy;
      consider(cx, cy, dx * dx + dy * dy);
      for (size_t k = j + 1; k < pts.size(); ++k) {
        // Circumcentre of i, j and k, worked relative to point i. d is twice the cross product of
        // the offsets, and near zero means the three are collinear with no finite circumcircle.
        // For i = (0,0), j = (2,0), k = (0,2): d = 8, u = (1, 1), so the centre is (1,1) and the
        // squared radius is 2.
        double bx = pts[j].x - pts[i].x;
        double by = pts[j].y - pts[i].y;
        double qx = pts[k].x - pts[i].x;
        double qy = pts[k].y - pts[i].y;
        double d = 2 * (bx * qy - by * qx);
        if (std::abs(d) < 1e-15) {
          continue;
        }
        double b2 = bx * bx + by * by;
        double q2 = qx * qx + qy * qy;
        double ux = (qy * b2 - by * q2) / d;
        double uy = (bx * q2 - qx * b2) / d;
        consider(pts[i].x + ux, pts[i].y + uy, ux * ux + uy * uy);
      }
    }
  }
  // Returns {x, y, squared radius}, like enclosingCircleOfPoints, which is why the radius is
  // compared through sqrt.
  return best;
}

// Seed 7 makes the 300 rounds repeatable. Even rounds spread up to 25 points over 0.01 units and
// odd rounds over 1, so the tolerance scales with the spread. Every tenth round repeats a point.
TEST_F(GeofenceGeometryTest, EnclosingCircleMatchesBruteForceOnRandomSets) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-1, 1);
  std::uniform_int_distribution<int> count(1, 25);
  for (int round = 0; round < 300; ++round) {
    std::vector<Vertex> pts;
    int n = count(rng);
    double lat0 = coord(rng) * 80;
    double lng0 = coord(rng) * 170;
    double scale = round % 2 == 0 ? 0.01 : 1.0;
    for (int i = 0; i < n; ++i) {
      pts.push_back(Vertex{lng0 + coord(rng) * scale, lat0 + coord(rng) * scale});
    }
    if (round % 10 == 0) {
      pts.push_back(pts.front());  // duplicates
    }
    auto expected = bruteForceCircle(pts);
    auto actual = GXGeofencing::enclosingCircleOfPoints(pts);
    double tol = 1e-9 * scale;
    ASSERT_NEAR(actual[0], expected[0], tol) << "round " << round;
    ASSERT_NEAR(actual[1], expected[1], tol) << "round " << round;
    ASSERT_NEAR(std::sqrt(actual[2]), std::sqrt(expected[2]), tol) << "round " << round;
  }
}

TEST_F(GeofenceGeometryTest, EnclosingCircleOfDegenerateSets) {
  // Collinear points: the outer two span the circle.
  auto line = GXGeofencing::enclosingCircleOfPoints({{0, 0}, {1, 1}, {2, 2}, {0.5, 0.5}});
  // Only the outer points (0,0) and (2,2) matter. The centre is (1,1) and the squared radius is 1
  // + 1 = 2.
  EXPECT_NEAR(line[0], 1, 1e-12);
  EXPECT_NEAR(line[1], 1, 1e-12);
  EXPECT_NEAR(line[2], 2, 1e-12);
  // One point, and one point repeated.
  auto one = GXGeofencing::enclosingCircleOfPoints({{3, 4}, {3, 4}, {3, 4}});
  EXPECT_EQ(one[0], 3);
  EXPECT_EQ(one[1], 4);
  EXPECT_EQ(one[2], 0);
  // An empty vertex array gives an all-zero circle.
  EXPECT_EQ(GXGeofencing::minimumEnclosingCircle(Dictionary::array()),
            (std::array<double, 3>{0, 0, 0}));
}

// Unlike enclosingCircleOfPoints, this returns the radius in metres, not squared. The
// half-diagonal of about 0.000707 degrees times 111194.93 metres per degree, which is 6371 km × π
// / 180, gives about 78.6 m.
TEST_F(GeofenceGeometryTest, EnclosingCircleInMetresAndLogged) {
  auto circle = GXGeofencing::minimumEnclosingCircle(square(0, 0, 0.001));
  EXPECT_NEAR(circle[0], 0.0005, 1e-12);
  EXPECT_NEAR(circle[1], 0.0005, 1e-12);
  EXPECT_NEAR(circle[2], std::sqrt(2 * 0.0005 * 0.0005) * 111194.93, 0.01);
  EXPECT_NEAR(circle[2], 78.6, 0.05);
  EXPECT_TRUE(platform::Console::shared().contains("[EnclosingCircle] Circle coordinate: "));
  EXPECT_TRUE(platform::Console::shared().contains("[EnclosingCircle] squared_radius: "));
}

// Valid means an array of arrays whose first two entries are finite numbers. A third entry is
// tolerated, an empty array passes, and short pairs, strings, null, booleans, a flat pair or an
// object fail.
TEST_F(GeofenceGeometryTest, VertexValidation) {
  struct Case {
    const char* json;
    bool valid;
  };
  const Case cases[] = {
      {"[]", true},           {"[[1,2]]", true},        {"[[1,2],[3,4,\"alt\"]]", true},
      {"[[1,2],[3]]", false}, {"[[1,\"2\"]]", false},   {"[[1,null]]", false},
      {"[1,2]", false},       {"{\"a\":[1,2]}", false}, {"[[true,2]]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GXGeofencing::verticesAreValid(Dictionary::parse(c.json)), c.valid) << c.json;
  }
  Dictionary nan = Dictionary::array({Dictionary::array({NAN, 1.0})});
  EXPECT_FALSE(GXGeofencing::verticesAreValid(nan));
  Dictionary inf = Dictionary::array({Dictionary::array({1.0, INFINITY})});
  EXPECT_FALSE(GXGeofencing::verticesAreValid(inf));
}

// Fixes the boundary rule: points on the edges at lat 0 or lng 0 are outside, those at lat 1 or
// lng 1 are inside, so of the corners only (1,1) is inside.
TEST_F(GeofenceGeometryTest, PointInUnitSquareTable) {
  GXGeofencing::loadPolygon("sq", square(0, 0, 1));
  struct Case {
    double lat, lng;
    bool inside;
  };
  const Case cases[] = {
      {0.5, 0.5, true},   {0.5, 1.5, false},    {0.5, -0.5, false}, {1.5, 0.5, false},
      {-0.5, 0.5, false}, {0, 0.5, false},      {0.5, 0, false},    {0, 0, false},
      {0, 1, false},      {1, 0, false},        {1, 0.5, true},     {0.5, 1, true},
      {1, 1, true},       {0.999, 0.001, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GXGeofencing::pointInPolygon("sq", c.lat, c.lng), c.inside) << c.lat << "," << c.lng;
  }
}

// The notch spans lat 1 to 3 and lng 1 to 2, so (2, 1.5) falls in it, while (0.5, 1.5) lies in the
// base.
TEST_F(GeofenceGeometryTest, PointInConcavePolygon) {
  // A U shape opening north: the notch between the arms is outside.
  Dictionary u = Dictionary::parse("[[0,0],[0,3],[3,3],[3,2],[1,2],[1,1],[3,1],[3,0]]");
  GXGeofencing::loadPolygon("u", u);
  EXPECT_TRUE(GXGeofencing::pointInPolygon("u", 0.5, 1.5));
  EXPECT_TRUE(GXGeofencing::pointInPolygon("u", 2, 0.5));
  EXPECT_TRUE(GXGeofencing::pointInPolygon("u", 2, 2.5));
  EXPECT_FALSE(GXGeofencing::pointInPolygon("u", 2, 1.5));
}

// An unknown name is logged and tests false, and names are case-sensitive. Loading a name again
// replaces its shape. Clearing twice is harmless, and a cleared name gives a ring of zero
// confidence with its centre outside.
TEST_F(GeofenceGeometryTest, RegistryLoadReplaceClearAndUnknown) {
  EXPECT_FALSE(GXGeofencing::pointInPolygon("a", 0.5, 0.5));
  EXPECT_TRUE(platform::Console::shared().contains(
      "[Geofencing] pointInPolygon failed to find vertices for a"));
  GXGeofencing::loadPolygon("a", square(0, 0, 1));
  EXPECT_TRUE(GXGeofencing::pointInPolygon("a", 0.5, 0.5));
  EXPECT_FALSE(GXGeofencing::pointInPolygon("A", 0.5, 0.5));  // case-sensitive
  GXGeofencing::loadPolygon("a", square(10, 10, 1));
  EXPECT_FALSE(GXGeofencing::pointInPolygon("a", 0.5, 0.5));
  EXPECT_TRUE(GXGeofencing::pointInPolygon("a", 10.5, 10.5));
  GXGeofencing::clearPolygon("a");
  GXGeofencing::clearPolygon("a");
  EXPECT_FALSE(GXGeofencing::hasPolygon("a"));
  auto ring = GXGeofencing::isLocationInPolygon("a", 10.5, 10.5, 10);
  EXPECT_EQ(ring.confidence, 0.0f);
  EXPECT_FALSE(ring.centerIsInPolygon);
  EXPECT_TRUE(platform::Console::shared().contains("[Geofencing] loadPolygon a, [[10"));
  EXPECT_TRUE(platform::Console::shared().contains("[Geofencing] clearPolygon a"));
}

// A polygon with any bad vertex, or a non-array, is still registered but contains nothing.
TEST_F(GeofenceGeometryTest, MalformedVerticesMakeAPolygonNothingIsIn) {
  GXGeofencing::loadPolygon("bad", Dictionary::parse("[[0,0],[0,\"x\"],[1,1],[1,0]]"));
  EXPECT_TRUE(GXGeofencing::hasPolygon("bad"));
  EXPECT_FALSE(GXGeofencing::pointInPolygon("bad", 0.5, 0.5));
  EXPECT_EQ(GXGeofencing::isLocationInPolygon("bad", 0.5, 0.5, 100).confidence, 0.0f);
  GXGeofencing::loadPolygon("scalar", Dictionary(5));
  EXPECT_FALSE(GXGeofencing::pointInPolygon("scalar", 0, 0));
}

// One or two vertices load but enclose no point. A record built from two vertices takes their
// midpoint as its centre and reads a radius of 150 m, above the segment's half-length of about 56
// m.
TEST_F(GeofenceGeometryTest, SmallPolygonsStayAllowed) {
  GXGeofencing::loadPolygon("one", Dictionary::parse("[[0.5,0.5]]"));
  GXGeofencing::loadPolygon("two", Dictionary::parse("[[0,0],[1,1]]"));
  EXPECT_FALSE(GXGeofencing::pointInPolygon("one", 0.5, 0.5));
  EXPECT_FALSE(GXGeofencing::pointInPolygon("two", 0.5, 0.5));
  GXGeofence two("two", 0, 0, 0, false, false, false, 0, std::nullopt,
                 Dictionary::parse("[[0,0],[0,0.001]]"));
  EXPECT_NEAR(two.longitude(), 0.0005, 1e-12);
  EXPECT_EQ(two.radius(), 150);
}

TEST_F(GeofenceGeometryTest, RingConfidenceTable) {
  GXGeofencing::loadPolygon("big", square(0, 0, 1));
  struct Case {
    double lat, lng, radius;
    float minConfidence, maxConfidence;
    bool center;
  };
  const Case cases[] = {
      {0.5, 0.5, 0, 1, 1, true},              // r = 0: every probe at the centre
      {1.5, 1.5, 0, 0, 0, false},             //
      {0.5, 0.5, 100, 1, 1, true},            // well inside, small radius
      {0.5, 0.9995, 200, 0.1f, 0.9f, true},   // near the eastern edge
      {0.5, 1.0005, 200, 0.1f, 0.9f, false},  // just outside
      {5, 5, 200, 0, 0, false},
  };
  for (const Case& c : cases) {
    auto ring = GXGeofencing::isLocationInPolygon("big", c.lat, c.lng, c.radius);
    EXPECT_GE(ring.confidence, c.minConfidence) << c.lat << "," << c.lng;
    EXPECT_LE(ring.confidence, c.maxConfidence) << c.lat << "," << c.lng;
    EXPECT_EQ(ring.centerIsInPolygon, c.center) << c.lat << "," << c.lng;
    float sixteenths = ring.confidence * 16;
    EXPECT_EQ(sixteenths, std::round(sixteenths));
  }
  // A probe ring exactly half across the eastern edge: 8 of 16 probes east of
  // the centre's meridian minus the two on it.
  auto half = GXGeofencing::isLocationInPolygon("big", 0.5, 0.9999999, 1000);
  EXPECT_NEAR(half.confidence, 0.5f, 0.07f);
  Dictionary d = half.toDictionary();
  EXPECT_TRUE(d["confidence"].is_number());
  EXPECT_TRUE(d["centerIsInPolygon"].get<bool>());
}

// A square 0.02 degrees across the 180th meridian, from 179.99 E to
// 179.99 W: tested and enclosed as the small square it is, whichever side of
// the meridian a position is written on.
TEST_F(GeofenceGeometryTest, APolygonAcrossTheAntimeridianIsOneContinuousShape) {
  const Dictionary across =
      Dictionary::parse("[[9.99, 179.99], [9.99, -179.99], [10.01, -179.99], [10.01, 179.99]]");
  // About 1572.5 m: the half-diagonal of 0.01 × 0.01 degrees on a 6371 km sphere. The record
  // rounds it to a tenth of a metre.
  const double halfDiagonal = std::sqrt(2 * 0.01 * 0.01) * 6371000 * GXGeofencing::kPi / 180;
  std::array<double, 3> circle = GXGeofencing::minimumEnclosingCircle(across);
  EXPECT_NEAR(circle[0], 10, 1e-9);
  EXPECT_NEAR(std::abs(circle[1]), 180, 1e-9);
  EXPECT_NEAR(circle[2], halfDiagonal, 1e-3);
  GXGeofence record("across", 0, 0, 0, false, false, false, 0, std::nullopt, across);
  EXPECT_NEAR(record.radius(), std::round(halfDiagonal * 10) / 10, 0.05);
  EXPECT_EQ(record.invalidReason(), std::nullopt);

  GXGeofencing::loadPolygon("across", across);
  const struct {
    double latitude;
    double longitude;
    bool inside;
  } rows[] = {{10, 179.995, true}, {10, -179.995, true}, {10, 180, true},
              {10, -180, true},    {10, 179.98, false},  {10, -179.98, false},
              {10, 0, false},      {10.02, 180, false},  {10, -540 + 0.005, true}};
  // -540 + 0.005 is the same meridian as -179.995 after adding 720, so it is inside. 179.98 lies
  // west of the square's 179.99 edge, and lat 10.02 is north of it.
  for (const auto& row : rows) {
    EXPECT_EQ(GXGeofencing::pointInPolygon("across", row.latitude, row.longitude), row.inside)
        << row.latitude << ", " << row.longitude;
  }
  // A ring of 100 m around the meridian lies wholly inside; one 18,000 km
  // away wholly outside.
  GXGeofencing::RingResult onMeridian = GXGeofencing::isLocationInPolygon("across", 10, 180, 100);
  EXPECT_TRUE(onMeridian.centerIsInPolygon);
  EXPECT_EQ(onMeridian.confidence, 1.0f);
  GXGeofencing::RingResult far = GXGeofencing::isLocationInPolygon("across", 10, 0, 100);
  EXPECT_FALSE(far.centerIsInPolygon);
  EXPECT_EQ(far.confidence, 0.0f);
}

TEST_F(GeofenceGeometryTest, RegistryIsSafeAcrossThreads) {
  // Two threads share each of "t0" and "t1" (loading, testing, clearing);
  // each thread also keeps a square of its own, one degree wide at 10 t.
  std::vector<std::thread> threads;
  // Threads 0 and 2 share "t0", and threads 1 and 3 share "t1". Each thread loads its own square
  // at lat 10t to 10t + 1.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::string shared = fmt::format("t{}", t % 2);
      std::string own = fmt::format("own{}", t);
      for (int i = 0; i < 500; ++i) {
        GXGeofencing::loadPolygon(shared, square(0, 0, 1));
        GXGeofencing::isLocationInPolygon(shared, 0.5, 0.5, 50);
        GXGeofencing::loadPolygon(own, square(10.0 * t, 0, 1));
        // The last clear comes at i = 497, and 499 leaves a remainder of 2, so each thread's final
        // step on its shared name is a load.
        if (i % 7 == 0) {
          GXGeofencing::clearPolygon(shared);
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Every thread's last change to a shared polygon is a load.
  for (const char* shared : {"t0", "t1"}) {
    SCOPED_TRACE(shared);
    ASSERT_TRUE(GXGeofencing::hasPolygon(shared));
    EXPECT_TRUE(GXGeofencing::pointInPolygon(shared, 0.5, 0.5));
    EXPECT_FALSE(GXGeofencing::pointInPolygon(shared, 1.5, 0.5));
  }
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    const std::string own = "own" + std::to_string(t);
    ASSERT_TRUE(GXGeofencing::hasPolygon(own));
    for (int other = 0; other < 4; ++other) {
      // Own squares sit 10 degrees apart in latitude, so the probe at lat 10·other + 0.5 hits only
      // the square of the thread that loaded it.
      EXPECT_EQ(GXGeofencing::pointInPolygon(own, 10.0 * other + 0.5, 0.5), other == t);
    }
  }
  // t % 2 only yields 0 or 1, so no "t2" is ever loaded.
  EXPECT_FALSE(GXGeofencing::hasPolygon("t2"));
}

}  // namespace
}  // namespace gx
