// The motion state machine of the engine facade: the transition between
// moving and stationary, stop detection with its delay, motion trigger and
// stop timeout, start detection, state queries, the stationary region and
// the platform's pause and resume.
#include <algorithm>
#include <cmath>
#include <string>

#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Location/LocationConstants.hpp"

namespace gx {

// Asks the detector whether its current activity counts as moving, judged against the configured
// trigger activities; nearly every branch below goes through this one test.
bool GXLocationManager::detectorReportsMoving() const {
  return detector().isMoving(config().triggerActivities());
}

void GXLocationManager::endPreventSuspend() {
  // Stops only a task actually held, and stores whatever id the manager returns, so a second call
  // finds nothing to end.
  const BackgroundTaskManager::TaskId task = preventSuspendTask_.load();
  if (task != BackgroundTaskManager::kInvalidTask) {
    preventSuspendTask_ = BackgroundTaskManager::sharedInstance().stopPreventSuspend(task);
  }
}

// Order matters: an elapsed stop ends tracking before anything else, a disabled engine with no
// scheduler ignores the call, and geofence-only mode is always forced stationary. Every pending
// motion, delay and start-detection timer is cancelled before the new state is set up, so none of
// them acts on the old one.
void GXLocationManager::setPace(bool isMoving) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (shouldStopAfterElapsedMinutes()) {
    stopAfterElapsedMinutes();
    return;
  }
  GXConfig& cfg = config();
  if (!cfg.enabled() && !cfg.schedulerEnabled()) {
    GXLogWarn("Attempt to setPace while disabled.  IGNORED");
    return;
  }
  if (!cfg.isLocationTrackingMode()) {
    isMoving = false;
  }
  GXLogTagged(Info, Notice, "{:d}", isMoving);
  resetMotionTriggerTimer();
  resetStopDetectionDelayTimer();
  // A window of the old state would otherwise end the new one's detection.
  resetStartDetectionTimer();

  // Significant-changes-only tracking leaves the configured pace untouched: it asks for a single
  // position and relies on the platform's coarse updates, with a heartbeat only when suspension is
  // to be prevented.
  if (cfg.useSignificantChangesOnly() && cfg.isLocationTrackingMode()) {
    currentPositionManager_->startUpdatingLocation(3, cfg.locationTimeout(),
                                                   cfg.stationaryRadius());
    startMonitoringSignificantLocationChanges();
    if (cfg.preventSuspend() && !isHeartbeatEnabled_) {
      beginHeartbeat();
    }
    return;
  }

  // Both acquisition flags, the stop mark and the best fix are cleared here, so that each branch
  // below sets only its own.
  cfg.setIsMoving(isMoving);
  isAcquiringStationaryLocation_ = false;
  isAcquiringSpeed_ = false;
  stoppedAt_.reset();
  bestLocation_.reset();
  sound(isMoving ? 1110 : 1112);

  // Going moving removes the stationary region, begins acquiring speed, and stops any heartbeat.
  // The heartbeat serves only a stationary engine; `doBeginHeartbeat` refuses to run while moving.
  if (isMoving) {
    lastLocationTimeInterval_ = 0;
    if (stationaryRegion_) {
      locationManager_->stopMonitoringForRegion(*stationaryRegion_);
      stationaryRegion_.reset();
    }
    isAcquiringSpeed_ = true;
    if (isHeartbeatEnabled_) {
      stopHeartbeat();
    }
    if (!cfg.disableStopDetection()) {
      detector().setMotionDetectionInterval(cfg.activityRecognitionInterval());
      detector().startShakeDetection(kShakeRate);
    }
  } else {
    // Going stationary drops the old centre. A new stationary position is acquired, and
    // `startMonitoringStationaryRegion` later sets it again.
    isAcquiringStationaryLocation_ = true;
    stationaryLocation_.reset();
    if (!cfg.disableStopDetection()) {
      detector().stopShakeDetection();
    }
  }

