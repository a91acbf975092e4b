#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/GXLocationManager/GeofenceDriveJudge.hpp"
#include "tests/GXLocationManager/GeofenceManagerTestFixture.hpp"
#include "tests/GXLocationManager/SeededDice.hpp"

namespace gx {
namespace {
namespace TRAILKEEP_UNITY_ID {

using platform::Dictionary;
using testing::GeofenceDriveJudge;
using testing::GeofenceManagerTest;
using testing::GeofenceShape;

// Seeds run by default, and the variables that ask for others.
constexpr uint64_t kDefaultSeeds = 40;
constexpr const char* kSeedsVariable = "TRAILKEEP_GEOFENCE_SEEDS";
constexpr const char* kFirstSeedVariable = "TRAILKEEP_GEOFENCE_SEED";

using Dice = testing::SeededDice;

// Metres east and north of the field's origin.
struct Point {
  double east = 0;
  double north = 0;
};

// One seed's field and settings.
struct Field {
  double latitude = 0;
  double longitude = 0;
  bool initialTriggerEntry = true;
  bool geofencesOnly = false;
  bool createdBeforeStart = true;
  double proximityRadius = 1000;
  // How far the fixes' own dates lie from the clock: a steady offset, and
  // up to this much either way on each fix.
  double skew = 0;
  double jitter = 0;
};

// How a process ends.
enum class End {
  // The app is told it terminates; its user defaults are written.
  Terminated,
  // Killed without notice: user defaults it did not flush are lost.
  Killed,
  // The device restarts: terminated, and the clock's boot time moves.
  Rebooted,
};

// Seeded random drives through fields of overlapping circles and polygons
// (nested ones too, up to several hundred circles), judged against the true
// path (GeofenceDriveJudge says how): stops and hours parked, gaps in
// reception, noise within the fix's accuracy, processes ended by
// termination, kill and reboot and started again over the same files, the
// manager stopped and started, geofences added, replaced (circles moved or
// resized too) and removed on the way (all of them, and added again), added
// around the device where it stands, switches between both modes, changes
// of the proximity radius, initial entries on and off, stops on a circle's
// boundary with fixes as wide as the distance to it, passes of about 50 s
// through a circle, processes ended during stops (in a polygon's dwell too),
// and fixes dated off the clock (steadily, by a day either way, or
// jittering); every drive ends far out of every geofence. Each seed starts from a fresh device and
// fresh files, on the virtual clock.
class GeofenceRandomDriveTest : public GeofenceManagerTest {
 protected:
  static constexpr double kFieldRadius = 3000;
  static constexpr int kMaxPolygons = 4;

  struct Outcome {
    uint64_t seed = 0;
    std::string settings;
    std::vector<GeofenceDriveJudge::Violation> violations;
    // The violations with the drive's times, and the involved geofences'
    // histories.
    std::string text;
  };

  // --- Positions -------------------------------------------------------------

  std::pair<double, double> coordinate(Point p) const {
    double latitude = field_.latitude;
    double longitude = field_.longitude;
    const double distance = std::hypot(p.east, p.north);
    if (distance > 0) {
      const double bearing = std::atan2(p.east, p.north) * 180 / 3.141592653589793;
      platform::Geodesy::destination(field_.latitude, field_.longitude, bearing, distance, latitude,
                                     longitude);
    }
    return {latitude, longitude};
  }

  // --- Geofences -------------------------------------------------------------

  struct Planned {
    std::string identifier;
    Point centre;
    double radius = 0;
    std::optional<Dictionary> vertices;
    // A polygon's corners, east and north of the origin.
    std::vector<Point> corners;
    bool dwell = false;
    double loiteringDelayMs = 0;
    int version = 0;
  };

  static double radiusOf(Dice& dice, bool crowded) {
    if (crowded) {
      return dice.uniform(50, 400);
    }
    const double r = dice.uniform(0, 1);
    return r < 0.4   ? dice.uniform(100, 300)
           : r < 0.8 ? dice.uniform(300, 800)
                     : dice.uniform(800, 2000);
  }

