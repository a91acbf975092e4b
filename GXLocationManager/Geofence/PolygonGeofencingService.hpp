#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Geofence/GXGeofenceEvent.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"

namespace gx {

// Decides entry into and exit from polygon geofences. The platform monitors
// only circles, so the geofence manager monitors each polygon's enclosing
// circle and hands the polygon here when the circle is entered. From then on
// until the circle is left the polygon is "under test": a location manager
// of the service's own delivers fixes at the best accuracy, each is tested
// against the polygon with a ring of 16 probes, and a transition needs three
// consecutive confirming fixes. Inside, the probe ring is wider (twice the
// fix's accuracy, at most 50 m), so a polygon is left only clearly. ENTER,
// EXIT and DWELL (after the loitering delay) go to `onGeofence` as
// `GXGeofenceEvent`s. The inside flags are kept in user defaults under
// "GXPolygonGeofencingService:monitoredPolygons", and the running dwells and
// the entries not to report under "GXPolygonGeofencingService:carriedOver",
// so a restarted engine resumes where it stopped: a dwell with the rest of
// its delay.
//
// Own updates stop 1200 s after a polygon came under test unless a fix of
// 1 m/s or more came meanwhile, and when the platform pauses them; the
// engine's own fixes (`setLocation`) are tested while they are off.
//
// Owned by the geofence manager. All its state belongs to the main thread:
// create it, call it and destroy it there; every callback runs there.
class PolygonGeofencingService : public platform::LocationManagerDelegate {
 public:
  using OnGeofence = std::function<void(const GXGeofenceEventRef& event)>;

  static constexpr const char* kMonitoredPolygonsKey =
      "GXPolygonGeofencingService:monitoredPolygons";
  // {"initial": [identifier], "dwells": {identifier: [since, latitude,
  // longitude, accuracy, fix time]}}
  static constexpr const char* kCarriedOverKey = "GXPolygonGeofencingService:carriedOver";
  static constexpr int32_t kConfirmations = 3;
  // A fix counts for ENTER with its centre inside and at least this share of
  // its probes inside; for EXIT with its centre outside and no probe inside.
  static constexpr float kEntryConfidence = 0.4f;
  static constexpr float kExitConfidence = 0;
  static constexpr double kInsideToleranceCap = 50;
  static constexpr double kStopTimeout = 1200;
  // A fix at this speed (m/s) or faster cancels the stop timer.
  static constexpr double kStopTimeoutCancelSpeed = 1;
  static constexpr uint32_t kCircleEnteredSound = 1109;
  static constexpr uint32_t kCircleExitedSound = 1257;

  // Sets up its own location manager and listens to the configuration's
  // "isMoving". Nothing is under test until `start` or `didEnterRegion`.
  PolygonGeofencingService();
  // Stops its updates and timers; running dwells end unreported here, and
  // what is persisted stays for the next process.
  ~PolygonGeofencingService() override;
  PolygonGeofencingService(const PolygonGeofencingService&) = delete;
  PolygonGeofencingService& operator=(const PolygonGeofencingService&) = delete;

