#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"
#include "tests/GXLocationManager/SeededDice.hpp"

namespace gx::testing {
namespace {

// Seeds run by default, and the variables that ask for others.
constexpr uint64_t kDefaultSeeds = 40;
constexpr const char* kSeedsVariable = "TRAILKEEP_MOTION_SEEDS";
constexpr const char* kFirstSeedVariable = "TRAILKEEP_MOTION_SEED";

// Seeded random drives judged against the true path: legs from walking to
// motorway speed with turns, stops of random length (some where the fixes
// go on, some where the recorder pauses, some under an outage), outages
// while moving, single far fixes, a steady and a single clock skew,
// relaunches and reboots. Each seed runs on a fresh device over fresh files,
// on the virtual clock. The invariants:
// - every stop of at least the stop timeout and a minute has a stationary
//   motionchange by three minutes past the stop timeout, at the stop (within
//   50 m and its accuracy); a stop without fixes by three minutes after they
//   come back, at the stop when the recorder paused, anywhere under an
//   outage (the acquisition's first fix then comes after it);
// - no stationary motionchange while the path has been moving, with fixes,
//   for a minute on both sides;
// - once the path leaves the stationary region, a moving motionchange within
//   three minutes of the first fix outside it;
// - within a process, motion changes alternate;
// - the odometer is within 3 % (and 50 m) of the path over the stretches the
//   engine tracked (a stretch it did not track counts as its chord);
// - no far fix moves the odometer or the motion state.
class MotionRandomDriveTest : public EngineTest {
 protected:
  using Dice = SeededDice;

  struct Sample {
    double time = 0;
    double latitude = 0;
    double longitude = 0;
    bool moving = false;
    // A fix reached the device's managers (reception, not paused, alive).
    bool fixed = false;
    // The engine was tracking while moving when the fix came.
    bool tracked = false;
  };
  struct Stop {
    double start = 0;
    double end = 0;
    double latitude = 0;
    double longitude = 0;
    std::string kind;
  };
  struct Change {
    double time = 0;
    bool moving = false;
    double latitude = 0;
    double longitude = 0;
    double accuracy = 0;
    double radius = 0;
    int process = 0;
  };
  struct Span {
    double from = 0;
    double to = 0;
  };

  // --- The device ----------------------------------------------------------

  void destination(double bearing, double metres, double& latitude, double& longitude) const {
    platform::Geodesy::destination(latitude_, longitude_, bearing, metres, latitude, longitude);
  }

  // `seconds` pass at the truth's new place; a fix comes unless `fix` is
  // false, the recorder is paused or there is no reception.
  void step(double seconds, double speed, double course, bool fix, Dice& dice) {
    advance(seconds);
    Sample s{now(), latitude_, longitude_, speed > 0, false, false};
    const bool obtained = fix && reception_ && alive_;
    if (obtained) {
      // A receiver's error drifts slowly within its accuracy.
      const double accuracy = dice.uniform(4, 20);
      noiseEast_ = std::clamp(noiseEast_ * 0.9 + dice.normal() * 1.0, -accuracy / 2, accuracy / 2);
      noiseNorth_ =
          std::clamp(noiseNorth_ * 0.9 + dice.normal() * 1.0, -accuracy / 2, accuracy / 2);
      platform::LocationFix f;
      double lat = latitude_;
      double lon = longitude_;
      platform::Geodesy::destination(lat, lon, 90, noiseEast_, lat, lon);
      platform::Geodesy::destination(lat, lon, 0, noiseNorth_, lat, lon);
      f.latitude = lat;
      f.longitude = lon;
      f.horizontalAccuracy = accuracy;
      f.verticalAccuracy = 5;
      f.speed = speed;
      f.speedAccuracy = 0.5;
      f.course = speed > 0 ? course : -1;
      f.timestamp = now() + skew_;
      if (singleSkewAt_ && now() >= *singleSkewAt_) {
        f.timestamp += singleSkew_;
        singleSkewAt_.reset();
        events_ += fmt::format("  {}: one fix dated {:.0f} s ahead\n", clock(), singleSkew_);
      }
      // A far fix among the fixes of a tracked drive, so far that the
      // engine can tell it from a true one (faster than sound since its
      // last fix).
      const bool glitch = speed > 0 && !path_.empty() && path_.back().tracked &&
                          path_.back().time >= now() - 1 && dice.chance(glitchChance_);
      if (glitch) {
        destination(dice.uniform(0, 360), dice.uniform(20000, 100000), f.latitude, f.longitude);
        events_ += fmt::format("  {}: a far fix\n", clock());
        const double odometer = config().odometer();
        const bool moving = config().isMoving();
        const size_t heard = changes_.size();
        world().feedFix(f, latitude_, longitude_);
        loop().runUntilIdle();
        if (config().odometer() != odometer || config().isMoving() != moving ||
            changes_.size() != heard) {
          violations_.push_back(
              fmt::format("{}: the far fix moved the odometer ({:.1f} to {:.1f} m) or the state",
                          clock(), odometer, config().odometer()));
        }
      } else {
        s.fixed = true;
        s.tracked = config().isMoving() && config().enabled();
        world().feedFix(f, latitude_, longitude_);
        loop().runUntilIdle();
      }
    } else {
      world().feedTruth(latitude_, longitude_);
      loop().runUntilIdle();
    }
    path_.push_back(s);
  }