  // `size` half across, or a random size when 0.
  Dictionary polygonAround(Point centre, Dice& dice, std::vector<Point>& placed,
                           double size = 0) const {
    if (size <= 0) {
      size = dice.uniform(200, 1200);
    }
    const double turn = dice.uniform(0, 2 * 3.141592653589793);
    std::vector<Point> corners;
    const int kind = dice.between(0, 2);
    if (kind == 0) {
      // Convex: points on an ellipse, in order.
      const int n = dice.between(3, 8);
      const double squash = dice.uniform(0.5, 1);
      for (int k = 0; k < n; ++k) {
        const double a = 2 * 3.141592653589793 * (k + dice.uniform(-0.2, 0.2)) / n;
        corners.push_back({size * std::cos(a), size * squash * std::sin(a)});
      }
    } else if (kind == 1) {
      // Concave: a star.
      const int n = dice.between(4, 7);
      for (int k = 0; k < 2 * n; ++k) {
        const double a = 3.141592653589793 * k / n;
        const double r = k % 2 == 0 ? size : size * dice.uniform(0.3, 0.6);
        corners.push_back({r * std::cos(a), r * std::sin(a)});
      }
    } else {
      // Concave: an L.
      const double w = size * dice.uniform(0.3, 0.6);
      corners = {{-size, -size},         {size, -size},     {size, -size + w},
                 {-size + w, -size + w}, {-size + w, size}, {-size, size}};
    }
    Dictionary vertices = Dictionary::array();
    for (const Point& c : corners) {
      const Point turned{centre.east + c.east * std::cos(turn) - c.north * std::sin(turn),
                         centre.north + c.east * std::sin(turn) + c.north * std::cos(turn)};
      auto [lat, lon] = coordinate(turned);
      vertices.push_back(Dictionary::array({lat, lon}));
      placed.push_back(turned);
    }
    return vertices;
  }

  Planned plan(const std::string& identifier, Point centre, bool polygon, Dice& dice,
               double polygonSize = 0) const {
    Planned p;
    p.identifier = identifier;
    p.centre = centre;
    p.radius = radiusOf(dice, crowded_);
    if (polygon) {
      p.vertices = polygonAround(centre, dice, p.corners, polygonSize);
    }
    p.dwell = dice.chance(polygon ? 0.7 : 0.4);
    static const std::vector<double> delays{1000, 10000, 30000, 60000, 120000, 300000};
    p.loiteringDelayMs = dice.pick(delays);
    return p;
  }

  std::shared_ptr<GXGeofence> record(const Planned& p) const {
    Dictionary extras{{"version", p.version}};
    if (p.vertices) {
      return std::make_shared<GXGeofence>(p.identifier, 0, 0, 0, true, true, p.dwell,
                                          p.loiteringDelayMs, extras, *p.vertices);
    }
    auto [lat, lon] = coordinate(p.centre);
    return std::make_shared<GXGeofence>(p.identifier, p.radius, lat, lon, true, true, p.dwell,
                                        p.loiteringDelayMs, extras, std::nullopt);
  }

  static GeofenceDriveJudge::Geofence judged(const Planned& p, const GXGeofence& g) {
    GeofenceShape shape = GeofenceShape::circle(g.latitude(), g.longitude(), g.radius());
    if (p.vertices) {
      std::vector<GeofenceShape::Coordinate> corners;
      for (const auto& v : *p.vertices) {
        corners.emplace_back(v[0].get<double>(), v[1].get<double>());
      }
      shape = GeofenceShape::polygon(std::move(corners), g.latitude(), g.longitude(), g.radius());
    }
    return {p.identifier, shape, g.notifyOnDwell(), g.loiteringDelay() / 1000};
  }

  void add(const std::vector<Planned>& list) {
    std::vector<std::shared_ptr<GXGeofence>> records;
    for (const Planned& p : list) {
      records.push_back(record(p));
      judge_->added(judged(p, *records.back()));
      stored_.push_back(p);
    }
    ASSERT_EQ(create(records), "");
  }