  // Resumes the persisted polygons whose geofences are still stored (the
  // others are dropped). Nothing when already started.
  //
  // The persisted flags are read once, before the first change of any: a
  // crossing, a removal or a fix before `start` (the app woken by a region)
  // adds to them instead of overwriting them, and the polygons they hold are
  // tested from then on.
  void start();
  // Ends every test and every dwell, stops its updates and empties the
  // persisted flags.
  void stop();
  // A fix from the engine's own location path; tested only while the service
  // is started, some polygon is under test and its own updates are off.
  void setLocation(const platform::LocationFix& fix);
  // The enclosing circle of the polygon `geofence` was entered: the polygon
  // comes under test (whether or not the service is started). `initialAt`:
  // the circle held the device when it came to be watched and initial entry
  // is off; when that fix lies inside the polygon, the device is inside from
  // the start and the ENTER the next fixes confirm is not reported (an
  // ENTER after a fix outside still is).
  void didEnterRegion(const std::shared_ptr<const GXGeofence>& geofence,
                      const std::optional<platform::LocationFix>& initialAt = std::nullopt);
  // The enclosing circle was left. Inside the polygon, an exit run under way
  // is reported at once with its first fix; with none, the next fix reports
  // the exit. Then the polygon leaves the test. Starts the service first when
  // tracking is enabled.
  void didExitRegion(const std::shared_ptr<const GXGeofence>& geofence);
  // Ends the test of one polygon, with its confirmation run and its dwell;
  // also when its geofence is removed. Harmless for one not under test.
  void stopMonitoring(const std::string& identifier);
  // The geofence manager no longer monitors the polygon's circle (the
  // selection dropped it). Outside the polygon, its test ends; inside, it
  // ends with the EXIT the fixes confirm. A later crossing into the circle
  // starts it again.
  void didStopMonitoringRegion(const std::string& identifier);
  // The stored geofence was replaced: a polygon under test is tested against
  // its new vertices from the next fix on, keeping its inside state; one that
  // is no longer a stored polygon leaves the test.
  void didReplaceGeofence(const std::string& identifier);

  // Where the service's ENTER, EXIT and DWELL events go; called on the main
  // thread. Both safe from any thread.
  void setOnGeofence(OnGeofence callback) EXCLUDES(onGeofenceMutex_);
  OnGeofence onGeofence() const EXCLUDES(onGeofenceMutex_);

