#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Geofence/PolygonGeofencingService.hpp"
#include "GXLocationManager/Http/GXHttpService.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "GXLocationManager/Util/GXPersistEvent.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

namespace {

constexpr std::string_view kPrefix = GXEngineNames::kGeofenceRegionPrefix;

bool sameCircle(const platform::CircularRegion& a, const platform::CircularRegion& b) {
  return a.latitude() == b.latitude() && a.longitude() == b.longitude() && a.radius() == b.radius();
}

}  // namespace

GXGeofenceManager::GXGeofenceManager()
    : locationManager_(std::make_shared<platform::PlatformLocationManager>(this)),
      polygonGeofencingService_(std::make_unique<PolygonGeofencingService>()) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& config = GXConfig::sharedInstance();
  locationManager_->setDistanceFilter(kDistanceFilter);
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyBest);
  locationManager_->setShowsBackgroundLocationIndicator(config.showsBackgroundLocationIndicator());
  locationManager_->setAllowsBackgroundLocationUpdates(
      platform::Application::shared().hasBackgroundMode("location"));
  count_ = GeofenceDAO::sharedInstance().count();
  largestRadius_ = GeofenceDAO::sharedInstance().maxRadius();
  loadPresence();
  // The service is owned here and dies first, so its callback never outlives `this`.
  polygonGeofencingService_->setOnGeofence(
      [this](const GXGeofenceEventRef& event) { fireGeofenceEvent(event); });
}

GXGeofenceManager::~GXGeofenceManager() {
  polygonGeofencingService_->setOnGeofence(nullptr);
  locationManager_->setDelegate(nullptr);
  locationManager_->stopUpdatingLocation();
  if (bufferTimer_) {
    bufferTimer_->invalidate();
  }
  if (reevaluationTimer_) {
    reevaluationTimer_->invalidate();
  }
  if (reevaluationTask_ != BackgroundTaskManager::kInvalidTask) {
    BackgroundTaskManager::sharedInstance().stopBackgroundTask(reevaluationTask_);
  }
}

void GXGeofenceManager::onMain(std::function<void()> work) {
  GXQueue::sharedInstance().runOnMainWhileAlive(life_, std::move(work));
}

std::string GXGeofenceManager::regionIdentifier(const std::string& geofenceIdentifier) {
  return std::string(kPrefix) + geofenceIdentifier;
}

std::optional<std::string> GXGeofenceManager::geofenceIdentifier(
    const std::string& regionIdentifier) {
  // Only a leading prefix makes a region ours, and only that one prefix is
  // removed: a geofence identifier may itself contain the text.
  if (!regionIdentifier.starts_with(kPrefix)) {
    return std::nullopt;
  }
  return regionIdentifier.substr(kPrefix.size());
}

double GXGeofenceManager::radiusReaching(double radius, double largestStoredRadius) {
  return radius > largestStoredRadius ? radius : largestStoredRadius + kProximityRadiusMargin;
}

// --- Lifecycle --------------------------------------------------------------

void GXGeofenceManager::start() {
  onMain([this] { startOnMain(); });
}

void GXGeofenceManager::startOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, On, "");
  if (enabled_) {
    return;
  }
  enabled_ = true;
  // A presence an earlier process looked at is continued: nothing it did not
  // hold is an initial entry.
  firstLookPending_ = !looked_;
  stopMonitoringRemovedGeofences();
  setProximityRadius(GXConfig::sharedInstance().geofenceProximityRadius());
  polygonGeofencingService_->start();
}

void GXGeofenceManager::stop() {
  onMain([this] { stopOnMain(); });
}

void GXGeofenceManager::stopOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Off, "");
  enabled_ = false;
  isRequestingLocation_ = false;
  lastLocation_.reset();
  lastEvaluatedAt_.reset();
  inside_.clear();
  initial_.clear();
  undecided_.clear();
  firstLookPending_ = false;
  looked_ = false;
  lastExitAfter_.clear();
  removedAtStart_.clear();
  mayHold_.clear();
  if (GXConfig::sharedInstance().schedulerEnabled()) {
    isMonitoringSignificantChanges_ = false;
  } else {
    stopMonitoringSignificantLocationChanges();
  }
  stopUpdatingLocation();
  stopMonitoringGeofences();
  polygonGeofencingService_->stop();
  if (geofencesChangeListeners_.count() > 0) {
    fireGeofencesChange({}, {});
  }
  cancelEvents(std::nullopt, false);
  eventQueue_.clear();
  GXConfig::userDefaults().removeObjectForKey(kPresenceKey);
  GXConfig::userDefaults().synchronize();
}

void GXGeofenceManager::ready() {
  onMain([this] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    std::vector<std::shared_ptr<const GXGeofenceEvent>> queued = std::move(eventQueue_);
    eventQueue_.clear();
    for (const auto& event : queued) {
      deliver(event);
    }
  });
}

// --- Evaluation -------------------------------------------------------------

void GXGeofenceManager::setLocation(const platform::LocationFix& location, bool isMoving) {
  onMain([this, location, isMoving] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    if (!enabled_) {
      return;
    }
    polygonGeofencingService_->setLocation(location);
    const uint64_t arrival = arrivalOf(location);
    if (count_.load() == 0 || willEvaluateProximity_) {
      lastLocation_ = location;
      lastLocationArrival_ = arrival;
      return;
    }
    bool evaluate = false;
    if (lastLocation_ && lastLocation_->horizontalAccuracy > kPoorAccuracy &&
        location.horizontalAccuracy < lastLocation_->horizontalAccuracy) {
      evaluate = true;
    } else if (isMoving != isMoving_) {
      evaluate = true;
    } else if (!lastEvaluatedAt_ || location.timestamp - *lastEvaluatedAt_ >= kEvaluationInterval) {
      evaluate = true;
    } else if (!GXConfig::sharedInstance().isLocationTrackingMode()) {
      evaluate = true;
    } else if (!lastLocation_) {
      evaluate = true;
    } else if (std::any_of(inside_.begin(), inside_.end(),
                           [](const auto& entry) { return entry.second.moved; })) {
      evaluate = true;
    }
    isMoving_ = isMoving;
    if (evaluate) {
      evaluateProximity(location, arrival);
    }
    lastLocation_ = location;
    lastLocationArrival_ = arrival;
  });
}

uint64_t GXGeofenceManager::arrivalOf(const platform::LocationFix& fix) {
  if (lastLocation_ && lastLocation_->timestamp == fix.timestamp &&
      lastLocation_->latitude == fix.latitude && lastLocation_->longitude == fix.longitude &&
      lastLocation_->horizontalAccuracy == fix.horizontalAccuracy) {
    return lastLocationArrival_;
  }
  return ++fixesSeen_;
}

void GXGeofenceManager::setProximityRadius(double radius) {
  onMain([this, radius] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    largestRadius_ = GeofenceDAO::sharedInstance().maxRadius();
    proximityRadius_ = radiusReaching(radius, largestRadius_);
    if (lastLocation_) {
      evaluateProximity(lastLocation_, lastLocationArrival_);
    }
  });
}

void GXGeofenceManager::evaluateProximity(const std::optional<platform::LocationFix>& location,
                                          uint64_t arrival) {
  if (!enabled_) {
    GXLogWarn("Geofence manager not enabled: proximity not evaluated");
    return;
  }
  if (!location) {
    GXLogWarn("Cannot evaluate geofences without a location");
    return;
  }
  const platform::LocationFix fix = *location;
  lastEvaluatedAt_ = fix.timestamp;
  int64_t n = 0;
  const std::vector<std::shared_ptr<GXGeofence>> selected = selectGeofences(fix, n);
  std::vector<std::shared_ptr<const GXGeofence>> on;
  std::vector<std::string> off = std::exchange(removedAtStart_, {});
  reconcileRegions(selected, on, off);
  lastLocation_ = fix;
  lastLocationArrival_ = arrival;
  updatePresence(fix, arrival, selected);
  notifyGeofencesChange(std::move(on), std::move(off), n);
}