  void setReception(bool on) {
    reception_ = on;
    world().setReception(on);
    loop().runUntilIdle();
  }

  void listenToChanges() {
    engine().onMotionChange([this](const GXLocationManager::LocationRef& record) {
      Change c{now(),
               record->isMoving(),
               record->latitude(),
               record->longitude(),
               record->accuracy(),
               0,
               process_};
      if (const auto& region = engine().stationaryRegion(); region && !c.moving) {
        c.radius = region->radius();
      }
      changes_.push_back(c);
      if (!c.moving) {
        // The truth there, for the odometer's tracked stretches.
        path_.push_back(Sample{now(), latitude_, longitude_, false, true, true});
      }
    });
  }

  void terminate(bool reboot) {
    drain();
    world().terminate();
    loop().runUntilIdle();
    alive_ = false;
    dead_.push_back({now(), now()});
    events_ += fmt::format("  {}: {}\n", clock(), reboot ? "reboot" : "terminated");
    if (reboot) {
      platform::Clock::shared().setBootTime(now());
    }
  }

  void relaunch() {
    ++process_;
    world().relaunch(platform::sim::LaunchOptions{true, false});
    loop().runUntilIdle();
    alive_ = true;
    dead_.back().to = now();
    events_ += fmt::format("  {}: relaunched\n", clock());
  }

  std::string clock() const {
    const double t = now() - start_;
    return fmt::format("{:02}:{:02}:{:02}", static_cast<int>(t / 3600),
                       static_cast<int>(t / 60) % 60, static_cast<int>(t) % 60);
  }
  std::string at(double time) const {
    const double t = time - start_;
    return fmt::format("{:02}:{:02}:{:02}", static_cast<int>(t / 3600),
                       static_cast<int>(t / 60) % 60, static_cast<int>(t) % 60);
  }

  // --- A drive ---------------------------------------------------------------

