#pragma once

#include <cstdint>
#include <functional>

#include "Platform/Location/LocationFix.hpp"
#include "Platform/Sim/NoiseModel.hpp"
#include "Platform/Sim/Scenario.hpp"

namespace platform::sim {

// Replays a scenario into the SimWorld on the virtual clock: a noisy fix every
// `fixInterval` seconds along the track and each event at its time, moving
// the main loop between them so that every timer and callback runs when it
// would on the device. Between two segments of the track the device has no
// reception: it moves on, without fixes (the world learns of the outage at the
// first fix time inside it). The track's first point plays at the clock's time
// when `start` is called. The same scenario and seed feed the same fixes.
//
// Owned by whoever drives the replay (a test, the demo); it drives from the
// main thread, outside any turn of the loop, and keeps running while the app
// is suspended or terminated (the world then decides what the app hears).
class ScenarioPlayer {
 public:
  struct Options {
    uint64_t seed = 1;
    // Seconds between fixes.
    double fixInterval = 1;
    // Let the world suspend the app once its background time runs out.
    bool autoSuspend = true;
  };
  using FixObserver =
      std::function<void(const LocationFix& fix, double trueLatitude, double trueLongitude)>;

  explicit ScenarioPlayer(Scenario scenario);
  ScenarioPlayer(Scenario scenario, Options options);
  ScenarioPlayer(const ScenarioPlayer&) = delete;
  ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

  // The device booted an hour before the clock's current time. `start` does
  // it too; a host that launches the app before the drive starts calls it
  // first. A "reboot" event moves the boot time to its own moment.
  void bootDevice();
  // Anchors the scenario at the clock's current time, the device booted an
  // hour before. Needs virtual time.
  void start();
  // Plays every fix and event up to `unixSeconds` and moves the loop there.
  void advanceTo(double unixSeconds);
  void advanceBy(double seconds);
  // Plays to the end of the scenario.
  void runToEnd();
  bool finished() const;

  double startTime() const { return start_; }
  double endTime() const { return start_ + scenario_.duration(); }
  // Fixes made, outages left out.
  size_t fixesFed() const { return fixes_; }
  size_t eventsApplied() const { return nextEvent_; }
  // Sees every fix as it is fed, with the true position.
  void setFixObserver(FixObserver observer) { observer_ = std::move(observer); }

 private:
  void apply(const ScenarioEvent& event);
  void feed(double when);
  // The device's fix at `when` as the system caches it.
  LocationFix cachedFix(double when) const;

  Scenario scenario_;
  Options options_;
  NoiseModel noise_;
  FixObserver observer_;
  double start_ = 0;
  bool started_ = false;
  size_t nextFix_ = 0;
  size_t nextEvent_ = 0;
  size_t fixes_ = 0;
  double lastFixTime_ = 0;
  // The end of the latest "outage" event.
  double outageUntil_ = 0;
  bool invalidNext_ = false;
};

}  // namespace platform::sim
