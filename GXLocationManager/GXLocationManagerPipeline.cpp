// The path of a fix through the engine facade: intake and filters, the end
// of a motionchange acquisition, the last location, the odometer, routing by
// location type to records, the listeners and the requests, the persistence
// gate, the request managers' callbacks, errors and the "http" handler.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Util/GXPersistEvent.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Location/Geodesy.hpp"

namespace gx {

// The route a fix takes inside the engine: didUpdateLocations hands the newest fix of a batch to
// processLocation, where admitLocation gates it (form, the fix judge, the distance filter, the
// stop state, enablement, accuracy) and isDuplicate drops near repeats; it then either ends a
// motionchange acquisition or is tracked. Both paths end in queue and route, which move the last
// location and odometer through setLastLocation and, by location type, build a GXLocation record,
// store it and hand it to listeners and pending requests. The request managers' fixes and errors
// come in through weak-pointer handlers and are dispatched by which manager sent them. The judge's
// reference and the odometer anchor are mirrored in user defaults, so a later launch can restore
// them.
int64_t GXLocationManager::wholeMilliseconds(double seconds) {
  return GXLocation::wholeMilliseconds(std::round(seconds * 1000));
}

int64_t GXLocationManager::ageMilliseconds(const platform::LocationFix& location) {
  return GXLocation::ageMilliseconds(location, now());
}

void GXLocationManager::didUpdateLocations(platform::PlatformLocationManager& /*manager*/,
                                           const std::vector<platform::LocationFix>& locations) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The platform never sends an empty batch; should one come, there is no
  // newest fix to take.
  if (locations.empty()) {
    return;
  }
  // Only the last, newest fix is processed; the batch size serves only a debug notice.
  processLocation(std::make_shared<const platform::LocationFix>(locations.back()),
                  locations.size());
}

void GXLocationManager::processLocation(const FixRef& location, size_t batchSize) {
  // The gate runs first, then the duplicate check; a fix turned away by either reaches no record.
  if (!admitLocation(location, batchSize) || isDuplicate(*location)) {
    return;
  }
  GXConfig& cfg = config();
  // Significant-changes-only tracking skips the acquisition and pace logic and records the fix
  // directly.
  if (cfg.isLocationTrackingMode() && cfg.useSignificantChangesOnly()) {
    queue(location, GXLocationTypeTracking);
    return;
  }
  if (isAcquiringSpeed_ || isAcquiringStationaryLocation_) {
    // A fix the acquisition does not accept (stale and retried, or a stop on the next stationary)
    // returns here and starts no significant-change monitoring.
    if (!acquireMotionchangeLocation(location)) {
      return;
    }
  } else {
    trackLocation(location);
  }
  // Significant-change monitoring is started by the first fix processed while enabled in tracking
  // mode, if it is not running yet.
  if (cfg.enabled() && cfg.isLocationTrackingMode() && !isMonitoringSignificantLocationChanges_) {
    startMonitoringSignificantLocationChanges();
  }
}

bool GXLocationManager::admitLocation(const FixRef& location, size_t batchSize) {
  // NaN fails every comparison below: such a fix would pass each gate.
  if (!GXLocation::isWellFormed(*location)) {
    GXLogWarn("<IGNORED> not finite or beyond the date format: {}",
              GXLocation::describe(*location));
    return false;
  }
  // Before anything reads the fix: a glitch must move no region decision,
  // filter, record or odometer.
  if (!believe(location)) {
    return false;
  }
  GXConfig& cfg = config();
  if (batchSize > 1) {
    debugNotify("Received batch: {}", batchSize);
  }
  // While the scheduler is on, a believed fix re-evaluates the schedule, even with tracking
  // disabled.
  if (cfg.schedulerEnabled()) {
    if (!cfg.enabled() && cfg.debug()) {
      sound(1504);
      debugNotify("📅 Evaluate schedule in SLC event.");
    }
    GXScheduler::sharedInstance().evaluate();
  }
  // Both tests come before logging; takesMainPath may still change the pace for a fix it turns
  // away.
  if (applyDistanceFilter(*location) || !takesMainPath(location)) {
    return false;
  }
  if (GXLog::passes(LogFlag::Verbose)) {
    GXLogTagged(Verbose, Dump, "{}", GXLocation::describe(*location));
    GXLogTagged(Verbose, Header, "Enabled: {:d} | isMoving: {:d} | df: {:.1f}m | age: {} ms",
                cfg.enabled(), cfg.isMoving(), distanceFilter_, ageMilliseconds(*location));
  }
  // While a stop timeout holds (stoppedAt_ set), only fixes of an acquisition go on.
  if (stoppedAt_ && !isAcquiringSpeed_ && !isAcquiringStationaryLocation_) {
    GXLogTagged(Info, Notice, "stoppedAt is set.  Bailing out");
    return false;
  }
  // The motion detector sees the fix even when the engine is disabled, as the enabled check comes
  // after it.
  detector().setLocation(*location, cfg.isMoving());
  if (!cfg.enabled()) {
    return false;
  }
  // An admitted fix clears the error that didFailWithError left.
  locationError_.reset();
  // A stationary engine with no stationary location yet, no acquisition and no heartbeat is put
  // into stationary pace here.
  if (!cfg.isMoving() && !cfg.useSignificantChangesOnly() && !isAcquiringStationaryLocation_ &&
      !stationaryLocation_ && !isHeartbeatEnabled_) {
    setPace(false);
  }
  // A negative accuracy is caught only after the detector has seen the fix, so the fix is dropped
  // from the engine's own path alone.
  if (location->horizontalAccuracy < 0) {
    GXLogWarn("<IGNORED> accuracy: {:f}", location->horizontalAccuracy);
    return false;
  }
  return true;
}

