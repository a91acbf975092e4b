#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Geofence/GXGeofenceEvent.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "GXLocationManager/Util/GXCallback.hpp"
#include "GXLocationManager/Util/GXGeofencesChangeEvent.hpp"
#include "GXLocationManager/Util/ListenerSet.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/CircularRegion.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"

namespace gx {

class PolygonGeofencingService;

// Turns the stored circular geofences into platform region monitoring, and
// the platform's region crossings into geofence events. The platform
// monitors at most 20 regions per app, shared with the engine's stationary
// region, so the manager keeps the nearest geofences registered (all of them
// while 18 or fewer are stored, else the 19 whose boundaries are nearest, so
// every geofence the device is inside is among them) and selects again as
// the device moves. Every crossing is confirmed with a fresh fix before it
// becomes an ENTER, EXIT or DWELL event; events are stored like locations and
// handed to the "geofence" listeners, or queued until `ready` while the
// manager is stopped. Changes of the registered set go to the
// "geofenceschange" listeners. Polygon geofences are monitored by their
// enclosing circle and handed to the polygon service it owns.
//
// The engine facade owns the one instance. Its own platform location manager
// serves region monitoring, one-shot fixes, short continuous updates while a
// dwell is confirmed, and significant-change monitoring. All state belongs to
// the main thread: operations called elsewhere are posted there in call
// order, and every listener and result callback runs there. Create it, and
// destroy it, on the main thread.
class GXGeofenceManager : public platform::LocationManagerDelegate {
 public:
  using GeofenceListener = std::function<void(const std::shared_ptr<const GXGeofenceEvent>&)>;
  using GeofencesChangeListener =
      std::function<void(const std::shared_ptr<const GXGeofencesChangeEvent>&)>;
  using Success = std::function<void()>;
  using Failure = std::function<void(const std::string& message)>;

  static constexpr const char* kGeofenceEvent = "geofence";
  static constexpr const char* kGeofencesChangeEvent = "geofenceschange";

  static constexpr double kDefaultProximityRadius = 1000;
  // Added to the largest stored radius when the configured proximity radius
  // would not reach past it.
  static constexpr double kProximityRadiusMargin = 200;
  // Up to this many stored geofences are all registered; above it the
  // nearest kMaximumRegions are, leaving one region of the platform's 20 for
  // the engine's stationary region.
  static constexpr int64_t kRegisterAllThreshold = 18;
  static constexpr int64_t kMaximumRegions = 19;
  static constexpr double kBufferInterval = 0.2;
  static constexpr double kEvaluationInterval = 10;
  static constexpr double kReevaluationDelay = 1;
  // A previous fix worse than this (metres) is replaced by a better one at once.
  static constexpr double kPoorAccuracy = 100;
  static constexpr double kContinuousAccuracy = 100;
  static constexpr double kDistanceFilter = 1000;
  // User-defaults key of the presence kept across processes.
  static constexpr const char* kPresenceKey = "GXGeofenceManager:presence";

  static constexpr uint32_t kEnterSound = 1025;
  static constexpr uint32_t kExitSound = 1026;

  // Main thread. Reads the stored geofence count.
  GXGeofenceManager();
  // Main thread. Stops the timers and ends a held background task; regions
  // stay with the platform.
  ~GXGeofenceManager() override;
  GXGeofenceManager(const GXGeofenceManager&) = delete;
  GXGeofenceManager& operator=(const GXGeofenceManager&) = delete;

  // Starts evaluating: takes the configured proximity radius and starts the
  // polygon service. Nothing more when already started.
  void start();
  // Stops everything the manager started (its regions, fixes, updates and
  // significant-change monitoring unless the scheduler runs, the polygon
  // service), drops pending and queued events and reports an empty change
  // to the "geofenceschange" listeners.
  void stop();
  // The engine's one-time start-up: delivers the events queued while the
  // manager was stopped to the "geofence" listeners.
  void ready();

  // Every location of the engine. Evaluates the selection when the fix is
  // better, the moving state changed, 10 s passed since the last evaluation,
  // in geofences-only mode, or for the first fix. Also hands the fix to the
  // polygon service.
  void setLocation(const platform::LocationFix& location, bool isMoving);
  // `radius` when it is larger than the largest stored radius, else that
  // radius plus 200 m, so a registered geofence is never out of reach; then
  // evaluates when a location is known.
  void setProximityRadius(double radius);
  // Which fixes of its own location updates it may evaluate: the engine's
  // judgement, so that a glitch decides no geofence's presence. Main thread.
  using FixJudgement = std::function<bool(const platform::LocationFix&)>;
  void setFixJudgement(FixJudgement judgement);
  double proximityRadius() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return proximityRadius_;
  }