  startedAcquiringLocationAt_ = now();
  // A cached fix from the platform is queued as a sample straight away, but only when it is
  // plausible, so a new state need not wait for its first update.
  if (std::optional<platform::LocationFix> cached = locationManager_->location();
      cached && isPlausible(*cached)) {
    queue(std::make_shared<const platform::LocationFix>(*cached), GXLocationTypeSample);
  }
  // Acquisition runs at best accuracy with no distance filter; `startMonitoringStationaryRegion`
  // and `endStopDetection` restore the configured values afterwards.
  setDistanceFilter(platform::kDistanceFilterNone);
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyBestForNavigation);
  locationManager_->setPausesLocationUpdatesAutomatically(cfg.getPausesLocationUpdates());
  startUpdatingLocation();
  // This also ends any prevent-suspend task held for an earlier stop timeout.
  resetStopTimeoutTimer();
}

// A null fix does nothing. Otherwise the fix becomes the stationary centre and replaces any region
// already being watched.
void GXLocationManager::startMonitoringStationaryRegion(const FixRef& location, double radius) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!location) {
    return;
  }
  GXConfig& cfg = config();
  stationaryLocation_ = location;
  geofenceManager_->didBecomeStationary(*location);
  sound(1052);
  if (stationaryRegion_) {
    locationManager_->stopMonitoringForRegion(*stationaryRegion_);
  }
  // Tracking mode watches at least the minimum radius, while geofence-only mode watches half the
  // proximity radius. A fix whose accuracy is at least that large widens the region by its
  // accuracy. For example, radius 150 with accuracy 200 gives 350, but accuracy 100 leaves it at
  // 150.
  double regionRadius = cfg.isLocationTrackingMode() ? std::max(radius, kMinimumStationaryRadius)
                                                     : cfg.geofenceProximityRadius() / 2;
  if (location->horizontalAccuracy >= regionRadius) {
    regionRadius += location->horizontalAccuracy;
  }
  GXLogInfo("Radius: {}", static_cast<int64_t>(regionRadius));
  isAcquiringStationaryLocation_ = false;
  platform::CircularRegion region(location->latitude, location->longitude, regionRadius,
                                  GXEngineNames::kStationaryRegionIdentifier);
  region.setNotifyOnExit(true);
  region.setNotifyOnEntry(false);
  stationaryRegion_ = region;
  locationManager_->startMonitoringForRegion(region);
  setDistanceFilter(cfg.distanceFilter());
  locationManager_->setDesiredAccuracy(cfg.desiredAccuracy());

  GXScheduler& scheduler = GXScheduler::sharedInstance();
  // In priority order: keep awake through a heartbeat, open a start-detection window when launched
  // in the background or when a schedule is active, or else release the prevent-suspend task.
  // Updates stop afterwards in every case, since the exit from the region is what wakes the
  // engine.
  if (cfg.preventSuspend() && !isHeartbeatEnabled_) {
    beginHeartbeat();
  } else if (isLaunchedInBackground_) {
    beginStartDetection(kStartDetectionWindow);
  } else if (scheduler.enabled() && scheduler.triggered()) {
    beginStartDetection(kStartDetectionWindow);
  } else {
    endPreventSuspend();
  }
  stopUpdatingLocation();
}

// The containment test uses the configured stationary radius, not the possibly widened region
// radius. A fix outside it still counts as beyond only when its distance minus its accuracy
// exceeds that radius. For example, with radius 25 and a fix 60 m away at accuracy 30, Σd is 30
// and the fix is beyond; at accuracy 40, Σd is 20 and it is not.
bool GXLocationManager::locationIsBeyondStationaryRegion(const FixRef& location) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // An invalid fix or a missing centre gives nothing to compare.
  if (!stationaryRegion_ || !location || location->horizontalAccuracy < 0 || !stationaryLocation_) {
    return false;
  }
  const double stationaryRadius = config().stationaryRadius();
  platform::CircularRegion test(stationaryRegion_->latitude(), stationaryRegion_->longitude(),
                                stationaryRadius, GXEngineNames::kStationaryRegionIdentifier);
  if (test.containsCoordinate(location->latitude, location->longitude)) {
    return false;
  }
  const double d = distanceBetween(*stationaryLocation_, *location) - location->horizontalAccuracy;
  debugNotify("Σd: {:.1f}, stationary: {:.1f}, current: {:.1f}", d,
              stationaryLocation_->horizontalAccuracy, location->horizontalAccuracy);
  return d > stationaryRadius;
}