bool GXLocationManager::takesMainPath(const FixRef& location) {
  GXConfig& cfg = config();
  const bool trackingMode = cfg.isLocationTrackingMode();
  // These states keep the fix on the main path; otherwise, with updates off, the fix only serves
  // to notice a stationary-region exit and then goes no further.
  if (isUpdatingLocation_ || isAcquiringSpeed_ || isAcquiringStationaryLocation_ ||
      cfg.useSignificantChangesOnly() ||
      (!trackingMode && !geofenceManager_->isInfiniteMonitoring())) {
    return true;
  }
  if (cfg.enabled() && stationaryRegion_ && trackingMode && detectorReportsMoving() &&
      locationIsBeyondStationaryRegion(location)) {
    GXLogInfo("Manual stationary region exit detected (probably via significant location change)");
    setPace(true);
  }
  return false;
}

bool GXLocationManager::isDuplicate(const platform::LocationFix& location) {
  // Not applied without a last location, during an acquisition, or while a watch or
  // current-position request runs, so those get every fix.
  if (!lastLocation_ || isAcquiringSpeed_ || isAcquiringStationaryLocation_ ||
      watchPositionManager_->isWatchingPosition() || currentPositionManager_->isUpdating()) {
    return false;
  }
  // In whole milliseconds: at today's timestamps a difference of 0.1 s
  // comes out a hair short of 0.1.
  const double dt = location.timestamp - lastLocation_->timestamp;
  // A fix dated before the last location is never a duplicate here; setLastLocation decides
  // whether it counts.
  if (dt >= 0 && wholeMilliseconds(dt) < kDuplicateIntervalMs) {
    GXLogInfo("<IGNORED> Δt since last: {:.1f}s", dt);
    return true;
  }
  return false;
}

bool GXLocationManager::believe(const FixRef& location) {
  const GXFixJudge::Verdict verdict = judge_.judge(location, now());
  // A refused fix ends its path here.
  if (verdict == GXFixJudge::Verdict::Refused) {
    return false;
  }
  if (verdict == GXFixJudge::Verdict::Relocated && !judge_.lastStepTravelled() &&
      lastOdometerLocation_ && config().enabled()) {
    // No vehicle made that step: the odometer goes on from the new place.
    lastOdometerLocation_ = location;
    persistLastOdometerCoordinate(location->latitude, location->longitude);
  }
  return true;
}

bool GXLocationManager::isPlausible(const platform::LocationFix& location) {
  return judge_.isPlausible(location, now());
}

void GXLocationManager::persistBelievedLocation(bool force) {
  const FixRef& reference = judge_.reference();
  // While driving, one in a while is enough: a reference a minute old still
  // tells a glitch tens of kilometres off from the drive.
  if (!reference || (!force && std::fabs(judge_.referenceAt() - believedLocationPersistedAt_) <
                                   kBelievedLocationInterval)) {
    return;
  }
  // Stamped with the reference's own time, not now(), so the interval is measured between
  // reference times, in either direction.
  believedLocationPersistedAt_ = judge_.referenceAt();
  GXConfig::userDefaults().setObject(kBelievedLocationKey,
                                     {{"latitude", reference->latitude},
                                      {"longitude", reference->longitude},
                                      {"accuracy", reference->horizontalAccuracy},
                                      {"timestamp", judge_.referenceAt()}});
}

