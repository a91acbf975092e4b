/*
 * Decides entry to and exit from polygon geofences: a circle crossing reported by the platform
 * brings a polygon under test, and the service's own location fixes then confirm whether the
 * device is inside it. Each tested fix runs a ring test per polygon. A transition is reported
 * through the onGeofence callback only after a StateChange run finishes, or at once for an exit
 * queued by a circle EXIT. The identifier-to-inside map, initial-entry marks and unfinished dwells
 * are written to user defaults, and restorePersisted reads them back once per process before
 * anything else writes them. Most entry points expect the main thread; mutexes guard the state
 * map, the exit queue, the loitering events and the callback.
 */
#include "GXLocationManager/Geofence/PolygonGeofencingService.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Geofence/StateChange.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

PolygonGeofencingService::PolygonGeofencingService()
    : locationManager_(std::make_shared<platform::PlatformLocationManager>(this)) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& config = GXConfig::sharedInstance();
  locationManager_->setDistanceFilter(platform::kDistanceFilterNone);
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyBest);
  locationManager_->setActivityType(static_cast<platform::ActivityType>(config.activityType()));
  locationManager_->setPausesLocationUpdatesAutomatically(true);
  locationManager_->setShowsBackgroundLocationIndicator(config.showsBackgroundLocationIndicator());
  config_ = &config;
  // The listener holds only this weak copy of life_, which the destructor resets first.
  std::weak_ptr<bool> life = life_;
  // A change made off the main thread is told on that thread; the service's
  // state is the main thread's, so the listener hops there.
  isMovingListener_ = config.onChange("isMoving", [this, life](const platform::Dictionary&) {
    GXQueue::sharedInstance().runOnMainWhileAlive(
        life, [this] { onMotionChange(GXConfig::sharedInstance().isMoving()); });
  });
  // Background updates are turned on only when the app declares the location background mode.
  setAllowsBackgroundLocationUpdates();
}

PolygonGeofencingService::~PolygonGeofencingService() {
  // Reset first, so dwell callbacks made in startDwell find life expired and do nothing.
  life_.reset();
  if (isMovingListener_) {
    config_->removeListener("isMoving", isMovingListener_);
  }
  if (stopTimeoutTimer_) {
    stopTimeoutTimer_->invalidate();
  }
  locationManager_->setDelegate(nullptr);
  locationManager_->stopUpdatingLocation();
  locationManager_->stopMonitoringSignificantLocationChanges();
  // Dropped, not cancelled: a dwell ends with the service, unreported.
  platform::MutexLock lock(loiteringEventsMutex_);
  loiteringEvents_.clear();
}

// --- Lifecycle --------------------------------------------------------------

void PolygonGeofencingService::start() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (enabled_) {
    return;
  }
  enabled_ = true;
  // Restored before the identifiers are read, so polygons left under test by an earlier process
  // are resumed here.
  restorePersisted();
  {
    platform::MutexLock lock(exitEventQueueMutex_);
    exitEventQueue_.clear();
  }
  if (!isMonitoringPolygons()) {
    return;
  }
  // A polygon whose geofence is no longer stored is dropped rather than tested.
  for (const std::string& identifier : monitoredIdentifiers()) {
    if (std::shared_ptr<const GXGeofence> geofence =
            GeofenceDAO::sharedInstance().find(identifier)) {
      startMonitoring(geofence);
    } else {
      stopMonitoring(identifier);
    }
  }
}