std::vector<std::shared_ptr<GXGeofence>> GXGeofenceManager::selectGeofences(
    const platform::LocationFix& fix, int64_t& n) {
  n = count_.load();
  std::vector<GeofenceDAO::GeofenceRef> selected;
  // Only the circles are registered: the polygons' vertices stay unread.
  if (n <= kRegisterAllThreshold) {
    selected = GeofenceDAO::sharedInstance().all(GeofenceDAO::Vertices::Skipped);
    // A store changed by another thread since the count was taken must not
    // make the manager ask for more regions than the platform has.
    if (static_cast<int64_t>(selected.size()) > kRegisterAllThreshold) {
      n = static_cast<int64_t>(selected.size());
      count_ = n;
    }
  }
  if (n > kRegisterAllThreshold) {
    selected = nearestBoundaries(fix, proximityRadius_ + std::max(0.0, fix.horizontalAccuracy));
  }
  if (!GXConfig::sharedInstance().isLocationTrackingMode()) {
    // Without tracking, significant changes are what wakes the device to
    // select again as it moves; with every geofence registered there is
    // nothing to select.
    if (n > kRegisterAllThreshold) {
      startMonitoringSignificantLocationChanges();
    } else if (isMonitoringSignificantChanges_) {
      stopMonitoringSignificantLocationChanges();
    }
  }
  GXLogTagged(Verbose, Dump, "\n📍{}", GXLocation::describe(fix));
  GXLogTagged(Verbose, Header, "Found {} / {} within {} m", selected.size(), n,
              static_cast<int64_t>(proximityRadius_));
  return selected;
}

std::vector<std::shared_ptr<GXGeofence>> GXGeofenceManager::nearestBoundaries(
    const platform::LocationFix& fix, double reach) {
  // Nearest by the distance to the boundary, not to the centre: a large
  // geofence the device is deep inside has its centre farther than many
  // small ones', and must still be watched. Its centre is within reach: the
  // proximity radius always exceeds the largest stored radius.
  GeofenceDAO& dao = GeofenceDAO::sharedInstance();
  const auto limit = static_cast<size_t>(kMaximumRegions);
  // The nearest centres first: a geofence beyond the farthest of them is
  // nearer by its boundary only when the largest radius makes up the
  // difference, and only then is everything within that bound fetched.
  std::vector<std::pair<double, GeofenceDAO::GeofenceRef>> byBoundary =
      rankedByBoundary(fix, dao.allWithinRadius(reach, fix.latitude, fix.longitude, kMaximumRegions,
                                                GeofenceDAO::Vertices::Skipped));
  if (byBoundary.size() >= limit) {
    double farthest = 0;
    double worst = 0;
    for (const auto& [boundary, geofence] : byBoundary) {
      farthest = std::max(farthest, boundary + geofence->radius());
      worst = std::max(worst, boundary);
    }
    // A geofence left out lies at least as far as the farthest centre
    // fetched (to the rounding of the store's spherical distances, which
    // decides only between boundaries as near as that).
    if (farthest - largestRadius_ < worst) {
      // Covers that rounding in the bound of the second fetch.
      const double slack = 1 + 0.005 * farthest;
      byBoundary = rankedByBoundary(
          fix, dao.allWithinRadius(std::min(reach, worst + largestRadius_ + slack), fix.latitude,
                                   fix.longitude, -1, GeofenceDAO::Vertices::Skipped));
    }
  }
  const size_t keep = std::min(byBoundary.size(), limit);
  std::partial_sort(byBoundary.begin(), byBoundary.begin() + static_cast<std::ptrdiff_t>(keep),
                    byBoundary.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GeofenceDAO::GeofenceRef> selected;
  selected.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    selected.push_back(std::move(byBoundary[i].second));
  }
  return selected;
}

std::vector<std::pair<double, GeofenceDAO::GeofenceRef>> GXGeofenceManager::rankedByBoundary(
    const platform::LocationFix& fix, std::vector<GeofenceDAO::GeofenceRef> candidates) {
  std::vector<std::pair<double, GeofenceDAO::GeofenceRef>> byBoundary;
  byBoundary.reserve(candidates.size());
  for (GeofenceDAO::GeofenceRef& geofence : candidates) {
    const double boundary =
        platform::Geodesy::distance(fix.latitude, fix.longitude, geofence->latitude(),
                                    geofence->longitude()) -
        geofence->radius();
    byBoundary.emplace_back(boundary, std::move(geofence));
  }
  return byBoundary;
}

void GXGeofenceManager::reconcileRegions(const std::vector<std::shared_ptr<GXGeofence>>& selected,
                                         std::vector<std::shared_ptr<const GXGeofence>>& on,
                                         std::vector<std::string>& off) {
  std::unordered_map<std::string, size_t> wanted;
  wanted.reserve(selected.size());
  for (size_t i = 0; i < selected.size(); ++i) {
    wanted.emplace(regionIdentifier(selected[i]->identifier()), i);
  }
  std::vector<bool> registered(selected.size(), false);
  // The first evaluation since creation lists every selected geofence once,
  // registered before or not.
  const bool first = !evaluated_;
  if (first) {
    on.assign(selected.begin(), selected.end());
  }
  // Unregister before registering: the platform refuses regions past its limit.
  for (const platform::CircularRegion& region : locationManager_->monitoredRegions()) {
    auto it = wanted.find(region.identifier());
    if (it != wanted.end()) {
      registered[it->second] = true;
      continue;
    }
    if (region.identifier() == GXEngineNames::kStationaryRegionIdentifier) {
      continue;
    }
    std::optional<std::string> identifier = geofenceIdentifier(region.identifier());
    if (!identifier) {
      continue;
    }
    GXLogTagged(Info, Off, "STOP MONITORING {}", *identifier);
    off.push_back(*identifier);
    stopMonitoringGeofence(region);
  }
  evaluated_ = true;
  for (size_t i = 0; i < selected.size(); ++i) {
    if (registered[i]) {
      continue;
    }
    startMonitoringGeofence(*selected[i]);
    if (!first) {
      on.push_back(selected[i]);
    }
  }
  // A polygon whose circle is no longer registered hears no crossing of it.
  for (const std::string& identifier : polygonGeofencingService_->monitoredIdentifiers()) {
    if (!wanted.contains(regionIdentifier(identifier))) {
      polygonGeofencingService_->didStopMonitoringRegion(identifier);
    }
  }
}

void GXGeofenceManager::notifyGeofencesChange(std::vector<std::shared_ptr<const GXGeofence>> on,
                                              std::vector<std::string> off, int64_t count) {
  if ((on.empty() && off.empty() && count != 0) || geofencesChangeListeners_.count() == 0) {
    return;
  }
  // Listeners get whole records, vertices included.
  GeofenceDAO& dao = GeofenceDAO::sharedInstance();
  for (std::shared_ptr<const GXGeofence>& geofence : on) {
    if (GeofenceDAO::GeofenceRef whole = dao.find(geofence->identifier())) {
      geofence = std::move(whole);
    }
  }
  fireGeofencesChange(std::move(on), std::move(off));
}