  void replace(Planned& p) {
    ++p.version;
    judge_->replaced(p.identifier);
    ASSERT_EQ(create({record(p)}), "");
  }

  // A circle stored again moved (due north or south, east or west, or
  // anywhere) or resized.
  void reshape(Planned& p, Dice& dice) {
    ++p.version;
    if (dice.chance(0.5)) {
      static const std::vector<double> bearings{0, 180, 90, 270, -1};
      double bearing = dice.pick(bearings);
      if (bearing < 0) {
        bearing = dice.uniform(0, 360);
      }
      const double by = dice.uniform(0.3, 1.5) * p.radius;
      const double a = bearing * 3.141592653589793 / 180;
      p.centre = {p.centre.east + by * std::sin(a), p.centre.north + by * std::cos(a)};
    } else {
      p.radius *= dice.uniform(0.3, 1.6);
    }
    std::shared_ptr<GXGeofence> g = record(p);
    judge_->replaced(judged(p, *g));
    ASSERT_EQ(create({g}), "");
  }

  void remove(std::string identifier) {
    judge_->removed(identifier);
    std::erase_if(stored_, [&](const Planned& p) { return p.identifier == identifier; });
    ASSERT_EQ(destroy({identifier}), "");
  }

  // Every geofence removed at once, then the same identifiers stored again.
  void removeAllAndAddAgain() {
    std::vector<Planned> again = stored_;
    for (const Planned& p : again) {
      judge_->removed(p.identifier);
    }
    stored_.clear();
    ASSERT_EQ(destroy({}), "");
    for (Planned& p : again) {
      ++p.version;
    }
    add(again);
  }

  // A stored geofence, preferring one whose circle holds the device.
  Planned* chooseStored(Dice& dice, bool preferInside) {
    if (stored_.empty()) {
      return nullptr;
    }
    std::vector<size_t> inside;
    for (size_t i = 0; i < stored_.size(); ++i) {
      const double d =
          std::hypot(stored_[i].centre.east - here_.east, stored_[i].centre.north - here_.north);
      if (d < stored_[i].radius) {
        inside.push_back(i);
      }
    }
    if (preferInside && !inside.empty() && dice.chance(0.7)) {
      return &stored_[dice.pick(inside)];
    }
    return &stored_[static_cast<size_t>(dice.between(0, static_cast<int>(stored_.size()) - 1))];
  }

  int polygonsStored() const {
    return static_cast<int>(
        std::count_if(stored_.begin(), stored_.end(), [](const Planned& p) { return p.vertices; }));
  }

  // --- Processes ---------------------------------------------------------------

  void applySettings() {
    config().updateWithDictionary({{"autoSync", false},
                                   {"geofenceInitialTriggerEntry", field_.initialTriggerEntry},
                                   {"geofenceProximityRadius", field_.proximityRadius}});
    config().setTrackingMode(field_.geofencesOnly ? 0 : 1);
    config().setEnabled(true);
  }

  void listen() {
    manager().onGeofence([this](const std::shared_ptr<const GXGeofenceEvent>& event) {
      judge_->event(event->identifier(), event->action(), event->timestamp(), now(), readying_);
    });
  }

  // The process the platform starts after the last one ended: a new engine
  // over the same files, its regions still with the platform.
  void newProcess() {
    relaunch(std::exchange(killed_, false));
    StateChange::clear();
    GXGeofencing::resetForTesting();
    LocationAuthorization::resetForTesting();
    BackgroundTaskManager::resetForTesting();
    applySettings();
    other_ = std::make_shared<platform::PlatformLocationManager>();
    makeManager();
    listen();
    alive_ = true;
  }

  void endProcess(End end) {
    judge_->terminated();
    if (end == End::Killed) {
      // A suspended app is ended without notice.
      world().suspend();
      killed_ = true;
    }
    world().terminate();
    loop().runUntilIdle();
    if (end == End::Rebooted) {
      platform::Clock::shared().setBootTime(now());
    }
    manager_.reset();
    other_.reset();
    alive_ = false;
    started_ = false;
  }