void PolygonGeofencingService::restorePersisted() {
  // One-shot per process; stop sets the flag too, so a stopped service never reloads stale state.
  if (restored_) {
    return;
  }
  restored_ = true;
  std::optional<platform::Dictionary> persisted =
      GXConfig::userDefaults().dictionaryForKey(kMonitoredPolygonsKey);
  if (!persisted) {
    return;
  }
  std::map<std::string, bool> states;
  for (const auto& [identifier, inside] : persisted->items()) {
    if (inside.is_boolean()) {
      // Booleans and numbers are both accepted, a number meaning inside when it is non-zero;
      // values of any other type are skipped.
      states[identifier] = inside.get<bool>();
    } else if (inside.is_number()) {
      states[identifier] = inside.get<double>() != 0;
    }
  }
  // Loaded for testing at once: a fix that comes before `start` (after a
  // crossing woke the app) decides these polygons too, so one left while the
  // app was not running still reports its EXIT.
  bool dropped = false;
  for (auto it = states.begin(); it != states.end();) {
    std::shared_ptr<const GXGeofence> geofence = GeofenceDAO::sharedInstance().find(it->first);
    if (geofence && geofence->isPolygon()) {
      GXGeofencing::loadPolygon(it->first, *geofence->vertices());
      ++it;
    } else {
      GXGeofencing::clearPolygon(it->first);
      // Dropped entries leave both the registry and the map, and the persisted dictionary is
      // rewritten below to match.
      it = states.erase(it);
      dropped = true;
    }
  }
  {
    platform::MutexLock lock(monitoredPolygonsMutex_);
    // Nothing was written before this, so nothing newer is overwritten.
    monitoredPolygons_.merge(states);
  }
  if (dropped) {
    persistMonitoredPolygons();
  }
  // Runs after the states are merged, because it keeps marks and dwells according to
  // getPolygonState.
  restoreCarriedOver();
}

void PolygonGeofencingService::restoreCarriedOver() {
  std::optional<platform::Dictionary> saved =
      GXConfig::userDefaults().dictionaryForKey(kCarriedOverKey);
  if (!saved || !saved->is_object()) {
    return;
  }
  // Seeded with what was read, so persistCarriedOver skips the write when nothing changed.
  carriedOver_ = saved;
  // Only for polygons still under test, in the state each mark belongs to:
  // an initial mark outside, a dwell inside.
  const platform::Dictionary initial = saved->value("initial", platform::Dictionary::array());
  if (initial.is_array()) {
    for (const platform::Dictionary& identifier : initial) {
      if (identifier.is_string() && isUnderTest(identifier.get<std::string>()) &&
          !getPolygonState(identifier.get<std::string>())) {
        initialEntry_.insert(identifier.get<std::string>());
      }
    }
  }
  const platform::Dictionary dwells = saved->value("dwells", platform::Dictionary::object());
  if (dwells.is_object()) {
    for (const auto& [identifier, dwell] : dwells.items()) {
      // The five numbers are [since, latitude, longitude, accuracy, timestamp], the layout
      // persistCarriedOver writes. A dwell is kept only for a polygon whose saved state is inside.
      if (!dwell.is_array() || dwell.size() != 5 ||
          !std::all_of(dwell.begin(), dwell.end(),
                       [](const platform::Dictionary& v) { return v.is_number(); }) ||
          !getPolygonState(identifier)) {
        continue;
      }
      std::shared_ptr<const GXGeofence> geofence = GeofenceDAO::sharedInstance().find(identifier);
      if (!geofence || !geofence->isPolygon() || !geofence->notifyOnDwell()) {
        continue;
      }
      platform::LocationFix fix;
      fix.latitude = dwell[1].get<double>();
      fix.longitude = dwell[2].get<double>();
      fix.horizontalAccuracy = dwell[3].get<double>();
      fix.timestamp = dwell[4].get<double>();
      // The saved start time is passed on, so the dwell resumes where it was rather than starting
      // over.
      startDwell(geofence, fix, dwell[0].get<double>());
    }
  }
  // Writes back the filtered set, so entries rejected here do not return in a later process.
  persistCarriedOver();
}

void PolygonGeofencingService::stop() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  enabled_ = false;
  // What was saved ends here too; it must not come back later.
  restored_ = true;
  circleUnmonitored_.clear();
  initialEntry_.clear();
  GXLogTagged(Info, Off, "");
  // Also ends significant-change monitoring, through stopUpdatingLocation.
  stopUpdatingLocation();
  {
    platform::MutexLock lock(monitoredPolygonsMutex_);
    for (const auto& entry : monitoredPolygons_) {
      GXGeofencing::clearPolygon(entry.first);
    }
    monitoredPolygons_.clear();
  }
  StateChange::clear();
  {
    platform::MutexLock lock(exitEventQueueMutex_);
    exitEventQueue_.clear();
  }
  clearLoiteringEvents();
  // Both stores are written empty, so a relaunch resumes nothing.
  persistMonitoredPolygons();
  persistCarriedOver();
}

// --- Circle crossings -------------------------------------------------------

