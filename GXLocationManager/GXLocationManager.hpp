#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Geofence/GXGeofenceEvent.hpp"
#include "GXLocationManager/Http/GXHttpService.hpp"
#include "GXLocationManager/Location/GXCurrentPositionRequest.hpp"
#include "GXLocationManager/Location/GXFixJudge.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Location/GXWatchPositionRequest.hpp"
#include "GXLocationManager/Location/LocationAuthorizationPresenter.hpp"
#include "GXLocationManager/Location/LocationManager.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "GXLocationManager/MotionDetector/GXMotionDetector.hpp"
#include "GXLocationManager/Schedule/GXSchedule.hpp"
#include "GXLocationManager/Schedule/GXScheduler.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "GXLocationManager/Util/DateFormatter.hpp"
#include "GXLocationManager/Util/GXActivityChangeEvent.hpp"
#include "GXLocationManager/Util/GXCallback.hpp"
#include "GXLocationManager/Util/GXEnabledChangeEvent.hpp"
#include "GXLocationManager/Util/GXGeofencesChangeEvent.hpp"
#include "GXLocationManager/Util/GXHeartbeatEvent.hpp"
#include "GXLocationManager/Util/GXHttpEvent.hpp"
#include "GXLocationManager/Util/GXPowerSaveChangeEvent.hpp"
#include "GXLocationManager/Util/GXProviderChangeEvent.hpp"
#include "GXLocationManager/Util/ListenerSet.hpp"
#include "GXLocationManager/Util/RPCEngine.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/CircularRegion.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "Platform/UI/ViewController.hpp"