  // The engine starts its geofencing and the script is ready.
  void startAndReady() {
    judge_->started();
    started_ = true;
    manager().start();
    loop().runUntilIdle();
    readying_ = true;
    manager().ready();
    loop().runUntilIdle();
    readying_ = false;
  }

  // --- Driving -------------------------------------------------------------------

  // `seconds` pass, then the device is truly at `to`; with `fix` it obtains
  // a fix of `accuracy` there, off by noise within it.
  void step(Point to, double seconds, bool fix, bool moving, double accuracy, double speed,
            Dice& dice) {
    const double course = std::fmod(
        std::atan2(to.east - here_.east, to.north - here_.north) * 180 / 3.141592653589793 + 360,
        360);
    here_ = to;
    advance(seconds);
    auto [lat, lon] = coordinate(to);
    const double angle = dice.uniform(0, 2 * 3.141592653589793);
    const double off = dice.uniform(0, 0.95 * accuracy);
    auto [fixLat, fixLon] =
        coordinate({to.east + off * std::sin(angle), to.north + off * std::cos(angle)});
    const bool obtained = fix && !noReception_;
    judge_->sample({now(), lat, lon, obtained, fixLat, fixLon, accuracy});
    if (fix) {
      platform::LocationFix f;
      f.latitude = fixLat;
      f.longitude = fixLon;
      f.horizontalAccuracy = accuracy;
      f.verticalAccuracy = 5;
      f.speed = moving ? speed : 0;
      f.course = moving ? course : -1;
      f.timestamp = now() + field_.skew +
                    (field_.jitter > 0 ? dice.uniform(-field_.jitter, field_.jitter) : 0);
      world().feedFix(f, lat, lon);
      loop().runUntilIdle();
      if (obtained && alive_ && started_) {
        manager().setLocation(f, moving);
        loop().runUntilIdle();
      }
    } else {
      world().feedTruth(lat, lon);
      loop().runUntilIdle();
    }
    if (alive_) {
      const std::vector<platform::CircularRegion> regions = other_->monitoredRegions();
      const auto own = std::count_if(regions.begin(), regions.end(), [](const auto& region) {
        return GXGeofenceManager::geofenceIdentifier(region.identifier()).has_value();
      });
      if (own > GXGeofenceManager::kMaximumRegions || regions.size() > 20) {
        judge_->fault(
            now(), "too many regions",
            fmt::format("{} regions registered, {} of them the manager's", regions.size(), own));
      }
    }
  }

  double accuracyOf(Dice& dice) const {
    if (atBoundary_ && dice.chance(0.7)) {
      // As wide as the device's distance to the boundary, or wider.
      return dice.uniform(30, 65);
    }
    const double r = dice.uniform(0, 1);
    return r < 0.7 ? dice.uniform(5, 20) : r < 0.95 ? dice.uniform(20, 65) : dice.uniform(100, 200);
  }

  // A point to drive to: inside a stored geofence, anywhere in the field, or
  // out past it.
  Point destination(Dice& dice) {
    if (visitNext_) {
      // Into the geofence just added beside the device.
      const Planned g = *visitNext_;
      visitNext_.reset();
      return g.corners.empty() ? g.centre : insidePolygon(g, dice);
    }
    const double r = dice.uniform(0, 1);
    if (r < 0.08 && !stored_.empty()) {
      // On a circle's boundary, where a fix is ambiguous.
      const Planned& g = dice.pick(stored_);
      if (!g.vertices) {
        const double a = dice.uniform(0, 2 * 3.141592653589793);
        const double d = g.radius + dice.uniform(-40, 40);
        atBoundary_ = true;
        return {g.centre.east + d * std::cos(a), g.centre.north + d * std::sin(a)};
      }
    }
    if (r < 0.5 && !stored_.empty()) {
      const Planned& g = dice.pick(stored_);
      if (!g.corners.empty()) {
        return insidePolygon(g, dice);
      }
      const double a = dice.uniform(0, 2 * 3.141592653589793);
      const double d = dice.uniform(0, g.vertices ? 100.0 : 0.8 * g.radius);
      return {g.centre.east + d * std::cos(a), g.centre.north + d * std::sin(a)};
    }
    const double a = dice.uniform(0, 2 * 3.141592653589793);
    const double d = r < 0.8 ? dice.uniform(0, kFieldRadius) : dice.uniform(kFieldRadius, 6000);
    return {d * std::cos(a), d * std::sin(a)};
  }