void GXGeofenceManager::fireGeofencesChange(std::vector<std::shared_ptr<const GXGeofence>> on,
                                            std::vector<std::string> off) {
  std::any value = std::make_shared<const GXGeofencesChangeEvent>(std::move(on), std::move(off));
  geofencesChangeListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(value); });
}

void GXGeofenceManager::evaluateProximityAfter(const platform::LocationFix& location,
                                               uint64_t arrival, double delay) {
  willEvaluateProximity_ = true;
  lastLocation_ = location;
  lastLocationArrival_ = arrival;
  if (reevaluationTask_ == BackgroundTaskManager::kInvalidTask) {
    reevaluationTask_ = BackgroundTaskManager::sharedInstance().createBackgroundTask();
  }
  // Owned here: the timer stops with the manager.
  reevaluationTimer_ =
      platform::MainLoop::shared().scheduleTimer(delay, false, [this] { onReevaluationTimer(); });
}

void GXGeofenceManager::onReevaluationTimer() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  willEvaluateProximity_ = false;
  reevaluationTimer_.reset();
  evaluateProximity(lastLocation_, lastLocationArrival_);
  GXLogTagged(Info, Notice, "Re-evaluation timer fired");
  BackgroundTaskManager::TaskId task =
      std::exchange(reevaluationTask_, BackgroundTaskManager::kInvalidTask);
  if (task != BackgroundTaskManager::kInvalidTask) {
    BackgroundTaskManager::sharedInstance().stopBackgroundTask(task);
  }
}

void GXGeofenceManager::startBufferTimer() {
  if (bufferTimer_) {
    bufferTimer_->invalidate();
  }
  bufferTimer_ =
      platform::MainLoop::shared().scheduleTimer(kBufferInterval, false, [this] { onEvaluate(); });
}

void GXGeofenceManager::onEvaluate() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  bufferTimer_.reset();
  count_ = GeofenceDAO::sharedInstance().count();
  largestRadius_ = GeofenceDAO::sharedInstance().maxRadius();
  if (enabled_ && lastLocation_) {
    evaluateProximity(lastLocation_, lastLocationArrival_);
  }
}

// --- Adding and removing ----------------------------------------------------

void GXGeofenceManager::create(const std::vector<std::shared_ptr<GXGeofence>>& geofences,
                               Success success, Failure failure) {
  if (geofences.empty()) {
    if (failure) {
      failure("No geofences provided");
    }
    return;
  }
  GeofenceDAO& dao = GeofenceDAO::sharedInstance();
  // A geofence stored again on the same circle is a replacement, not an
  // addition: what is known of the device's presence in it stays.
  std::unordered_set<std::string> unmoved;
  for (const auto& geofence : geofences) {
    if (!geofence) {
      continue;
    }
    if (GeofenceDAO::GeofenceRef before = dao.find(geofence->identifier());
        before && before->latitude() == geofence->latitude() &&
        before->longitude() == geofence->longitude() && before->radius() == geofence->radius()) {
      unmoved.insert(geofence->identifier());
    }
  }
  const int64_t stored = dao.createAll(geofences);
  count_ = dao.count();
  const auto given = static_cast<int64_t>(geofences.size());

  // Regions of replaced geofences are stopped so that the next evaluation
  // registers them again with their new centre, radius and flags.
  std::vector<platform::CircularRegion> replaced;
  std::vector<std::shared_ptr<const GXGeofence>> storedGeofences;
  double largestRadius = 0;
  if (stored > 0) {
    std::unordered_set<std::string> regionIds;
    for (const auto& geofence : geofences) {
      if (geofence) {
        regionIds.insert(regionIdentifier(geofence->identifier()));
        storedGeofences.push_back(geofence);
      }
    }
    for (const platform::CircularRegion& region : locationManager_->monitoredRegions()) {
      if (regionIds.contains(region.identifier()) &&
          dao.exists(*geofenceIdentifier(region.identifier()))) {
        replaced.push_back(region);
      }
    }
    largestRadius = dao.maxRadius();
  }
  // Decided by the count, not the message: the message of a refused geofence
  // is its identifier, which may be empty.
  const bool failed = stored < given;
  std::string failureMessage;
  if (stored == 0 && given == 1 && geofences.front()) {
    failureMessage = geofences.front()->identifier();
  } else if (failed) {
    failureMessage = fmt::format("Created {} of {} geofences", stored, given);
  }
  onMain([this, stored, replaced = std::move(replaced),
          storedGeofences = std::move(storedGeofences), unmoved = std::move(unmoved), largestRadius,
          failed, failureMessage = std::move(failureMessage), success = std::move(success),
          failure = std::move(failure)] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    if (stored > 0) {
      for (const platform::CircularRegion& region : replaced) {
        stopMonitoringGeofence(region);
      }
      // A polygon under test is tested against what is stored now.
      bool changed = false;
      for (const std::shared_ptr<const GXGeofence>& geofence : storedGeofences) {
        polygonGeofencingService_->didReplaceGeofence(geofence->identifier());
        changed = didStoreGeofence(*geofence, unmoved.contains(geofence->identifier())) || changed;
      }
      if (changed) {
        persistPresence();
      }
      largestRadius_ = largestRadius;
      proximityRadius_ =
          radiusReaching(GXConfig::sharedInstance().geofenceProximityRadius(), largestRadius);
    }
    if (!failed) {
      if (success) {
        success();
      }
    } else if (failure) {
      failure(failureMessage);
    }
    startBufferTimer();
  });
}

void GXGeofenceManager::destroy(const std::vector<std::string>& identifiers, Success success,
                                Failure failure) {
  GeofenceDAO& dao = GeofenceDAO::sharedInstance();
  if (identifiers.empty()) {
    const bool ok = dao.destroyAll();
    count_ = dao.count();
    onMain([this, ok, success = std::move(success), failure = std::move(failure)] {
      TRAILKEEP_CHECK_MAIN_THREAD();
      if (ok) {
        largestRadius_ = 0;
        cancelEvents(std::nullopt, false);
        eventQueue_.clear();
        inside_.clear();
        initial_.clear();
        undecided_.clear();
        mayHold_.clear();
        persistPresence();
        // Without a location no evaluation follows to stop the regions.
        if (!enabled_ || !lastLocation_) {
          stopMonitoringGeofences();
        }
        if (isUpdatingLocation_) {
          stopUpdatingLocation();
        }
        polygonGeofencingService_->stop();
        if (enabled_) {
          polygonGeofencingService_->start();
        }
        if (success) {
          success();
        }
      } else if (failure) {
        failure("Unknown error");
      }
      startBufferTimer();
    });
    return;
  }
  std::vector<std::string> deleted = dao.destroy(identifiers);
  count_ = dao.count();
  const double largestRadius = dao.maxRadius();
  const auto given = static_cast<int64_t>(identifiers.size());
  onMain([this, deleted = std::move(deleted), given, largestRadius, success = std::move(success),
          failure = std::move(failure)] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    largestRadius_ = largestRadius;
    // Without a location no evaluation follows to stop the regions.
    const bool unregister = !enabled_ || !lastLocation_;
    bool changed = false;
    for (const std::string& identifier : deleted) {
      polygonGeofencingService_->stopMonitoring(identifier);
      changed = didDeleteGeofence(identifier, unregister) || changed;
    }
    if (changed) {
      persistPresence();
    }
    // The continuous updates serve only dwells.
    if (isUpdatingLocation_ && !isLoitering()) {
      stopUpdatingLocation();
    }
    if (static_cast<int64_t>(deleted.size()) == given) {
      if (success) {
        success();
      }
    } else if (failure) {
      failure(fmt::format("deleted {} of {} geofences", deleted.size(), given));
    }
    startBufferTimer();
  });
}