// Re-centres the region on the platform's current fix. Without a usable one
// the region stays on the stationary location; without that either, a new
// stationary position is acquired, so the engine never watches a region
// around a position it does not have.
void GXLocationManager::recentreStationaryRegion(double radius, bool announce) {
  std::optional<platform::LocationFix> current = locationManager_->location();
  FixRef centre;
  // A negative accuracy marks an invalid fix, so such a fix, like an implausible one, cannot
  // become the centre.
  if (current && current->horizontalAccuracy >= 0 && isPlausible(*current)) {
    centre = std::make_shared<const platform::LocationFix>(*current);
  } else {
    centre = stationaryLocation_;
  }
  if (!centre) {
    setPace(false);
    return;
  }
  startMonitoringStationaryRegion(centre, radius);
  // Only the geofence-only path announces, broadcasting the new centre as a motion-change
  // location.
  if (announce) {
    broadcastLocation(
        std::make_shared<const GXLocation>(*centre, GXLocationTypeMotionChange, std::nullopt));
  }
}

void GXLocationManager::didExitRegion(platform::PlatformLocationManager& /*manager*/,
                                      const platform::CircularRegion& region) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // A background launch that is set to stop on terminate ignores exits. So do regions other than
  // the stationary one.
  if (isLaunchedInBackground_ && cfg.stopOnTerminate()) {
    return;
  }
  if (region.identifier() != GXEngineNames::kStationaryRegionIdentifier) {
    return;
  }
  // The region is kept as the platform reports it, so that the disabled path and the moving path
  // can stop monitoring that exact region.
  stationaryRegion_ = region;
  if (!cfg.enabled()) {
    locationManager_->stopMonitoringForRegion(region);
    stationaryRegion_.reset();
    return;
  }
  // The exit of a fix the judgement refuses is the glitch's, not the device's.
  if (std::optional<platform::LocationFix> current = locationManager_->location();
      current && !isPlausible(*current)) {
    GXLogInfo("Exit stationary region at an implausible fix (ignored)");
    return;
  }
  GXLogInfo("Exit stationary region");
  debugNotify("Exit stationary region");
  sound(1005);
  // An exit queued before the engine began moving may arrive after it: the
  // region is gone already, and a moving engine keeps updating.
  if (cfg.isMoving() && cfg.isLocationTrackingMode()) {
    locationManager_->stopMonitoringForRegion(region);
    stationaryRegion_.reset();
    if (!isUpdatingLocation_) {
      setPace(true);
    }
    return;
  }
  // Tracking mode with trigger activities re-centres and stays stationary when the detector's
  // activity is not among them. Otherwise tracking mode goes moving. Geofence-only mode re-centres
  // with an announcement, but only while the geofence manager monitors infinitely; in every other
  // case nothing happens.
  if (cfg.hasTriggerActivities() && !detectorReportsMoving()) {
    GXLogInfo("Motion trigger denied:  motionType {} not in triggerActivities: {}",
              detector().motionTypeName(), cfg.triggerActivities());
    recentreStationaryRegion(cfg.stationaryRadius(), false);
  } else if (cfg.isLocationTrackingMode()) {
    setPace(true);
  } else if (geofenceManager_->isInfiniteMonitoring()) {
    recentreStationaryRegion(cfg.geofenceProximityRadius(), true);
  }
}

