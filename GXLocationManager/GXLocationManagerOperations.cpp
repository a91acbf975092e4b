// The engine facade's public operations: configuring and readying, starting
// and stopping, the pace, permission, listener registries, positions and the
// odometer.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Schedule/GXScheduleEvent.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

// Public operations of GXLocationManager. configure applies a dictionary and calls ready, which
// runs once per manager and decides whether to stop, start the schedule or start tracking through
// doStart; it weighs a reboot, a background launch, the schedule and the stored enabled flag.
// start, startGeofences and ready reach doStart, which stores the mode and enabled flag and starts
// the odometer anchor, geofences, HTTP monitoring, motion detection and pace, while stop undoes
// these. Operations that drive the engine first pass through hopToMain and then assert the main
// thread. Listener calls resolve an event name to one of the manager's ListenerSets, or forward
// geofence, connectivity and authorization events to the geofence manager and the HTTP service;
// position requests are queued under their mutexes for the pipeline to answer.
void GXLocationManager::configure(const platform::Dictionary& dictionary) {
  // When hopToMain takes the call it returns true and this invocation ends; the body below runs
  // only in the call that reaches it on main, as the thread check asserts.
  if (hopToMain([&] { configure(dictionary); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A second configure neither resets nor readies again: the dictionary is merged onto the live
  // config, as setConfig would.
  if (isConfigured_) {
    config().updateWithDictionary(dictionary);
    GXLogWarn("Already configured.  Applied #setConfig.");
    return;
  }
  GXConfig& cfg = config();
  // A relaunch configures what it ran with: the reset empties the schedule
  // only for a moment, and its hook stops the scheduler meanwhile.
  GXScheduler& scheduler = GXScheduler::sharedInstance();
  // Captured before the reset, so the schedule state can be compared and brought back afterwards.
  const platform::Dictionary schedule = cfg.schedule();
  const bool scheduling = cfg.schedulerEnabled();
  const bool schedulerRunning = scheduler.enabled();
  cfg.reset();
  cfg.updateWithDictionary(dictionary);
  // Restored only when the new dictionary kept the very same schedule but the reset turned
  // scheduling off, e.g. schedulerEnabled with schedule S before, then a dictionary carrying S and
  // no scheduler flag. A scheduler that was running is started again; one that was not only gets
  // its flag back, so ready's scheduler branch can start it.
  if (scheduling && !cfg.schedulerEnabled() && cfg.hasSchedule() && cfg.schedule() == schedule) {
    if (schedulerRunning) {
      scheduler.start();
    } else {
      cfg.setSchedulerEnabled(true);
    }
  }
  ready();
}

void GXLocationManager::ready() {
  if (hopToMain([&] { ready(); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // isConfigured_ makes ready run once; it is set before the OS check, so on an unsupported OS
  // later calls also return here and do nothing.
  if (isConfigured_) {
    return;
  }
  GXConfig& cfg = config();
  GXLogTagged(Info, Notice, "");
  isConfigured_ = true;
  if (!isSupportedOS()) {
    return;
  }
  // Provider-change listeners registered before ready are given the current authorization state
  // once.
  auto event = getProviderState();
  if (providerChangeListeners_.count() > 0) {
    providerChangeListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(event); });
  }
  GXScheduler& scheduler = GXScheduler::sharedInstance();
  // After a reboot, an engine left enabled stops unless startOnBoot is set, with the schedule
  // stopped as well when it was on.
  if (cfg.didDeviceReboot() && !cfg.startOnBoot() && cfg.enabled()) {
    if (cfg.schedulerEnabled()) {
      stopSchedule();
    }
    stop();
    GXLog::sharedInstance().notify("Stopped on reboot", cfg.debug());
  }
  // A background launch is flagged on the manager and in the config. With stopOnTerminate the
  // engine stops and ready ends before the schedule is parsed, and the same flag pair makes
  // doStart and startSchedule refuse later.
  if (isInBackground()) {
    isLaunchedInBackground_ = true;
    cfg.setDidLaunchInBackground(true);
    if (cfg.stopOnTerminate()) {
      if (cfg.schedulerEnabled()) {
        stopSchedule();
      }
      stop();
      GXLog::sharedInstance().notify("Stopped on terminate", cfg.debug());
      return;
    }
    GXLogTagged(Info, Notice, "Booted in background");
    GXLog::sharedInstance().notify("Booted in background", cfg.debug());
  }
  if (cfg.hasSchedule()) {
    // Parsing fills the scheduler, whose loaded state then chooses between the schedule and a
    // plain restart of the stored tracking mode.
    scheduler.parse(cfg.schedule());
  }
  if (scheduler.loaded() && cfg.schedulerEnabled()) {
    startSchedule();
    // Events queued while geofencing was not started are delivered on
    // this branch too, not only when tracking resumes.
    geofenceManager_->ready();
  } else if (cfg.enabled()) {
    doStart(cfg.trackingMode());
    geofenceManager_->ready();
  }
}

void GXLocationManager::start() {
  if (hopToMain([&] { start(); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Ignored only when already running in tracking mode; from geofences mode start switches over.
  if (enabled_ && config().isLocationTrackingMode()) {
    GXLogWarn("Already started (ignored)");
    return;
  }
  GXLogTagged(Verbose, Header, "");
  // 1 is the mode start asks for; startGeofences passes 0.
  doStart(1);
}

void GXLocationManager::startGeofences() {
  if (hopToMain([&] { startGeofences(); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  GXLogTagged(Verbose, Header, "");
  // Enabled outside tracking mode means geofences mode already runs.
  if (cfg.enabled() && !cfg.isLocationTrackingMode()) {
    GXLogWarn("Already started geofences mode (ignored)");
    return;
  }
  // Leaving a moving tracking session: the pace goes stationary and location updates stop before
  // the switch to mode 0.
  if (cfg.enabled() && cfg.isMoving() && cfg.isLocationTrackingMode()) {
    cfg.setIsMoving(false);
    stopUpdatingLocation();
  }
  doStart(0);
}

void GXLocationManager::startSchedule() {
  if (hopToMain([&] { startSchedule(); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // The same refusal as doStart: an unsupported OS, or a background launch with stopOnTerminate.
  if (!isSupportedOS() || (isLaunchedInBackground_ && cfg.stopOnTerminate())) {
    return;
  }
  GXScheduler::sharedInstance().start();
  // Background fetch starts on a later main-queue turn through a weak pointer, so a manager
  // destroyed or detached by then does nothing; significant-change monitoring starts right away.
  if (cfg.schedulerEnabled()) {
    std::weak_ptr<GXLocationManager> weak = weak_from_this();
    GXQueue::sharedInstance().runInMain([weak] {
      if (auto self = weak.lock(); self && !self->detached_) {
        self->startMonitoringBackgroundFetch();
      }
    });
    startMonitoringSignificantLocationChanges();
  }
}

void GXLocationManager::stopSchedule() {
  if (hopToMain([&] { stopSchedule(); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXScheduler::sharedInstance().stop();
}

void GXLocationManager::doStart(int64_t trackingMode) {
  if (hopToMain([&] { doStart(trackingMode); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  GXLogInfo("trackingMode: {}", trackingMode);
  // A refused start leaves the config and the flags untouched.
  if (!isSupportedOS() || (isLaunchedInBackground_ && cfg.stopOnTerminate())) {
    return;
  }
  cfg.setTrackingMode(trackingMode);
  cfg.setEnabled(true);
  enabled_ = true;
  stopOnNextStationary_ = false;
  // Set, it would hold back every fix of the new start as a stop timeout's.
  stoppedAt_.reset();
  // Mode 1 resumes the odometer from the coordinate saved by persistLastOdometerCoordinate; any
  // other mode drops the anchor and its stored copy.
  if (trackingMode == 1) {
    lastOdometerLocation_ = loadLastOdometerLocation();
  } else {
    clearLastOdometerLocation();
  }
  geofenceManager_->start();
  GXHttpService::sharedInstance().startMonitoring();
  if (cfg.autoSync()) {
    GXQueue::sharedInstance().runInMain([] { GXHttpService::sharedInstance().flush(); });
  }
  // A deadline of an earlier start does not outlive this one.
  stopUpdatingLocationAt_.reset();
  if (cfg.stopAfterElapsedMinutes() > 0) {
    // A deadline in now()'s seconds: 30 minutes gives now() + 1800; zero or less sets none.
    stopUpdatingLocationAt_ = now() + cfg.stopAfterElapsedMinutes() * 60;
  }
  GXMotionDetector& detector = GXMotionDetector::sharedInstance();
  detector.setUseM7IfAvailable(!cfg.disableMotionActivityUpdates());
  detector.startDetection();
  // Emptied so the median accuracy reflects only fixes of this start.
  locationAccuracyQueue_.clear();
  // Applies the stored pace again, so a start while isMoving is set resumes moving.
  setPace(cfg.isMoving());
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  // Battery monitoring and background fetch wait for a later main-queue turn and are skipped if
  // the manager is gone or detached by then.
  GXQueue::sharedInstance().runInMain([weak] {
    if (auto self = weak.lock(); self && !self->detached_) {
      platform::Application::shared().setBatteryMonitoringEnabled(true);
      self->startMonitoringBackgroundFetch();
    }
  });
  observePowerState();
}

void GXLocationManager::stop() {
  if (hopToMain([&] { stop(); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  GXLogTagged(Verbose, Header, "");
  enabled_ = false;
  stopOnNextStationary_ = false;
  stoppedAt_.reset();
  endMotionchangeAcquisition();
  isAcquiringState_ = false;
  LocationAuthorization::hide();
  cfg.setEnabled(false);
  cfg.setIsMoving(false);
  resetMotionTriggerTimer();
  resetStopTimeoutTimer();
  resetStopDetectionDelayTimer();
  resetStartDetectionTimer();
  // Dropping the stored coordinate too means a later start in mode 1 loads no anchor and anchors
  // on its first fix.
  clearLastOdometerLocation();
  // The first fix of the next start is judged against the last one of this.
  persistBelievedLocation(true);
  GXHttpService::sharedInstance().stopMonitoring();
  geofenceManager_->stop();
  GXMotionDetector::sharedInstance().stopDetection();
  stopUpdatingLocation();
  if (isHeartbeatEnabled_) {
    stopHeartbeat();
  }
  endPreventSuspend();
  setBatteryMonitoring(false);
  // The stationary region is released only when one is held.
  if (stationaryRegion_) {
    locationManager_->stopMonitoringForRegion(*stationaryRegion_);
    GXLogTagged(Info, Off, "Stop monitoring stationary region");
    stationaryRegion_.reset();
  }
  // With the scheduler on, background fetch and significant-change monitoring stay, so fixes keep
  // evaluating the schedule while tracking is stopped.
  if (!cfg.schedulerEnabled()) {
    stopMonitoringBackgroundFetch();
    stopMonitoringSignificantLocationChanges();
  }
  powerStateObserver_.reset();
}

void GXLocationManager::changePace(bool isMoving) {
  if (hopToMain([&] { changePace(isMoving); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // Ignored while disabled; outside tracking mode the pace is forced stationary, so
  // changePace(true) in geofences mode leaves isMoving false.
  if (!cfg.enabled()) {
    return;
  }
  cfg.setIsMoving(isMoving && cfg.isLocationTrackingMode());
  GXLogTagged(Info, Notice, "isMoving: {:d}", cfg.isMoving());
  setPace(cfg.isMoving());
}

void GXLocationManager::requestPermission(StatusCallback success, StatusCallback failure) {
  if (hopToMain([&] { requestPermission(success, failure); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  const auto status =
      static_cast<int32_t>(platform::PlatformLocationManager::authorizationStatus());
  // Already authorized: success gets the current status at once and nothing is kept pending.
  if (LocationAuthorization::isAuthorizedForDesiredLocationRequest()) {
    if (success) {
      success(status);
    }
    return;
  }
  // A request still waiting is answered with failure -1 before the new one takes its place; the
  // reset leaves the moved-from member empty.
  if (GXCallbackRef replaced = std::move(requestPermissionCallback_)) {
    requestPermissionCallback_.reset();
    replaced->callFailure(int32_t{-1});
  }
  // The wrappers let either success or failure be an empty function.
  auto request = GXCallback::make(GXCallback::successOf<int32_t>([success](int32_t value) {
                                    if (success) {
                                      success(value);
                                    }
                                  }),
                                  GXCallback::failureOf<int32_t>([failure](int32_t value) {
                                    if (failure) {
                                      failure(value);
                                    }
                                  }));
  requestPermissionCallback_ = request;
  // The manager is held weakly, so a reply that arrives after it is gone or detached does nothing.
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  // The cancel answers only its own request: one a newer request replaced
  // was answered already and must not clear the newer one.
  LocationAuthorization::requestLocationAuthorization(locationManager_, [weak, request] {
    if (auto self = weak.lock(); self && !self->detached_) {
      self->answerPermission(request);
    }
  });
}

void GXLocationManager::requestTemporaryFullAccuracy(const std::string& purposeKey,
                                                     std::function<void(int64_t)> success,
                                                     ErrorCallback failure) {
  if (hopToMain([&] { requestTemporaryFullAccuracy(purposeKey, success, failure); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  LocationAuthorization::requestTemporaryFullAccuracy(locationManager_, purposeKey,
                                                      std::move(success), std::move(failure));
}

platform::Dictionary GXLocationManager::getState() {
  return config().toDictionary();
}

// Built from the live authorization status and the authorization request named in the config.
std::shared_ptr<const GXProviderChangeEvent> GXLocationManager::getProviderState() {
  return makeProviderChangeEvent(
      static_cast<int32_t>(platform::PlatformLocationManager::authorizationStatus()));
}

std::shared_ptr<const GXProviderChangeEvent> GXLocationManager::makeProviderChangeEvent(
    int32_t status) {
  return std::make_shared<const GXProviderChangeEvent>(locationManager_.get(), status,
                                                       config().locationAuthorizationRequest());
}

// Knows only the engine's own sets; geofence, connectivity and authorization events are not found
// here, and an unknown name gives nullptr.
ListenerSet<GXCallback>* GXLocationManager::getListeners(const std::string& event) {
  if (event == kLocationEvent) {
    return &locationListeners_;
  }
  if (event == kMotionChangeEvent) {
    return &motionChangeListeners_;
  }
  if (event == kActivityChangeEvent) {
    return &activityChangeListeners_;
  }
  if (event == kProviderChangeEvent) {
    return &providerChangeListeners_;
  }
  if (event == kHttpEvent) {
    return &httpListeners_;
  }
  if (event == kHeartbeatEvent) {
    return &heartbeatListeners_;
  }
  if (event == kScheduleEvent) {
    return &scheduleListeners_;
  }
  if (event == kPowerSaveChangeEvent) {
    return &powerSaveChangeListeners_;
  }
  if (event == kEnabledChangeEvent) {
    return &enabledChangeListeners_;
  }
  GXLogWarn("Unknown event: {}", event);
  return nullptr;
}

GXCallbackRef GXLocationManager::on(const std::string& event, GXCallback::Success success,
                                    GXCallback::Failure failure) {
  GXLogInfo("{}", event);
  ListenerSet<GXCallback>* listeners = getListeners(event);
  // Unknown event: nothing is registered and the caller gets nullptr instead of a handle.
  if (!listeners) {
    return nullptr;
  }
  return listeners->add(GXCallback::make(std::move(success), std::move(failure)));
}

GXCallbackRef GXLocationManager::onLocation(LocationSuccess success, ErrorCallback failure) {
  // Left empty when no failure is given, so the listener has no failure handler.
  GXCallback::Failure onFailure;
  if (failure) {
    onFailure = GXCallback::failureOf<platform::Error>(std::move(failure));
  }
  return on(kLocationEvent, GXCallback::successOf<LocationRef>(std::move(success)),
            std::move(onFailure));
}

GXCallbackRef GXLocationManager::onMotionChange(LocationSuccess success) {
  return on(kMotionChangeEvent, GXCallback::successOf<LocationRef>(std::move(success)));
}

GXCallbackRef GXLocationManager::onActivityChange(ActivityChangeListener success) {
  return on(
      kActivityChangeEvent,
      GXCallback::successOf<std::shared_ptr<const GXActivityChangeEvent>>(std::move(success)));
}

GXCallbackRef GXLocationManager::onProviderChange(ProviderChangeListener success) {
  return on(
      kProviderChangeEvent,
      GXCallback::successOf<std::shared_ptr<const GXProviderChangeEvent>>(std::move(success)));
}

GXCallbackRef GXLocationManager::onHttp(HttpListener success) {
  return on(kHttpEvent,
            GXCallback::successOf<std::shared_ptr<const GXHttpEvent>>(std::move(success)));
}

GXCallbackRef GXLocationManager::onHeartbeat(HeartbeatListener success) {
  return on(kHeartbeatEvent,
            GXCallback::successOf<std::shared_ptr<const GXHeartbeatEvent>>(std::move(success)));
}

GXCallbackRef GXLocationManager::onSchedule(ScheduleListener success) {
  return on(kScheduleEvent,
            GXCallback::successOf<std::shared_ptr<const GXScheduleEvent>>(std::move(success)));
}

GXCallbackRef GXLocationManager::onPowerSaveChange(PowerSaveChangeListener success) {
  return on(
      kPowerSaveChangeEvent,
      GXCallback::successOf<std::shared_ptr<const GXPowerSaveChangeEvent>>(std::move(success)));
}

GXCallbackRef GXLocationManager::onEnabledChange(EnabledChangeListener success) {
  return on(kEnabledChangeEvent,
            GXCallback::successOf<std::shared_ptr<const GXEnabledChangeEvent>>(std::move(success)));
}

GXGeofenceManager* GXLocationManager::listenerGeofenceManager() {
  // A detached engine, or one without a geofence manager, registers and removes no geofence
  // listeners; its callers then return nullptr or do nothing.
  if (detached_ || !geofenceManager_) {
    GXLogWarn("Geofence listeners of a retired engine: IGNORED");
    return nullptr;
  }
  return geofenceManager_.get();
}

GXCallbackRef GXLocationManager::onGeofence(
    std::function<void(const std::shared_ptr<const GXGeofenceEvent>&)> success) {
  GXGeofenceManager* manager = listenerGeofenceManager();
  return manager ? manager->onGeofence(std::move(success)) : nullptr;
}

GXCallbackRef GXLocationManager::onGeofencesChange(
    std::function<void(const std::shared_ptr<const GXGeofencesChangeEvent>&)> success) {
  GXGeofenceManager* manager = listenerGeofenceManager();
  return manager ? manager->onGeofencesChange(std::move(success)) : nullptr;
}

GXCallbackRef GXLocationManager::onConnectivityChange(GXHttpService::ConnectivityListener success) {
  return GXHttpService::sharedInstance().onConnectivityChange(std::move(success));
}

GXCallbackRef GXLocationManager::onAuthorization(GXHttpService::AuthorizationListener success) {
  return GXHttpService::sharedInstance().onAuthorization(std::move(success));
}

namespace {

bool isGeofenceEvent(const std::string& event) {
  return event == GXGeofenceManager::kGeofenceEvent ||
         event == GXGeofenceManager::kGeofencesChangeEvent;
}

bool isHttpServiceEvent(const std::string& event) {
  return event == GXHttpService::kConnectivityChangeEvent ||
         event == GXHttpService::kAuthorizationEvent;
}

}  // namespace

void GXLocationManager::removeListener(const std::string& event, const GXCallbackRef& callback) {
  // Geofence and HTTP-service events are routed before the local lookup, which would log them as
  // unknown.
  if (isGeofenceEvent(event)) {
    if (GXGeofenceManager* manager = listenerGeofenceManager()) {
      manager->un(event, callback);
    }
    return;
  }
  if (isHttpServiceEvent(event)) {
    GXHttpService::sharedInstance().un(event, callback);
    return;
  }
  ListenerSet<GXCallback>* listeners = getListeners(event);
  if (!listeners) {
    GXLogError("Unknown event: {}", event);
    return;
  }
  // A null handle and one not in the set both end in the NOT FOUND warning.
  if (callback && listeners->remove(callback)) {
    GXLogInfo("{}", event);
  } else {
    GXLogWarn("Failed to remove listener for {} event (NOT FOUND)", event);
  }
}

void GXLocationManager::un(const std::string& event, const GXCallbackRef& callback) {
  removeListener(event, callback);
}

void GXLocationManager::removeListeners(const std::string& event) {
  GXLogInfo("{}", event);
  if (isHttpServiceEvent(event)) {
    GXHttpService::sharedInstance().removeListeners(event);
    return;
  }
  // Either geofence event clears all of the geofence manager's listeners, since its
  // removeListeners takes no event name.
  if (isGeofenceEvent(event)) {
    if (GXGeofenceManager* manager = listenerGeofenceManager()) {
      manager->removeListeners();
    }
    return;
  }
  if (ListenerSet<GXCallback>* listeners = getListeners(event)) {
    listeners->removeAll();
  }
}

void GXLocationManager::removeListeners() {
  GXLogInfo("");
  // The nine engine sets, then the geofence manager's and the HTTP service's listeners.
  for (ListenerSet<GXCallback>* listeners :
       {&locationListeners_, &motionChangeListeners_, &providerChangeListeners_,
        &activityChangeListeners_, &heartbeatListeners_, &httpListeners_, &scheduleListeners_,
        &powerSaveChangeListeners_, &enabledChangeListeners_}) {
    listeners->removeAll();
  }
  if (GXGeofenceManager* manager = listenerGeofenceManager()) {
    manager->removeListeners();
  }
  GXHttpService::sharedInstance().removeListeners();
}

void GXLocationManager::watchPosition(const std::shared_ptr<GXWatchPositionRequest>& request) {
  if (hopToMain([&] { watchPosition(request); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A null request is refused before it can become the newest one in the list.
  if (!request) {
    // Each watch fix is built from the newest request: an empty one there
    // would break the watch already running.
    GXLogWarn("watchPosition without a request");
    return;
  }
  {
    platform::MutexLock lock(watchPositionRequestsMutex_);
    // Created on first use; nullopt means no watch since the last stopWatchPosition, which
    // watchPositionRequestCount reports as nullopt.
    if (!watchPositionRequests_) {
      watchPositionRequests_.emplace();
    }
    watchPositionRequests_->push_back(request);
  }
  // Listed before the manager starts watching, so the first watch fix routed finds the request.
  watchPositionManager_->watchPosition(request);
}

void GXLocationManager::stopWatchPosition() {
  if (hopToMain([&] { stopWatchPosition(); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The manager stops before the list is dropped; a watch fix routed after that finds no request
  // and is only logged.
  watchPositionManager_->stopWatchPosition();
  platform::MutexLock lock(watchPositionRequestsMutex_);
  watchPositionRequests_.reset();
}

void GXLocationManager::getCurrentPosition(
    const std::shared_ptr<GXCurrentPositionRequest>& request) {
  if (hopToMain([&] { getCurrentPosition(request); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!request) {
    return;
  }
  GXLogTagged(Info, Notice, "");
  // The schedule is evaluated on each current-position request.
  GXScheduler::sharedInstance().evaluate();
  const double maximumAge = request->maximumAge();
  // A maximumAge of zero or less ignores any remembered fix and goes straight to acquisition.
  if (maximumAge > 0) {
    FixRef last = getLastLocation();
    // In whole milliseconds: a fix exactly that old still counts, though its
    // age in seconds comes out a hair longer at today's timestamps.
    if (last && wholeMilliseconds(now() - last->timestamp) <= maximumAge) {
      // A remembered fix answers this request alone: the others wait for
      // the acquisition that is running for them.
      route(last, GXLocationTypeCurrentPosition, request);
      return;
    }
  }
  {
    platform::MutexLock lock(currentPositionRequestsMutex_);
    // A request already queued is not added twice, so it is answered once.
    if (std::find(currentPositionRequests_.begin(), currentPositionRequests_.end(), request) ==
        currentPositionRequests_.end()) {
      currentPositionRequests_.push_back(request);
    }
  }
  // Only the request that finds the manager idle sets samples, timeout and accuracy; requests made
  // while it runs join that acquisition as it is.
  if (!currentPositionManager_->isUpdating()) {
    currentPositionManager_->startUpdatingLocation(request->samples(), request->timeout(),
                                                   request->desiredAccuracy());
  }
}

void GXLocationManager::setOdometer(double meters,
                                    std::shared_ptr<GXCurrentPositionRequest> request) {
  if (hopToMain([&] { setOdometer(meters, request); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  GXLogTagged(Info, Notice, "");
  // The new value is stored whether or not a request follows.
  cfg.setOdometer(meters);
  if (!request) {
    return;
  }
  // The request is rewritten: five samples at best accuracy, not persisted.
  request->setSamples(5);
  request->setDesiredAccuracy(platform::kLocationAccuracyBest);
  request->setPersist(false);
  if (cfg.enabled()) {
    // While moving, the anchor is dropped so the next fix anchors afresh at the new value; while
    // stationary, an existing anchor answers at once as a GXLocation built from it, with no
    // acquisition.
    if (cfg.isMoving()) {
      clearLastOdometerLocation();
    } else if (lastOdometerLocation_) {
      if (auto success = request->success()) {
        success(std::make_shared<const GXLocation>(*lastOdometerLocation_));
      }
      return;
    }
  }
  // Disabled, or stationary with no anchor, the request goes through a normal current-position
  // acquisition.
  getCurrentPosition(request);
}

double GXLocationManager::getOdometer() {
  return config().odometer();
}

size_t GXLocationManager::currentPositionRequestCount() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  platform::MutexLock lock(currentPositionRequestsMutex_);
  return currentPositionRequests_.size();
}

std::optional<size_t> GXLocationManager::watchPositionRequestCount() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  platform::MutexLock lock(watchPositionRequestsMutex_);
  if (!watchPositionRequests_) {
    return std::nullopt;
  }
  return watchPositionRequests_->size();
}

}  // namespace gx