void GXLocationManager::restoreBelievedLocation() {
  std::optional<platform::Dictionary> stored =
      GXConfig::userDefaults().dictionaryForKey(kBelievedLocationKey);
  if (!stored) {
    return;
  }
  auto fix = std::make_shared<platform::LocationFix>();
  // All four keys must be numbers; a missing or non-numeric one leaves the judge without a
  // restored reference.
  for (auto [key, field] :
       {std::pair{"latitude", &fix->latitude}, std::pair{"longitude", &fix->longitude},
        std::pair{"accuracy", &fix->horizontalAccuracy}, std::pair{"timestamp", &fix->timestamp}}) {
    const auto value = stored->find(key);
    if (value == stored->end() || !value->is_number()) {
      return;
    }
    *field = value->get<double>();
  }
  if (!GXLocation::isWellFormed(*fix) || fix->horizontalAccuracy < 0) {
    return;
  }
  // A reference stored with a time ahead of the clock is restored as taken now.
  judge_.restore(fix, std::min(fix->timestamp, now()));
}

bool GXLocationManager::acquireMotionchangeLocation(const FixRef& location) {
  // The first fix is kept even while it is stale: after a stop without
  // fixes it is the last one at the stop, and a fresher fix must be at least
  // as accurate to take its place.
  if (!bestLocation_) {
    bestLocation_ = location;
  }
  // Stale fixes are retried only within kStaleWindow of the acquisition's start; after that a
  // stale fix is accepted, and with no start time recorded none is retried.
  if (ageMilliseconds(*location) > kStaleLocationAge && startedAcquiringLocationAt_ &&
      now() - *startedAcquiringLocationAt_ < kStaleWindow) {
    GXLogInfo("Received stale motionchange location.  Retrying...");
    return false;
  }
  // A stale best yields to a fresh fix that puts the device elsewhere: it
  // tells where the device was (the platform's cached fix at a launch, hours
  // old), not where it is.
  const bool staleElsewhere =
      location->timestamp - bestLocation_->timestamp > kStaleLocationAge / 1000.0 &&
      distanceBetween(*location, *bestLocation_) >
          location->horizontalAccuracy + bestLocation_->horizontalAccuracy;
  // Example: a best fix of accuracy 10, older than kStaleLocationAge, and a new fix of accuracy 65
  // lying 500 away: 500 > 75, so the new fix becomes the best though it is less accurate.
  if (location->horizontalAccuracy <= bestLocation_->horizontalAccuracy || staleElsewhere) {
    bestLocation_ = location;
  }
  FixRef result = bestLocation_;
  GXLogTagged(Info, Ok, "Acquired motionchange position: {}", GXLocation::describe(*result));
  // Read before the end calls clear the flags: true only when a speed acquisition is ending.
  const bool speedAcquired = isAcquiringSpeed_ && !isAcquiringStationaryLocation_;
  if (isAcquiringStationaryLocation_) {
    // False after a stop on the next stationary: that path queued the fix itself, so the queue
    // below is skipped.
    if (!endStationaryAcquisition(result)) {
      return false;
    }
  } else if (isAcquiringSpeed_) {
    endSpeedAcquisition(result);
  }
  queue(result, GXLocationTypeMotionChange);
  if (speedAcquired) {
    detectStopAfterSpeedAcquisition();
  }
  return true;
}

bool GXLocationManager::endStationaryAcquisition(const FixRef& result) {
  GXConfig& cfg = config();
  isAcquiringStationaryLocation_ = false;
  if (cfg.isLocationTrackingMode()) {
    // The stationary fix adds to the odometer against the anchor in tracking mode.
    incrementOdometer(result);
  }
  if (stopOnNextStationary_) {
    // The last stationary position is recorded (stored and uploaded)
    // while tracking is still on; stopping first would drop it.
    locationManager_->setDesiredAccuracy(cfg.desiredAccuracy());
    queue(result, GXLocationTypeMotionChange);
    stop();
    return false;
  }
  startMonitoringStationaryRegion(result, cfg.stationaryRadius());
  return true;
}

void GXLocationManager::endSpeedAcquisition(const FixRef& result) {
  GXConfig& cfg = config();
  isAcquiringSpeed_ = false;
  // With no last location, the motionchange fix queued next becomes the last location without the
  // ordering check and with a time interval of 0.
  lastLocation_.reset();
  if (cfg.isLocationTrackingMode()) {
    locationManager_->setDesiredAccuracy(cfg.desiredAccuracy());
    // The distance filter starts from the speed the acquisition measured.
    setDistanceFilter(calculateDistanceFilter(static_cast<float>(result->speed)));
  }
  detector().setLocation(*result, cfg.isMoving());
  startUpdatingLocation();
  endPreventSuspend();
}