  // State. The three collections are each guarded by a lock of their own, so
  // these are safe from any thread; the flags belong to the main thread.
  std::vector<std::string> monitoredIdentifiers() const EXCLUDES(monitoredPolygonsMutex_);
  // Whether the polygon is inside; false for one not under test.
  bool getPolygonState(const std::string& identifier) const EXCLUDES(monitoredPolygonsMutex_);
  bool isMonitoringPolygons() const EXCLUDES(monitoredPolygonsMutex_);
  bool isUnderTest(const std::string& identifier) const EXCLUDES(monitoredPolygonsMutex_);
  bool hasLoiteringEvent(const std::string& identifier) const EXCLUDES(loiteringEventsMutex_);
  bool enabled() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return enabled_;
  }
  bool isUpdatingLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return isUpdatingLocation_;
  }
  bool isMonitoringSignificantLocationChanges() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return isMonitoringSignificantLocationChanges_;
  }
  const std::shared_ptr<platform::PlatformLocationManager>& locationManager() const {
    return locationManager_;
  }

  // Callbacks of its own location manager; main thread.
  void didUpdateLocations(platform::PlatformLocationManager& manager,
                          const std::vector<platform::LocationFix>& locations) override;
  void didPauseLocationUpdates(platform::PlatformLocationManager& manager) override;
  void didResumeLocationUpdates(platform::PlatformLocationManager& manager) override;
  void didFailWithError(platform::PlatformLocationManager& manager,
                        const platform::Error& error) override;
  void didChangeAuthorizationStatus(platform::PlatformLocationManager& manager,
                                    platform::LocationAuthorizationStatus status) override;

 private:
  // Every manager of the app hears every region crossing; the geofence
  // manager decides what a crossing means, so the service's own manager
  // leaves them to these no-ops.
  using platform::LocationManagerDelegate::didEnterRegion;
  using platform::LocationManagerDelegate::didExitRegion;

  void startMonitoring(const std::shared_ptr<const GXGeofence>& geofence) REQUIRES_MAIN;
  void isInPolygon(const platform::LocationFix& fix) REQUIRES_MAIN;
  void handleGeofencingEvent(const std::shared_ptr<const GXGeofence>& geofence, bool didEnter,
                             const platform::LocationFix& location) REQUIRES_MAIN;
  GXGeofenceEventRef createLoiteringEvent(const std::shared_ptr<const GXGeofence>& geofence)
      EXCLUDES(loiteringEventsMutex_) REQUIRES_MAIN;
  GXGeofenceEventRef removeLoiteringEvent(const std::string& identifier)
      EXCLUDES(loiteringEventsMutex_) REQUIRES_MAIN;
  void clearLoiteringEvents() EXCLUDES(loiteringEventsMutex_) REQUIRES_MAIN;
  void handleDwellEvent(const std::shared_ptr<const GXGeofence>& geofence);
  // Starts the dwell of `geofence` at `fix`, or continues one an earlier
  // process began at `since`.
  void startDwell(const std::shared_ptr<const GXGeofence>& geofence,
                  const platform::LocationFix& fix, std::optional<double> since) REQUIRES_MAIN;
  // Fires the finished dwell of `identifier`, if one waits, with `fix`.
  void fireFinishedDwell(const std::string& identifier,
                         const platform::LocationFix& fix) REQUIRES_MAIN;

  void startUpdatingLocation(double accuracy) REQUIRES_MAIN;
  void stopUpdatingLocation() REQUIRES_MAIN;
  void startMonitoringSignificantLocationChanges() REQUIRES_MAIN;
  void stopMonitoringSignificantLocationChanges() REQUIRES_MAIN;
  void onMotionChange(bool moving);
  void setAllowsBackgroundLocationUpdates() REQUIRES_MAIN;

  void restorePersisted() REQUIRES_MAIN;
  void setPolygonState(const std::string& identifier, bool didEnter)
      EXCLUDES(monitoredPolygonsMutex_) REQUIRES_MAIN;
  void persistMonitoredPolygons() EXCLUDES(monitoredPolygonsMutex_) REQUIRES_MAIN;
  // Writes the running dwells and the initial-entry marks when they changed.
  void persistCarriedOver() EXCLUDES(loiteringEventsMutex_) REQUIRES_MAIN;
  void restoreCarriedOver() EXCLUDES(monitoredPolygonsMutex_) REQUIRES_MAIN;
  bool isQueuedForExit(const std::string& identifier) const
      EXCLUDES(exitEventQueueMutex_) REQUIRES_MAIN;

  void beginStopTimeout() REQUIRES_MAIN;
  void resetStopTimeout() REQUIRES_MAIN;
  void onStopTimeout();

  // Lets posted work and timers outliving this service do nothing.
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  platform::TimerRef stopTimeoutTimer_ GUARDED_BY_MAIN;
  std::shared_ptr<platform::PlatformLocationManager> locationManager_;

  mutable platform::Mutex monitoredPolygonsMutex_;
  std::map<std::string, bool> monitoredPolygons_ GUARDED_BY(monitoredPolygonsMutex_);
  mutable platform::Mutex exitEventQueueMutex_;
  std::vector<std::string> exitEventQueue_ GUARDED_BY(exitEventQueueMutex_);
  mutable platform::Mutex loiteringEventsMutex_;
  std::map<std::string, GXGeofenceEventRef> loiteringEvents_ GUARDED_BY(loiteringEventsMutex_);

  // Polygons under test whose circle the geofence manager no longer
  // monitors.
  std::set<std::string> circleUnmonitored_ GUARDED_BY_MAIN;
  // Polygons whose ENTER is not reported when the first fixes find the
  // device already inside (see `didEnterRegion`).
  std::set<std::string> initialEntry_ GUARDED_BY_MAIN;
  // What `persistCarriedOver` last wrote.
  std::optional<platform::Dictionary> carriedOver_ GUARDED_BY_MAIN;
  // The persisted flags were read (or emptied by `stop`).
  bool restored_ GUARDED_BY_MAIN = false;
  bool enabled_ GUARDED_BY_MAIN = false;
  bool isUpdatingLocation_ GUARDED_BY_MAIN = false;
  bool isMonitoringSignificantLocationChanges_ GUARDED_BY_MAIN = false;
  // The last fix tested, which a dwell reports when the device has none newer.
  std::optional<platform::LocationFix> lastTested_ GUARDED_BY_MAIN;

  mutable platform::Mutex onGeofenceMutex_;
  OnGeofence onGeofence_ GUARDED_BY(onGeofenceMutex_);

  // The configuration the "isMoving" listener was added to, so it is removed
  // from the same one even when tests have replaced the shared instance.
  GXConfig* config_ = nullptr;
  GXConfig::ListenerRef isMovingListener_;
};

}  // namespace gx