void PolygonGeofencingService::didEnterRegion(
    const std::shared_ptr<const GXGeofence>& geofence,
    const std::optional<platform::LocationFix>& initialAt) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!geofence) {
    return;
  }
  restorePersisted();
  // Taken before startMonitoring adds the polygon, so only a polygon that this call newly brings
  // under test can get an initial mark.
  const bool wasUnderTest = isUnderTest(geofence->identifier());
  GXLogTagged(Verbose, Header, "ENTER containing geofence of polygon: {}", geofence->identifier());
  const bool debug = GXConfig::sharedInstance().debug();
  if (debug) {
    GXLog::sharedInstance().notify(
        fmt::format("ENTER containing geofence of polygon: {}", geofence->identifier()), debug);
    GXLog::sharedInstance().playSound(kCircleEnteredSound, debug);
  }
  startMonitoring(geofence);
  // When a given initialAt fix already lies inside the polygon, the mark makes isInPolygon swallow
  // the first confirmed ENTER. A later fix outside clears the mark, so an ENTER that follows is
  // reported.
  if (initialAt && !wasUnderTest && isUnderTest(geofence->identifier()) &&
      GXGeofencing::pointInPolygon(geofence->identifier(), initialAt->latitude,
                                   initialAt->longitude)) {
    initialEntry_.insert(geofence->identifier());
    persistCarriedOver();
  }
}

void PolygonGeofencingService::didExitRegion(const std::shared_ptr<const GXGeofence>& geofence) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!geofence) {
    return;
  }
  const std::string& identifier = geofence->identifier();
  restorePersisted();
  GXConfig& config = GXConfig::sharedInstance();
  // A circle EXIT can arrive while the service is stopped even though the configuration enables
  // it; starting first restores and reloads the polygons.
  if (config.enabled() && !enabled_) {
    start();
  }
  GXLogTagged(Verbose, Header, "EXIT containing geofence of polygon: {}", identifier);
  const bool debug = config.debug();
  if (debug) {
    GXLog::sharedInstance().notify(
        fmt::format("EXIT containing geofence of polygon: {}", identifier), debug);
    GXLog::sharedInstance().playSound(kCircleExitedSound, debug);
  }
  if (getPolygonState(identifier)) {
    // A run toward EXIT is already under way, so its location is reported as the EXIT at once.
    if (std::shared_ptr<StateChange> change = StateChange::findByIdentifier(identifier)) {
      StateChange::remove(identifier);
      setPolygonState(identifier, false);
      handleGeofencingEvent(geofence, false, change->location());
    } else {
      {
        platform::MutexLock lock(exitEventQueueMutex_);
        // No run yet: the identifier is queued and updates start. The next tested fix then
        // completes the EXIT whatever it shows, and stopMonitoring follows after that loop.
        exitEventQueue_.push_back(identifier);
      }
      startUpdatingLocation(platform::kLocationAccuracyBest);
      return;
    }
  }
  // Reached when the polygon is outside or its EXIT has just been reported; any dwell is cancelled
  // and the test ends.
  if (geofence->notifyOnDwell()) {
    removeLoiteringEvent(identifier);
  }
  stopMonitoring(identifier);
  persistCarriedOver();
}

// --- Polygons under test ----------------------------------------------------

void PolygonGeofencingService::startMonitoring(const std::shared_ptr<const GXGeofence>& geofence) {
  const std::string& identifier = geofence->identifier();
  GXLogTagged(Info, On, "{}", identifier);
  // A geofence without vertices cannot be tested, so anything left of it is cleared.
  if (!geofence->isPolygon()) {
    GXLogWarn("{} has no vertices to test", identifier);
    stopMonitoring(identifier);
    return;
  }
  restorePersisted();
  circleUnmonitored_.erase(identifier);
  bool added = false;
  {
    platform::MutexLock lock(monitoredPolygonsMutex_);
    // try_emplace keeps an existing inside state and starts a new polygon as outside; the state is
    // persisted only when an entry was added.
    added = monitoredPolygons_.try_emplace(identifier, false).second;
  }
  if (added) {
    persistMonitoredPolygons();
  }
  // Reloaded on every call, so changed vertices take effect.
  GXGeofencing::loadPolygon(identifier, *geofence->vertices());
  startUpdatingLocation(platform::kLocationAccuracyBest);
  // Restarts the stop timer, so updates pause if the device stays slow.
  beginStopTimeout();
}