void GXLocationManager::trackLocation(const FixRef& location) {
  GXConfig& cfg = config();
  // While moving, the filter follows the fix's speed; while stationary, a fix beyond the
  // stationary region switches to moving before it is recorded.
  if (cfg.isMoving()) {
    const double filter =
        static_cast<float>(calculateDistanceFilter(static_cast<float>(location->speed)));
    if (filter != distanceFilter_) {
      GXLogInfo("Updated distanceFilter, new: {:f}, old: {:f}", filter, distanceFilter_);
      setDistanceFilter(filter);
    }
  } else if (locationIsBeyondStationaryRegion(location) &&
             (cfg.isLocationTrackingMode() || geofenceManager_->isInfiniteMonitoring())) {
    debugNotify("Manual stationary exit-detection");
    setPace(true);
  }
  queue(location, GXLocationTypeTracking);
}

bool GXLocationManager::applyDistanceFilter(const platform::LocationFix& location) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // True means drop. No filtering during an acquisition, with the background indicator shown, when
  // disabled or stationary, in significant-changes mode, without a last location or with a filter
  // of zero or less.
  if (isAcquiringSpeed_ || isAcquiringStationaryLocation_ ||
      cfg.showsBackgroundLocationIndicator() || !cfg.enabled() || !cfg.isMoving() ||
      cfg.useSignificantChangesOnly() || !lastLocation_ || distanceFilter_ <= 0) {
    return false;
  }
  // A set stoppedAt_ drops a moving fix whatever its distance.
  return stoppedAt_.has_value() || distanceBetween(location, *lastLocation_) < distanceFilter_;
}

double GXLocationManager::calculateDistanceFilter(float speed) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  const double df = cfg.distanceFilter();
  if (cfg.disableElasticity()) {
    return df;
  }
  const float magnitude = std::fabs(speed);
  // Speed is counted in steps of 5, rounded to the nearest: speed 12 gives floor(2.4 + 0.5) = 2,
  // so df 10 with multiplier 1 gives 10 + 10 × 2 = 30; speed 2 gives 0, the plain df.
  const float multiple = std::floor(static_cast<float>(magnitude / 5.0 + 0.5));
  return df + df * cfg.elasticityMultiplier() * multiple;
}

void GXLocationManager::setLastLocation(const FixRef& location) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!location) {
    return;
  }
  GXConfig& cfg = config();
  // Fixes are ordered by their dates, which a clock set wrong shifts: by a
  // steady lead (any size) that changes nothing; but a last location dated
  // further ahead than the fixes before and after it (a single fix dated
  // ahead), or one that came at a time the clock has since gone back past
  // (the clock set back), would hold every later fix back until the clock
  // caught up with it. Such a one is no reference: the fix re-anchors.
  const double lead = location->timestamp - now();
  // A fix delivered late has a lead below zero and the one after it a lead
  // of zero again: only a last location dated ahead of the clock is such a
  // one, as a clock that keeps one time for fixes and device never dates a
  // fix ahead of it.
  const bool reanchor = lastLocation_ && ((lastLocationLead_ > kClockTolerance &&
                                           lastLocationLead_ - previousLead_ > kClockTolerance &&
                                           lastLocationLead_ - lead > kClockTolerance) ||
                                          now() < lastLocationArrival_ - kClockTolerance);
  // Example of a single fix dated ahead: previous lead 0, last location lead 3600, new fix lead 0;
  // every difference exceeds a tolerance below 3600, so reanchor holds and the new fix replaces
  // the last location though it is dated earlier. Without reanchor, a fix no newer than the last
  // location stops here, odometer included.
  if (lastLocation_ && !reanchor && location->timestamp <= lastLocation_->timestamp) {
    return;
  }
  if (!lastLocation_ || reanchor) {
    lastLocationTimeInterval_ = 0;
  } else if (lastLocation_ != stationaryLocation_) {
    lastLocationTimeInterval_ = std::fabs(now() - lastLocation_->timestamp);
  }
  calculateMedianLocationAccuracy(location->horizontalAccuracy);
  if (cfg.enabled()) {
    // The first fix of an enabled engine anchors the odometer; it adds distance only in tracking
    // mode, while moving, with accuracy within desiredOdometerAccuracy.
    if (!lastOdometerLocation_) {
      lastOdometerLocation_ = location;
    }
    if (cfg.isLocationTrackingMode() && cfg.isMoving() &&
        location->horizontalAccuracy <= cfg.desiredOdometerAccuracy()) {
      incrementOdometer(location);
    }
  }
  geofenceManager_->setLocation(*location, cfg.isMoving());
  // The leads shift only for an accepted fix, so previousLead_ stays the lead of the fix before
  // the last location.
  previousLead_ = lastLocationLead_;
  lastLocation_ = location;
  lastLocationLead_ = lead;
  lastLocationArrival_ = now();
}

