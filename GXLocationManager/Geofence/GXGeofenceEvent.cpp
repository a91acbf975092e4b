/*
 * Implements one geofence transition and its dwell timer. Both constructors stamp the event with
 * the platform clock. A dwell starts through `beginLoitering`, which records the start, logs and
 * notifies, then schedules a main-loop timer for whatever part of the loitering delay is left.
 * When that timer fires, the event is marked finished and the stored callback runs. Later fixes go
 * through `isLoiteringAt`, which either confirms the dwell and restamps the event or cancels it;
 * `cancel`, `endLoitering` and the destructor each stop the timer.
 */
#include "GXLocationManager/Geofence/GXGeofenceEvent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/DateFormatter.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Location/Geodesy.hpp"

namespace gx {

GXGeofenceEvent::GXGeofenceEvent(std::shared_ptr<const GXGeofence> geofence,
                                 platform::CircularRegion region, std::string action)
    : geofence_(std::move(geofence)),
      region_(std::move(region)),
      timestamp_(platform::Clock::shared().now()),
      action_(std::move(action)) {}

GXGeofenceEvent::GXGeofenceEvent(std::shared_ptr<const GXGeofence> geofence, std::string action)
    : geofence_(std::move(geofence)),
      timestamp_(platform::Clock::shared().now()),
      action_(std::move(action)) {}

GXGeofenceEvent::~GXGeofenceEvent() {
  if (loiteringTimer_) {
    loiteringTimer_->invalidate();
  }
}

platform::CircularRegion GXGeofenceEvent::circle() const {
  if (region_) {
    return *region_;
  }
  // The circle is named by the unprefixed geofence identifier; the callers here read only its
  // centre, radius and containment.
  return platform::CircularRegion(geofence_->latitude(), geofence_->longitude(),
                                  geofence_->radius(), identifier());
}

void GXGeofenceEvent::setTriggerLocation(const platform::LocationFix& fix) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  triggerLocation_ = fix;
  // `toDictionary` reads `timestamp_`, so the location record carries whatever stamp the event has
  // at this moment.
  location_ = GXLocation::forGeofence(fix, toDictionary());
}

void GXGeofenceEvent::startLoiteringAt(const platform::LocationFix& fix,
                                       std::function<void()> callback) {
  beginLoitering(fix, platform::Clock::shared().now(), std::move(callback));
}

void GXGeofenceEvent::resumeLoiteringAt(const platform::LocationFix& fix, double since,
                                        std::function<void()> callback) {
  beginLoitering(fix, since, std::move(callback));
}

void GXGeofenceEvent::beginLoitering(const platform::LocationFix& fix, double since,
                                     std::function<void()> callback) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // `isLoitering_` is never cleared, so a dwell that was cancelled or has finished cannot be
  // started again on the same event.
  if (isLoitering_) {
    return;
  }
  isLoitering_ = true;
  loiteringSince_ = since;
  setTriggerLocation(fix);
  double delayMs = geofence_->loiteringDelay();
  // A delay past any count of seconds (up to +inf) is named by the largest
  // count the conversion can hold.
  constexpr double kMostSeconds = 9223372036854775808.0;  // 2^63
  // Example: a delay of 1500 ms logs "1 s", and a negative delay logs "0 s".
  auto wholeSeconds =
      static_cast<uint64_t>(std::clamp(std::trunc(delayMs / 1000), 0.0, kMostSeconds));
  std::string text = fmt::format("Geofence DWELL start: {} ({} s)", identifier(), wholeSeconds);
  GXLogTagged(Info, On, "{}", text);
  bool debug = GXConfig::sharedInstance().debug();
  GXLog::sharedInstance().playSound(kDwellStartSound, debug);
  GXLog::sharedInstance().notify(text, debug);

  isFinishedLoitering_ = false;
  loiteringCallback_ = std::move(callback);
  // A dwell carried over from an earlier process has run part of its delay.
  const double left =
      std::max(0.0, delayMs / 1000 - std::max(0.0, platform::Clock::shared().now() - since));
  // The timer dies with the event, so its callback never outlives `this`.
  loiteringTimer_ =
      platform::MainLoop::shared().scheduleTimer(left, false, [this] { onLoiteringTimer(); });
}

void GXGeofenceEvent::onLoiteringTimer() {
  isFinishedLoitering_ = true;
  // Clearing the reference shows that no timer is pending, so the destructor and `endLoitering`
  // skip a timer that has already fired.
  loiteringTimer_.reset();
  GXLogTagged(Info, Notice, "loiteringDelay timer fired: {}", identifier());
  // The callback may drop the last reference to this event: nothing here
  // touches the event after it.
  std::function<void()> callback = loiteringCallback_;
  if (callback) {
    callback();
  }
}

bool GXGeofenceEvent::isLoiteringAt(const platform::LocationFix& fix) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!isDwell()) {
    // Other actions have no dwell to test and are left unchanged.
    return true;
  }
  platform::CircularRegion area = circle();
  bool inside = area.containsCoordinate(fix.latitude, fix.longitude);
  if (!inside && triggerLocation_) {
    // `reach` is the trigger fix's distance from the centre. Example: a trigger 250 m from the
    // centre of a 200 m circle keeps the dwell for any fix within 250 m. Each confirmation
    // replaces the trigger, so the reach follows the latest confirmed fix.
    double reach = platform::Geodesy::distance(
        triggerLocation_->latitude, triggerLocation_->longitude, area.latitude(), area.longitude());
    platform::CircularRegion loitering(area.latitude(), area.longitude(), reach,
                                       kLoiteringRegionIdentifier);
    inside = loitering.containsCoordinate(fix.latitude, fix.longitude);
  }
  if (!inside) {
    cancel();
    return false;
  }
  // The event is restamped before `setTriggerLocation`, so the rebuilt location record carries the
  // new time.
  timestamp_ = platform::Clock::shared().now();
  setTriggerLocation(fix);
  return true;
}

void GXGeofenceEvent::endLoitering() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (loiteringTimer_) {
    loiteringTimer_->invalidate();
    loiteringTimer_.reset();
  }
}

void GXGeofenceEvent::cancel() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // This runs before the `isCancelled_` check, so a repeated cancel still stops a timer that was
  // started after the first one.
  endLoitering();
  if (isCancelled_) {
    return;
  }
  isCancelled_ = true;
  bool debug = GXConfig::sharedInstance().debug();
  GXLog::sharedInstance().playSound(kDwellCancelSound, debug);
  std::string text = fmt::format("Geofence DWELL cancelled: {}", identifier());
  GXLog::sharedInstance().notify(text, debug);
  GXLogTagged(Info, Off, "{}", text);
}

platform::Dictionary GXGeofenceEvent::toDictionary() const {
  platform::Dictionary dictionary = platform::Dictionary::object();
  dictionary["action"] = action_;
  dictionary["identifier"] = identifier();
  dictionary["timestamp"] = DateFormatter::format(timestamp_);
  // The key is left out entirely when the geofence has no extras, rather than set to an empty
  // object.
  if (geofence_->extras()) {
    dictionary["extras"] = *geofence_->extras();
  }
  return dictionary;
}

}  // namespace gx