  // A point inside a polygon's corners, found by trying points of their box.
  static Point insidePolygon(const Planned& g, Dice& dice) {
    double west = g.corners[0].east, east = west, south = g.corners[0].north, north = south;
    for (const Point& c : g.corners) {
      west = std::min(west, c.east);
      east = std::max(east, c.east);
      south = std::min(south, c.north);
      north = std::max(north, c.north);
    }
    for (int attempt = 0; attempt < 30; ++attempt) {
      const Point p{dice.uniform(west, east), dice.uniform(south, north)};
      bool inside = false;
      for (size_t i = 0, j = g.corners.size() - 1; i < g.corners.size(); j = i++) {
        const Point& a = g.corners[i];
        const Point& b = g.corners[j];
        if ((a.north > p.north) != (b.north > p.north) &&
            p.east < a.east + (p.north - a.north) / (b.north - a.north) * (b.east - a.east)) {
          inside = !inside;
        }
      }
      if (inside) {
        return p;
      }
    }
    return g.centre;
  }

  // What happens between fixes: a relaunch, a removal, a replacement or an
  // addition, now and then.
  void maybeChange(Dice& dice, int& names) {
    if (!started_) {
      return;
    }
    const double r = dice.uniform(0, 1);
    if (r < 0.004) {
      field_.geofencesOnly = !field_.geofencesOnly;
      config().setTrackingMode(field_.geofencesOnly ? 0 : 1);
      return;
    }
    if (r < 0.008) {
      static const std::vector<double> radii{1000, 1500, 2500, 4000};
      field_.proximityRadius = dice.pick(radii);
      config().updateWithDictionary({{"geofenceProximityRadius", field_.proximityRadius}});
      judge_->proximity(config().geofenceProximityRadius());
      manager().setProximityRadius(config().geofenceProximityRadius());
      loop().runUntilIdle();
      return;
    }
    if (r < 0.010 && !stored_.empty()) {
      removeAllAndAddAgain();
      return;
    }
    if (r < 0.014) {
      judge_->stopped();
      manager().stop();
      loop().runUntilIdle();
      started_ = false;
      preReadySteps_ = dice.between(1, 10);
      return;
    }
    if (r < 0.020) {
      if (Planned* g = chooseStored(dice, true)) {
        remove(g->identifier);
      }
    } else if (r < 0.030) {
      if (Planned* g = chooseStored(dice, true)) {
        if (!g->vertices && dice.chance(0.5)) {
          reshape(*g, dice);
        } else {
          replace(*g);
        }
      }
    } else if (r < 0.036) {
      const bool polygon = polygonsStored() < kMaxPolygons && dice.chance(0.5);
      Point centre = destination(dice);
      if (dice.chance(0.5)) {
        centre = {here_.east + dice.uniform(-300, 300), here_.north + dice.uniform(-300, 300)};
      }
      add({plan(fmt::format("n{:02}", names++), centre, polygon, dice)});
      if (dice.chance(0.7)) {
        visitNext_ = stored_.back();
      }
    }
  }