  // Stores the geofences (replacing any of the same identifier) on the
  // calling thread; monitors them from the next evaluation (0.2 s later).
  // Answers on the main thread: success, or failure with "No geofences
  // provided" (on the calling thread), the identifier of a single geofence
  // that could not be stored, or "Created N of M geofences" when fewer were
  // stored, in which case the stored ones are still monitored.
  void create(const std::vector<std::shared_ptr<GXGeofence>>& geofences, Success success,
              Failure failure);
  // Deletes the identified geofences in one transaction on the calling
  // thread, or every geofence for an empty list. Their pending events, and
  // those queued for `ready`, end at once; their regions are stopped by the
  // next evaluation, or at once when none follows (stopped, or no location
  // yet). Answers on the main thread: success, or failure with "deleted N of
  // M geofences" or, when deleting all failed, "Unknown error".
  void destroy(const std::vector<std::string>& identifiers, Success success, Failure failure);

  // The device became stationary at `location`: pending dwells end now,
  // firing those still within reach.
  void didBecomeStationary(const platform::LocationFix& location);

  // Whether 18 or more geofences are stored; read from memory. Safe from any
  // thread. The engine asks it in geofences-only mode to keep a stationary
  // region as its trigger to select again. The threshold sits one below the
  // selection's: at exactly 18 every geofence is still registered and the
  // selection cannot change, yet the answer is already true, which costs
  // only a stationary region the engine did not need.
  bool isInfiniteMonitoring() const { return count_.load() > kRegisterAllThreshold - 1; }
  // Whether any pending event's dwell timer was started.
  bool isLoitering() const;

  // Listener registration; the answer is the token for `un`. Safe from any
  // thread. Listeners are called on the main thread.
  GXCallbackRef onGeofence(GeofenceListener listener);
  GXCallbackRef onGeofencesChange(GeofencesChangeListener listener);
  // The set of "geofence" or "geofenceschange"; null for any other name.
  ListenerSet<GXCallback>* getListeners(const std::string& event);
  // Removes `callback` from the set of `event`; logs when it was not there or
  // the name is unknown. Safe from any thread.
  void un(const std::string& event, const GXCallbackRef& callback);
  void removeListeners();

  // Stores the event as the configured persist mode says and hands it to the
  // "geofence" listeners, or queues it while the manager is stopped. The
  // polygon service's events arrive here too.
  void fireGeofenceEvent(const GXGeofenceEventRef& event);

  // The region identifier of a geofence, and the geofence identifier of a
  // region of this manager (none for any other region).
  static std::string regionIdentifier(const std::string& geofenceIdentifier);
  static std::optional<std::string> geofenceIdentifier(const std::string& regionIdentifier);