void GXLocationManager::calculateMedianLocationAccuracy(double accuracy) {
  locationAccuracyQueue_.push_back(accuracy);
  // The oldest value leaves once the window exceeds kMedianAccuracyWindow; e.g. 5, 40, 10, 20 sort
  // to 5, 10, 20, 40 and give (10 + 20) / 2 = 15.
  if (locationAccuracyQueue_.size() > kMedianAccuracyWindow) {
    locationAccuracyQueue_.erase(locationAccuracyQueue_.begin());
  }
  std::vector<double> sorted = locationAccuracyQueue_;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  medianLocationAccuracy_ = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  GXLogInfo("Median location accuracy: {:.1f}", medianLocationAccuracy_);
}

void GXLocationManager::incrementOdometer(const FixRef& location) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  if (!location || !cfg.enabled()) {
    return;
  }
  if (lastOdometerLocation_) {
    const double d = distanceBetween(*location, *lastOdometerLocation_);
    // A step shorter than half the two accuracies is ignored and the anchor stays, so short steps
    // add up against it: accuracies 10 and 20 ignore steps under 15.
    if (d < (location->horizontalAccuracy + lastOdometerLocation_->horizontalAccuracy) * 0.5) {
      return;
    }
    // Without an anchor the fix only becomes one, adding no distance.
    cfg.incrementOdometer(d);
  }
  lastOdometerLocation_ = location;
  persistLastOdometerCoordinate(location->latitude, location->longitude);
}

GXLocationManager::FixRef GXLocationManager::loadLastOdometerLocation() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  std::optional<platform::Dictionary> stored =
      GXConfig::userDefaults().dictionaryForKey(kOdometerCoordinateKey);
  if (!stored) {
    return nullptr;
  }
  const auto latitude = stored->find("latitude");
  const auto longitude = stored->find("longitude");
  if (latitude == stored->end() || longitude == stored->end() || !latitude->is_number() ||
      !longitude->is_number()) {
    return nullptr;
  }
  auto fix = std::make_shared<platform::LocationFix>();
  fix->latitude = latitude->get<double>();
  fix->longitude = longitude->get<double>();
  fix->altitude = -1;
  // A loaded anchor carries accuracy -1, which lowers the threshold in incrementOdometer by 0.5: a
  // fix of accuracy 10 then needs a step of at least 4.5.
  fix->horizontalAccuracy = -1;
  fix->verticalAccuracy = -1;
  fix->timestamp = now();
  GXLogInfo("{}", GXLocation::describe(*fix));
  return fix;
}

void GXLocationManager::persistLastOdometerCoordinate(double latitude, double longitude) {
  GXConfig::userDefaults().setObject(kOdometerCoordinateKey,
                                     {{"latitude", latitude}, {"longitude", longitude}});
  // Stationary, the believed location is written at once; moving, at most once per
  // kBelievedLocationInterval.
  persistBelievedLocation(!config().isMoving());
}

void GXLocationManager::clearLastOdometerLocation() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  lastOdometerLocation_.reset();
  GXConfig::userDefaults().removeObjectForKey(kOdometerCoordinateKey);
}

void GXLocationManager::queue(const FixRef& location, int64_t type) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  route(location, type, nullptr);
}