  void runSeed(uint64_t seed, Outcome& outcome) {
    Dice dice(seed);
    field_ = Field{};
    field_.initialTriggerEntry = dice.chance(0.5);
    field_.geofencesOnly = dice.chance(0.35);
    field_.createdBeforeStart = dice.chance(0.5);
    field_.latitude = dice.uniform(-55, 55);
    field_.longitude = dice.chance(0.2) ? 180 - dice.uniform(-0.02, 0.02) : dice.uniform(-179, 179);
    field_.longitude = std::remainder(field_.longitude, 360.0);
    static const std::vector<double> radii{1000, 1000, 1500, 2500};
    field_.proximityRadius = dice.pick(radii);
    const double clock = dice.uniform(0, 1);
    if (clock < 0.15) {
      field_.skew = dice.uniform(-900, 900);
    } else if (clock < 0.3) {
      field_.skew = dice.chance(0.5) ? 86400 : -86400;
    } else if (clock < 0.4) {
      field_.jitter = dice.uniform(2, 20);
    }
    judge_ = std::make_unique<GeofenceDriveJudge>(field_.initialTriggerEntry, now());
    stored_.clear();
    visitNext_.reset();
    here_ = {dice.uniform(-kFieldRadius, kFieldRadius), dice.uniform(-kFieldRadius, kFieldRadius)};
    applySettings();
    judge_->proximity(config().geofenceProximityRadius());
    listen();
    alive_ = true;
    started_ = false;
    noReception_ = false;
    killed_ = false;
    preReadySteps_ = -1;
    world().setRelaunchHandler([this](const platform::sim::LaunchOptions&) { newProcess(); });

    // The field: circles of mixed sizes, some clustered, a few polygons,
    // some nested; now and then several hundred small circles.
    crowded_ = dice.chance(0.1);
    std::vector<Planned> initial;
    const int circles = crowded_ ? dice.between(200, 600) : dice.between(3, maxCircles_);
    const int polygons = dice.between(0, kMaxPolygons - 1);
    std::vector<Point> clusters;
    for (int k = dice.between(1, 3); k > 0; --k) {
      clusters.push_back({dice.uniform(-2000, 2000), dice.uniform(-2000, 2000)});
    }
    int nested = 0;
    for (int i = 0; i < circles + polygons; ++i) {
      Point centre;
      if (dice.chance(0.5)) {
        const Point c = dice.pick(clusters);
        centre = {c.east + dice.uniform(-800, 800), c.north + dice.uniform(-800, 800)};
      } else {
        centre = {dice.uniform(-kFieldRadius, kFieldRadius),
                  dice.uniform(-kFieldRadius, kFieldRadius)};
      }
      const bool polygon = i >= circles;
      if (polygon && nested == 0 && dice.chance(0.4)) {
        // A polygon inside a polygon: the same centre, a third of the size.
        const double size = dice.uniform(600, 1200);
        initial.push_back(plan(fmt::format("g{:02}", i), centre, true, dice, size));
        initial.push_back(plan(fmt::format("g{:02}i", i), centre, true, dice, size / 3));
        ++nested;
        continue;
      }
      initial.push_back(plan(fmt::format("g{:02}", i), centre, polygon, dice));
    }
    outcome.settings = fmt::format(
        "{} circles, {} polygons ({} nested pair) around {:.5f}, {:.5f}; {} mode, initial entries "
        "{}, proximity {:.0f} m, geofences stored {} the first fix; fixes dated {:+.0f} s off the "
        "clock, give or take {:.0f} s",
        circles, polygons, nested, field_.latitude, field_.longitude,
        field_.geofencesOnly ? "geofences-only" : "tracking",
        field_.initialTriggerEntry ? "on" : "off", field_.proximityRadius,
        field_.createdBeforeStart ? "before" : "after", field_.skew, field_.jitter);

    if (field_.createdBeforeStart) {
      add(initial);
    }
    startAndReady();

    int names = 0;
    int ends = dice.between(0, 3);
    int standingEnds = dice.between(0, 2);
    int fixes = 0;
    int deadSteps = 0;
    // After every step: a process ended some steps ago starts again, and the
    // engine starts the manager some steps after that.
    auto resume = [&] {
      if (deadSteps > 0 && --deadSteps == 0) {
        if (!alive_) {
          world().relaunch(platform::sim::LaunchOptions{dice.chance(0.5), false});
          loop().runUntilIdle();
        }
        preReadySteps_ = dice.between(0, 3);
      }
      if (alive_ && !started_ && preReadySteps_ >= 0 && deadSteps == 0 && preReadySteps_-- == 0) {
        if (dice.chance(0.3) && !stored_.empty()) {
          remove(chooseStored(dice, true)->identifier);
        }
        startAndReady();
        preReadySteps_ = -1;
      }
    };
    auto endNow = [&](int steps) {
      const double kind = dice.uniform(0, 1);
      endProcess(kind < 0.4 ? End::Killed : kind < 0.7 ? End::Terminated : End::Rebooted);
      deadSteps = steps;
    };
    // From here to `target` at `speed`, a step every `interval` seconds.
    auto leg = [&](Point target, double speed, double interval, bool gap) {
      const Point from = here_;
      const double length = std::hypot(target.east - from.east, target.north - from.north);
      const int steps = std::max(1, static_cast<int>(std::ceil(length / (speed * interval))));
      for (int k = 1; k <= steps && fixes < fixBudget_; ++k) {
        const Point to{from.east + (target.east - from.east) * k / steps,
                       from.north + (target.north - from.north) * k / steps};
        const bool fix = !gap || noReception_;
        step(to, length / steps / speed, fix, true, accuracyOf(dice), speed, dice);
        ++fixes;
        resume();
        if (started_ && ends > 0 && dice.chance(0.008)) {
          --ends;
          endNow(dice.between(1, 15));
        }
        if (started_ && !field_.createdBeforeStart && fixes == 1) {
          add(initial);
        }
        maybeChange(dice, names);
        if (::testing::Test::HasFatalFailure()) {
          return;
        }
      }
    };
    while (fixes < fixBudget_) {
      atBoundary_ = false;
      const Point target = destination(dice);
      const bool gap = dice.chance(0.1);
      if (gap && dice.chance(0.5)) {
        noReception_ = true;
        world().setReception(false);
      }
      const Planned* through = nullptr;
      if (!gap && !stored_.empty() && dice.chance(0.08)) {
        through = &dice.pick(stored_);
      }
      if (through && !through->vertices) {
        // A pass straight through a circle, about 50 s inside it.
        const Planned g = *through;
        const double a = dice.uniform(0, 2 * 3.141592653589793);
        const double out = g.radius + 150;
        leg({g.centre.east + out * std::cos(a), g.centre.north + out * std::sin(a)},
            dice.uniform(5, 25), dice.uniform(1, 10), false);
        leg({g.centre.east - out * std::cos(a), g.centre.north - out * std::sin(a)},
            std::clamp(2 * g.radius / 50, 3.0, 60.0), dice.uniform(1, 4), false);
      } else {
        leg(target, dice.uniform(5, 25), dice.uniform(1, 10), gap);
      }
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
      if (noReception_) {
        noReception_ = false;
        world().setReception(true);
      }
      if (dice.chance(0.05)) {
        // Parked for hours, a fix now and then.
        const double until = now() + dice.uniform(3600, 4 * 3600);
        while (now() < until) {
          step(here_, dice.uniform(300, 900), true, false, accuracyOf(dice), 0, dice);
          ++fixes;
        }
      } else if (dice.chance(0.35)) {
        // A stop, with a fix now and then; the process may end meanwhile,
        // and geofences may be added around the device where it stands.
        const double until = now() + dice.uniform(30, 500);
        while (now() < until && fixes < fixBudget_) {
          step(here_, dice.uniform(10, 30), true, false, accuracyOf(dice), 0, dice);
          ++fixes;
          resume();
          if (started_ && standingEnds > 0 && dice.chance(0.05)) {
            --standingEnds;
            endNow(dice.between(1, 4));
          } else if (started_ && dice.chance(0.03)) {
            const bool polygon = polygonsStored() < kMaxPolygons && dice.chance(0.4);
            const Point centre{here_.east + dice.uniform(-150, 150),
                               here_.north + dice.uniform(-150, 150)};
            add({plan(fmt::format("s{:02}", names++), centre, polygon, dice)});
          }
          if (::testing::Test::HasFatalFailure()) {
            return;
          }
        }
      }
    }
    if (!alive_) {
      world().relaunch(platform::sim::LaunchOptions{true, false});
      loop().runUntilIdle();
    }
    if (!started_) {
      startAndReady();
    }
    // The last leg: far out of every geofence, and a stay there.
    const double away = dice.uniform(0, 2 * 3.141592653589793);
    const Point far{25000 * std::cos(away), 25000 * std::sin(away)};
    const Point from = here_;
    for (int k = 1; k <= 10; ++k) {
      const Point to{from.east + (far.east - from.east) * k / 10,
                     from.north + (far.north - from.north) * k / 10};
      step(to, 100, k % 3 == 0, true, accuracyOf(dice), 25, dice);
    }
    for (int k = 0; k < 10; ++k) {
      step(here_, 10, true, false, dice.uniform(5, 20), 0, dice);
    }
    outcome.violations = judge_->judge();
    std::set<std::string> involved;
    std::string histories;
    for (const auto& v : outcome.violations) {
      outcome.text += fmt::format("  {} {} at {}: {}\n", v.identifier.empty() ? "-" : v.identifier,
                                  v.kind, judge_->relative(v.time), v.facts);
      if (!v.identifier.empty() && involved.insert(v.identifier).second) {
        histories += judge_->history(v.identifier);
      }
    }
    outcome.text += histories;
  }