void PolygonGeofencingService::stopMonitoring(const std::string& identifier) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Off, "{}", identifier);
  restorePersisted();
  circleUnmonitored_.erase(identifier);
  initialEntry_.erase(identifier);
  {
    platform::MutexLock lock(monitoredPolygonsMutex_);
    monitoredPolygons_.erase(identifier);
  }
  persistMonitoredPolygons();
  GXGeofencing::clearPolygon(identifier);
  // Left behind, a run would count on when the polygon comes under test
  // again, and a dwell would fire for a geofence that may be gone.
  StateChange::remove(identifier);
  removeLoiteringEvent(identifier);
  persistCarriedOver();
  // Updates and the stop timer end only when the last polygon leaves the test.
  if (!isMonitoringPolygons()) {
    resetStopTimeout();
    stopUpdatingLocation();
  }
}

void PolygonGeofencingService::didStopMonitoringRegion(const std::string& identifier) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  restorePersisted();
  if (!isUnderTest(identifier)) {
    return;
  }
  // Outside, nothing is left to confirm, so the test ends at once.
  if (!getPolygonState(identifier)) {
    stopMonitoring(identifier);
    return;
  }
  // No crossing of the circle will come to end the test: the EXIT that the
  // fixes confirm does.
  circleUnmonitored_.insert(identifier);
}

void PolygonGeofencingService::didReplaceGeofence(const std::string& identifier) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  restorePersisted();
  if (!isUnderTest(identifier)) {
    return;
  }
  std::shared_ptr<const GXGeofence> geofence = GeofenceDAO::sharedInstance().find(identifier);
  // The replacement is no longer a stored polygon, so the test ends.
  if (!geofence || !geofence->isPolygon()) {
    stopMonitoring(identifier);
    return;
  }
  // Only the vertices change; the inside state and any run or dwell carry on.
  GXGeofencing::loadPolygon(identifier, *geofence->vertices());
}

void PolygonGeofencingService::setLocation(const platform::LocationFix& fix) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // While the service's own updates run, didUpdateLocations tests those fixes itself; this path
  // covers fixes from other sources.
  if (enabled_ && isMonitoringPolygons() && !isUpdatingLocation_) {
    isInPolygon(fix);
  }
}

void PolygonGeofencingService::isInPolygon(const platform::LocationFix& fix) {
  const double accuracy = fix.horizontalAccuracy;
  if (accuracy < 0) {
    // No valid coordinate: it neither confirms nor breaks a run.
    GXLogDebug("Ignored a fix without a valid coordinate");
    return;
  }
  // Kept for handleDwellEvent, which fires a dwell only while this fix lies inside.
  lastTested_ = fix;
  GXLogTagged(Verbose, Header, "📍 {:f}, {:f}, acy: {:.1f}m", fix.latitude, fix.longitude, accuracy);
  for (const std::string& identifier : monitoredIdentifiers()) {
    const bool inside = getPolygonState(identifier);
    const bool queued = isQueuedForExit(identifier);
    // Inside, the ring is widened to twice the accuracy, up to kInsideToleranceCap, so leaving
    // needs a clearer margin. For example, 30 m accuracy gives a 60 m ring unless the cap is
    // lower.
    const double tolerance = inside ? std::min(2 * accuracy, kInsideToleranceCap) : accuracy;
    const GXGeofencing::RingResult ring =
        GXGeofencing::isLocationInPolygon(identifier, fix.latitude, fix.longitude, tolerance);
    GXLogDebug("--> {}: {:.1f}%", identifier, ring.confidence * 100);
    const bool enterCandidate = ring.centerIsInPolygon && ring.confidence >= kEntryConfidence;
    // A queued identifier counts as an exit candidate whatever the fix shows.
    const bool exitCandidate =
        (ring.confidence == kExitConfidence && !ring.centerIsInPolygon) || queued;
    if (!inside && !ring.centerIsInPolygon) {
      // Outside now: an ENTER that follows is a crossing.
      initialEntry_.erase(identifier);
    }
    if (inside && ring.centerIsInPolygon && !queued) {
      // A dwell whose timer finished while the device was not confirmed inside fires now, on this
      // fix.
      fireFinishedDwell(identifier, fix);
    }
    // Any fix that does not point away from the current state discards the run, so confirmations
    // must come from consecutive fixes.
    if (!(inside ? exitCandidate : enterCandidate)) {
      StateChange::remove(identifier);
      continue;
    }
    std::shared_ptr<StateChange> change =
        StateChange::findOrCreateWithIdentifier(identifier, fix, kConfirmations);
    change->increment();
    // A queued exit completes on this fix; otherwise the loop waits until the run reports
    // finished.
    if (!queued && !change->finished()) {
      continue;
    }
    StateChange::remove(identifier);
    const bool didEnter = !inside;
    // Set before any listener runs, so the callback sees the new state.
    setPolygonState(identifier, didEnter);
    // Erasing consumes the mark, so only the first ENTER after it is swallowed.
    if (didEnter && initialEntry_.erase(identifier) > 0) {
      GXLogDebug("{} holds the device from the start: no initial entry", identifier);
      continue;
    }
    std::shared_ptr<const GXGeofence> geofence = GeofenceDAO::sharedInstance().find(identifier);
    if (geofence) {
      handleGeofencingEvent(geofence, didEnter, change->location());
    } else {
      GXLogWarn("{} of {} not reported: the geofence is no longer stored",
                didEnter ? GXGeofenceEvent::kActionEnter : GXGeofenceEvent::kActionExit,
                identifier);
    }
    // Decided by the transition reported, not by this fix: the fix that
    // completes a queued exit may well lie inside the polygon.
    if (!didEnter) {
      removeLoiteringEvent(identifier);
      if (circleUnmonitored_.contains(identifier)) {
        stopMonitoring(identifier);
      }
    } else if (geofence && geofence->notifyOnDwell() && isUnderTest(identifier)) {
      // A listener that removed the geofence on its ENTER has ended the test.
      startDwell(geofence, fix, std::nullopt);
    }
  }
  // Written once per fix rather than once per polygon.
  persistCarriedOver();
  std::vector<std::string> queuedExits;
  {
    platform::MutexLock lock(exitEventQueueMutex_);
    // Swapped out under the lock, so stopMonitoring runs without that mutex held.
    queuedExits.swap(exitEventQueue_);
  }
  for (const std::string& identifier : queuedExits) {
    stopMonitoring(identifier);
  }
}