// --- Platform transitions ---------------------------------------------------

void GXGeofenceManager::didEnterRegion(platform::PlatformLocationManager& /*manager*/,
                                       const platform::CircularRegion& region) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  std::optional<std::string> identifier = geofenceIdentifier(region.identifier());
  if (!identifier) {
    return;
  }
  GXLogTagged(Info, On, "{}", *identifier);
  handleGeofenceEvent(region, GXGeofenceEvent::kActionEnter);
}

void GXGeofenceManager::didExitRegion(platform::PlatformLocationManager& /*manager*/,
                                      const platform::CircularRegion& region) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  std::optional<std::string> identifier = geofenceIdentifier(region.identifier());
  if (!identifier) {
    return;
  }
  exitRegion(region, *identifier);
}

void GXGeofenceManager::exitRegion(const platform::CircularRegion& region,
                                   const std::string& geofenceIdentifier) {
  GXLogTagged(Info, Off, "{}", geofenceIdentifier);
  // Every DWELL of the geofence, also one still waiting for its fix: none
  // may follow its EXIT.
  cancelLoiteringForRegion(geofenceIdentifier);
  handleGeofenceEvent(region, GXGeofenceEvent::kActionExit);
  // Also when the exit was a repeat: a cancelled dwell must not come back.
  persistPresence();
}

void GXGeofenceManager::didStartMonitoringForRegion(platform::PlatformLocationManager& /*manager*/,
                                                    const platform::CircularRegion& region) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  std::optional<std::string> identifier = geofenceIdentifier(region.identifier());
  // An undecided geofence waits for a fix taken since it was added: the last
  // location may be older than that.
  // As any proof of an entry, only a fix whose whole accuracy lies inside:
  // one merely centred inside may be the last of a visit already left.
  if (!lastLocation_ || !region.notifyOnEntry() || !identifier ||
      undecided_.contains(*identifier) ||
      !region.containsCoordinate(lastLocation_->latitude, lastLocation_->longitude)) {
    return;
  }
  if (!isWhollyInside(*lastLocation_, region)) {
    // Its platform exit, should one come, tells that it held the device.
    if (!inside_.contains(*identifier) && !initial_.contains(*identifier)) {
      mayHold_.insert_or_assign(*identifier, region);
    }
    return;
  }
  // A geofence not watched from the start was crossed into while its region
  // was not registered: that is no initial entry, whatever the
  // configuration says.
  if (GXConfig::sharedInstance().geofenceInitialTriggerEntry() || !initial_.contains(*identifier)) {
    handleGeofenceEvent(region, GXGeofenceEvent::kActionEnter);
    return;
  }
  // Without initial entry a circle waits for a fix to prove the device
  // inside; a polygon is tested from now on, without its first ENTER.
  std::shared_ptr<const GXGeofence> geofence = GeofenceDAO::sharedInstance().find(*identifier);
  if (geofence && geofence->isPolygon()) {
    handleGeofenceEvent(region, GXGeofenceEvent::kActionEnter, Entry::Initial);
  }
}

bool GXGeofenceManager::acceptCrossing(const platform::CircularRegion& region,
                                       const std::string& geofenceIdentifier, bool enter) {
  auto known = inside_.find(geofenceIdentifier);
  if ((known != inside_.end()) == enter) {
    return false;
  }
  initial_.erase(geofenceIdentifier);
  undecided_.erase(geofenceIdentifier);
  mayHold_.erase(geofenceIdentifier);
  if (enter) {
    inside_.emplace(geofenceIdentifier, Presence{region, fixesSeen_});
  } else {
    inside_.erase(known);
    lastExitAfter_.insert_or_assign(geofenceIdentifier, fixesSeen_);
  }
  return true;
}

bool GXGeofenceManager::mayBeInside(const platform::LocationFix& fix,
                                    const platform::CircularRegion& circle) {
  return platform::Geodesy::distance(fix.latitude, fix.longitude, circle.latitude(),
                                     circle.longitude()) <=
         circle.radius() + std::max(0.0, fix.horizontalAccuracy);
}

bool GXGeofenceManager::isWhollyInside(const platform::LocationFix& fix,
                                       const platform::CircularRegion& circle) {
  return platform::Geodesy::distance(fix.latitude, fix.longitude, circle.latitude(),
                                     circle.longitude()) +
             std::max(0.0, fix.horizontalAccuracy) <
         circle.radius();
}

platform::CircularRegion GXGeofenceManager::circleOf(const GXGeofence& geofence) {
  platform::CircularRegion circle(geofence.latitude(), geofence.longitude(), geofence.radius(),
                                  regionIdentifier(geofence.identifier()));
  circle.setNotifyOnEntry(true);
  circle.setNotifyOnExit(true);
  return circle;
}

void GXGeofenceManager::updatePresence(const platform::LocationFix& fix, uint64_t arrival,
                                       const std::vector<std::shared_ptr<GXGeofence>>& selected) {
  const bool firstLook = std::exchange(firstLookPending_, false);
  looked_ = true;
  const size_t initialBefore = initial_.size();
  const size_t undecidedBefore = undecided_.size();
  std::erase_if(undecided_, [&](const auto& entry) REQUIRES_MAIN {
    const auto& [identifier, added] = entry;
    if (arrival <= added.since) {
      return false;
    }
    if (mayBeInside(fix, added.circle)) {
      initial_.insert_or_assign(identifier, added.circle);
    }
    return true;
  });
  // Selected or not: a mark kept while the device is away would swallow the
  // entry of its return.
  std::erase_if(initial_, [&](const auto& entry) { return !mayBeInside(fix, entry.second); });
  std::erase_if(mayHold_, [&](const auto& entry) { return !mayBeInside(fix, entry.second); });
  std::erase_if(lastExitAfter_, [&](const auto& entry) { return entry.second < arrival; });
  // The selection reads no vertices: a polygon is seen here as its circle,
  // the region the platform watches, and its polygon service decides the
  // rest once the circle holds the device.
  for (const std::shared_ptr<GXGeofence>& geofence : selected) {
    const std::string& identifier = geofence->identifier();
    if (undecided_.contains(identifier)) {
      continue;
    }
    const platform::CircularRegion circle = circleOf(*geofence);
    if (!mayBeInside(fix, circle)) {
      continue;
    }
    if (firstLook) {
      initial_.insert_or_assign(identifier, circle);
    }
    if (isWhollyInside(fix, circle) && !inside_.contains(identifier) &&
        !polygonGeofencingService_->isUnderTest(identifier) &&
        !lastExitAfter_.contains(identifier)) {
      proveInside(*geofence, fix);
    }
  }
  // The platform reports no exit for a region that is not registered, nor
  // for one registered while the device was already outside. Only a fix
  // taken after the entry, whose whole accuracy lies outside, proves the
  // device left.
  std::vector<std::pair<std::string, platform::CircularRegion>> left;
  for (auto& [identifier, presence] : inside_) {
    if (arrival <= presence.since) {
      continue;
    }
    if (!mayBeInside(fix, presence.circle)) {
      left.emplace_back(identifier, presence.circle);
    } else if (isWhollyInside(fix, presence.circle)) {
      presence.moved = false;
    }
  }
  for (const auto& [identifier, circle] : left) {
    exitRegion(circle, identifier);
    // Still inside when the geofence is no longer stored, or is now a
    // polygon (a circle replaced while inside): its service had the exit.
    if (inside_.erase(identifier) > 0) {
      persistPresence();
    }
  }
  if (firstLook || initial_.size() != initialBefore || undecided_.size() != undecidedBefore) {
    persistPresence();
  }
}