  // Each seed on a fresh device over fresh files.
  void freshStart() {
    TearDown();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    SetUp();
  }

  Field field_;
  std::unique_ptr<GeofenceDriveJudge> judge_;
  std::vector<Planned> stored_;
  Point here_;
  std::optional<Planned> visitNext_;
  bool alive_ = false;
  bool started_ = false;
  bool readying_ = false;
  bool noReception_ = false;
  // The next process was started after a kill.
  bool killed_ = false;
  bool crowded_ = false;
  // The leg under way ends on a circle's boundary.
  bool atBoundary_ = false;
  // Steps until the engine starts the manager again, or -1.
  int preReadySteps_ = -1;
  int maxCircles_ = 45;
  int fixBudget_ = 160;
};

TEST_F(GeofenceRandomDriveTest, EverySeedKeepsTheGeofenceInvariants) {
  const uint64_t count = Dice::fromEnvironment(kSeedsVariable, kDefaultSeeds);
  const uint64_t first = Dice::fromEnvironment(kFirstSeedVariable, 1);
  std::vector<Outcome> failed;
  std::map<std::string, std::pair<int, int>> kinds;  // kind -> seeds, times
  for (uint64_t seed = first; seed < first + count; ++seed) {
    if (seed != first) {
      freshStart();
    }
    Outcome outcome;
    outcome.seed = seed;
    runSeed(seed, outcome);
    ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
    if (!outcome.violations.empty()) {
      std::set<std::string> seen;
      for (const auto& v : outcome.violations) {
        ++kinds[v.kind].second;
        if (seen.insert(v.kind).second) {
          ++kinds[v.kind].first;
        }
      }
      failed.push_back(std::move(outcome));
    }
  }
  if (failed.empty()) {
    return;
  }
  std::string summary;
  for (const auto& [kind, counts] : kinds) {
    summary += fmt::format("\n  {}: {} seeds, {} times", kind, counts.first, counts.second);
  }
  std::string seeds;
  for (const Outcome& o : failed) {
    seeds += fmt::format(" {}", o.seed);
  }
  ADD_FAILURE() << failed.size() << " of " << count << " seeds break an invariant:" << seeds
                << summary << "\nThe smallest (" << kFirstSeedVariable << "=" << failed[0].seed
                << " " << kSeedsVariable << "=1 runs it alone):\n"
                << "seed " << failed[0].seed << ": " << failed[0].settings << "\n"
                << failed[0].text;
}

}  // namespace TRAILKEEP_UNITY_ID
}  // namespace
}  // namespace gx