GXMotionDetector::MotionTypeChangedBlock GXLocationManager::createMotionTypeChangedHandler() {
  // The handler holds the engine only weakly, so the detector never keeps it alive. Calls that
  // come after a detach are dropped.
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  return [weak](int32_t motionType, int32_t shakeCount, double /*averageMagnitude*/) {
    if (auto self = weak.lock(); self && !self->detached_) {
      self->onMotionTypeChanged(motionType, shakeCount);
    }
  };
}

void GXLocationManager::onMotionTypeChanged(int32_t motionType, int32_t shakeCount) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  const int32_t confidence = detector().motionActivityConfidence();
  GXLogVerbose("| {}/{} | isMoving: {:d}", GXMotionDetector::motionTypeName(motionType), confidence,
               detectorReportsMoving());
  if (shakeCount >= 0) {
    GXLogInfo("Shake count: {}", shakeCount);
  }
  // A suspended app may miss its heartbeat. A motion callback is the chance to fire one whose fire
  // date has already passed.
  if (hasHeartbeatTimer()) {
    evaluateHeartbeatTimer();
  }
  // The activity event and the stored motion type are updated before the mode check, so
  // geofence-only mode still reports activity changes.
  fireMotionActivityChangeEvent(std::make_shared<const GXActivityChangeEvent>(
      GXMotionDetector::motionTypeName(motionType), confidence));
  currentMotionType_ = motionType;
  if (!cfg.isLocationTrackingMode()) {
    return;
  }
  if (cfg.isMoving()) {
    if (!cfg.disableStopDetection() && !isAcquiringSpeed_ && !isAcquiringState_) {
      detectStopMotion(motionType, shakeCount);
    }
  } else if (detectorReportsMoving()) {
    detectStartMotion(motionType, shakeCount);
  } else {
    detector().stopShakeDetection();
    if (isHeartbeatEnabled_) {
      detector().startShakeDetection(kHeartbeatShakeRate);
    }
    stoppedAt_.reset();
    resetMotionTriggerTimer();
  }
}

void GXLocationManager::fireMotionActivityChangeEvent(
    const std::shared_ptr<const GXActivityChangeEvent>& event) {
  activityChangeListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(event); });
}