void GXGeofenceManager::proveInside(const GXGeofence& geofence, const platform::LocationFix& fix) {
  const platform::CircularRegion circle = circleOf(geofence);
  const bool initial = initial_.contains(geofence.identifier()) &&
                       !GXConfig::sharedInstance().geofenceInitialTriggerEntry();
  GXLogDebug("{} holds the whole fix {}", geofence.identifier(), GXLocation::describe(fix));
  handleGeofenceEvent(circle, GXGeofenceEvent::kActionEnter,
                      initial ? Entry::Initial : Entry::Crossing);
}

bool GXGeofenceManager::didStoreGeofence(const GXGeofence& geofence, bool sameCircle) {
  const std::string& identifier = geofence.identifier();
  if (auto known = inside_.find(identifier); known != inside_.end()) {
    // Replaced while inside: the device has not left, yet from now on it is
    // the new circle it is inside or leaves, registered or not.
    const platform::CircularRegion circle = circleOf(geofence);
    if (sameCircle || (known->second.circle.latitude() == circle.latitude() &&
                       known->second.circle.longitude() == circle.longitude() &&
                       known->second.circle.radius() == circle.radius())) {
      return false;
    }
    known->second.circle = circle;
    // The fix at hand may be older than the replacement: the device may
    // have moved into the new circle since, and only a later fix tells.
    known->second.since = fixesSeen_;
    known->second.moved = true;
    return true;
  }
  if (sameCircle) {
    // Known outside, or still to be decided as an initial entry: either stays.
    return false;
  }
  // Added where the device may stand inside it: its first entry is an
  // initial one, which the first fix taken since decides. A manager still to
  // take its first look at a presence of its own has that look decide.
  const bool presenceKnown = looked_;
  bool changed = initial_.erase(identifier) > 0;
  if (presenceKnown) {
    undecided_.insert_or_assign(identifier, Presence{circleOf(geofence), fixesSeen_});
    changed = true;
  }
  // Without a presence of its own nothing is written: the next start's first
  // look must still find none.
  return changed;
}

bool GXGeofenceManager::didDeleteGeofence(const std::string& geofenceIdentifier, bool unregister) {
  const bool pending = cancelEvents(geofenceIdentifier, false);
  // Queued before `ready`: a removed geofence reports nothing more.
  std::erase_if(eventQueue_, [&](const std::shared_ptr<const GXGeofenceEvent>& event) {
    return event->identifier() == geofenceIdentifier;
  });
  lastExitAfter_.erase(geofenceIdentifier);
  mayHold_.erase(geofenceIdentifier);
  const bool known = inside_.erase(geofenceIdentifier) + initial_.erase(geofenceIdentifier) +
                         undecided_.erase(geofenceIdentifier) >
                     0;
  if (unregister) {
    if (std::optional<platform::CircularRegion> region =
            monitoredRegion(regionIdentifier(geofenceIdentifier))) {
      stopMonitoringGeofence(*region);
    }
  }
  return known || pending;
}

void GXGeofenceManager::stopMonitoringRemovedGeofences() {
  GeofenceDAO& dao = GeofenceDAO::sharedInstance();
  for (const platform::CircularRegion& region : locationManager_->monitoredRegions()) {
    std::optional<std::string> identifier = geofenceIdentifier(region.identifier());
    if (identifier && !dao.exists(*identifier)) {
      GXLogTagged(Info, Off, "STOP MONITORING {}", *identifier);
      stopMonitoringGeofence(region);
      removedAtStart_.push_back(*identifier);
    }
  }
}

void GXGeofenceManager::loadPresence() {
  std::optional<platform::Dictionary> saved =
      GXConfig::userDefaults().dictionaryForKey(kPresenceKey);
  if (!saved) {
    return;
  }
  // Written before the first look (a removal, a crossing or an event of a
  // process that ended before it looked), it tells nothing of what held the
  // device from the start.
  const platform::Dictionary looked = saved->value("looked", platform::Dictionary(true));
  looked_ = !looked.is_boolean() || looked.get<bool>();
  // {identifier: [latitude, longitude, radius]}; an older process wrote a
  // fourth number, its own clock's, which tells this one nothing: every fix
  // this process gets is later than what the last one decided.
  auto loadCircles =
      [&saved](
          const char* key,
          const std::function<void(const std::string&, const platform::CircularRegion&)>& into) {
        const platform::Dictionary circles = saved->value(key, platform::Dictionary::object());
        if (!circles.is_object()) {
          return;
        }
        for (const auto& [identifier, circle] : circles.items()) {
          if (!circle.is_array() || (circle.size() != 3 && circle.size() != 4) ||
              !std::all_of(circle.begin(), circle.end(),
                           [](const platform::Dictionary& v) { return v.is_number(); })) {
            continue;
          }
          platform::CircularRegion region(circle[0].get<double>(), circle[1].get<double>(),
                                          circle[2].get<double>(), regionIdentifier(identifier));
          region.setNotifyOnEntry(true);
          region.setNotifyOnExit(true);
          into(identifier, region);
        }
      };
  loadCircles("inside", [this](const std::string& identifier, const platform::CircularRegion& c)
                            REQUIRES_MAIN {
                              inside_.emplace(identifier, Presence{c, 0});
                            });
  loadCircles("undecided", [this](const std::string& identifier, const platform::CircularRegion& c)
                               REQUIRES_MAIN {
                                 undecided_.emplace(identifier, Presence{c, 0});
                               });
  loadCircles("initial", [this](const std::string& identifier, const platform::CircularRegion& c)
                             REQUIRES_MAIN { initial_.emplace(identifier, c); });
  // An older process kept the marks as identifiers: their circles are the
  // stored ones.
  const platform::Dictionary marks = saved->value("initial", platform::Dictionary::object());
  if (marks.is_array()) {
    for (const platform::Dictionary& identifier : marks) {
      if (!identifier.is_string()) {
        continue;
      }
      if (std::shared_ptr<const GXGeofence> geofence =
              GeofenceDAO::sharedInstance().find(identifier.get<std::string>())) {
        initial_.emplace(geofence->identifier(), circleOf(*geofence));
      }
    }
  }
  const platform::Dictionary pending = saved->value("pending", platform::Dictionary::array());
  if (pending.is_array()) {
    for (const platform::Dictionary& entry : pending) {
      restoreEvent(entry);
    }
  }
  resumeEvents();
}

namespace {

bool allNumbers(const platform::Dictionary& list, size_t size) {
  return list.is_array() && list.size() == size &&
         std::all_of(list.begin(), list.end(),
                     [](const platform::Dictionary& v) { return v.is_number(); });
}

}  // namespace

void GXGeofenceManager::restoreEvent(const platform::Dictionary& entry) {
  if (!entry.is_object()) {
    return;
  }
  const platform::Dictionary identifier = entry.value("identifier", platform::Dictionary());
  const platform::Dictionary action = entry.value("action", platform::Dictionary());
  const platform::Dictionary circle = entry.value("circle", platform::Dictionary());
  const platform::Dictionary timestamp = entry.value("timestamp", platform::Dictionary());
  if (!identifier.is_string() || !action.is_string() || !allNumbers(circle, 3) ||
      !timestamp.is_number()) {
    return;
  }
  const std::string name = action.get<std::string>();
  if (name != GXGeofenceEvent::kActionEnter && name != GXGeofenceEvent::kActionExit &&
      name != GXGeofenceEvent::kActionDwell) {
    return;
  }
  // A geofence removed meanwhile reports nothing more.
  std::shared_ptr<const GXGeofence> geofence =
      GeofenceDAO::sharedInstance().find(identifier.get<std::string>());
  if (!geofence || geofence->isPolygon()) {
    return;
  }
  platform::CircularRegion region(circle[0].get<double>(), circle[1].get<double>(),
                                  circle[2].get<double>(),
                                  regionIdentifier(geofence->identifier()));
  region.setNotifyOnEntry(true);
  region.setNotifyOnExit(true);
  auto event = std::make_shared<GXGeofenceEvent>(geofence, region, name);
  event->setTimestamp(timestamp.get<double>());
  const platform::Dictionary loitering = entry.value("loitering", platform::Dictionary());
  if (event->isDwell() && allNumbers(loitering, 5)) {
    platform::LocationFix fix;
    fix.latitude = loitering[1].get<double>();
    fix.longitude = loitering[2].get<double>();
    fix.horizontalAccuracy = loitering[3].get<double>();
    fix.timestamp = loitering[4].get<double>();
    startLoitering(event, fix, loitering[0].get<double>());
  }
  events_.push_back(std::move(event));
}