  void runSeed(uint64_t seed) {
    Dice dice(seed);
    start_ = now();
    latitude_ = dice.uniform(-60, 60);
    longitude_ = dice.uniform(-179, 179);
    stopTimeout_ = dice.chance(0.5) ? 1 : 2;
    skew_ = 0;
    if (dice.chance(0.3)) {
      static const double skews[] = {-3600, -90, 30, 61, 3600, 86400};
      skew_ = skews[static_cast<int>(dice.uniform(0, 6))];
    }
    singleSkewAt_.reset();
    if (dice.chance(0.4)) {
      singleSkewAt_ = now() + dice.uniform(60, 1200);
      singleSkew_ = dice.uniform(1, 3600);
    }
    glitchChance_ = dice.chance(0.5) ? 0.004 : 0;
    settings_ =
        fmt::format("around {:.4f}, {:.4f}; stopTimeout {} min; clock skew {} s{}{}", latitude_,
                    longitude_, stopTimeout_, skew_,
                    singleSkewAt_ ? fmt::format(", one fix {:.0f} s ahead", singleSkew_) : "",
                    glitchChance_ > 0 ? ", far fixes" : "");

    world().setRelaunchHandler([this](const platform::sim::LaunchOptions&) {
      GXLocationManager::endProcessForRelaunch();
      engine();
      listenToChanges();
      engine().ready();
    });
    engine().configure({{"stopTimeout", stopTimeout_},
                        {"stopOnTerminate", false},
                        {"startOnBoot", true},
                        {"autoSync", false},
                        {"persistMode", 0},
                        {"logLevel", 0}});
    loop().runUntilIdle();
    listenToChanges();
    config().setOdometer(0);
    engine().start();
    loop().runUntilIdle();

    double course = dice.uniform(0, 360);
    for (int i = 0; i < 6; ++i) {
      step(5, 0, -1, true, dice);
    }
    const double length = dice.uniform(1200, 2100);
    while (now() - start_ < length) {
      // A leg.
      static const double speeds[] = {1.4, 5, 13, 30};
      const double speed = speeds[static_cast<int>(dice.uniform(0, 4))];
      course = std::fmod(course + dice.uniform(-120, 120) + 360, 360);
      const double legSeconds = dice.uniform(60, 300);
      const double outageAt = dice.chance(0.2) ? dice.uniform(10, legSeconds) : -1;
      const double outageFor = dice.uniform(20, 120);
      events_ += fmt::format(
          "  {}: {:.0f} s at {} m/s towards {:.0f}°{}\n", clock(), legSeconds, speed, course,
          outageAt >= 0 ? fmt::format(", outage of {:.0f} s after {:.0f} s", outageFor, outageAt)
                        : "");
      for (double t = 0; t < legSeconds; t += 1) {
        if (outageAt >= 0 && t >= outageAt && t < outageAt + outageFor) {
          if (reception_) {
            setReception(false);
            outages_.push_back({now(), now()});
          }
          outages_.back().to = now() + 1;
        } else if (!reception_) {
          setReception(true);
        }
        destination(course, speed, latitude_, longitude_);
        step(1, speed, course, true, dice);
        if (t == std::floor(legSeconds / 2) && dice.chance(0.3)) {
          course = std::fmod(course + dice.uniform(-90, 90) + 360, 360);
        }
      }
      if (!reception_) {
        setReception(true);
      }
      // A stop, now and then.
      if (dice.chance(0.6)) {
        Stop stop{now(), 0, latitude_, longitude_, ""};
        const double seconds =
            dice.chance(0.4) ? dice.uniform(20, 90) : dice.uniform(stopTimeout_ * 60 + 60, 900);
        const double kind = dice.uniform(0, 1);
        stop.kind = kind < 0.5 ? "fixes at the stop" : kind < 0.75 ? "recorder paused" : "outage";
        events_ += fmt::format("  {}: stop of {:.0f} s, {}\n", clock(), seconds, stop.kind);
        if (stop.kind == "outage") {
          setReception(false);
          outages_.push_back({now(), now() + seconds});
        }
        const bool fixes = stop.kind == "fixes at the stop";
        for (double t = 0; t < seconds; t += 5) {
          step(5, 0, -1, fixes, dice);
        }
        if (!reception_) {
          setReception(true);
        }
        stop.end = now();
        if (!fixes) {
          pauses_.push_back({stop.start, stop.end});
        }
        stops_.push_back(stop);
      }
      // A relaunch or a reboot, now and then.
      if (dice.chance(0.12)) {
        terminate(dice.chance(0.3));
        const double dead = dice.uniform(5, 60);
        for (double t = 0; t < dead; t += 5) {
          step(5, 0, -1, false, dice);
        }
        relaunch();
      }
    }
    judge();
  }