void GXLocationManager::route(const FixRef& location, int64_t type,
                              const std::shared_ptr<GXCurrentPositionRequest>& only) {
  // The elapsed-minutes deadline is checked on each routed call, null fix or not, before anything
  // else.
  if (shouldStopAfterElapsedMinutes()) {
    stopAfterElapsedMinutes();
  }
  if (!location) {
    GXLogWarn("Queued a null object {} (ignoring)", type);
    return;
  }
  GXConfig& cfg = config();
  sound(type == GXLocationTypeSample ? 1103 : 1004);
  if (type != GXLocationTypeSample) {
    debugNotify("📍{}\nSPD: {:.1f} | DF: {} | ACY: {:.1f} | {}",
                cfg.isMoving() ? "MOVING" : "STATIONARY", location->speed,
                static_cast<int64_t>(distanceFilter_), location->horizontalAccuracy,
                detector().motionTypeName());
  }
  // Samples reach the listeners alone: no last location, odometer, record store or request.
  if (type == GXLocationTypeSample) {
    broadcastLocation(
        std::make_shared<const GXLocation>(*location, GXLocationTypeSample, std::nullopt));
    return;
  }
  // Disabled, fixes are still recorded or answered but move neither the last location nor the
  // odometer.
  if (cfg.enabled()) {
    setLastLocation(location);
  }
  switch (type) {
    case GXLocationTypeMotionChange:
    case GXLocationTypeTracking: {
      auto record =
          std::make_shared<const GXLocation>(*location, static_cast<int32_t>(type), std::nullopt);
      // Motionchange and tracking records are stored only while enabled in tracking mode;
      // listeners get them either way.
      if (cfg.enabled() && cfg.isLocationTrackingMode()) {
        persistLocation(record);
      }
      broadcastLocation(record);
      break;
    }
    case GXLocationTypeWatchPosition: {
      std::vector<std::shared_ptr<GXWatchPositionRequest>> requests;
      {
        platform::MutexLock lock(watchPositionRequestsMutex_);
        if (watchPositionRequests_) {
          requests = *watchPositionRequests_;
        }
      }
      if (requests.empty()) {
        GXLogWarn("Received watchPosition request with no listeners");
        break;
      }
      // The newest request's extras and persist flag shape the single record; each request with a
      // success function gets that same record.
      const auto& newest = requests.back();
      auto record = std::make_shared<const GXLocation>(*location, GXLocationTypeWatchPosition,
                                                       newest->extras());
      broadcastLocation(record);
      if (newest->persist()) {
        persistLocation(record);
      }
      for (const auto& request : requests) {
        if (auto success = request->success()) {
          success(record);
        }
      }
      break;
    }
    case GXLocationTypeCurrentPosition: {
      // A request answered from a remembered fix is answered alone, and the queued ones keep
      // waiting.
      if (only) {
        answerCurrentPosition(location, only);
        break;
      }
      std::vector<std::shared_ptr<GXCurrentPositionRequest>> requests;
      {
        platform::MutexLock lock(currentPositionRequestsMutex_);
        // Copied, not cleared: the list is emptied by finishAcquiringCurrentPosition once the
        // answer is done.
        requests = currentPositionRequests_;
      }
      for (const auto& request : requests) {
        answerCurrentPosition(location, request);
      }
      break;
    }
    default:
      GXLogWarn("Received unknown location type: {}", type);
  }
}

void GXLocationManager::answerCurrentPosition(
    const FixRef& location, const std::shared_ptr<GXCurrentPositionRequest>& request) {
  auto record = std::make_shared<const GXLocation>(*location, GXLocationTypeCurrentPosition,
                                                   request->extras());
  // Stored first, then the request's own success, then the listeners.
  if (request->persist()) {
    persistLocation(record);
  }
  if (auto success = request->success()) {
    success(record);
  }
  broadcastLocation(record);
}

void GXLocationManager::broadcastLocation(const LocationRef& record) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Motionchange listeners are called before the location listeners, which get records of every
  // type.
  if (record->type() == GXLocationTypeMotionChange) {
    motionChangeListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(record); });
  }
  locationListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(record); });
}

void GXLocationManager::persistLocation(const LocationRef& record) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  const int32_t type = record->type();
  // persistMode 0 or -1 stops only motionchange and tracking records; watch and current-position
  // records whose request asks to persist still go on to storage.
  if (type == GXLocationTypeMotionChange || type == GXLocationTypeTracking) {
    const int64_t mode = cfg.persistMode();
    if (mode == 0 || mode == -1) {
      return;
    }
  }
  // With a persist plugin the record goes to GXPersistEvent instead of the DAO; a
  // beforeInsertBlock returning nullopt drops it, and its dictionary otherwise replaces the
  // default object.
  if (cfg.hasPluginForEvent(GXPersistEvent::kPlugin)) {
    platform::Dictionary object;
    if (BeforeInsertBlock block = beforeInsertBlock()) {
      std::optional<platform::Dictionary> replaced = block(*record);
      if (!replaced) {
        return;
      }
      object = std::move(*replaced);
    } else {
      object = GXPersistEvent::object(*record);
    }
    GXPersistEvent::post(object, this);
    return;
  }
  // A maxRecordsToPersist of 0 turns off local storage.
  if (cfg.maxRecordsToPersist() == 0) {
    return;
  }
  // Raised before dispatch and lowered after create, whether create succeeded or not, so it counts
  // inserts not yet finished.
  insertsQueued_->fetch_add(1);
  GXQueue::sharedInstance().runInBackground([record, type, queued = insertsQueued_] {
    if (LocationDAO::sharedInstance().create(*record)) {
      GXLogTagged(Info, Ok, "INSERT: {}", record->uuid());
    }
    queued->fetch_sub(1);
    // The background task reads the shared config, not this manager's config().
    if (GXConfig::sharedInstance().autoSync()) {
      // A motionchange is uploaded even below the threshold.
      GXQueue::sharedInstance().runInMain(
          [type] { GXHttpService::sharedInstance().flush(type == GXLocationTypeMotionChange); });
    }
  });
}