  // State, main thread.
  bool enabled() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return enabled_;
  }
  bool evaluated() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return evaluated_;
  }
  int64_t count() const { return count_.load(); }
  size_t pendingEventCount() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return events_.size();
  }
  size_t queuedEventCount() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return eventQueue_.size();
  }
  bool isUpdatingLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return isUpdatingLocation_;
  }
  bool isRequestingLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return isRequestingLocation_;
  }
  bool isMonitoringSignificantChanges() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return isMonitoringSignificantChanges_;
  }
  bool willEvaluateProximity() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return willEvaluateProximity_;
  }
  const std::optional<platform::LocationFix>& lastLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return lastLocation_;
  }
  const std::shared_ptr<platform::PlatformLocationManager>& locationManager() const {
    return locationManager_;
  }
  PolygonGeofencingService& polygonGeofencingService() { return *polygonGeofencingService_; }

  // Platform callbacks of its own location manager; main thread.
  void didEnterRegion(platform::PlatformLocationManager& manager,
                      const platform::CircularRegion& region) override;
  void didExitRegion(platform::PlatformLocationManager& manager,
                     const platform::CircularRegion& region) override;
  void didStartMonitoringForRegion(platform::PlatformLocationManager& manager,
                                   const platform::CircularRegion& region) override;
  void didUpdateLocations(platform::PlatformLocationManager& manager,
                          const std::vector<platform::LocationFix>& locations) override;
  void didFailWithError(platform::PlatformLocationManager& manager,
                        const platform::Error& error) override;
  void didChangeAuthorizationStatus(platform::PlatformLocationManager& manager,
                                    platform::LocationAuthorizationStatus status) override;
  void didPauseLocationUpdates(platform::PlatformLocationManager& manager) override;

 private:
  // Runs `work` now on main, or posts it there keeping call order.
  void onMain(std::function<void()> work);
  static double radiusReaching(double radius, double largestStoredRadius);
  void startOnMain();
  void stopOnMain();
  void didBecomeStationaryOnMain(const platform::LocationFix& location);
  void fireGeofenceEventOnMain(const GXGeofenceEventRef& event);

  // `arrival` numbers the fix in the order fixes reached the manager (see
  // `fixesSeen_`).
  void evaluateProximity(const std::optional<platform::LocationFix>& location,
                         uint64_t arrival) REQUIRES_MAIN;
  // The arrival number of `fix`: that of the last location when it is the
  // same fix handed in again, else the next one.
  uint64_t arrivalOf(const platform::LocationFix& fix) REQUIRES_MAIN;
  // The geofences to register at `fix`, and the stored count it saw.
  std::vector<std::shared_ptr<GXGeofence>> selectGeofences(const platform::LocationFix& fix,
                                                           int64_t& count) REQUIRES_MAIN;
  // Of the geofences whose centre lies within `reach` metres, the
  // kMaximumRegions whose boundary is nearest (deepest inside first).
  std::vector<std::shared_ptr<GXGeofence>> nearestBoundaries(const platform::LocationFix& fix,
                                                             double reach) REQUIRES_MAIN;
  // Each candidate with its distance from `fix` to its boundary (negative
  // inside).
  static std::vector<std::pair<double, std::shared_ptr<GXGeofence>>> rankedByBoundary(
      const platform::LocationFix& fix, std::vector<std::shared_ptr<GXGeofence>> candidates);
  // Registers the selection and unregisters the regions it dropped; answers
  // the change for the "geofenceschange" listeners.
  void reconcileRegions(const std::vector<std::shared_ptr<GXGeofence>>& selected,
                        std::vector<std::shared_ptr<const GXGeofence>>& on,
                        std::vector<std::string>& off) REQUIRES_MAIN;
  void notifyGeofencesChange(std::vector<std::shared_ptr<const GXGeofence>> on,
                             std::vector<std::string> off, int64_t count) REQUIRES_MAIN;
  void evaluateProximityAfter(const platform::LocationFix& location, uint64_t arrival,
                              double delay) REQUIRES_MAIN;
  void onReevaluationTimer();
  void startBufferTimer() REQUIRES_MAIN;
  void onEvaluate();
  void fireGeofencesChange(std::vector<std::shared_ptr<const GXGeofence>> on,
                           std::vector<std::string> off) REQUIRES_MAIN;

  // How an entry came to be known.
  enum class Entry {
    // A crossing: reported as the notify flags say.
    Crossing,
    // The device stood inside when the geofence first came to be watched,
    // with initial entry off: the presence is kept, nothing is reported, a
    // polygon is tested without its first ENTER.
    Initial,
  };
  void handleGeofenceEvent(const platform::CircularRegion& region, const std::string& action,
                           Entry entry = Entry::Crossing) REQUIRES_MAIN;
  // The device left `region`, told by the platform or found by an evaluation.
  void exitRegion(const platform::CircularRegion& region,
                  const std::string& geofenceIdentifier) REQUIRES_MAIN;
  // False when the crossing does not change the geofence's presence: an
  // entry while inside, an exit while outside.
  bool acceptCrossing(const platform::CircularRegion& region, const std::string& geofenceIdentifier,
                      bool enter) REQUIRES_MAIN;
  // After the selection at `fix`: a fix whose whole accuracy lies inside a
  // selected geofence proves the device inside, one wholly outside any
  // geofence it was inside proves it left; each is reported as a crossing.
  void updatePresence(const platform::LocationFix& fix, uint64_t arrival,
                      const std::vector<std::shared_ptr<GXGeofence>>& selected) REQUIRES_MAIN;
  void proveInside(const GXGeofence& geofence, const platform::LocationFix& fix) REQUIRES_MAIN;
  // The geofence was added or replaced; `sameCircle` when it replaced one
  // of the same centre and radius. An addition is left undecided (see
  // `undecided_`). Answers whether the presence changed; the caller writes
  // it, once for a whole batch.
  bool didStoreGeofence(const GXGeofence& geofence, bool sameCircle) REQUIRES_MAIN;
  // Whether `fix` leaves any doubt that it lies outside `circle`.
  static bool mayBeInside(const platform::LocationFix& fix, const platform::CircularRegion& circle);
  // Whether the whole accuracy of `fix` lies inside `circle`.
  static bool isWhollyInside(const platform::LocationFix& fix,
                             const platform::CircularRegion& circle);
  static platform::CircularRegion circleOf(const GXGeofence& geofence);
  void loadPresence() REQUIRES_MAIN;
  // An event an earlier process left waiting; dropped when unreadable or its
  // geofence is gone.
  void restoreEvent(const platform::Dictionary& entry) REQUIRES_MAIN;
  // The restored events wait for a fix, their dwells for the rest of their delay.
  void resumeEvents() REQUIRES_MAIN;
  // Starts `event`'s dwell at `fix`, or continues one begun at `since`.
  void startLoitering(const GXGeofenceEventRef& event, const platform::LocationFix& fix,
                      std::optional<double> since) REQUIRES_MAIN;
  void persistPresence() REQUIRES_MAIN;
  // The geofence was deleted: its events, presence and region go. Answers
  // whether the presence changed; the caller writes it, once for a batch.
  bool didDeleteGeofence(const std::string& geofenceIdentifier, bool unregister) REQUIRES_MAIN;
  // Regions of this manager whose geofence is no longer stored (removed by
  // a process that ended before its next evaluation).
  void stopMonitoringRemovedGeofences() REQUIRES_MAIN;
  void createEvent(const std::shared_ptr<const GXGeofence>& geofence,
                   const platform::CircularRegion& region, const std::string& action) REQUIRES_MAIN;
  void requestLocation() REQUIRES_MAIN;
  void evaluateEvents(const platform::LocationFix& location, uint64_t arrival) REQUIRES_MAIN;
  // Ends every DWELL of the geofence, started or still waiting for its fix.
  void cancelLoiteringForRegion(const std::string& geofenceIdentifier) REQUIRES_MAIN;
  // Cancels and removes the pending events of one geofence, or of all with
  // none given, or only its DWELLs; answers whether any was pending.
  bool cancelEvents(const std::optional<std::string>& geofenceIdentifier,
                    bool dwellsOnly) REQUIRES_MAIN;
  // Whether a finished dwell may still fire: its geofence is still stored.
  static bool isStillStored(const GXGeofenceEvent& event);
  std::optional<platform::CircularRegion> monitoredRegion(const std::string& regionId) const
      REQUIRES_MAIN;
  void removeEvent(const GXGeofenceEventRef& event) REQUIRES_MAIN;
  void persist(const GXGeofenceEvent& event) REQUIRES_MAIN;
  void deliver(const std::shared_ptr<const GXGeofenceEvent>& event) REQUIRES_MAIN;

  void startMonitoringGeofence(const GXGeofence& geofence) REQUIRES_MAIN;
  void stopMonitoringGeofence(const platform::CircularRegion& region) REQUIRES_MAIN;
  void stopMonitoringGeofences() REQUIRES_MAIN;
  void startUpdatingLocation() REQUIRES_MAIN;
  void stopUpdatingLocation() REQUIRES_MAIN;
  void startMonitoringSignificantLocationChanges() REQUIRES_MAIN;
  void stopMonitoringSignificantLocationChanges() REQUIRES_MAIN;

  // Lets posted work and timers outliving this manager do nothing.
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  std::shared_ptr<platform::PlatformLocationManager> locationManager_;
  std::unique_ptr<PolygonGeofencingService> polygonGeofencingService_;

  // Kept in memory because the engine asks `isInfiniteMonitoring` on every
  // fix; refreshed right after every store change and by the buffer timer.
  std::atomic<int64_t> count_{0};

  // Main thread.
  double proximityRadius_ GUARDED_BY_MAIN = kDefaultProximityRadius;
  // The largest stored radius, read when the store changes: it bounds how far
  // beyond the nearest centres a nearer boundary may lie.
  double largestRadius_ GUARDED_BY_MAIN = 0;
  platform::TimerRef bufferTimer_ GUARDED_BY_MAIN;
  platform::TimerRef reevaluationTimer_ GUARDED_BY_MAIN;
  BackgroundTaskManager::TaskId reevaluationTask_ GUARDED_BY_MAIN =
      BackgroundTaskManager::kInvalidTask;
  std::optional<double> lastEvaluatedAt_ GUARDED_BY_MAIN;
  std::vector<GXGeofenceEventRef> events_ GUARDED_BY_MAIN;
  std::vector<std::shared_ptr<const GXGeofenceEvent>> eventQueue_ GUARDED_BY_MAIN;
  // The geofences the device is inside since their last reported ENTER
  // (checked before the notify flags are looked at, so a repeated callback
  // is dropped while a real re-entry is not), with the circle it was decided
  // on. Kept while a region is dropped from the selection and registered
  // again, and across processes (user defaults, flushed at each change as the
  // polygon inside-flags are, together with the pending events, which the
  // next process confirms): a region registered again while the device is
  // inside reports no second entry, and the exit from a geofence whose
  // region is not watched is found by the evaluation. Forgotten for a
  // deleted geofence and at `stop`. A polygon's presence is its polygon
  // service's.
  struct Presence {
    platform::CircularRegion circle;
    // The arrival number of the last fix before it was decided: only later
    // fixes tell anything. 0 for one an earlier process decided.
    uint64_t since = 0;
    // Moved around the device by a replacement and not yet judged by a fix
    // wholly inside or outside it: every fix is evaluated until one is, not
    // only one an evaluation interval later.
    bool moved = false;
  };
  std::unordered_map<std::string, Presence> inside_ GUARDED_BY_MAIN;
  // Geofences the device may have stood inside when they first came to be
  // watched (at the first evaluation since `start`, or when added): the
  // first proof of the device inside is their initial entry, which the
  // configuration may suppress. Dropped once a fix shows the device outside.
  // Both collections hold only what the evaluation needs, so its cost does
  // not grow with the manager's history. With the circle each was marked on.
  std::unordered_map<std::string, platform::CircularRegion> initial_ GUARDED_BY_MAIN;
  // Geofences added (or moved) over a presence already known: the first
  // evaluated fix taken since the addition decides whether they are initial.
  // The fix at hand when they are added may be minutes old (a gap in
  // reception, geofences-only mode, a process that has not yet looked), and
  // the device may have crossed their boundary since. Until then they are
  // neither proved inside nor taken for crossed into by their registration.
  // Kept across processes with the presence.
  std::unordered_map<std::string, Presence> undecided_ GUARDED_BY_MAIN;
  // The first evaluation since `start` is still to come and no earlier
  // process left a presence to continue from.
  bool firstLookPending_ GUARDED_BY_MAIN = false;
  // A first look at where the device stands was taken, by this process or an
  // earlier one whose presence it continues (kept with the presence).
  bool looked_ GUARDED_BY_MAIN = false;
  // Fixes are told apart by the order they reached the manager, not by
  // their own dates, which may be off the clock by any amount: the count of
  // fixes seen, and the number of the last location.
  uint64_t fixesSeen_ GUARDED_BY_MAIN = 0;
  uint64_t lastLocationArrival_ GUARDED_BY_MAIN = 0;
  // Per geofence, the arrival number of the last fix before its last exit:
  // that fix, or an older one, proves no entry of it. Dropped once a later
  // fix is evaluated.
  std::unordered_map<std::string, uint64_t> lastExitAfter_ GUARDED_BY_MAIN;
  // Geofences registered on a fix centred inside them, yet not wholly: it
  // may be the last fix of a visit already left, or the device crossed in
  // while they were not watched. Only the platform's exit, which it reports
  // only for a region that held the device, tells the second apart. Dropped
  // at a fix wholly outside.
  std::unordered_map<std::string, platform::CircularRegion> mayHold_ GUARDED_BY_MAIN;
  // Regions the start unregistered, listed as "off" by the next evaluation.
  std::vector<std::string> removedAtStart_ GUARDED_BY_MAIN;
  bool isMoving_ GUARDED_BY_MAIN = false;
  bool enabled_ GUARDED_BY_MAIN = false;
  bool evaluated_ GUARDED_BY_MAIN = false;
  bool isUpdatingLocation_ GUARDED_BY_MAIN = false;
  bool isEvaluatingEvents_ GUARDED_BY_MAIN = false;
  bool isRequestingLocation_ GUARDED_BY_MAIN = false;
  FixJudgement fixJudgement_ GUARDED_BY_MAIN;
  bool isMonitoringSignificantChanges_ GUARDED_BY_MAIN = false;
  bool willEvaluateProximity_ GUARDED_BY_MAIN = false;
  std::optional<platform::LocationFix> lastLocation_ GUARDED_BY_MAIN;

  ListenerSet<GXCallback> geofencesChangeListeners_;
  ListenerSet<GXCallback> geofenceListeners_;
};

}  // namespace gx