namespace gx {

class GXGeofenceManager;
class GXScheduleEvent;

// The engine facade: the one object through which the script bridge, the
// server's remote commands and the engine's own parts drive tracking. It
// creates and wires the engine's components, watches the configuration, the
// application's lifecycle, the power state and the periodic background
// wake-ups, and owns the motion state machine (moving with continuous
// updates and stop detection, stationary with a monitored region and start
// detection) and the path of every fix to a location record that is stored,
// uploaded and handed to the listeners.
//
// One instance per process (`sharedInstance`), never destroyed: the
// test-only `resetForTesting` retires it instead. It owns the geofence
// manager and the three request managers; every other service is a shared
// instance.
//
// Threads: all engine state belongs to the main thread. Every public
// operation that touches it hops there first and returns once it has run,
// answers included; the store and log access answers its callbacks on main
// but runs its statements on the engine's background queue (the three
// counted ones on the caller's thread). Listener registration is safe from
// any thread; every listener is called on main. Operations marked "Main
// thread" are the engine's inner steps, public for its own parts and tests.
class GXLocationManager : public RPCEngine,
                          public LocationAuthorizationPresenter,
                          public platform::LocationManagerDelegate,
                          public std::enable_shared_from_this<GXLocationManager> {
 public:
  using FixRef = std::shared_ptr<const platform::LocationFix>;
  using LocationRef = std::shared_ptr<const GXLocation>;
  using LocationSuccess = std::function<void(const LocationRef&)>;
  using ErrorCallback = std::function<void(const platform::Error&)>;
  // A permission answer: the authorization status, or -1 for a request that
  // a newer one replaced.
  using StatusCallback = std::function<void(int32_t status)>;
  using ActivityChangeListener =
      std::function<void(const std::shared_ptr<const GXActivityChangeEvent>&)>;
  using ProviderChangeListener =
      std::function<void(const std::shared_ptr<const GXProviderChangeEvent>&)>;
  using HttpListener = std::function<void(const std::shared_ptr<const GXHttpEvent>&)>;
  using HeartbeatListener = std::function<void(const std::shared_ptr<const GXHeartbeatEvent>&)>;
  using ScheduleListener = std::function<void(const std::shared_ptr<const GXScheduleEvent>&)>;
  using PowerSaveChangeListener =
      std::function<void(const std::shared_ptr<const GXPowerSaveChangeEvent>&)>;
  using EnabledChangeListener =
      std::function<void(const std::shared_ptr<const GXEnabledChangeEvent>&)>;
  using GeofencesSuccess = std::function<void(const std::vector<std::shared_ptr<GXGeofence>>&)>;
  using GeofenceSuccess = std::function<void(const std::shared_ptr<GXGeofence>&)>;
  using MessageCallback = std::function<void(const std::string& message)>;
  using LocationsSuccess = std::function<void(const platform::Dictionary& locations)>;
  using BeforeInsertBlock = LocationDAO::BeforeInsertBlock;

  // Event names of the nine registries.
  static constexpr const char* kLocationEvent = "location";
  static constexpr const char* kMotionChangeEvent = "motionchange";
  static constexpr const char* kActivityChangeEvent = "activitychange";
  static constexpr const char* kProviderChangeEvent = "providerchange";
  static constexpr const char* kHttpEvent = "http";
  static constexpr const char* kHeartbeatEvent = "heartbeat";
  static constexpr const char* kScheduleEvent = "schedule";
  static constexpr const char* kPowerSaveChangeEvent = "powersavechange";
  static constexpr const char* kEnabledChangeEvent = "enabledchange";

  static constexpr uint64_t kBuildNumber = 388;
  static constexpr const char* kDateFormat = "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";
  // The name of the engine's wake-up listener.
  static constexpr const char* kWakeUpListenerName = "GXLocationManager";
  // User-defaults key of the odometer's reference coordinate.
  static constexpr const char* kOdometerCoordinateKey = "lastOdometerCoordinate";
  // User-defaults key of the last fix the engine believed, with its date:
  // the first fix of the next process is judged against it.
  static constexpr const char* kBelievedLocationKey = "GXLocationManager:believedLocation";
  static constexpr double kBelievedLocationInterval = 60;
  static constexpr int64_t kCurrentPositionAttempts = 3;
  static constexpr int64_t kWatchPositionAttempts = INT64_MAX;
  // Seconds a start-detection window lasts when a stationary engine may be
  // suspended soon (background launch, wake-up, running schedule).
  static constexpr double kStartDetectionWindow = 30;
  // A motionchange fix older than this (ms) waits for a fresher one during
  // the first kStaleWindow seconds of the acquisition.
  static constexpr int64_t kStaleLocationAge = 5000;
  static constexpr double kStaleWindow = 10;
  // Fixes this close in time (ms) to the last one are duplicates.
  static constexpr int64_t kDuplicateIntervalMs = 100;
  // Seconds by which a fix's lead on the device clock (its date less the
  // time it came) may change before the fixes' dates no longer order them.
  static constexpr double kClockTolerance = 0.5;
  static constexpr size_t kMedianAccuracyWindow = 11;
  static constexpr double kMinimumStationaryRadius = 200;
  static constexpr double kMinimumTerminateRadius = 150;
  static constexpr double kMaximumTerminateRadius = 1000;
  static constexpr double kMotionActivityDebounce = 0.5;
  // Shake-detection rates (s): while moving or in a start-detection window,
  // and while the heartbeat keeps a stationary engine awake.
  static constexpr float kShakeRate = 0.2f;
  static constexpr float kHeartbeatShakeRate = 1.0f;

  // The facade, created on first call (on the main thread: from elsewhere
  // the call waits for main). Safe from any thread.
  static GXLocationManager& sharedInstance();
  // The facade when one was created (and not retired since), or null;
  // creates nothing. For a host that asks the engine how it stands without
  // starting one. Main thread, where facades are made and retired.
  static std::shared_ptr<GXLocationManager> existing();
  // Test helper: retires the current facade (its observers, hooks, timers,
  // wake-up listener and installations go; it stays reachable and inert)
  // so that the next `sharedInstance` creates a fresh one. Main thread.
  static void resetForTesting();
  // Ends the engine's process, as the device ending the app does, so that the
  // next call starts a new one over the same files (the demo's relaunches and
  // the tests' "new process"): retires the facade, then resets every engine
  // singleton in dependency order (remote commands, scheduler, detector,
  // authorization, log, stores, user defaults and keychain reloaded from
  // their files, configuration, sync service, background tasks, polygons,
  // environment). What the old process still has under way (inserts, an
  // upload) finishes first, main running meanwhile, unless `stop` answers
  // true (none: never), when the reset goes on at once. The simulated world
  // and the main loop are left to the caller. Main thread.
  static void endProcessForRelaunch(const std::function<bool()>& stop = {});

  GXLocationManager(const GXLocationManager&) = delete;
  GXLocationManager& operator=(const GXLocationManager&) = delete;
  ~GXLocationManager() override;

  // --- Lifecycle operations -------------------------------------------------
  // The first call resets the configuration, applies `dictionary` and runs
  // `ready`; later calls only apply it (with a warning).
  void configure(const platform::Dictionary& dictionary);
  // Once per process: fires "providerchange", applies the reboot and
  // background-launch rules, then resumes the schedule or the tracking the
  // configuration remembers (replaying queued geofence events either way).
  void ready();
  // Starts location tracking (mode 1); "Already started (ignored)" when it
  // runs already.
  void start() override;
  // Starts geofences-only tracking (mode 0), leaving a moving state first.
  void startGeofences() override;
  void startSchedule() override;
  void stopSchedule() override;
  // Starts the engine in `trackingMode`; ignored on an unsupported OS and
  // after a background launch with `stopOnTerminate`.
  void doStart(int64_t trackingMode);
  void stop() override;
  // Switches between moving and stationary while tracking (always
  // stationary in geofences-only mode).
  void changePace(bool isMoving) override;
  // Asks for the configured location permission. `success` gets the status
  // at once when it already satisfies the request; otherwise exactly one
  // answer comes later: `success` with the status when authorized, else
  // `failure` with it, or `failure` with -1 when a newer request replaced
  // this one. Answers on the main thread.
  void requestPermission(StatusCallback success, StatusCallback failure);
  void requestTemporaryFullAccuracy(const std::string& purposeKey,
                                    std::function<void(int64_t accuracy)> success,
                                    ErrorCallback failure);
  // The configuration's dictionary form.
  platform::Dictionary getState();
  std::shared_ptr<const GXProviderChangeEvent> getProviderState();

  // --- Listener registries ---------------------------------------------------
  // What `success` receives: "location" and "motionchange" a LocationRef
  // ("location" listeners' `failure` gets the platform::Error of a failed
  // fix), the other events a std::shared_ptr<const ...Event> of their kind
  // (GXActivityChangeEvent, GXProviderChangeEvent, GXHttpEvent,
  // GXHeartbeatEvent, GXScheduleEvent, GXPowerSaveChangeEvent,
  // GXEnabledChangeEvent); the typed shortcuts below spell it out. The
  // answer is the token for `removeListener`; the same callbacks added twice
  // are two listeners. An unknown name registers nothing (warning) and
  // answers null. `failure` may be empty: listeners without one are skipped
  // for errors.
  GXCallbackRef on(const std::string& event, GXCallback::Success success,
                   GXCallback::Failure failure = {});
  GXCallbackRef onLocation(LocationSuccess success, ErrorCallback failure = {});
  GXCallbackRef onMotionChange(LocationSuccess success);
  GXCallbackRef onActivityChange(ActivityChangeListener success);
  GXCallbackRef onProviderChange(ProviderChangeListener success);
  GXCallbackRef onHttp(HttpListener success);
  GXCallbackRef onHeartbeat(HeartbeatListener success);
  GXCallbackRef onSchedule(ScheduleListener success);
  GXCallbackRef onPowerSaveChange(PowerSaveChangeListener success);
  GXCallbackRef onEnabledChange(EnabledChangeListener success);
  // Forwarded to the geofence manager and the sync service. On a retired
  // facade the geofence registrations answer null and removals do nothing.
  GXCallbackRef onGeofence(
      std::function<void(const std::shared_ptr<const GXGeofenceEvent>&)> success);
  GXCallbackRef onGeofencesChange(
      std::function<void(const std::shared_ptr<const GXGeofencesChangeEvent>&)> success);
  GXCallbackRef onConnectivityChange(GXHttpService::ConnectivityListener success);
  GXCallbackRef onAuthorization(GXHttpService::AuthorizationListener success);
  // Removes the listener registered under `callback` (one record of a
  // listener added twice); logs when the name is unknown or the listener is
  // not registered. `un` is the same.
  void removeListener(const std::string& event, const GXCallbackRef& callback);
  void un(const std::string& event, const GXCallbackRef& callback);
  // Empties the registry of `event` ("geofence" and "geofenceschange" both).
  void removeListeners(const std::string& event);
  void removeListeners();
  // The registry of one of the nine engine events; null (warning) otherwise.
  ListenerSet<GXCallback>* getListeners(const std::string& event);

  // --- Positions and odometer ------------------------------------------------
  void watchPosition(const std::shared_ptr<GXWatchPositionRequest>& request);
  void stopWatchPosition();
  // Answers `request` with a fix: a remembered one not older than its
  // `maximumAge` answers only this request at once; otherwise the running
  // acquisition (or a new one) answers every pending request.
  void getCurrentPosition(const std::shared_ptr<GXCurrentPositionRequest>& request);
  // Sets the odometer and answers `request` (5 samples, best accuracy, not
  // stored) with the odometer's reference fix while stationary, else a new one.
  void setOdometer(double meters, std::shared_ptr<GXCurrentPositionRequest> request) override;
  double getOdometer();

  // --- Geofences, stores, log, device ----------------------------------------
  // As the geofence manager answers them.
  void addGeofence(std::shared_ptr<GXGeofence> geofence, Success success, Failure failure) override;
  void addGeofences(std::vector<std::shared_ptr<GXGeofence>> geofences, Success success,
                    Failure failure) override;
  void removeGeofence(const std::string& identifier, Success success, Failure failure) override;
  // An empty list removes every geofence.
  void removeGeofences(std::vector<std::string> identifiers, Success success,
                       Failure failure) override;
  // Removes every geofence and answers nobody.
  void removeGeofences();
  // Answer on the main thread; the failure callbacks of `getGeofences` and
  // the other reads are never called.
  void getGeofences(GeofencesSuccess success, MessageCallback failure = {});
  // `failure` with "404" when no geofence has `identifier`.
  void getGeofence(const std::string& identifier, GeofenceSuccess success, MessageCallback failure);
  void geofenceExists(const std::string& identifier, std::function<void(bool)> callback);
  // On the caller's thread.
  int32_t getCount();
  bool destroyLocations();
  // `failure` with "" when the store fails; an unknown uuid deletes nothing
  // and succeeds.
  void destroyLocation(const std::string& uuid, Success success, MessageCallback failure);
  // Stores `dictionary` (a location in its JSON form) with its "timestamp",
  // or the current time with a warning when that is missing or does not
  // parse. `success` gets the uuid, `failure` "Insert failure".
  void insertLocation(const platform::Dictionary& dictionary, MessageCallback success,
                      MessageCallback failure);
  // With a url: an explicit upload run (the sync service answers). Without
  // one: hands every unlocked stored location to `success` and deletes them.
  // Answers on the main thread, a refusal while a run is busy included.
  void sync(LocationsSuccess success, ErrorCallback failure);
  // Every stored location; changes nothing.
  void getLocations(LocationsSuccess success, ErrorCallback failure = {});
  void setLogLevel(int64_t level);
  // The log text of `query`, on the main thread; `failure` gets
  // `GXLog::kReadCut` when termination came before it was read whole.
  void getLog(const LogQuery& query, MessageCallback success, MessageCallback failure = {});
  bool destroyLog();
  // As the log answers them: `emailLog` refuses a missing presenter or mail
  // account on the calling thread and answers the rest on main; `uploadLog`
  // answers on the HTTP client's thread (or the engine's long-work queue
  // when nothing is posted).
  void emailLog(const std::string& email, const LogQuery& query, Success success,
                MessageCallback failure);
  void uploadLog(const std::string& url, const LogQuery& query, Success success,
                 MessageCallback failure);
  // Writes `message` to the engine log at the level named ("info", "debug",
  // "notice", "error", "warn", "header", "on", "off", "ok"); any other name
  // writes nothing.
  void log(const std::string& level, const std::string& message);
  bool isAccelerometerAvailable();
  bool isGyroAvailable();
  bool isMagnetometerAvailable();
  bool isDeviceMotionAvailable();
  bool isMotionHardwareAvailable();
  void playSound(uint32_t soundId);
  bool isPowerSaveMode();
  // Forward to the background-task manager. Safe from any thread.
  BackgroundTaskManager::TaskId createBackgroundTask();
  void stopBackgroundTask(BackgroundTaskManager::TaskId identifier);

  // --- Properties --------------------------------------------------------------
  // Safe from any thread.
  bool enabled() const { return enabled_.load(); }
  bool isConfigured() const { return isConfigured_.load(); }
  bool isUpdatingLocation() const { return isUpdatingLocation_.load(); }
  bool isMonitoringSignificantLocationChanges() const {
    return isMonitoringSignificantLocationChanges_.load();
  }
  bool isLaunchedInBackground() const { return isLaunchedInBackground_.load(); }
  bool isAcquiringState() const { return isAcquiringState_.load(); }
  bool isAcquiringStationaryLocation() const { return isAcquiringStationaryLocation_.load(); }
  bool isAcquiringSpeed() const { return isAcquiringSpeed_.load(); }
  bool isHeartbeatEnabled() const { return isHeartbeatEnabled_.load(); }
  BackgroundTaskManager::TaskId preventSuspendTask() const { return preventSuspendTask_.load(); }
  int32_t currentMotionType() const { return currentMotionType_.load(); }
  // The presenter of the authorization alert and the log mail composer;
  // set by the bridge. Safe from any thread.
  std::shared_ptr<platform::ViewController> viewController() const override
      EXCLUDES(viewControllerMutex_);
  void setViewController(std::shared_ptr<platform::ViewController> controller)
      EXCLUDES(viewControllerMutex_);
  // Turns each record into what is announced or stored in its place (none:
  // nothing). Safe from any thread.
  BeforeInsertBlock beforeInsertBlock() const EXCLUDES(beforeInsertMutex_);
  void setBeforeInsertBlock(BeforeInsertBlock block) EXCLUDES(beforeInsertMutex_);

  // Main thread.
  const std::shared_ptr<platform::PlatformLocationManager>& locationManager() const {
    return locationManager_;
  }
  LocationManager& currentPositionManager() { return *currentPositionManager_; }
  LocationManager& watchPositionManager() { return *watchPositionManager_; }
  LocationManager& stateManager() { return *stateManager_; }
  GXGeofenceManager& geofenceManager() { return *geofenceManager_; }
  // Metres. Setting it also sets the platform manager's filter: the value
  // with the background indicator on, none otherwise (the engine then
  // filters by distance itself).
  double distanceFilter() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return distanceFilter_;
  }
  void setDistanceFilter(double metres);
  const FixRef& lastLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return lastLocation_;
  }
  const FixRef& stationaryLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return stationaryLocation_;
  }
  const FixRef& lastOdometerLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return lastOdometerLocation_;
  }
  const FixRef& bestLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return bestLocation_;
  }
  const std::optional<platform::CircularRegion>& stationaryRegion() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return stationaryRegion_;
  }
  const std::optional<double>& stoppedAt() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return stoppedAt_;
  }
  const std::optional<double>& suspendedAt() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return suspendedAt_;
  }
  const std::optional<double>& stopUpdatingLocationAt() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return stopUpdatingLocationAt_;
  }
  const std::optional<platform::Error>& locationError() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return locationError_;
  }
  bool stopOnNextStationary() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return stopOnNextStationary_;
  }
  double medianLocationAccuracy() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return medianLocationAccuracy_;
  }
  const std::vector<double>& locationAccuracyQueue() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return locationAccuracyQueue_;
  }
  const std::string& dateFormat() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return dateFormat_;
  }
  bool hasStopTimeoutTimer() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return stopTimeoutTimer_ != nullptr;
  }
  bool hasMotionTriggerTimer() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return motionTriggerTimer_ != nullptr;
  }
  bool hasStopDetectionDelayTimer() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return stopDetectionDelayTimer_ != nullptr;
  }
  bool hasStartDetectionTimer() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return startDetectionTimer_ != nullptr;
  }
  bool hasHeartbeatTimer() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return heartbeatTimer_ != nullptr;
  }
  // Seconds since 1970; 0 without a heartbeat timer.
  double heartbeatFireDate() const;
  size_t currentPositionRequestCount() const;
  // None until the first `watchPosition`, and after `stopWatchPosition`.
  std::optional<size_t> watchPositionRequestCount() const;
  bool hasPendingPermissionRequest() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return requestPermissionCallback_ != nullptr;
  }

  // --- Motion state machine (main thread) ----------------------------------------
  // The one transition between moving and stationary: starts the
  // motionchange acquisition that the pipeline ends.
  void setPace(bool isMoving);
  // Monitors the stationary region around `location` (at least 200 m in
  // location tracking mode, half the proximity radius in geofences-only mode,
  // widened by a poor accuracy) and turns standard updates off.
  void startMonitoringStationaryRegion(const FixRef& location, double radius);
  // Whether `location` lies farther than `stationaryRadius` from the
  // stationary location, accuracy taken off; false when there is nothing to
  // compare (no region, no stationary location, an invalid fix).
  bool locationIsBeyondStationaryRegion(const FixRef& location);
  bool locationIsGoodEnough(const FixRef& location);
  // The detector's callback.
  GXMotionDetector::MotionTypeChangedBlock createMotionTypeChangedHandler();
  void detectStopMotion(int32_t motionType, int32_t shakeCount);
  void detectStartMotion(int32_t motionType, int32_t shakeCount);
  void updateCurrentState();

  // --- Location pipeline (main thread) ---------------------------------------------
  // Drop (true) a fix nearer to the last one than the elastic filter while moving.
  bool applyDistanceFilter(const platform::LocationFix& location);
  // The configured filter grown by one multiple per 5 m/s of speed.
  double calculateDistanceFilter(float speed);
  void setLastLocation(const FixRef& location);
  void incrementOdometer(const FixRef& location);
  FixRef loadLastOdometerLocation();
  void clearLastOdometerLocation();
  // Routes a fix by location type (0 motionchange, 1 tracking, 2 current
  // position, 3 sample, 4 watch) to a record, the store and the listeners.
  void queue(const FixRef& location, int64_t type);
  void broadcastLocation(const LocationRef& record);
  void persistLocation(const LocationRef& record);
  // The later of the engine's last fix and the current-position manager's.
  FixRef getLastLocation();
  // `seconds` rounded to the nearest millisecond: compares time spans that
  // floating point leaves a hair short or long. A span beyond the range
  // answers the longest of its sign, NaN (no clock measures it) the longest.
  // Safe from any thread.
  static int64_t wholeMilliseconds(double seconds);

  // --- Platform update control (main thread) -----------------------------------------
  void startUpdatingLocation();
  void stopUpdatingLocation();
  void startMonitoringSignificantLocationChanges();
  void stopMonitoringSignificantLocationChanges();
  bool isSupportedOS();
  bool isInBackground();

  // --- Heartbeat, elapsed time, wake-ups (main thread) ---------------------------------
  void beginHeartbeat();
  void stopHeartbeat();
  // Delivers a beat the suspension made the timer miss, and restarts it.
  void evaluateHeartbeatTimer();
  bool shouldStopAfterElapsedMinutes();
  void startMonitoringBackgroundFetch();
  void stopMonitoringBackgroundFetch();

  // --- Platform callbacks of the engine's own manager (main thread) ----------------------
  void didUpdateLocations(platform::PlatformLocationManager& manager,
                          const std::vector<platform::LocationFix>& locations) override;
  void didFailWithError(platform::PlatformLocationManager& manager,
                        const platform::Error& error) override;
  void didChangeAuthorizationStatus(platform::PlatformLocationManager& manager,
                                    platform::LocationAuthorizationStatus status) override;
  void didExitRegion(platform::PlatformLocationManager& manager,
                     const platform::CircularRegion& region) override;
  void monitoringDidFailForRegion(platform::PlatformLocationManager& manager,
                                  const platform::CircularRegion& region,
                                  const platform::Error& error) override;
  void didPauseLocationUpdates(platform::PlatformLocationManager& manager) override;
  void didResumeLocationUpdates(platform::PlatformLocationManager& manager) override;

 private:
  GXLocationManager();
  // Creation after construction, so the facade can hand out pointers to itself.
  void init();
  static void createOnMain();
  // Undoes every installation and observation; the facade stays inert.
  void detach();
  // Runs `work` on main and returns once it ran; nothing once detached.
  void onMain(const std::function<void()>& work);
  // The first step of every public operation: off the main thread it runs
  // `again` (the same call) there, waits for it and answers true, so the
  // caller returns; on main it answers false and the caller goes on (and
  // its log lines carry its own name). True, and nothing runs, once the
  // facade is retired.
  bool hopToMain(const std::function<void()>& again);
  // The geofence manager for listener registrations and removals; null
  // (with a warning) once the facade is retired and has let go of it.
  GXGeofenceManager* listenerGeofenceManager();
  void registerConfigurationHooks() REQUIRES_MAIN;
  void addHook(ConfigKey key, std::function<void(const platform::Dictionary&)> hook) REQUIRES_MAIN;
  void applyElasticOrConfiguredFilter() REQUIRES_MAIN;
  void onDisableMotionActivityUpdates() REQUIRES_MAIN;
  void onSuspend();
  void onResume();
  void onDidBecomeActive();
  void onStopMonitoringSLC();
  void onAppTerminate();
  void didChangePowerMode();
  void observePowerState() REQUIRES_MAIN;
  void onBackgroundFetch(const std::string& taskId);
  void finishWakeUp(const std::string& taskId);
  void setAllowsBackgroundLocationUpdates() REQUIRES_MAIN;
  std::shared_ptr<const GXProviderChangeEvent> makeProviderChangeEvent(int32_t status);
  // Takes the request by value: callers pass the field itself, which this clears.
  void answerPermission(GXCallbackRef request);
  // An upgrade from when-in-use to always is still to be asked for, so the
  // first answer of a permission request is not yet the final one.
  static bool upgradeToAlwaysPending(int32_t status);
  void setBatteryMonitoring(bool enabled) REQUIRES_MAIN;

  // Motion state machine.
  void onMotionTypeChanged(int32_t motionType, int32_t shakeCount);
  void fireMotionActivityChangeEvent(const std::shared_ptr<const GXActivityChangeEvent>& event)
      REQUIRES_MAIN;
  // Re-centres on the current fix; `announce` broadcasts it as a motionchange.
  void recentreStationaryRegion(double radius, bool announce) REQUIRES_MAIN;
  void beginStopDetectionDelayTimer() REQUIRES_MAIN;
  void resetStopDetectionDelayTimer() REQUIRES_MAIN;
  void forgetStopDetectionDelayTimer() REQUIRES_MAIN;
  void startMotionTriggerTimer() REQUIRES_MAIN;
  void resetMotionTriggerTimer() REQUIRES_MAIN;
  void onMotionTrigger() REQUIRES_MAIN;
  void beginStopDetection() REQUIRES_MAIN;
  void endStopDetection() REQUIRES_MAIN;
  void resetStopTimeoutTimer() REQUIRES_MAIN;
  void onStopTimeout() REQUIRES_MAIN;
  // The stop timeout is over (on its timer or noticed late): stationary.
  void endStopTimeout() REQUIRES_MAIN;
  void beginStartDetection() REQUIRES_MAIN;
  void beginStartDetection(double seconds) REQUIRES_MAIN;
  void endStartDetection() REQUIRES_MAIN;
  void resetStartDetectionTimer() REQUIRES_MAIN;
  void onUpdateState(const FixRef& location, int64_t type) REQUIRES_MAIN;
  void endPreventSuspend() REQUIRES_MAIN;
  bool detectorReportsMoving() const REQUIRES_MAIN;
  platform::TimerRef scheduleTimer(double seconds, bool repeats,
                                   void (GXLocationManager::*fire)()) REQUIRES_MAIN;

  // Location pipeline. A fix of the engine's own manager: intake, the
  // duplicate gate, then the end of a motionchange acquisition or tracking.
  void processLocation(const FixRef& location, size_t batchSize) REQUIRES_MAIN;
  // The intake's checks and effects before the duplicate gate; false ends
  // the fix's processing.
  bool admitLocation(const FixRef& location, size_t batchSize) REQUIRES_MAIN;
  // False for a significant change while standard updates are off, after it
  // was checked for a stationary exit.
  bool takesMainPath(const FixRef& location) REQUIRES_MAIN;
  bool isDuplicate(const platform::LocationFix& location) REQUIRES_MAIN;
  // The one judgement of every fix, whichever door it came by: false for a
  // fix that nothing may use. A relocation too fast for any vehicle moves
  // the odometer's reference without a step.
  bool believe(const FixRef& location) REQUIRES_MAIN;
  // Whether the platform's own latest fix may be used (a region exit it
  // caused, a cached sample, a centre), changing nothing.
  bool isPlausible(const platform::LocationFix& location) REQUIRES_MAIN;
  // Writes the judgement's reference to user defaults: when `force`, or when the
  // last one written is older than kBelievedLocationInterval.
  void persistBelievedLocation(bool force) REQUIRES_MAIN;
  void restoreBelievedLocation() REQUIRES_MAIN;
  // Ends the running acquisition with `location` and routes the
  // motionchange; false when the fix was stale (the acquisition waits) or
  // the stationary position stopped tracking.
  bool acquireMotionchangeLocation(const FixRef& location) REQUIRES_MAIN;
  // False when the position stopped tracking (routed already).
  bool endStationaryAcquisition(const FixRef& result) REQUIRES_MAIN;
  void endSpeedAcquisition(const FixRef& result) REQUIRES_MAIN;
  // Stop detection for a stillness the detector reported before the engine
  // began moving.
  void detectStopAfterSpeedAcquisition() REQUIRES_MAIN;
  // A fix outside an acquisition: the elastic filter or a stationary exit,
  // then the tracking record.
  void trackLocation(const FixRef& location) REQUIRES_MAIN;
  void calculateMedianLocationAccuracy(double accuracy) REQUIRES_MAIN;
  void persistLastOdometerCoordinate(double latitude, double longitude) REQUIRES_MAIN;
  // `queue` for one current-position request alone (an answer from a
  // remembered fix), or for every pending one when `only` is null.
  void route(const FixRef& location, int64_t type,
             const std::shared_ptr<GXCurrentPositionRequest>& only) REQUIRES_MAIN;
  void answerCurrentPosition(const FixRef& location,
                             const std::shared_ptr<GXCurrentPositionRequest>& request)
      REQUIRES_MAIN;
  LocationManager::LocationChangedBlock createLocationChangedHandler();
  LocationManager::ErrorBlock createLocationErrorHandler();
  void onRequestManagerLocation(LocationManager& manager, const platform::LocationFix& location,
                                bool isSample);
  void onRequestManagerError(LocationManager& manager, const platform::Error& error);
  // A request's fix the judgement refused: a final answer ends its request.
  void refuseRequestManagerLocation(LocationManager& manager, bool isSample) REQUIRES_MAIN;
  void finishAcquiringCurrentPosition() REQUIRES_MAIN;
  void onLocationError(const platform::Error& error) REQUIRES_MAIN;
  void fireLocationErrorEvent(const platform::Error& error) REQUIRES_MAIN;
  GXHttpService::ResponseBlock createHttpResponseHandler();

  // Heartbeat, schedules, termination.
  void doBeginHeartbeat();
  void onHeartbeat() REQUIRES_MAIN;
  void cancelHeartbeatTimer() REQUIRES_MAIN;
  GXScheduler::HandlerBlock createSchedulerHandler();
  void onSchedule(const std::shared_ptr<GXSchedule>& schedule);
  void stopAfterElapsedMinutes() REQUIRES_MAIN;

  // The shared instances the facade reads everywhere, looked up each time:
  // a test's new process replaces them.
  static GXConfig& config();
  static GXMotionDetector& detector();
  static double now();
  static double distanceBetween(const platform::LocationFix& a, const platform::LocationFix& b);
  // The fix's age in milliseconds, truncated.
  static int64_t ageMilliseconds(const platform::LocationFix& location);
  // Ends a running motionchange acquisition without a result; the platform
  // goes back to the configured accuracy.
  void endMotionchangeAcquisition() REQUIRES_MAIN;

  // Debug feedback: nothing unless the configuration's `debug` is on.
  static void sound(uint32_t soundId);
  template <typename... Args>
  static void debugNotify(fmt::format_string<Args...> format, Args&&... args);

  // Fields, in the order the engine's documentation lists them.
  double lastLocationTimeInterval_ GUARDED_BY_MAIN = 0;
  FixRef bestLocation_ GUARDED_BY_MAIN;
  std::optional<platform::CircularRegion> stationaryRegion_ GUARDED_BY_MAIN;
  std::vector<double> locationAccuracyQueue_ GUARDED_BY_MAIN;
  double medianLocationAccuracy_ GUARDED_BY_MAIN = 0;
  std::optional<double> startedAcquiringLocationAt_ GUARDED_BY_MAIN;
  platform::TimerRef stopTimeoutTimer_ GUARDED_BY_MAIN;
  platform::TimerRef motionTriggerTimer_ GUARDED_BY_MAIN;
  std::string dateFormat_ GUARDED_BY_MAIN = kDateFormat;
  std::optional<double> stopUpdatingLocationAt_ GUARDED_BY_MAIN;
  platform::TimerRef heartbeatTimer_ GUARDED_BY_MAIN;
  platform::TimerRef stopDetectionDelayTimer_ GUARDED_BY_MAIN;
  bool stopOnNextStationary_ GUARDED_BY_MAIN = false;
  std::optional<platform::Error> locationError_ GUARDED_BY_MAIN;
  DateFormatter dateFormatter_ GUARDED_BY_MAIN;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> isConfigured_{false};
  std::atomic<bool> isUpdatingLocation_{false};
  std::atomic<bool> isMonitoringSignificantLocationChanges_{false};
  std::atomic<bool> isLaunchedInBackground_{false};
  std::atomic<bool> isAcquiringState_{false};
  std::atomic<bool> isAcquiringStationaryLocation_{false};
  std::atomic<bool> isAcquiringSpeed_{false};
  std::atomic<bool> isHeartbeatEnabled_{false};
  std::shared_ptr<platform::PlatformLocationManager> locationManager_;
  std::optional<double> suspendedAt_ GUARDED_BY_MAIN;
  double distanceFilter_ GUARDED_BY_MAIN = 0;
  std::unique_ptr<LocationManager> currentPositionManager_;
  std::unique_ptr<LocationManager> watchPositionManager_;
  std::unique_ptr<LocationManager> stateManager_;
  FixRef stationaryLocation_ GUARDED_BY_MAIN;
  FixRef lastLocation_ GUARDED_BY_MAIN;
  // When the last location came, its lead on the clock then, and the lead
  // of the one recorded before it.
  double lastLocationArrival_ GUARDED_BY_MAIN = 0;
  double lastLocationLead_ GUARDED_BY_MAIN = 0;
  double previousLead_ GUARDED_BY_MAIN = 0;
  FixRef lastOdometerLocation_ GUARDED_BY_MAIN;
  // Which fixes the engine believes, and the last answer of the
  // current-position manager it believed.
  GXFixJudge judge_ GUARDED_BY_MAIN;
  FixRef believedPositionAnswer_ GUARDED_BY_MAIN;
  double believedLocationPersistedAt_ GUARDED_BY_MAIN = 0;
  std::unique_ptr<GXGeofenceManager> geofenceManager_;
  mutable platform::Mutex viewControllerMutex_;
  std::shared_ptr<platform::ViewController> viewController_ GUARDED_BY(viewControllerMutex_);
  std::optional<double> stoppedAt_ GUARDED_BY_MAIN;
  std::atomic<BackgroundTaskManager::TaskId> preventSuspendTask_{
      BackgroundTaskManager::kInvalidTask};
  // Records handed to the background queue and not yet inserted; shared with
  // the queued inserts, which may outlive a retired facade.
  std::shared_ptr<std::atomic<int64_t>> insertsQueued_ = std::make_shared<std::atomic<int64_t>>(0);
  mutable platform::RecursiveMutex currentPositionRequestsMutex_;
  std::vector<std::shared_ptr<GXCurrentPositionRequest>> currentPositionRequests_
      GUARDED_BY(currentPositionRequestsMutex_);
  mutable platform::RecursiveMutex watchPositionRequestsMutex_;
  std::optional<std::vector<std::shared_ptr<GXWatchPositionRequest>>> watchPositionRequests_
      GUARDED_BY(watchPositionRequestsMutex_);
  ListenerSet<GXCallback> locationListeners_;
  ListenerSet<GXCallback> motionChangeListeners_;
  ListenerSet<GXCallback> activityChangeListeners_;
  ListenerSet<GXCallback> providerChangeListeners_;
  ListenerSet<GXCallback> httpListeners_;
  ListenerSet<GXCallback> scheduleListeners_;
  ListenerSet<GXCallback> heartbeatListeners_;
  ListenerSet<GXCallback> powerSaveChangeListeners_;
  ListenerSet<GXCallback> enabledChangeListeners_;
  mutable platform::Mutex beforeInsertMutex_;
  BeforeInsertBlock beforeInsertBlock_ GUARDED_BY(beforeInsertMutex_);
  // Main thread. Answered (and cleared) exactly once, by whoever comes first.
  GXCallbackRef requestPermissionCallback_ GUARDED_BY_MAIN;

  // Motion state of its own.
  std::atomic<int32_t> currentMotionType_{0};
  // The start-detection window: the main loop holds timers weakly, so the
  // window lasts only while the facade owns its timer.
  platform::TimerRef startDetectionTimer_ GUARDED_BY_MAIN;
  platform::TimerRef disableMotionActivityUpdatesTimer_ GUARDED_BY_MAIN;

  // Observations and registrations, undone by `detach`.
  std::atomic<bool> detached_{false};
  std::vector<platform::NotificationCenter::Token> observers_ GUARDED_BY_MAIN;
  platform::NotificationCenter::Token powerStateObserver_ GUARDED_BY_MAIN;
  GXConfig* hookedConfig_ GUARDED_BY_MAIN = nullptr;
  std::vector<std::pair<ConfigKey, GXConfig::ListenerRef>> hooks_ GUARDED_BY_MAIN;
};

template <typename... Args>
void GXLocationManager::debugNotify(fmt::format_string<Args...> format, Args&&... args) {
  if (GXConfig::sharedInstance().debug()) {
    GXLog::sharedInstance().notify(fmt::format(format, std::forward<Args>(args)...), true);
  }
}

}  // namespace gx