void PolygonGeofencingService::handleGeofencingEvent(
    const std::shared_ptr<const GXGeofence>& geofence, bool didEnter,
    const platform::LocationFix& location) {
  auto event = std::make_shared<GXGeofenceEvent>(
      geofence, didEnter ? GXGeofenceEvent::kActionEnter : GXGeofenceEvent::kActionExit);
  event->setTriggerLocation(location);
  // A copy taken under its mutex, so the callback runs unlocked and may replace itself.
  if (OnGeofence callback = onGeofence()) {
    callback(event);
  }
}

// --- Dwell ------------------------------------------------------------------

GXGeofenceEventRef PolygonGeofencingService::createLoiteringEvent(
    const std::shared_ptr<const GXGeofence>& geofence) {
  auto event = std::make_shared<GXGeofenceEvent>(geofence, GXGeofenceEvent::kActionDwell);
  GXGeofenceEventRef replaced;
  {
    platform::MutexLock lock(loiteringEventsMutex_);
    // There is at most one dwell per identifier; a new one replaces the old.
    GXGeofenceEventRef& slot = loiteringEvents_[geofence->identifier()];
    replaced = std::exchange(slot, event);
  }
  // Dropped outside the lock: its timer stops with it.
  replaced.reset();
  return event;
}

GXGeofenceEventRef PolygonGeofencingService::removeLoiteringEvent(const std::string& identifier) {
  GXGeofenceEventRef event;
  {
    platform::MutexLock lock(loiteringEventsMutex_);
    auto it = loiteringEvents_.find(identifier);
    if (it == loiteringEvents_.end()) {
      // Returns null when there is no dwell. A finished dwell is handed back uncancelled, so the
      // caller can fire it.
      return nullptr;
    }
    event = std::move(it->second);
    loiteringEvents_.erase(it);
  }
  if (!event->isFinishedLoitering()) {
    event->cancel();
  }
  return event;
}

void PolygonGeofencingService::clearLoiteringEvents() {
  std::map<std::string, GXGeofenceEventRef> events;
  {
    platform::MutexLock lock(loiteringEventsMutex_);
    // Swapped out, so the events are cancelled without the lock held.
    events.swap(loiteringEvents_);
  }
  for (const auto& entry : events) {
    if (!entry.second->isFinishedLoitering()) {
      entry.second->cancel();
    }
  }
}