void GXGeofenceManager::resumeEvents() {
  if (events_.empty()) {
    return;
  }
  GXLogTagged(Info, Notice, "Resuming {} geofence events of the last process", events_.size());
  if (isLoitering()) {
    startUpdatingLocation();
  }
  // A crossing still to confirm, or a dwell still to start, waits for a fix.
  if (std::any_of(events_.begin(), events_.end(),
                  [](const GXGeofenceEventRef& event) { return !event->isLoitering(); })) {
    requestLocation();
  }
}

void GXGeofenceManager::startLoitering(const GXGeofenceEventRef& event,
                                       const platform::LocationFix& fix,
                                       std::optional<double> since) {
  std::weak_ptr<bool> life = life_;
  auto callback = [this, life] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    if (life.expired()) {
      return;
    }
    stopUpdatingLocation();
    requestLocation();
  };
  if (since) {
    event->resumeLoiteringAt(fix, *since, std::move(callback));
  } else {
    event->startLoiteringAt(fix, std::move(callback));
  }
}

void GXGeofenceManager::persistPresence() {
  // What the next process continues from: the presence after every crossing
  // accepted so far, and the events still waiting for their fix or their
  // dwell, which that process confirms. A crossing of a process that ends
  // before its fix is so neither lost nor taken for a repeat.
  auto circles = [](const auto& from, auto circleOfEntry) {
    platform::Dictionary out = platform::Dictionary::object();
    for (const auto& entry : from) {
      const platform::CircularRegion& circle = circleOfEntry(entry.second);
      out[entry.first] =
          platform::Dictionary::array({circle.latitude(), circle.longitude(), circle.radius()});
    }
    return out;
  };
  auto ofPresence = [](const Presence& presence) -> const platform::CircularRegion& {
    return presence.circle;
  };
  platform::Dictionary pending = platform::Dictionary::array();
  for (const GXGeofenceEventRef& event : events_) {
    const platform::CircularRegion& circle =
        event->region() ? *event->region()
                        : platform::CircularRegion(
                              event->geofence()->latitude(), event->geofence()->longitude(),
                              event->geofence()->radius(), regionIdentifier(event->identifier()));
    platform::Dictionary entry{
        {"identifier", event->identifier()},
        {"action", event->action()},
        {"circle",
         platform::Dictionary::array({circle.latitude(), circle.longitude(), circle.radius()})},
        {"timestamp", event->timestamp()}};
    if (event->isLoitering() && event->triggerLocation()) {
      const platform::LocationFix& fix = *event->triggerLocation();
      // [since, latitude, longitude, accuracy, fix time]
      entry["loitering"] =
          platform::Dictionary::array({event->loiteringSince(), fix.latitude, fix.longitude,
                                       fix.horizontalAccuracy, fix.timestamp});
    }
    pending.push_back(std::move(entry));
  }
  const platform::Dictionary presence{
      {"inside", circles(inside_, ofPresence)},
      {"initial", circles(initial_,
                          [](const platform::CircularRegion& circle)
                              -> const platform::CircularRegion& { return circle; })},
      {"undecided", circles(undecided_, ofPresence)},
      {"pending", std::move(pending)},
      {"looked", looked_}};
  // Flushed at once, as the polygon inside-flags are: a presence left in the
  // write-behind buffer dies with a killed process. Only a change is written.
  platform::UserDefaults& defaults = GXConfig::userDefaults();
  if (defaults.dictionaryForKey(kPresenceKey) == presence) {
    return;
  }
  defaults.setObject(kPresenceKey, presence);
  defaults.synchronize();
}

void GXGeofenceManager::handleGeofenceEvent(const platform::CircularRegion& region,
                                            const std::string& action, Entry entry) {
  std::optional<std::string> identifier = geofenceIdentifier(region.identifier());
  if (!identifier) {
    return;
  }
  std::shared_ptr<const GXGeofence> geofence = GeofenceDAO::sharedInstance().find(*identifier);
  if (!geofence) {
    return;
  }
  const bool enter = action == GXGeofenceEvent::kActionEnter;
  if (geofence->isPolygon()) {
    initial_.erase(*identifier);
    if (enter) {
      polygonGeofencingService_->didEnterRegion(
          geofence, entry == Entry::Initial ? lastLocation_ : std::nullopt);
    } else {
      polygonGeofencingService_->didExitRegion(geofence);
    }
    return;
  }
  // The platform reports the exit of a region only when it held the device:
  // a geofence that was still to be decided, or marked initial on an
  // ambiguous fix, held it, and that visit is owed its ENTER (unless
  // initial entries are off) before its EXIT. No DWELL: the exit ends it.
  if (!enter && !inside_.contains(*identifier) &&
      (initial_.contains(*identifier) || undecided_.contains(*identifier) ||
       mayHold_.contains(*identifier))) {
    // Registered on a fix centred inside it, it was crossed into unwatched.
    const bool reported =
        GXConfig::sharedInstance().geofenceInitialTriggerEntry() || mayHold_.contains(*identifier);
    acceptCrossing(region, *identifier, true);
    if (reported && geofence->notifyOnEntry()) {
      createEvent(geofence, region, GXGeofenceEvent::kActionEnter);
    }
  }
  // Compared with the geofence's presence, whatever it reports: a repeated
  // callback is dropped, an entry after an unreported exit is not.
  if (!acceptCrossing(region, *identifier, enter)) {
    GXLogDebug("Ignored repeated {} of {}", action, *identifier);
    return;
  }
  if (entry == Entry::Initial) {
    GXLogDebug("{} holds the device from the start: no initial entry", *identifier);
  } else if (enter) {
    if (geofence->notifyOnEntry()) {
      createEvent(geofence, region, GXGeofenceEvent::kActionEnter);
    }
    if (geofence->notifyOnDwell()) {
      createEvent(geofence, region, GXGeofenceEvent::kActionDwell);
    }
  } else if (geofence->notifyOnExit()) {
    createEvent(geofence, region, GXGeofenceEvent::kActionExit);
  }
  // After the event is made: a crossing still waiting for its fix is not
  // yet what the next process continues from.
  persistPresence();
}

void GXGeofenceManager::createEvent(const std::shared_ptr<const GXGeofence>& geofence,
                                    const platform::CircularRegion& region,
                                    const std::string& action) {
  for (const GXGeofenceEventRef& pending : events_) {
    if (pending->action() == action && pending->identifier() == geofence->identifier()) {
      return;
    }
  }
  events_.push_back(std::make_shared<GXGeofenceEvent>(geofence, region, action));
  requestLocation();
}

// --- Fixes ------------------------------------------------------------------