LocationManager::LocationChangedBlock GXLocationManager::createLocationChangedHandler() {
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  // Held weakly: a request manager's fix after the engine is gone or detached is dropped.
  return [weak](LocationManager& manager, const platform::LocationFix& location, bool isSample) {
    if (auto self = weak.lock(); self && !self->detached_) {
      self->onRequestManagerLocation(manager, location, isSample);
    }
  };
}

LocationManager::ErrorBlock GXLocationManager::createLocationErrorHandler() {
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  return [weak](LocationManager& manager, const platform::Error& error) {
    if (auto self = weak.lock(); self && !self->detached_) {
      self->onRequestManagerError(manager, error);
    }
  };
}

void GXLocationManager::onRequestManagerLocation(LocationManager& manager,
                                                 const platform::LocationFix& location,
                                                 bool isSample) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  auto fix = std::make_shared<const platform::LocationFix>(location);
  // Always a valid fix: the request managers drop invalid ones at intake.
  if (!believe(fix)) {
    refuseRequestManagerLocation(manager, isSample);
    return;
  }
  // The detector sees every believed fix, samples included; geofences only final fixes.
  detector().setLocation(location, cfg.isMoving());
  if (!isSample) {
    geofenceManager_->setLocation(location, cfg.isMoving());
  }
  const int64_t type = isSample ? GXLocationTypeSample : GXLocationTypeCurrentPosition;
  if (&manager == currentPositionManager_.get()) {
    if (type == GXLocationTypeCurrentPosition) {
      // Only a believed final answer becomes the remembered position getLastLocation offers.
      believedPositionAnswer_ = fix;
    }
    queue(fix, type);
    if (type == GXLocationTypeCurrentPosition) {
      // Done after queue has answered the requests: the list is cleared and the manager stopped.
      finishAcquiringCurrentPosition();
    }
  } else if (&manager == stateManager_.get()) {
    // The state manager's fixes, samples included, go to onUpdateState instead of the queue.
    onUpdateState(fix, type);
  } else if (&manager == watchPositionManager_.get()) {
    queue(fix, GXLocationTypeWatchPosition);
  }
}

void GXLocationManager::refuseRequestManagerLocation(LocationManager& manager, bool isSample) {
  // A refused sample is dropped silently; the acquisition goes on.
  if (isSample) {
    return;
  }
  // The request's answer was a glitch: it ends as one that found no fix,
  // and a state query ends without a decision.
  if (&manager == currentPositionManager_.get()) {
    std::vector<std::shared_ptr<GXCurrentPositionRequest>> requests;
    {
      platform::MutexLock lock(currentPositionRequestsMutex_);
      requests = currentPositionRequests_;
    }
    const platform::Error error{LocationManager::kErrorDomain, LocationManager::kTimeoutErrorCode,
                                "No plausible location", platform::Dictionary::object()};
    for (const auto& request : requests) {
      if (auto failure = request->failure()) {
        failure(error);
      }
    }
    finishAcquiringCurrentPosition();
  } else if (&manager == stateManager_.get()) {
    // The state query ends with no decision: its flag is cleared and the state manager stopped.
    isAcquiringState_ = false;
    stateManager_->stopUpdatingLocation();
  }
}

void GXLocationManager::finishAcquiringCurrentPosition() {
  {
    platform::MutexLock lock(currentPositionRequestsMutex_);
    currentPositionRequests_.clear();
  }
  currentPositionManager_->stopUpdatingLocation();
}