bool PolygonGeofencingService::hasLoiteringEvent(const std::string& identifier) const {
  platform::MutexLock lock(loiteringEventsMutex_);
  return loiteringEvents_.contains(identifier);
}

void PolygonGeofencingService::startDwell(const std::shared_ptr<const GXGeofence>& geofence,
                                          const platform::LocationFix& fix,
                                          std::optional<double> since) {
  std::weak_ptr<bool> life = life_;
  // The callback checks life, so a timer that outlives the service does nothing.
  auto callback = [this, life, geofence] {
    if (!life.expired()) {
      handleDwellEvent(geofence);
    }
  };
  GXGeofenceEventRef event = createLoiteringEvent(geofence);
  // A restored dwell resumes from its saved start time; a fresh one starts at this fix.
  if (since) {
    event->resumeLoiteringAt(fix, *since, std::move(callback));
  } else {
    event->startLoiteringAt(fix, std::move(callback));
  }
}

void PolygonGeofencingService::handleDwellEvent(const std::shared_ptr<const GXGeofence>& geofence) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  const std::string& identifier = geofence->identifier();
  // The dwell may have been removed since its timer fired.
  if (!hasLoiteringEvent(identifier)) {
    GXLogError("Failed to find loitering-event for {}", identifier);
    return;
  }
  // Fired only while the latest tested fix lies inside: one outside may be
  // the start of the exit, and the dwell then waits for the next fix inside,
  // or ends with the EXIT. A dwell carried over from an earlier process
  // waits for this process's first fix: the device may have left meanwhile.
  if (!lastTested_ ||
      !GXGeofencing::pointInPolygon(identifier, lastTested_->latitude, lastTested_->longitude)) {
    GXLogInfo("DWELL of {} waits for a fix inside", identifier);
    return;
  }
  // The newest fix there is: the device's, else the last one tested.
  std::optional<platform::LocationFix> location = locationManager_->location();
  if (!location) {
    location = lastTested_;
  }
  GXGeofenceEventRef event = removeLoiteringEvent(identifier);
  if (!location) {
    location = event->triggerLocation();
  }
  if (location) {
    event->setTriggerLocation(*location);
  }
  // Written before the callback, so a fired dwell is no longer carried over if the process ends
  // during it.
  persistCarriedOver();
  if (OnGeofence callback = onGeofence()) {
    callback(event);
  }
}

void PolygonGeofencingService::fireFinishedDwell(const std::string& identifier,
                                                 const platform::LocationFix& fix) {
  {
    platform::MutexLock lock(loiteringEventsMutex_);
    auto it = loiteringEvents_.find(identifier);
    // Only a dwell whose timer has already finished fires here; one still running is left to its
    // timer.
    if (it == loiteringEvents_.end() || !it->second->isFinishedLoitering()) {
      return;
    }
  }
  GXGeofenceEventRef event = removeLoiteringEvent(identifier);
  event->setTriggerLocation(fix);
  if (OnGeofence callback = onGeofence()) {
    callback(event);
  }
}

// --- Own updates ------------------------------------------------------------

void PolygonGeofencingService::startUpdatingLocation(double accuracy) {
  // Idempotent. Each real start re-reads the configuration and requests authorization again.
  if (isUpdatingLocation_) {
    return;
  }
  GXLogTagged(Info, On, "");
  isUpdatingLocation_ = true;
  GXConfig& config = GXConfig::sharedInstance();
  LocationAuthorization::requestLocationAuthorization(locationManager_);
  locationManager_->setShowsBackgroundLocationIndicator(config.showsBackgroundLocationIndicator());
  locationManager_->setActivityType(static_cast<platform::ActivityType>(config.activityType()));
  locationManager_->setDesiredAccuracy(accuracy);
  locationManager_->setPausesLocationUpdatesAutomatically(true);
  locationManager_->startUpdatingLocation();
}

void PolygonGeofencingService::stopUpdatingLocation() {
  if (isUpdatingLocation_) {
    GXLogTagged(Info, Off, "");
  }
  isUpdatingLocation_ = false;
  // The platform is told to stop even when the flag was already clear.
  locationManager_->stopUpdatingLocation();
  stopMonitoringSignificantLocationChanges();
}

void PolygonGeofencingService::startMonitoringSignificantLocationChanges() {
  isMonitoringSignificantLocationChanges_ = true;
  locationManager_->startMonitoringSignificantLocationChanges();
}