void GXGeofenceManager::requestLocation() {
  if (isRequestingLocation_) {
    return;
  }
  LocationAuthorization::requestLocationAuthorization(locationManager_);
  isRequestingLocation_ = true;
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyBest);
  locationManager_->requestLocation();
  GXLogTagged(Info, On, "");
}

void GXGeofenceManager::setFixJudgement(FixJudgement judgement) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  fixJudgement_ = std::move(judgement);
}

void GXGeofenceManager::didUpdateLocations(platform::PlatformLocationManager& /*manager*/,
                                           const std::vector<platform::LocationFix>& locations) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (locations.empty()) {
    return;
  }
  const platform::LocationFix fix = locations.back();
  if (!GXConfig::sharedInstance().enabled()) {
    // Stopping ends any one-shot request too; a flag left set would keep
    // every later transition from asking for its fix.
    isRequestingLocation_ = false;
    stopUpdatingLocation();
    return;
  }
  // A refused fix is no answer: a one-shot request asks for the next.
  if (fixJudgement_ && !fixJudgement_(fix)) {
    if (isRequestingLocation_) {
      isRequestingLocation_ = false;
      requestLocation();
    }
    return;
  }
  if (isRequestingLocation_) {
    isRequestingLocation_ = false;
    GXLogTagged(Verbose, Dump, "- requestLocation\n📍{}", GXLocation::describe(fix));
    if (isUpdatingLocation_) {
      stopUpdatingLocation();
    } else {
      locationManager_->stopUpdatingLocation();
    }
    evaluateEvents(fix, arrivalOf(fix));
    if (isLoitering()) {
      startUpdatingLocation();
    }
    return;
  }
  if (!isUpdatingLocation_) {
    setLocation(fix, GXConfig::sharedInstance().isMoving());
    return;
  }
  // While a dwell runs, updates only keep the app awake: its timer ends it.
  if (!isLoitering()) {
    stopUpdatingLocation();
  }
}

void GXGeofenceManager::evaluateEvents(const platform::LocationFix& location, uint64_t arrival) {
  if (isEvaluatingEvents_) {
    return;
  }
  isEvaluatingEvents_ = true;
  // A listener called while firing may change the pending list: work on a
  // snapshot and skip what is gone meanwhile.
  const std::vector<GXGeofenceEventRef> snapshot = events_;
  bool changed = false;
  for (const GXGeofenceEventRef& event : snapshot) {
    if (std::find(events_.begin(), events_.end(), event) == events_.end()) {
      continue;
    }
    if (event->isDwell()) {
      if (!event->isLoitering()) {
        // A dwell started outside would hold as far out as that fix lies;
        // it waits for a fix inside, or ends with the exit.
        const platform::CircularRegion circle =
            event->region() ? *event->region() : circleOf(*event->geofence());
        if (!circle.containsCoordinate(location.latitude, location.longitude)) {
          requestLocation();
          continue;
        }
        startUpdatingLocation();
        startLoitering(event, location, std::nullopt);
        changed = true;
        continue;
      }
      if (!event->isFinishedLoitering()) {
        continue;
      }
      removeEvent(event);
      changed = true;
      if (!isStillStored(*event)) {
        event->cancel();
      } else if (event->isLoiteringAt(location)) {
        fireGeofenceEvent(event);
      } else if (event->region()) {
        // Stopped so that the next evaluation registers the region again
        // and looks where the device is: an exit the platform did not
        // report is found there.
        if (std::optional<platform::CircularRegion> region =
                monitoredRegion(event->region()->identifier())) {
          stopMonitoringGeofence(*region);
        }
      }
      continue;
    }
    removeEvent(event);
    event->setTriggerLocation(location);
    fireGeofenceEvent(event);
    changed = true;
  }
  if (changed) {
    persistPresence();
  }
  // Not while stopped: the fix would stay behind as the last location, and
  // the next start would evaluate where the device was minutes before.
  if (events_.empty() && !willEvaluateProximity_ && enabled_) {
    evaluateProximityAfter(location, arrival, kReevaluationDelay);
  }
  isEvaluatingEvents_ = false;
}

void GXGeofenceManager::removeEvent(const GXGeofenceEventRef& event) {
  std::erase(events_, event);
}

bool GXGeofenceManager::isStillStored(const GXGeofenceEvent& event) {
  return GeofenceDAO::sharedInstance().exists(event.identifier());
}

bool GXGeofenceManager::isLoitering() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return std::any_of(events_.begin(), events_.end(),
                     [](const GXGeofenceEventRef& event) { return event->isLoitering(); });
}

void GXGeofenceManager::didFailWithError(platform::PlatformLocationManager& /*manager*/,
                                         const platform::Error& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogWarn("{} {}: {}", error.domain, error.code, error.message);
  isRequestingLocation_ = false;
  if (events_.empty()) {
    return;
  }
  if (lastLocation_) {
    GXLogWarn("Evaluating geofence events with last-known location: {}",
              GXLocation::describe(lastLocation_));
    evaluateEvents(*lastLocation_, lastLocationArrival_);
  } else {
    GXLogWarn(
        "Well this sucks:  we have {} outstanding geofence events waiting for a location but "
        "location-services failed!",
        events_.size());
  }
}

void GXGeofenceManager::didChangeAuthorizationStatus(platform::PlatformLocationManager& /*manager*/,
                                                     platform::LocationAuthorizationStatus status) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  const bool authorized = status == platform::LocationAuthorizationStatus::AuthorizedAlways ||
                          status == platform::LocationAuthorizationStatus::AuthorizedWhenInUse;
  if (!authorized || events_.empty()) {
    return;
  }
  GXLogWarn("Found outstanding geofence events waiting for a location");
  isRequestingLocation_ = false;
  requestLocation();
}

void GXGeofenceManager::didPauseLocationUpdates(platform::PlatformLocationManager& /*manager*/) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Off, "");
  GXLog::sharedInstance().notify("GXGeofenceManager paused location updates",
                                 GXConfig::sharedInstance().debug());
  stopUpdatingLocation();
}

// --- Stationary -------------------------------------------------------------

void GXGeofenceManager::didBecomeStationary(const platform::LocationFix& location) {
  onMain([this, location] { didBecomeStationaryOnMain(location); });
}

void GXGeofenceManager::didBecomeStationaryOnMain(const platform::LocationFix& location) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  isRequestingLocation_ = false;
  if (!events_.empty()) {
    GXLogTagged(Info, Notice,
                "GXGeofenceManager became stationary with outstanding loitering timers.  Firing "
                "all loitering geofences");
  }
  const std::vector<GXGeofenceEventRef> snapshot = events_;
  for (const GXGeofenceEventRef& event : snapshot) {
    if (!event->isLoitering() ||
        std::find(events_.begin(), events_.end(), event) == events_.end()) {
      continue;
    }
    removeEvent(event);
    if (!isStillStored(*event)) {
      event->cancel();
    } else if (event->isLoiteringAt(location)) {
      // Ends by firing: no cancel to report.
      event->endLoitering();
      fireGeofenceEvent(event);
    }
  }
  persistPresence();
  if (!events_.empty()) {
    evaluateEvents(location, arrivalOf(location));
  }
}

// --- Firing -----------------------------------------------------------------

void GXGeofenceManager::fireGeofenceEvent(const GXGeofenceEventRef& event) {
  if (!event) {
    return;
  }
  onMain([this, event] { fireGeofenceEventOnMain(event); });
}