  // --- The judge -------------------------------------------------------------

  static double distance(double lat1, double lon1, double lat2, double lon2) {
    return platform::Geodesy::distance(lat1, lon1, lat2, lon2);
  }

  bool overlaps(const std::vector<Span>& spans, double from, double to) const {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const Span& s) { return s.from < to && s.to > from; });
  }

  // The first time at or after `from` that a fix reached the device.
  double firstFixFrom(double from) const {
    for (const Sample& s : path_) {
      if (s.time >= from && s.fixed) {
        return s.time;
      }
    }
    return INFINITY;
  }

  const Change* lastChangeBefore(double time) const {
    const Change* found = nullptr;
    for (const Change& c : changes_) {
      if (c.time <= time) {
        found = &c;
      }
    }
    return found;
  }

  void judge() {
    const double end = now();
    const double timeout = stopTimeout_ * 60;
    // Stops.
    for (const Stop& stop : stops_) {
      if (stop.end - stop.start < timeout + 60 ||
          overlaps(dead_, stop.start - 60, stop.end + 180)) {
        continue;
      }
      // Stationary when the stop began: already reported, or the way here
      // went unseen (an outage) and leaving the old region is judged below.
      if (const Change* before = lastChangeBefore(stop.start); before && !before->moving) {
        continue;
      }
      const bool withFixes = stop.kind == "fixes at the stop" &&
                             !overlaps(outages_, stop.start - 30, stop.start + timeout + 180);
      const double deadline =
          withFixes ? stop.start + timeout + 180 : std::max(stop.start + timeout, stop.end) + 180;
      const bool placed = stop.kind != "outage";
      bool found = false;
      for (const Change& c : changes_) {
        if (!c.moving && c.time >= stop.start && c.time <= deadline &&
            (!placed ||
             distance(c.latitude, c.longitude, stop.latitude, stop.longitude) <= 50 + c.accuracy)) {
          found = true;
        }
      }
      if (!found && deadline <= end) {
        violations_.push_back(fmt::format("stop {} to {} ({}): no stationary motionchange {}by {}",
                                          at(stop.start), at(stop.end), stop.kind,
                                          placed ? "at it " : "", at(deadline)));
      }
    }
    for (size_t i = 0; i < changes_.size(); ++i) {
      const Change& c = changes_[i];
      // Stationary while plainly moving.
      if (!c.moving) {
        bool moving = true;
        bool any = false;
        for (const Sample& s : path_) {
          if (s.time >= c.time - 60 && s.time <= c.time + 60 && s.fixed) {
            any = true;
            moving = moving && s.moving;
          }
        }
        if (any && moving && !overlaps(outages_, c.time - 60, c.time + 60) &&
            !overlaps(pauses_, c.time - 60, c.time + 60) &&
            !overlaps(dead_, c.time - 60, c.time + 60) && c.time + 60 <= end) {
          violations_.push_back(
              fmt::format("{}: stationary while moving for a minute each side", at(c.time)));
        }
        // The movement after it.
        double left = INFINITY;
        for (const Sample& s : path_) {
          if (s.time > c.time &&
              distance(s.latitude, s.longitude, c.latitude, c.longitude) > c.radius) {
            left = s.time;
            break;
          }
        }
        const double deadline = firstFixFrom(left) + 180;
        if (left < end && deadline <= end && !overlaps(dead_, c.time, deadline)) {
          bool moved = false;
          for (size_t j = i + 1; j < changes_.size() && changes_[j].time <= deadline; ++j) {
            moved = moved || changes_[j].moving;
          }
          if (!moved) {
            violations_.push_back(fmt::format(
                "{}: left the stationary region of {} ({:.0f} m), no moving motionchange by {}",
                at(left), at(c.time), c.radius, at(deadline)));
          }
        }
      }
      if (i > 0 && changes_[i - 1].process == c.process && changes_[i - 1].moving == c.moving) {
        violations_.push_back(fmt::format("{}: {} follows {}", at(c.time),
                                          c.moving ? "moving" : "stationary",
                                          c.moving ? "moving" : "stationary"));
      }
    }
    // The odometer against the stretches tracked.
    std::vector<Sample> tracked;
    for (const Sample& s : path_) {
      if (s.tracked) {
        tracked.push_back(s);
      }
    }
    std::sort(tracked.begin(), tracked.end(),
              [](const Sample& a, const Sample& b) { return a.time < b.time; });
    double expected = 0;
    for (size_t i = 1; i < tracked.size(); ++i) {
      expected += distance(tracked[i - 1].latitude, tracked[i - 1].longitude, tracked[i].latitude,
                           tracked[i].longitude);
    }
    const double odometer = config().odometer();
    if (std::fabs(odometer - expected) > expected * 0.03 + 50) {
      violations_.push_back(
          fmt::format("odometer {:.0f} m for a tracked path of {:.0f} m ({:+.1f} %)", odometer,
                      expected, expected > 0 ? (odometer / expected - 1) * 100 : 0.0));
    }
  }

