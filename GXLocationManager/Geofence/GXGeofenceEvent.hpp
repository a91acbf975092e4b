#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/CircularRegion.hpp"
#include "Platform/Location/LocationFix.hpp"

namespace gx {

// One geofence transition (ENTER, EXIT or DWELL) on its way to the "geofence"
// listeners and the location store. A DWELL event also carries its dwell
// ("loitering") timer: the device must stay for the geofence's loitering
// delay before the event is fired.
//
// The geofence manager and the polygon service make events, keep them while
// they wait for a fix or a dwell, and hand them on as
// std::shared_ptr<const GXGeofenceEvent>; from then on they are only read.
// Until then an event belongs to the main thread: every operation that
// changes it, and the dwell timer, run there. Dropping the event stops its
// timer.
class GXGeofenceEvent {
 public:
  static constexpr const char* kActionEnter = "ENTER";
  static constexpr const char* kActionExit = "EXIT";
  static constexpr const char* kActionDwell = "DWELL";
  static constexpr const char* kLoiteringRegionIdentifier = "loitering_region";

  static constexpr uint32_t kDwellStartSound = 1430;
  static constexpr uint32_t kDwellCancelSound = 1431;

  // An event of `region`'s crossing, stamped now. `geofence` must not be null.
  GXGeofenceEvent(std::shared_ptr<const GXGeofence> geofence, platform::CircularRegion region,
                  std::string action);
  // An event without a platform region (the polygon service's decisions);
  // the geofence's own centre and radius stand in for the region.
  GXGeofenceEvent(std::shared_ptr<const GXGeofence> geofence, std::string action);
  // Stops the dwell timer.
  ~GXGeofenceEvent();
  GXGeofenceEvent(const GXGeofenceEvent&) = delete;
  GXGeofenceEvent& operator=(const GXGeofenceEvent&) = delete;

  // Keeps `fix` as the fix that triggered or confirmed the event and builds
  // the event's location record from it (type geofence, carrying
  // `toDictionary`). Main thread.
  void setTriggerLocation(const platform::LocationFix& fix);

  // Starts the dwell at `fix`: logs "Geofence DWELL start", and after the
  // geofence's loitering delay marks the dwell finished and calls `callback`
  // on the main thread. Only the first call does anything. Main thread.
  void startLoiteringAt(const platform::LocationFix& fix, std::function<void()> callback);
  // Continues a dwell an earlier process started at `fix` at `since`
  // (platform clock): the timer runs for what is left of the delay, none
  // when it has passed. Only on an event whose dwell was not started.
  void resumeLoiteringAt(const platform::LocationFix& fix, double since,
                         std::function<void()> callback);
  // Whether the device at `fix` still dwells. Any action but DWELL answers
  // true. A DWELL holds while `fix` lies inside the region, or no farther
  // from its centre than the fix the dwell started at; then the event is
  // stamped now and `fix` becomes its trigger. Otherwise the dwell is
  // cancelled and the answer is false. Main thread.
  bool isLoiteringAt(const platform::LocationFix& fix);
  // Stops the dwell timer (the dwell never finishes) and logs the cancel, in
  // debug mode with a sound and a notification; only the first call reports
  // it. Main thread.
  void cancel();
  // Stops the dwell timer of a dwell that ends by firing now; nothing is
  // reported. Main thread.
  void endLoitering();

  // {"action", "identifier", "timestamp" (UTC text), "extras" (only when the
  // geofence has extras)}.
  platform::Dictionary toDictionary() const;

  const std::shared_ptr<const GXGeofence>& geofence() const { return geofence_; }
  const std::string& identifier() const { return geofence_->identifier(); }
  // None for an event made without a region.
  const std::optional<platform::CircularRegion>& region() const { return region_; }
  const std::string& action() const { return action_; }
  bool isDwell() const { return action_ == kActionDwell; }
  // An event carried over from an earlier process keeps the time it was made.
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }
  // Seconds since 1970 on the platform clock: creation, or the last time a
  // dwell was confirmed.
  double timestamp() const { return timestamp_; }
  const std::optional<platform::LocationFix>& triggerLocation() const { return triggerLocation_; }
  // Null until a trigger fix was set.
  const std::shared_ptr<const GXLocation>& location() const { return location_; }
  // The dwell timer was started (it may have been cancelled since).
  bool isLoitering() const { return isLoitering_; }
  // The dwell timer fired.
  bool isFinishedLoitering() const { return isFinishedLoitering_; }
  // When the dwell started (platform clock); 0 before.
  double loiteringSince() const { return loiteringSince_; }

 private:
  // The region's circle, or the geofence's own for an event without a region.
  platform::CircularRegion circle() const;
  void beginLoitering(const platform::LocationFix& fix, double since,
                      std::function<void()> callback);
  void onLoiteringTimer() REQUIRES_MAIN;

  // The dwell's own machinery is main's; the other fields are read anywhere
  // once the event is handed on.
  platform::TimerRef loiteringTimer_ GUARDED_BY_MAIN;
  std::function<void()> loiteringCallback_ GUARDED_BY_MAIN;
  std::optional<platform::LocationFix> triggerLocation_;
  bool isLoitering_ = false;
  bool isFinishedLoitering_ = false;
  bool isCancelled_ GUARDED_BY_MAIN = false;
  double loiteringSince_ = 0;
  std::shared_ptr<const GXLocation> location_;
  std::shared_ptr<const GXGeofence> geofence_;
  std::optional<platform::CircularRegion> region_;
  double timestamp_ = 0;
  std::string action_;
};

using GXGeofenceEventRef = std::shared_ptr<GXGeofenceEvent>;

}  // namespace gx