void PolygonGeofencingService::stopMonitoringSignificantLocationChanges() {
  // The notification is posted only when significant-change monitoring was actually on.
  if (!isMonitoringSignificantLocationChanges_) {
    return;
  }
  isMonitoringSignificantLocationChanges_ = false;
  locationManager_->stopMonitoringSignificantLocationChanges();
  platform::NotificationCenter::shared().post(
      GXEngineNames::kStopMonitoringSignificantLocationChangesNotification,
      platform::Dictionary::object(), this);
}

void PolygonGeofencingService::onMotionChange(bool moving) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Motion only starts updates. Becoming stationary leaves stopping to the stop timer or a
  // platform pause.
  if (!isMonitoringPolygons()) {
    stopUpdatingLocation();
  } else if (moving) {
    startUpdatingLocation(platform::kLocationAccuracyBest);
  }
}

void PolygonGeofencingService::setAllowsBackgroundLocationUpdates() {
  if (platform::Application::shared().hasBackgroundMode("location")) {
    locationManager_->setAllowsBackgroundLocationUpdates(true);
  }
}

// --- State ------------------------------------------------------------------

std::vector<std::string> PolygonGeofencingService::monitoredIdentifiers() const {
  platform::MutexLock lock(monitoredPolygonsMutex_);
  // A copy, so callers can iterate while stopMonitoring erases entries.
  std::vector<std::string> identifiers;
  identifiers.reserve(monitoredPolygons_.size());
  for (const auto& entry : monitoredPolygons_) {
    identifiers.push_back(entry.first);
  }
  return identifiers;
}

bool PolygonGeofencingService::getPolygonState(const std::string& identifier) const {
  platform::MutexLock lock(monitoredPolygonsMutex_);
  auto it = monitoredPolygons_.find(identifier);
  // An identifier that is not under test counts as outside.
  return it != monitoredPolygons_.end() && it->second;
}

void PolygonGeofencingService::setPolygonState(const std::string& identifier, bool didEnter) {
  {
    platform::MutexLock lock(monitoredPolygonsMutex_);
    // operator[] inserts an identifier that is not yet present.
    monitoredPolygons_[identifier] = didEnter;
  }
  persistMonitoredPolygons();
}

bool PolygonGeofencingService::isUnderTest(const std::string& identifier) const {
  platform::MutexLock lock(monitoredPolygonsMutex_);
  return monitoredPolygons_.contains(identifier);
}

bool PolygonGeofencingService::isMonitoringPolygons() const {
  platform::MutexLock lock(monitoredPolygonsMutex_);
  return !monitoredPolygons_.empty();
}

void PolygonGeofencingService::persistMonitoredPolygons() {
  platform::Dictionary dictionary = platform::Dictionary::object();
  {
    // A snapshot is taken under the lock, and the write to user defaults happens outside it.
    platform::MutexLock lock(monitoredPolygonsMutex_);
    for (const auto& [identifier, inside] : monitoredPolygons_) {
      dictionary[identifier] = inside;
    }
  }
  GXLogInfo("{}", dictionary.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace));
  platform::UserDefaults& defaults = GXConfig::userDefaults();
  defaults.setObject(kMonitoredPolygonsKey, dictionary);
  defaults.synchronize();
}

void PolygonGeofencingService::persistCarriedOver() {
  if (!restored_) {
    // Written before it was read, it would lose what the last process left.
    return;
  }
  std::vector<std::string> initial(initialEntry_.begin(), initialEntry_.end());
  platform::Dictionary dwells = platform::Dictionary::object();
  {
    platform::MutexLock lock(loiteringEventsMutex_);
    for (const auto& [identifier, event] : loiteringEvents_) {
      // Only running dwells that have a location are saved; the array order must match what
      // restoreCarriedOver reads.
      if (!event->isLoitering() || !event->triggerLocation()) {
        continue;
      }
      const platform::LocationFix& fix = *event->triggerLocation();
      dwells[identifier] =
          platform::Dictionary::array({event->loiteringSince(), fix.latitude, fix.longitude,
                                       fix.horizontalAccuracy, fix.timestamp});
    }
  }
  platform::Dictionary carriedOver{{"initial", initial}, {"dwells", std::move(dwells)}};
  // The comparison is against the last value written or read, so an unchanged set costs no disk
  // write.
  if (carriedOver_ == carriedOver) {
    return;
  }
  // Flushed at once: a dwell left in the write-behind buffer dies with a
  // killed process.
  platform::UserDefaults& defaults = GXConfig::userDefaults();
  defaults.setObject(kCarriedOverKey, carriedOver);
  defaults.synchronize();
  carriedOver_ = std::move(carriedOver);
}

