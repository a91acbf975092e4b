/*
 * Replays a scenario against the simulated world on the main loop. start() anchors the drive at
 * the clock's present time and sets the device's boot time; advanceTo() then merges fixes at a
 * fixed interval with events at their offsets, advancing the loop to each moment. Fixes pass
 * through the noise model, subject to reception loss, outages and a one-shot invalid fix; events
 * change the world or the player's own outage, invalid-fix and stale-fix state.
 */
#include "Platform/Sim/ScenarioPlayer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Sim/SimWorld.hpp"

namespace platform::sim {

namespace {
// Metres: the radius of a cached fix.
constexpr double kCachedAccuracy = 65;
// Seconds the device has been up when the drive starts.
constexpr double kUptimeAtStart = 3600;
}  // namespace

ScenarioPlayer::ScenarioPlayer(Scenario scenario)
    : ScenarioPlayer(std::move(scenario), Options{}) {}

ScenarioPlayer::ScenarioPlayer(Scenario scenario, Options options)
    : scenario_(std::move(scenario)), options_(options), noise_(options.seed) {
  // Zero, negative, NaN or infinite intervals become 1 s; writing `!(x > 0)` also catches NaN,
  // since every comparison with NaN is false.
  if (!(options_.fixInterval > 0) || !std::isfinite(options_.fixInterval)) {
    options_.fixInterval = 1;
  }
}

void ScenarioPlayer::bootDevice() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // On the device's own clock, not the machine's, so that the engine's
  // reboot check compares moments of the same drive.
  Clock::shared().setBootTime(Clock::shared().now() - kUptimeAtStart);
}

void ScenarioPlayer::start() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  start_ = Clock::shared().now();
  bootDevice();
  started_ = true;
  // Every cursor is reset here, so the replay begins with the first fix and event at the new clock
  // time.
  nextFix_ = 0;
  nextEvent_ = 0;
  fixes_ = 0;
  lastFixTime_ = start_;
  outageUntil_ = start_;
  invalidNext_ = false;
  SimWorld::shared().setAutoSuspend(options_.autoSuspend);
}

bool ScenarioPlayer::finished() const {
  // Events timed after endTime() keep the player unfinished until they have been applied.
  return started_ && Clock::shared().now() >= endTime() &&
         nextEvent_ >= scenario_.events().events().size();
}

void ScenarioPlayer::advanceBy(double seconds) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  advanceTo(Clock::shared().now() + seconds);
}

void ScenarioPlayer::runToEnd() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  advanceTo(endTime());
}

void ScenarioPlayer::advanceTo(double target) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!started_) {
    start();
  }
  MainLoop& loop = MainLoop::shared();
  const auto& events = scenario_.events().events();
  double trackSpan = scenario_.track().endTime() - scenario_.track().startTime();
  // Example: a 600 s track at 1 s gives index 600, so 601 fixes; the 1e-9 keeps a span of 0.3 s at
  // 0.1 s from flooring 2.9999… to 2.
  size_t lastFix = static_cast<size_t>(std::floor(trackSpan / options_.fixInterval + 1e-9));
  while (true) {
    double fixTime = nextFix_ <= lastFix ? start_ + nextFix_ * options_.fixInterval : INFINITY;
    double eventTime = nextEvent_ < events.size() ? start_ + events[nextEvent_].at : INFINITY;
    double next = std::min(fixTime, eventTime);
    // Written as a negation so the loop also stops when both times are INFINITY.
    if (!(next <= target)) {
      break;
    }
    double now = Clock::shared().now();
    // The loop never moves backwards; a moment already past is handled at once.
    if (next > now) {
      loop.advance(next - now);
    }
    // An event and a fix at the same moment: the event first, so the fix
    // already meets the changed device.
    if (eventTime <= fixTime) {
      apply(events[nextEvent_++]);
      // Lets the world's reactions to the event settle before the next moment.
      loop.runUntilIdle();
    } else {
      feed(fixTime);
      ++nextFix_;
    }
  }
  double now = Clock::shared().now();
  // Ends exactly at the target; when already there, pending work is still drained.
  if (target > now) {
    loop.advance(target - now);
  } else {
    loop.runUntilIdle();
  }
}