void GXGeofenceManager::fireGeofenceEventOnMain(const GXGeofenceEventRef& event) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& config = GXConfig::sharedInstance();
  std::string text = fmt::format("📢{} Geofence: {}", event->action(), event->identifier());
  GXLogTagged(Verbose, Header, "{}", text);
  const bool debug = config.debug();
  GXLog::sharedInstance().playSound(
      event->action() == GXGeofenceEvent::kActionExit ? kExitSound : kEnterSound, debug);
  GXLog::sharedInstance().notify(text, debug);
  persist(*event);
  if (enabled_) {
    deliver(event);
  } else {
    eventQueue_.push_back(event);
  }
}

void GXGeofenceManager::persist(const GXGeofenceEvent& event) {
  GXConfig& config = GXConfig::sharedInstance();
  const int64_t mode = config.persistMode();
  if (mode != 2 && mode != -1) {
    return;
  }
  const std::shared_ptr<const GXLocation>& location = event.location();
  if (!location) {
    GXLogWarn("Geofence event {} {} has no location to store", event.action(), event.identifier());
    return;
  }
  if (config.hasPluginForEvent(GXPersistEvent::kPlugin)) {
    GXPersistEvent::post(GXPersistEvent::object(*location), this);
    return;
  }
  if (config.maxRecordsToPersist() == 0) {
    return;
  }
  if (LocationDAO::sharedInstance().create(*location)) {
    GXLogTagged(Info, Ok, "INSERT: {}", location->uuid());
    if (config.autoSync()) {
      GXHttpService::sharedInstance().flush();
    }
  }
}

void GXGeofenceManager::deliver(const std::shared_ptr<const GXGeofenceEvent>& event) {
  std::any value = event;
  geofenceListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(value); });
}

void GXGeofenceManager::cancelLoiteringForRegion(const std::string& geofenceIdentifier) {
  cancelEvents(geofenceIdentifier, true);
}

bool GXGeofenceManager::cancelEvents(const std::optional<std::string>& geofenceIdentifier,
                                     bool dwellsOnly) {
  const std::vector<GXGeofenceEventRef> snapshot = events_;
  bool removed = false;
  for (const GXGeofenceEventRef& event : snapshot) {
    if ((dwellsOnly && !event->isDwell()) ||
        (geofenceIdentifier && event->identifier() != *geofenceIdentifier)) {
      continue;
    }
    // Only a started dwell has anything to cancel; cancelling the others
    // would report a dwell that never was.
    if (event->isLoitering()) {
      event->cancel();
    }
    removeEvent(event);
    removed = true;
  }
  return removed;
}

std::optional<platform::CircularRegion> GXGeofenceManager::monitoredRegion(
    const std::string& regionId) const {
  for (const platform::CircularRegion& region : locationManager_->monitoredRegions()) {
    if (region.identifier() == regionId) {
      return region;
    }
  }
  return std::nullopt;
}

// --- Registering ------------------------------------------------------------

void GXGeofenceManager::startMonitoringGeofence(const GXGeofence& geofence) {
  platform::CircularRegion region(geofence.latitude(), geofence.longitude(), geofence.radius(),
                                  regionIdentifier(geofence.identifier()));
  // Both ways for every geofence: an exit the geofence does not report must
  // still reach the manager, or the next entry would look like a repeat and
  // a dwell would not be cancelled. The notify flags decide the events.
  region.setNotifyOnEntry(true);
  region.setNotifyOnExit(true);
  GXLogTagged(Info, On, "{}", geofence.identifier());
  if (auto known = inside_.find(geofence.identifier());
      known != inside_.end() && !sameCircle(known->second.circle, region)) {
    known->second.circle = region;
    persistPresence();
  }
  locationManager_->startMonitoringForRegion(region);
}

void GXGeofenceManager::stopMonitoringGeofence(const platform::CircularRegion& region) {
  // A dwell ends only with an exit or the geofence's removal: a region
  // swapped out of the selection, or replaced, keeps it running.
  locationManager_->stopMonitoringForRegion(region);
}

void GXGeofenceManager::stopMonitoringGeofences() {
  GXLogTagged(Info, Off, "");
  for (const platform::CircularRegion& region : locationManager_->monitoredRegions()) {
    std::optional<std::string> identifier = geofenceIdentifier(region.identifier());
    if (!identifier) {
      continue;
    }
    GXLogTagged(Info, Off, "{}", *identifier);
    locationManager_->stopMonitoringForRegion(region);
  }
}

void GXGeofenceManager::startUpdatingLocation() {
  if (isUpdatingLocation_) {
    return;
  }
  GXConfig& config = GXConfig::sharedInstance();
  LocationAuthorization::requestLocationAuthorization(locationManager_);
  locationManager_->setDistanceFilter(platform::kDistanceFilterNone);
  locationManager_->setActivityType(static_cast<platform::ActivityType>(config.activityType()));
  locationManager_->setDesiredAccuracy(kContinuousAccuracy);
  locationManager_->setPausesLocationUpdatesAutomatically(true);
  locationManager_->startUpdatingLocation();
  isUpdatingLocation_ = true;
  startMonitoringSignificantLocationChanges();
  GXLogTagged(Info, On, "");
}

void GXGeofenceManager::stopUpdatingLocation() {
  locationManager_->stopUpdatingLocation();
  isUpdatingLocation_ = false;
  if (isRequestingLocation_) {
    // Stopping updates also cancels the platform's one-shot request: ask
    // again, or the events waiting for it would wait forever.
    locationManager_->requestLocation();
  }
  if (isMonitoringSignificantChanges_) {
    stopMonitoringSignificantLocationChanges();
  }
  GXLogTagged(Info, Off, "");
}

void GXGeofenceManager::startMonitoringSignificantLocationChanges() {
  if (isMonitoringSignificantChanges_) {
    return;
  }
  isMonitoringSignificantChanges_ = true;
  locationManager_->startMonitoringSignificantLocationChanges();
  GXLogTagged(Info, On, "");
}

void GXGeofenceManager::stopMonitoringSignificantLocationChanges() {
  isMonitoringSignificantChanges_ = false;
  locationManager_->stopMonitoringSignificantLocationChanges();
  platform::NotificationCenter::shared().post(
      GXEngineNames::kStopMonitoringSignificantLocationChangesNotification,
      platform::Dictionary::object(), this);
}

// --- Listeners --------------------------------------------------------------

GXCallbackRef GXGeofenceManager::onGeofence(GeofenceListener listener) {
  GXLogInfo("");
  return geofenceListeners_.add(GXCallback::make(
      GXCallback::successOf<std::shared_ptr<const GXGeofenceEvent>>(std::move(listener)), nullptr));
}

GXCallbackRef GXGeofenceManager::onGeofencesChange(GeofencesChangeListener listener) {
  GXLogInfo("");
  return geofencesChangeListeners_.add(GXCallback::make(
      GXCallback::successOf<std::shared_ptr<const GXGeofencesChangeEvent>>(std::move(listener)),
      nullptr));
}

ListenerSet<GXCallback>* GXGeofenceManager::getListeners(const std::string& event) {
  if (event == kGeofencesChangeEvent) {
    return &geofencesChangeListeners_;
  }
  if (event == kGeofenceEvent) {
    return &geofenceListeners_;
  }
  return nullptr;
}

void GXGeofenceManager::un(const std::string& event, const GXCallbackRef& callback) {
  ListenerSet<GXCallback>* set = getListeners(event);
  if (!set) {
    GXLogError("Unknown event {}", event);
    return;
  }
  if (set->remove(callback)) {
    GXLogInfo("Removed {} event listener", event);
  } else {
    GXLogWarn("Failed to remove listener for {} event (NOT FOUND)", event);
  }
}

void GXGeofenceManager::removeListeners() {
  geofencesChangeListeners_.removeAll();
  geofenceListeners_.removeAll();
}

}  // namespace gx