void GXLocationManager::onRequestManagerError(LocationManager& manager,
                                              const platform::Error& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Current-position requests fail together and the acquisition ends; watch requests fail but the
  // watch keeps running.
  if (&manager == currentPositionManager_.get()) {
    std::vector<std::shared_ptr<GXCurrentPositionRequest>> requests;
    {
      platform::MutexLock lock(currentPositionRequestsMutex_);
      requests = currentPositionRequests_;
    }
    for (const auto& request : requests) {
      if (auto failure = request->failure()) {
        failure(error);
      }
    }
    finishAcquiringCurrentPosition();
  } else if (&manager == watchPositionManager_.get()) {
    std::vector<std::shared_ptr<GXWatchPositionRequest>> requests;
    {
      platform::MutexLock lock(watchPositionRequestsMutex_);
      if (watchPositionRequests_) {
        requests = *watchPositionRequests_;
      }
    }
    for (const auto& request : requests) {
      if (auto failure = request->failure()) {
        failure(error);
      }
    }
  } else if (&manager == stateManager_.get()) {
    isAcquiringState_ = false;
  }
  // The error answers its own request alone: the engine's motionchange
  // acquisition follows the errors of the engine's own manager, which
  // waits out a transient one.
  fireLocationErrorEvent(error);
}

void GXLocationManager::onLocationError(const platform::Error& error) {
  isAcquiringState_ = false;
  endMotionchangeAcquisition();
  fireLocationErrorEvent(error);
}

void GXLocationManager::endMotionchangeAcquisition() {
  // Accuracy is restored only when an acquisition was running.
  const bool acquiring = isAcquiringStationaryLocation_ || isAcquiringSpeed_;
  isAcquiringStationaryLocation_ = false;
  isAcquiringSpeed_ = false;
  if (acquiring) {
    locationManager_->setDesiredAccuracy(config().desiredAccuracy());
  }
}

void GXLocationManager::fireLocationErrorEvent(const platform::Error& error) {
  locationListeners_.forEach([&](GXCallback& listener) { listener.callFailure(error); });
  if (config().debug()) {
    sound(1073);
    debugNotify("Location error: {}", error.message);
  }
}

void GXLocationManager::didFailWithError(platform::PlatformLocationManager& /*manager*/,
                                         const platform::Error& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogWarn("{}", error.message);
  // Losing reception for a moment does not end a speed acquisition: like a
  // stationary one it waits for the next usable fix.
  const bool transient = error.domain == platform::kLocationErrorDomain &&
                         error.code == platform::kLocationErrorLocationUnknown;
  // A stationary acquisition outlasts any error; a speed acquisition only location-unknown. Either
  // restarts updates unless authorization is undetermined or denied.
  if (isAcquiringStationaryLocation_ || (isAcquiringSpeed_ && transient)) {
    fireLocationErrorEvent(error);
    const auto status = platform::PlatformLocationManager::authorizationStatus();
    if (status != platform::LocationAuthorizationStatus::NotDetermined &&
        status != platform::LocationAuthorizationStatus::Denied) {
      startUpdatingLocation();
    }
    return;
  }
  // Any other error ends the acquisition and is kept in locationError_ until admitLocation clears
  // it at the next admitted fix.
  onLocationError(error);
  locationError_ = error;
}

GXHttpService::ResponseBlock GXLocationManager::createHttpResponseHandler() {
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  return [weak](const std::shared_ptr<const HttpRequest>& request, const HttpResponse& response) {
    auto self = weak.lock();
    // Without listeners the upload thread need not wait for main.
    if (!self || self->detached_ || self->httpListeners_.count() == 0) {
      return;
    }
    // The body is a byte copy of the response data, empty when there is none.
    std::vector<uint8_t> body;
    if (const std::optional<std::string>& data = response.data()) {
      body.assign(data->begin(), data->end());
    }
    // Without a request, the event carries an empty dictionary.
    auto event = std::make_shared<const GXHttpEvent>(
        response.status(), request ? request->requestData() : platform::Dictionary(), body,
        response.error());
    self->httpListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(event); });
  };
}

GXLocationManager::FixRef GXLocationManager::getLastLocation() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The current-position manager's last fix only as the judgement took it:
  // a refused answer is no remembered position.
  const FixRef& managerLast = believedPositionAnswer_;
  // Without a believed answer, the engine's last location is the result, which may be null.
  if (!managerLast) {
    return lastLocation_;
  }
  // The newer wins; on equal timestamps the engine's last location.
  if (!lastLocation_ || managerLast->timestamp > lastLocation_->timestamp) {
    return managerLast;
  }
  return lastLocation_;
}

}  // namespace gx