void GXLocationManager::detectStopMotion(int32_t /*motionType*/, int32_t /*shakeCount*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  const bool moving = detectorReportsMoving();
  // `stoppedAt_` set means a stop timeout is running. Renewed motion ends it at once with M7;
  // otherwise a state request lets `onUpdateState` judge by distance.
  if (stoppedAt_) {
    BackgroundTaskManager::sharedInstance().pleaseStayAwake();
    if (moving) {
      sound(1255);
      if (detector().isUsingM7()) {
        debugNotify("⏲Stop-timeout cancelled");
        endStopDetection();
      } else {
        updateCurrentState();
      }
      return;
    }
    const double elapsed = now() - *stoppedAt_;
    // stopTimeout is in minutes: 5 gives 300 s, and the stop timeout ends once more time than that
    // has passed since `stoppedAt_`.
    const double limit = cfg.stopTimeout() * 60;
    if (cfg.debug()) {
      GXLogInfo("Stationary-time: {}/{} s", static_cast<uint64_t>(std::max(elapsed, 0.0)),
                static_cast<uint64_t>(std::max(limit, 0.0)));
      sound(1257);
    }
    if (elapsed > limit) {
      // The stop timeout ended here rather than on its timer (a suspended
      // app fires no timer): it ends the same way.
      endStopTimeout();
    }
    return;
  }
  if (moving) {
    // While the stop-detection delay runs, motion starts a trigger timer whose firing cancels the
    // delay. Without a delay, any trigger timer is cancelled.
    if (stopDetectionDelayTimer_) {
      if (!motionTriggerTimer_) {
        startMotionTriggerTimer();
      }
    } else {
      resetMotionTriggerTimer();
    }
    // Without M7, no fresh fix for longer than max(lastLocationTimeInterval_, 60) s prompts a
    // state request. With an interval of 0, that is after 60 s.
    if (!detector().isUsingM7() && lastLocation_ && lastLocation_ != stationaryLocation_ &&
        now() - lastLocation_->timestamp > std::max(lastLocationTimeInterval_, 60.0)) {
      GXLogInfo("Stop-detector force location update");
      debugNotify("🚦Stop-detector is curious");
      updateCurrentState();
    }
    return;
  }
  // When the detector is still, a configured delay starts its timer once and holds off the
  // trigger. With no delay, the trigger timer starts, and if still when it fires it begins stop
  // detection.
  if (cfg.stopDetectionDelay() > 0) {
    if (!stopDetectionDelayTimer_) {
      beginStopDetectionDelayTimer();
    }
    resetMotionTriggerTimer();
  } else if (!motionTriggerTimer_) {
    startMotionTriggerTimer();
  }
}

void GXLocationManager::detectStopAfterSpeedAcquisition() {
  // The detector tells only changes of activity, and during the speed
  // acquisition it is not heard: a device that stood still all along (a
  // fix that only seemed to leave the region) would stay moving for good.
  GXConfig& cfg = config();
  // Runs only while tracking, moving, stop detection enabled, no acquisition or stop timeout under
  // way, and the detector reporting still. The -1 passed below stands for no shake count.
  if (!cfg.isLocationTrackingMode() || !cfg.isMoving() || cfg.disableStopDetection() ||
      isAcquiringSpeed_ || isAcquiringState_ || stoppedAt_ ||
      detector().motionType() != GXMotionDetector::kMotionTypeStill) {
    return;
  }
  detectStopMotion(GXMotionDetector::kMotionTypeStill, -1);
}

// The delay is configured in minutes. Any earlier delay timer is dropped first, so that only one
// can fire `beginStopDetection`.
void GXLocationManager::beginStopDetectionDelayTimer() {
  GXConfig& cfg = config();
  const std::string message = fmt::format("⏲Stop-detection delay engaged: {} min...",
                                          static_cast<uint64_t>(cfg.stopDetectionDelay()));
  GXLogInfo("{}", message);
  if (cfg.debug()) {
    GXLog::sharedInstance().notify(message, true);
    sound(1158);
  }
  forgetStopDetectionDelayTimer();
  stopDetectionDelayTimer_ =
      scheduleTimer(cfg.stopDetectionDelay() * 60, false, &GXLocationManager::beginStopDetection);
}

// Silent cancellation, used where the delay ends into stop detection;
// `resetStopDetectionDelayTimer` is the logged and announced form.
void GXLocationManager::forgetStopDetectionDelayTimer() {
  if (stopDetectionDelayTimer_) {
    stopDetectionDelayTimer_->invalidate();
    stopDetectionDelayTimer_.reset();
  }
}

void GXLocationManager::resetStopDetectionDelayTimer() {
  if (!stopDetectionDelayTimer_) {
    return;
  }
  forgetStopDetectionDelayTimer();
  GXLogInfo("⏲Stop-detection delay cancelled");
  if (config().debug()) {
    sound(1110);
    GXLog::sharedInstance().notify("⏲Stop-detection delay cancelled", true);
  }
}

void GXLocationManager::startMotionTriggerTimer() {
  // Only one trigger timer runs at a time, and none during any acquisition. The label only
  // predicts, from the detector and the delay timer, what `onMotionTrigger` will do.
  if (motionTriggerTimer_ || isAcquiringSpeed_ || isAcquiringStationaryLocation_ ||
      isAcquiringState_) {
    return;
  }
  const bool moving = detectorReportsMoving();
  sound(moving ? 1255 : 1257);
  const char* label = !moving                    ? "Stop-detection"
                      : stopDetectionDelayTimer_ ? "Cancel stop-detection delay"
                                                 : "Query location-state";
  // The interval is configured in milliseconds: 10000 gives a trigger after 10 s.
  const double seconds = config().activityRecognitionInterval() / 1000;
  const auto wholeSeconds = static_cast<uint64_t>(std::max(seconds, 0.0));
  debugNotify("⏲Motion-trigger timer engaged: {} s...", wholeSeconds);
  GXLogInfo("Motion-trigger timer engaged: {} will trigger in {} seconds...", label, wholeSeconds);
  motionTriggerTimer_ = scheduleTimer(seconds, false, &GXLocationManager::onMotionTrigger);
}

void GXLocationManager::resetMotionTriggerTimer() {
  if (!motionTriggerTimer_) {
    return;
  }
  debugNotify("⏲Motion-trigger timer cancelled");
  sound(detectorReportsMoving() ? 1255 : 1257);
  motionTriggerTimer_->invalidate();
  motionTriggerTimer_.reset();
}

void GXLocationManager::onMotionTrigger() {
  // The handle is cleared first, as the one-shot timer has fired. A moving engine with a still
  // detector begins stop detection, while a moving engine with a moving detector cancels the
  // delay. A stationary engine with a moving detector requests state; with a still detector,
  // nothing happens.
  motionTriggerTimer_.reset();
  const bool moving = config().isMoving();
  const bool detectorMoving = detectorReportsMoving();
  if (moving && !detectorMoving) {
    beginStopDetection();
  } else if (moving) {
    resetStopDetectionDelayTimer();
  } else if (detectorMoving) {
    updateCurrentState();
  }
}

void GXLocationManager::beginStopDetection() {
  GXConfig& cfg = config();
  if (cfg.disableStopDetection()) {
    return;
  }
  // `stoppedAt_` marks the start of the stop timeout. A stopTimeout of 0 goes stationary at once.
  resetStopTimeoutTimer();
  stoppedAt_ = now();
  // The delay may still run when the motion trigger begins stop detection;
  // left alone it would begin it a second time later.
  forgetStopDetectionDelayTimer();
  if (cfg.stopTimeout() == 0) {
    setPace(false);
    return;
  }
  const double seconds = cfg.stopTimeout() * 60;
  const std::string message =
      fmt::format("⏲Stop-timeout engaged: {} s...", static_cast<uint64_t>(std::max(seconds, 0.0)));
  GXLogInfo("{}", message);
  setDistanceFilter(cfg.distanceFilter());
  if (cfg.debug()) {
    GXQueue::sharedInstance().runInMain([message] {
      GXLog::sharedInstance().notify(message, true);
      sound(1109);
    });
  }
  stopTimeoutTimer_ = scheduleTimer(seconds, false, &GXLocationManager::onStopTimeout);
  // While waiting out the timeout, accuracy is lowered. With the background indicator shown it
  // drops to 3 km with a 10 km filter; otherwise it drops to 100 m with no filter.
  if (cfg.showsBackgroundLocationIndicator()) {
    locationManager_->setDesiredAccuracy(platform::kLocationAccuracyThreeKilometers);
    locationManager_->setDistanceFilter(10000);
  } else {
    locationManager_->setDesiredAccuracy(platform::kLocationAccuracyHundredMeters);
    locationManager_->setDistanceFilter(platform::kDistanceFilterNone);
  }
}

void GXLocationManager::onStopTimeout() {
  // The fired timer's handle is dropped, and the timeout ends exactly as when `detectStopMotion`
  // sees it has expired.
  stopTimeoutTimer_.reset();
  GXLogInfo("stopTimer fired");
  endStopTimeout();
}

void GXLocationManager::endStopTimeout() {
  // The flag is set before going stationary, so it is already in place when that state is reached.
  if (config().stopOnStationary()) {
    stopOnNextStationary_ = true;
  }
  setPace(false);
}

// Cancels a stop timeout on renewed motion: it restores the configured accuracy and filter,
// resumes updates, and ends the timer along with its prevent-suspend task.
void GXLocationManager::endStopDetection() {
  GXConfig& cfg = config();
  stoppedAt_.reset();
  locationManager_->setDesiredAccuracy(cfg.desiredAccuracy());
  locationManager_->setDistanceFilter(cfg.distanceFilter());
  startUpdatingLocation();
  resetStopTimeoutTimer();
  sound(1110);
}

void GXLocationManager::resetStopTimeoutTimer() {
  if (stopTimeoutTimer_) {
    GXLogInfo("");
    stopTimeoutTimer_->invalidate();
    stopTimeoutTimer_.reset();
  }
  // This runs even when no timer is running, so a prevent-suspend task taken elsewhere is released
  // here too.
  endPreventSuspend();
}

void GXLocationManager::detectStartMotion(int32_t /*motionType*/, int32_t /*shakeCount*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // Start motion is ignored under significant-changes-only tracking. With M7, only a confident
  // enough activity starts the trigger timer.
  if (cfg.useSignificantChangesOnly()) {
    return;
  }
  if (detector().isUsingM7()) {
    if (detector().motionActivityConfidence() >= cfg.minimumActivityRecognitionConfidence() &&
        !motionTriggerTimer_) {
      startMotionTriggerTimer();
    }
    return;
  }
  sound(1255);
  // A running start detection also sets `stoppedAt_`, so none is begun twice. When
  // `beginStartDetection` has just requested state, this second request returns early on
  // `isAcquiringState_`.
  if (!stoppedAt_) {
    beginStartDetection();
  }
  updateCurrentState();
}

void GXLocationManager::beginStartDetection() {
  // Needs the accelerometer. This form opens no window of its own; only the timed overload below
  // ends it.
  if (!detector().accelerometerAvailable()) {
    return;
  }
  GXLogInfo("");
  stoppedAt_ = now();
  updateCurrentState();
  preventSuspendTask_ =
      BackgroundTaskManager::sharedInstance().startPreventSuspend(preventSuspendTask_.load());
  detector().setMotionDetectionInterval(config().activityRecognitionInterval());
  detector().startShakeDetection(kShakeRate);
}

void GXLocationManager::beginStartDetection(double seconds) {
  beginStartDetection();
  // Owned here, so that a new state or a stop can end the window early;
  // the main loop itself keeps timers only weakly.
  resetStartDetectionTimer();
  startDetectionTimer_ = scheduleTimer(seconds, false, &GXLocationManager::endStartDetection);
}

void GXLocationManager::resetStartDetectionTimer() {
  if (startDetectionTimer_) {
    startDetectionTimer_->invalidate();
    startDetectionTimer_.reset();
  }
}

void GXLocationManager::endStartDetection() {
  // Shake detection stays on while the engine is moving or a heartbeat is using it.
  startDetectionTimer_.reset();
  GXLogInfo("");
  stoppedAt_.reset();
  endPreventSuspend();
  if (!config().isMoving() && !isHeartbeatEnabled_) {
    detector().stopShakeDetection();
  }
}

void GXLocationManager::updateCurrentState() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Only one state request runs at a time; `onUpdateState` clears the flag when a usable fix
  // arrives.
  if (isAcquiringState_) {
    return;
  }
  isAcquiringState_ = true;
  bestLocation_.reset();
  stateManager_->requestLocation();
}

void GXLocationManager::onUpdateState(const FixRef& location, int64_t type) {
  // Fixes of the current-position type bypass the quality test. Any other fix that is not good
  // enough leaves the request running.
  if (type != GXLocationTypeCurrentPosition && !locationIsGoodEnough(location)) {
    return;
  }
  GXConfig& cfg = config();
  isAcquiringState_ = false;
  stateManager_->stopUpdatingLocation();
  sound(1103);
  FixRef best = location;
  // The state manager's best fix, when it has one, takes the place of the fix just delivered.
  if (const std::optional<platform::LocationFix>& managerBest = stateManager_->bestLocation()) {
    best = std::make_shared<const platform::LocationFix>(*managerBest);
  }
  detector().setLocation(*best, cfg.isMoving());
  const bool moving = detectorReportsMoving();

  // Start detection while stationary: a fix beyond the region goes moving; otherwise `stoppedAt_`
  // is set to now again.
  if (stoppedAt_ && stationaryRegion_) {
    if (locationIsBeyondStationaryRegion(best)) {
      setPace(true);
    } else {
      stoppedAt_ = now();
    }
    return;
  }
  if (stoppedAt_) {
    // Without a last location there is nothing to measure the movement from.
    if (moving && lastLocation_) {
      const double d = distanceBetween(*best, *lastLocation_);
      debugNotify("📍Δd {:.1f} m from last location", d);
      // For example, with a stationary radius of 25, a detector reporting moving and a fix 40 m
      // from the last location, the stop timeout is cancelled.
      if (d >= cfg.stationaryRadius()) {
        debugNotify("⏲Stop-timeout cancelled");
        endStopDetection();
      }
    }
    return;
  }
  // While moving with no stop timeout, a still detector records the fix and begins stop detection.
  // Otherwise updates resume if they had stopped.
  if (cfg.isMoving()) {
    if (!moving) {
      setLastLocation(best);
      beginStopDetection();
    } else if (!isUpdatingLocation_) {
      startUpdatingLocation();
    }
    return;
  }
  if (!stationaryRegion_) {
    return;
  }
  const bool beyond = locationIsBeyondStationaryRegion(location);
  // In geofence-only mode, the geofence manager gets the fix, and one beyond the region
  // re-acquires a stationary position.
  if (!cfg.isLocationTrackingMode()) {
    geofenceManager_->setLocation(*location, false);
    if (beyond) {
      setPace(false);
    }
    return;
  }
  if (beyond) {
    // A fix beyond the region takes the detector's view of the pace. Within the region, motion
    // only starts the trigger timer.
    setPace(moving);
  } else if (moving) {
    const double d = stationaryLocation_ ? distanceBetween(*best, *stationaryLocation_) : 0.0;
    const auto radius = static_cast<uint64_t>(std::max(cfg.stationaryRadius(), 0.0));
    const auto distance = static_cast<uint64_t>(std::max(d, 0.0));
    GXLogInfo("Location still within stationaryRadius ({} m) Δd: {} m.  Motion-trigger ignored.",
              radius, distance);
    debugNotify("📍Δd {} / {} m within stationaryRadius", distance, radius);
    sound(1257);
    startMotionTriggerTimer();
  }
}

bool GXLocationManager::locationIsGoodEnough(const FixRef& location) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Rejects null or invalid fixes and any older than 1 s. Fixes within 10 m of accuracy always
  // pass.
  if (!location || location->horizontalAccuracy < 0 || now() - location->timestamp > 1) {
    return false;
  }
  if (location->horizontalAccuracy <= 10) {
    return true;
  }
  // Any other fix passes only when it is closer to the last one than twice the distance filter and
  // more accurate than it. For example, with a filter of 10 and a last accuracy of 30, a fix of
  // accuracy 20 passes at 15 m but fails at 25 m.
  return lastLocation_ && lastLocation_ != location &&
         distanceBetween(*lastLocation_, *location) < 2 * config().distanceFilter() &&
         location->horizontalAccuracy < lastLocation_->horizontalAccuracy;
}

void GXLocationManager::didPauseLocationUpdates(platform::PlatformLocationManager& /*manager*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogInfo("Paused location-updates");
  debugNotify("Paused location updates");
  // A platform pause always makes the engine stationary.
  setPace(false);
}

void GXLocationManager::didResumeLocationUpdates(platform::PlatformLocationManager& /*manager*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogInfo("Resume location-updates");
  // A resume re-enters moving only when the configuration still says moving.
  if (config().isMoving()) {
    debugNotify("Resume location updates");
    setPace(true);
  }
}

}  // namespace gx