  std::string heard() const {
    std::string text;
    for (const Change& c : changes_) {
      text += fmt::format("  {} {} (process {}, ±{:.0f} m)\n", at(c.time),
                          c.moving ? "moving" : "stationary", c.process, c.accuracy);
    }
    return text;
  }

  void freshStart() {
    TearDown();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    SetUp();
    path_.clear();
    stops_.clear();
    changes_.clear();
    outages_.clear();
    pauses_.clear();
    dead_.clear();
    violations_.clear();
    events_.clear();
    alive_ = true;
    reception_ = true;
    process_ = 0;
    noiseEast_ = 0;
    noiseNorth_ = 0;
  }

  double start_ = 0;
  double latitude_ = 0;
  double longitude_ = 0;
  double stopTimeout_ = 1;
  double skew_ = 0;
  std::optional<double> singleSkewAt_;
  double singleSkew_ = 0;
  double glitchChance_ = 0;
  double noiseEast_ = 0;
  double noiseNorth_ = 0;
  bool alive_ = true;
  bool reception_ = true;
  int process_ = 0;
  std::string settings_;
  std::string events_;
  std::vector<Sample> path_;
  std::vector<Stop> stops_;
  std::vector<Change> changes_;
  std::vector<Span> outages_;
  std::vector<Span> pauses_;
  std::vector<Span> dead_;
  std::vector<std::string> violations_;
};

TEST_F(MotionRandomDriveTest, EverySeedKeepsTheMotionAndDistanceInvariants) {
  const uint64_t count = Dice::fromEnvironment(kSeedsVariable, kDefaultSeeds);
  const uint64_t first = Dice::fromEnvironment(kFirstSeedVariable, 1);
  std::vector<uint64_t> failed;
  std::string smallest;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    if (seed != first) {
      freshStart();
    }
    runSeed(seed);
    ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
    if (!violations_.empty()) {
      if (failed.empty()) {
        smallest = fmt::format("seed {}: {}\n", seed, settings_);
        for (const std::string& v : violations_) {
          smallest += "  " + v + "\n";
        }
        smallest += "what the path did:\n" + events_ + "what the engine said:\n" + heard();
      }
      failed.push_back(seed);
    }
  }
  if (failed.empty()) {
    return;
  }
  std::string seeds;
  for (uint64_t s : failed) {
    seeds += fmt::format(" {}", s);
  }
  ADD_FAILURE() << failed.size() << " of " << count << " seeds break an invariant:" << seeds
                << "\nThe smallest (" << kFirstSeedVariable << "=" << failed[0] << " "
                << kSeedsVariable << "=1 runs it alone):\n"
                << smallest;
}

}  // namespace
}  // namespace gx::testing