bool PolygonGeofencingService::isQueuedForExit(const std::string& identifier) const {
  platform::MutexLock lock(exitEventQueueMutex_);
  return std::find(exitEventQueue_.begin(), exitEventQueue_.end(), identifier) !=
         exitEventQueue_.end();
}

// --- Stop timer -------------------------------------------------------------

void PolygonGeofencingService::beginStopTimeout() {
  // Any earlier timer is invalidated first, so at most one runs.
  resetStopTimeout();
  GXLogTagged(Info, On, "");
  stopTimeoutTimer_ =
      platform::MainLoop::shared().scheduleTimer(kStopTimeout, false, [this] { onStopTimeout(); });
}

void PolygonGeofencingService::resetStopTimeout() {
  if (!stopTimeoutTimer_) {
    return;
  }
  GXLogInfo("");
  stopTimeoutTimer_->invalidate();
  stopTimeoutTimer_.reset();
}

void PolygonGeofencingService::onStopTimeout() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A timer that fired no longer runs: the next slow fix may begin another.
  stopTimeoutTimer_.reset();
  GXLogTagged(Info, Notice, "");
  GXLog::sharedInstance().notify("PolygonService: paused location updates from timer",
                                 GXConfig::sharedInstance().debug());
  stopUpdatingLocation();
}

// --- Platform callbacks -----------------------------------------------------

void PolygonGeofencingService::didUpdateLocations(
    platform::PlatformLocationManager& /*manager*/,
    const std::vector<platform::LocationFix>& locations) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (locations.empty()) {
    return;
  }
  // Only the newest fix of a batch is tested.
  const platform::LocationFix& fix = locations.back();
  if (fix.horizontalAccuracy < 0) {
    GXLogDebug("Ignored a fix without a valid coordinate");
    return;
  }
  isInPolygon(fix);
  // A fix at kStopTimeoutCancelSpeed or faster cancels the timer; a slower one starts a timer only
  // if none is running.
  if (fix.speed >= kStopTimeoutCancelSpeed) {
    resetStopTimeout();
  } else if (!stopTimeoutTimer_) {
    beginStopTimeout();
  }
  // While the configuration says stationary, significant-change monitoring is turned on alongside
  // the updates.
  if (!GXConfig::sharedInstance().isMoving() && !isMonitoringSignificantLocationChanges_) {
    startMonitoringSignificantLocationChanges();
  }
  if (!isMonitoringPolygons()) {
    stopUpdatingLocation();
  }
  platform::MutexLock lock(exitEventQueueMutex_);
  // The exit queue is left empty after each batch of fixes.
  exitEventQueue_.clear();
}

void PolygonGeofencingService::didPauseLocationUpdates(
    platform::PlatformLocationManager& /*manager*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Off, "");
  GXLog::sharedInstance().notify("PolygonService: paused location updates",
                                 GXConfig::sharedInstance().debug());
  // Clears isUpdatingLocation_, so a later startUpdatingLocation really restarts.
  stopUpdatingLocation();
}

void PolygonGeofencingService::didResumeLocationUpdates(
    platform::PlatformLocationManager& /*manager*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogInfo("");
}

void PolygonGeofencingService::didFailWithError(platform::PlatformLocationManager& /*manager*/,
                                                const platform::Error& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogWarn("{} {}: {}", error.domain, error.code, error.message);
}

void PolygonGeofencingService::didChangeAuthorizationStatus(
    platform::PlatformLocationManager& /*manager*/, platform::LocationAuthorizationStatus status) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Notice, "{}", static_cast<int>(status));
}

// --- Callback ---------------------------------------------------------------

void PolygonGeofencingService::setOnGeofence(OnGeofence callback) {
  // Guarded, so the callback can be replaced from any thread while events are being reported.
  platform::MutexLock lock(onGeofenceMutex_);
  onGeofence_ = std::move(callback);
}

PolygonGeofencingService::OnGeofence PolygonGeofencingService::onGeofence() const {
  platform::MutexLock lock(onGeofenceMutex_);
  return onGeofence_;
}

}  // namespace gx