void ScenarioPlayer::feed(double when) {
  const GpxTrack& track = scenario_.track();
  double trackTime = track.startTime() + (when - start_);
  GpxTrack::State truth = track.stateAt(trackTime);
  SimWorld& world = SimWorld::shared();
  // Reception ends when the track marks it lost or while an outage runs; the world is told only on
  // a change.
  bool receiving = !track.receptionLostAt(trackTime) && when >= outageUntil_;
  if (world.reception() != receiving) {
    world.setReception(receiving);
  }
  if (!receiving) {
    // No noise draw and no change to lastFixTime_, so after a 30 s outage at 1 s the next fix's dt
    // is 31 s and its error is nearly fresh.
    world.feedTruth(truth.latitude, truth.longitude);
    return;
  }
  LocationFix fix = noise_.next(truth, when, when - lastFixTime_);
  // Taken by the next fix that is actually produced, so it waits out any outage.
  if (invalidNext_) {
    invalidNext_ = false;
    fix.horizontalAccuracy = -1;
  }
  lastFixTime_ = when;
  ++fixes_;
  if (observer_) {
    observer_(fix, truth.latitude, truth.longitude);
  }
  // The world hears the true speed through the fix; activity follows it.
  LocationFix measured = fix;
  world.feedFix(measured, truth.latitude, truth.longitude);
}

LocationFix ScenarioPlayer::cachedFix(double when) const {
  const GpxTrack& track = scenario_.track();
  GpxTrack::State then = track.stateAt(track.startTime() + (when - start_));
  LocationFix fix;
  fix.latitude = then.latitude;
  fix.longitude = then.longitude;
  // Altitude is 0 without elevation, with vertical accuracy -1 marking it invalid.
  fix.altitude = then.elevation.value_or(0);
  // What the system keeps between uses is a coarse position.
  fix.horizontalAccuracy = kCachedAccuracy;
  fix.verticalAccuracy = then.elevation ? kCachedAccuracy : -1;
  fix.timestamp = when;
  return fix;
}

void ScenarioPlayer::apply(const ScenarioEvent& event) {
  SimWorld& world = SimWorld::shared();
  using Type = ScenarioEvent::Type;
  switch (event.type) {
    case Type::Background:
      world.sendToBackground();
      break;
    case Type::Foreground:
      world.bringToForeground();
      break;
    case Type::Suspend:
      world.suspend();
      break;
    case Type::Terminate:
      world.terminate();
      break;
    case Type::Reboot:
      world.terminate();
      // Uptime restarts at zero here, after starting at 3600 s.
      Clock::shared().setBootTime(Clock::shared().now());
      break;
    case Type::Relaunch:
      world.relaunch(LaunchOptions{event.inBackground, false});
      break;
    case Type::Network:
      world.setNetwork(event.network);
      break;
    case Type::Authorization:
      world.setAuthorization(event.status);
      if (event.accuracy) {
        world.setAccuracyAuthorization(*event.accuracy);
      }
      break;
    case Type::Activity:
      if (event.activity) {
        world.setActivity(*event.activity);
      } else {
        world.followSpeed();
      }
      break;
    case Type::Battery:
      world.setBattery(event.batteryLevel, event.batteryState);
      break;
    case Type::PowerSave:
      world.setLowPowerMode(event.enabled);
      break;
    case Type::WakeUp:
      world.backgroundWakeUp();
      break;
    case Type::Outage:
      // The later end wins: an outage at 100 s for 30 s and one at 110 s for 5 s keep reception
      // off until start plus 130 s.
      outageUntil_ = std::max(outageUntil_, start_ + event.at + event.seconds);
      break;
    case Type::StaleFix:
      // Age 120 at 300 s offers the track position at 180 s, timestamped then.
      world.offerCachedFix(cachedFix(start_ + event.at - event.seconds));
      break;
    case Type::FixBatch:
      world.batchNextFixes(event.count);
      break;
    case Type::InvalidFix:
      invalidNext_ = true;
      break;
  }
}

}  // namespace platform::sim
