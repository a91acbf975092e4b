// Creation, wiring, configuration hooks, lifecycle and power observers and
// the background wake-up listener of the engine facade.
#include "GXLocationManager/GXLocationManager.hpp"

#include <string>
#include <utility>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/GXBackgroundWork.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Geofence/GXGeofencing.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Schedule/GXScheduleEvent.hpp"
#include "GXLocationManager/Util/GXEngineNames.hpp"
#include "GXLocationManager/Util/GXEnv.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/UI/Application.hpp"
#include "Platform/UI/BackgroundFetch.hpp"

namespace gx {

namespace {

// The current facade, and every facade a test reset retired: they stay
// reachable, so nothing runs at exit and nothing counts as leaked.
struct Facades {
  platform::Mutex mutex;
  std::shared_ptr<GXLocationManager> current GUARDED_BY(mutex);
  std::vector<std::shared_ptr<GXLocationManager>> retired GUARDED_BY(mutex);
};

// The state is allocated on the heap and never deleted, so its mutex and every facade it holds
// outlive static destruction. The function-local static makes the first construction thread-safe.
Facades& facades() {
  static auto* state = new Facades();
  return *state;
}

// Published only once `init` has returned, so no other thread ever sees a
// half-built facade.
std::atomic<GXLocationManager*> gCurrent{nullptr};
// The facade `init` is building, for the creating thread alone: the
// components `init` sets up may ask for the facade again.
thread_local GXLocationManager* tCreating = nullptr;

// Joins `times` copies of `text`; a count of zero or less gives an empty string. For the banner,
// repeat("═", 45) makes a rule of 45 box-drawing characters.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Converts the platform's status to int32_t so it can be compared with the codes below and handed
// to callbacks as a plain number.
int32_t authorizationStatus() {
  return static_cast<int32_t>(platform::PlatformLocationManager::authorizationStatus());
}

constexpr int32_t kStatusNotDetermined = 0;
constexpr int32_t kStatusDenied = 2;

}  // namespace

// The acquire load pairs with the release store in `createOnMain`. A non-null pointer seen here
// therefore belongs to a facade whose `init` has finished.
GXLocationManager& GXLocationManager::sharedInstance() {
  if (GXLocationManager* existing = gCurrent.load(std::memory_order_acquire)) {
    return *existing;
  }
  // This is only set on the thread that is running `init`. A component that asks for the facade
  // during `init` gets the half-built one instead of going through creation again.
  if (tCreating) {
    return *tCreating;
  }
  // Creation makes platform managers and timers, which belong to main.
  GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking([] { createOnMain(); });
  // This is normally set once the main-queue run returns. It stays null only when the closure
  // never ran there.
  if (GXLocationManager* created = gCurrent.load(std::memory_order_acquire)) {
    return *created;
  }
  // The main loop is shut down: create where we are rather than answer nothing.
  createOnMain();
  // If another thread is building the facade meanwhile, `createOnMain` waits on the lock and
  // returns early, and that thread's facade is published by then.
  return *gCurrent.load(std::memory_order_acquire);
}

// This works only because the facade is always owned by a shared_ptr in `Facades`. It answers null
// before creation and after a reset.
std::shared_ptr<GXLocationManager> GXLocationManager::existing() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLocationManager* current = gCurrent.load(std::memory_order_acquire);
  return current != nullptr ? current->shared_from_this() : nullptr;
}

// Held locked through `init`: a caller on another thread that gets here
// meanwhile waits for the facade instead of building a second one.
void GXLocationManager::createOnMain() {
  // A thread that arrives while `init` is running blocks here. Once it gets the lock, it sees
  // `current` set and returns without building a second facade.
  Facades& state = facades();
  platform::MutexLock lock(state.mutex);
  if (state.current) {
    return;
  }
  // The owning shared_ptr exists before `init` runs, because `init` calls `weak_from_this` and
  // `shared_from_this`, and those need an owner.
  std::shared_ptr<GXLocationManager> facade(new GXLocationManager());
  state.current = facade;
  // This is cleared right after `init`, so only calls nested inside `init` on this thread see it.
  tCreating = facade.get();
  facade->init();
  tCreating = nullptr;
  gCurrent.store(facade.get(), std::memory_order_release);
}

// Takes the facade out and clears `gCurrent` under the lock, so the next `sharedInstance` builds a
// fresh facade. The old facade is kept in `retired`, so it is never destroyed. `detach` runs after
// the lock is released.
void GXLocationManager::resetForTesting() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  std::shared_ptr<GXLocationManager> facade;
  {
    Facades& state = facades();
    platform::MutexLock lock(state.mutex);
    facade = std::move(state.current);
    state.current.reset();
    gCurrent.store(nullptr);
    if (facade) {
      state.retired.push_back(facade);
    }
  }
  if (facade) {
    facade->detach();
  }
}

// Ends one simulated process so that the next one can start. First the facade is retired, then
// background work is given up to `kDrainLimitSeconds`, with `stop` passed along. Only after that
// are the shared services reset, each in the order shown.
void GXLocationManager::endProcessForRelaunch(const std::function<bool()>& stop) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  resetForTesting();
  // What the old process still has under way finishes first, so that
  // nothing of it lands in the stores of the next one.
  GXBackgroundWork::settle({}, stop, GXBackgroundWork::kDrainLimitSeconds);
  RPC::resetForTesting();
  GXScheduler::resetForTesting();
  GXMotionDetector::resetForTesting();
  LocationAuthorization::resetForTesting();
  GXLog::resetForTesting();
  DatabaseQueue::resetForTesting();
  LocationDAO::resetForTesting();
  GeofenceDAO::resetForTesting();
  // The next process reads what this one wrote.
  platform::UserDefaults::resetStandardForTesting(platform::UserDefaults::standard().file());
  platform::Keychain::resetSharedForTesting(platform::Keychain::shared().file());
  GXConfig::resetForTesting();
  GXHttpService::resetForTesting();
  BackgroundTaskManager::resetForTesting();
  GXGeofencing::resetForTesting();
  // The environment is reloaded last, after every service has been reset.
  GXEnv::sharedInstance().reload();
}

GXLocationManager::GXLocationManager() = default;

// The platform manager was created with `this`. Clearing its delegate keeps it from calling back
// into a facade that is being destroyed.
GXLocationManager::~GXLocationManager() {
  // Never reached in the app (the facade lives as long as the process); a
  // retired test facade is inert already.
  if (locationManager_) {
    locationManager_->setDelegate(nullptr);
  }
}

// The order matters here. The log comes first, then the database path, then the platform manager.
// The request managers follow and need it, and the hooks come last: they reach `locationManager_`
// and `geofenceManager_` when a key changes.
void GXLocationManager::init() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // Not configured, and not (yet) known to be a background launch.
  isConfigured_ = false;
  // Each new facade starts out as not launched in the background. Some later step that knows
  // otherwise has to set the flag again.
  cfg.setDidLaunchInBackground(false);
  // The log first, so that everything below is logged; then the banner.
  GXLog::sharedInstance().configure();
  GXLogDebug("\n{}\n{}\n{}\n{}", "╔" + repeat("═", 45),
             fmt::format("║ GXLocationManager (build {})", kBuildNumber), "╠" + repeat("═", 46),
             cfg.toDictionary(true).dump());
  // The stores' database, in the engine folder the log set-up made.
  if (std::optional<std::filesystem::path> folder = GXLog::engineFolder()) {
    // Without a folder, the database path is never set. The log line below is the only trace of
    // that.
    DatabaseQueue::sharedInstance().setDatabasePath(*folder);
  } else {
    GXLogError("The engine folder is not a private folder of ours: nothing will be stored");
  }
  // The platform's location manager, then the request managers (current
  // position, watch, state), the geofence manager and the background tasks.
  locationManager_ = std::make_shared<platform::PlatformLocationManager>(this);
  currentPositionManager_ = std::make_unique<LocationManager>();
  currentPositionManager_->setLocationChangedBlock(createLocationChangedHandler());
  currentPositionManager_->setErrorBlock(createLocationErrorHandler());
  // The current-position manager and the watch manager differ only in their attempt limits. The
  // state manager gets no limit set here.
  currentPositionManager_->setMaxLocationAttempts(kCurrentPositionAttempts);
  geofenceManager_ = std::make_unique<GXGeofenceManager>();
  // Any fix is accepted once the facade is gone or detached. Otherwise `believe` decides, judging
  // a shared copy of the fix.
  geofenceManager_->setFixJudgement([weak = weak_from_this()](const platform::LocationFix& fix) {
    TRAILKEEP_CHECK_MAIN_THREAD();
    auto self = weak.lock();
    return !self || self->detached_ ||
           self->believe(std::make_shared<const platform::LocationFix>(fix));
  });
  watchPositionManager_ = std::make_unique<LocationManager>();
  watchPositionManager_->setLocationChangedBlock(createLocationChangedHandler());
  watchPositionManager_->setErrorBlock(createLocationErrorHandler());
  watchPositionManager_->setMaxLocationAttempts(kWatchPositionAttempts);
  // Touching the shared instance creates the background task manager here, on the main thread,
  // during `init`.
  BackgroundTaskManager::sharedInstance();
  stateManager_ = std::make_unique<LocationManager>();
  stateManager_->setLocationChangedBlock(createLocationChangedHandler());
  stateManager_->setErrorBlock(createLocationErrorHandler());
  // What the last process believed judges this one's first fix.
  restoreBelievedLocation();
  // The application's life cycle.
  auto& center = platform::NotificationCenter::shared();
  // The observers capture only this weak reference. They never keep the facade alive, and they do
  // nothing once `detached_` is set.
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  // `center` and `weak` are captured by reference. The helper is used only within `init`, while
  // both still exist. Each token is kept in `observers_`, which `detach` clears.
  auto observe = [&](const char* name, void (GXLocationManager::*handler)()) REQUIRES_MAIN {
    observers_.push_back(center.addObserver(name, [weak, handler](const platform::Notification&) {
      if (auto self = weak.lock(); self && !self->detached_) {
        ((*self).*handler)();
      }
    }));
  };
  observe(platform::kApplicationDidEnterBackgroundNotification, &GXLocationManager::onSuspend);
  observe(platform::kApplicationWillEnterForegroundNotification, &GXLocationManager::onResume);
  observe(platform::kApplicationDidBecomeActiveNotification, &GXLocationManager::onDidBecomeActive);
  observe(GXEngineNames::kStopMonitoringSignificantLocationChangesNotification,
          &GXLocationManager::onStopMonitoringSLC);
  observe(platform::kApplicationWillTerminateNotification, &GXLocationManager::onAppTerminate);
  // The motion detector, the sync service's replies and the scheduler.
  GXMotionDetector& detector = GXMotionDetector::sharedInstance();
  // These are the detector's starting values. Later changes to `disableMotionActivityUpdates`
  // reach it through the debounced hook.
  detector.setUseM7IfAvailable(!cfg.disableMotionActivityUpdates());
  detector.setDebug(cfg.debug());
  detector.setMotionTypeChangedBlock(createMotionTypeChangedHandler());
  GXHttpService::sharedInstance().setHttpResponseBlock(createHttpResponseHandler());
  GXScheduler::sharedInstance().setHandlerBlock(createSchedulerHandler());
  // What each configuration change sets off (the distance filter's rule
  // among them, applied on every change).
  registerConfigurationHooks();

  // What the rest of the engine reaches the facade through.
  RPCEngine::install(shared_from_this());
  LocationAuthorization::setPresenter(shared_from_this());
  GXLog::sharedInstance().setViewControllerProvider([weak] {
    auto self = weak.lock();
    return self && !self->detached_ ? self->viewController() : nullptr;
  });
  // The DAO starts with whatever block the facade holds now. `setBeforeInsertBlock` keeps the two
  // in step afterwards.
  LocationDAO::sharedInstance().setBeforeInsertBlock(beforeInsertBlock());
}

// The main-thread part goes through `onMain`, which skips it when `detached_` is already set, so a
// second detach leaves the main thread alone. The engine is uninstalled only while it is still
// this facade, so a newer facade's install is left as it is.
void GXLocationManager::detach() {
  onMain([this] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    detached_ = true;
    observers_.clear();
    powerStateObserver_.reset();
    if (hookedConfig_) {
      // Each listener is removed from the configuration object it was added to, using the key and
      // the reference `addHook` kept for it.
      for (const auto& [key, hook] : hooks_) {
        hookedConfig_->removeListener(GXConfigKeys::name(key), hook);
      }
    }
    hooks_.clear();
    hookedConfig_ = nullptr;
    // Each running timer is invalidated and then dropped. A timer already gone stays null.
    for (platform::TimerRef* timer :
         {&stopTimeoutTimer_, &motionTriggerTimer_, &heartbeatTimer_, &stopDetectionDelayTimer_,
          &startDetectionTimer_, &disableMotionActivityUpdatesTimer_}) {
      if (*timer) {
        (*timer)->invalidate();
        timer->reset();
      }
    }
    platform::BackgroundFetch::shared().removeListener(kWakeUpListenerName);
    if (locationManager_) {
      locationManager_->setDelegate(nullptr);
    }
    currentPositionManager_.reset();
    watchPositionManager_.reset();
    stateManager_.reset();
    geofenceManager_.reset();
  });
  if (RPCEngine::installed().get() == this) {
    RPCEngine::install(nullptr);
  }
  LocationAuthorization::setPresenter(nullptr);
  GXLog::sharedInstance().setViewControllerProvider({});
  LocationDAO::sharedInstance().setBeforeInsertBlock({});
}

// Answers true when the caller must return at once: it is detached, or `again` was handed to the
// main queue to redo the call there. It answers false only on the main thread, where the caller
// goes on. Typical use: `if (hopToMain([=] { f(); })) return;`.
bool GXLocationManager::hopToMain(const std::function<void()>& again) {
  if (detached_) {
    return true;
  }
  if (platform::MainLoop::shared().isMainThread()) {
    return false;
  }
  GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking(again);
  return true;
}

void GXLocationManager::onMain(const std::function<void()>& work) {
  // `detached_` is checked when the closure runs on the main thread, not when it is queued.
  GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking([this, &work] {
    if (!detached_) {
      work();
    }
  });
}

std::shared_ptr<platform::ViewController> GXLocationManager::viewController() const {
  // A mutex guards the controller because the log's provider reads it through `viewController()`
  // and may do so from any thread.
  platform::MutexLock lock(viewControllerMutex_);
  return viewController_;
}

void GXLocationManager::setViewController(std::shared_ptr<platform::ViewController> controller) {
  platform::MutexLock lock(viewControllerMutex_);
  viewController_ = std::move(controller);
}

GXLocationManager::BeforeInsertBlock GXLocationManager::beforeInsertBlock() const {
  platform::MutexLock lock(beforeInsertMutex_);
  return beforeInsertBlock_;
}

// The lock covers only the facade's own copy. The DAO is handed the block after the lock is
// released.
void GXLocationManager::setBeforeInsertBlock(BeforeInsertBlock block) {
  {
    platform::MutexLock lock(beforeInsertMutex_);
    beforeInsertBlock_ = block;
  }
  LocationDAO::sharedInstance().setBeforeInsertBlock(std::move(block));
}

// The requested value is always remembered, but the platform receives it only while
// `showsBackgroundLocationIndicator` is on. For example, 50 m with the indicator off gives
// `distanceFilter_` = 50 and the platform `kDistanceFilterNone`. Turning the indicator on later
// applies the remembered 50 through its hook.
void GXLocationManager::setDistanceFilter(double metres) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  distanceFilter_ = metres;
  locationManager_->setDistanceFilter(config().showsBackgroundLocationIndicator()
                                          ? distanceFilter_
                                          : platform::kDistanceFilterNone);
}

void GXLocationManager::applyElasticOrConfiguredFilter() {
  // The elastic filter needs updates running and a last fix, and it works from that fix's speed.
  // Without both, the configured filter applies.
  if (isUpdatingLocation_ && lastLocation_) {
    setDistanceFilter(calculateDistanceFilter(static_cast<float>(lastLocation_->speed)));
  } else {
    setDistanceFilter(config().distanceFilter());
  }
}

// Each hook is wrapped so that it does nothing once the facade is gone or detached. Only a
// listener the configuration actually returned is recorded for `detach` to remove.
void GXLocationManager::addHook(ConfigKey key,
                                std::function<void(const platform::Dictionary&)> hook) {
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  GXConfig::ListenerRef ref = hookedConfig_->onChange(
      GXConfigKeys::name(key), [weak, hook = std::move(hook)](const platform::Dictionary& value) {
        TRAILKEEP_CHECK_MAIN_THREAD();
        if (auto self = weak.lock(); self && !self->detached_) {
          hook(value);
        }
      });
  if (ref) {
    hooks_.emplace_back(key, std::move(ref));
  }
}

// The configuration calls every hook on the main thread, synchronously, so
// none hops there itself; the four that post do so to run after the change
// that triggered them has finished.
void GXLocationManager::registerConfigurationHooks() {
  // The configuration object is recorded so that `detach` removes the listeners from the same
  // object they were added to.
  hookedConfig_ = &config();
  // Work passed to `post` runs on a later main-loop turn. The weak check there covers the `this`
  // captured by the work itself.
  auto post = [this](std::function<void()> work) {
    std::weak_ptr<GXLocationManager> weak = weak_from_this();
    GXQueue::sharedInstance().runInMain([weak, work = std::move(work)] {
      if (auto self = weak.lock(); self && !self->detached_) {
        work();
      }
    });
  };
  // Reads `autoSync` from the configuration when the hook fires and ignores the changed value. A
  // change to the threshold therefore flushes only while auto-sync is on.
  auto flushWhenAutoSync = [post](const platform::Dictionary&) {
    if (config().autoSync()) {
      post([] { GXHttpService::sharedInstance().flush(); });
    }
  };
  // A heartbeat starts only while `preventSuspend` is on and a stationary region exists. It stops
  // only when `preventSuspend` is off and a heartbeat is running.
  auto heartbeatHook = [this, post](const platform::Dictionary&) {
    post([this] {
      TRAILKEEP_CHECK_MAIN_THREAD();
      if (config().preventSuspend() && stationaryRegion_) {
        beginHeartbeat();
      } else if (!config().preventSuspend() && isHeartbeatEnabled_) {
        // Only a running heartbeat: `stopHeartbeat` also ends the shake
        // detection and the task that stop detection relies on.
        stopHeartbeat();
      }
    });
  };
  // One handler serves both `distanceFilter` and `elasticityMultiplier`, so a change to either
  // recomputes the filter the same way.
  auto applyFilter = [this](const platform::Dictionary&)
                         REQUIRES_MAIN { applyElasticOrConfiguredFilter(); };

  // Each key's hook runs when that key changes, in the order of this table.
  using Hook = std::function<void(const platform::Dictionary&)>;
  // `showsBackgroundLocationIndicator` appears twice, which registers two listeners for that key.
  std::pair<ConfigKey, Hook> hooks[] = {
      // Tracking switched on or off is told to its listeners.
      {ConfigKey::enabled,
       [this](const platform::Dictionary& value) {
         // A value that is not a boolean is reported as disabled.
         auto event =
             std::make_shared<const GXEnabledChangeEvent>(value.is_boolean() && value.get<bool>());
         enabledChangeListeners_.forEach(
             [&](GXCallback& listener) { listener.callSuccess(event); });
       }},
      // The indicator's change sets the distance filter again, then the
      // platform's indicator.
      {ConfigKey::showsBackgroundLocationIndicator,
       [this](const platform::Dictionary&) REQUIRES_MAIN { setDistanceFilter(distanceFilter_); }},
      {ConfigKey::locationAuthorizationRequest,
       [this](const platform::Dictionary&) REQUIRES_MAIN {
         // Once the desired authorization is held, a shown alert is hidden. Otherwise
         // authorization is asked for again only while tracking is enabled.
         if (LocationAuthorization::isAuthorizedForDesiredLocationRequest()) {
           LocationAuthorization::hide();
         } else if (config().enabled()) {
           LocationAuthorization::requestLocationAuthorization(locationManager_);
         }
       }},
      {ConfigKey::showsBackgroundLocationIndicator,
       [this](const platform::Dictionary&) REQUIRES_MAIN {
         locationManager_->setShowsBackgroundLocationIndicator(
             config().showsBackgroundLocationIndicator());
       }},
      {ConfigKey::distanceFilter, applyFilter},
      {ConfigKey::elasticityMultiplier, applyFilter},
      {ConfigKey::desiredAccuracy,
       [this](const platform::Dictionary&)
           REQUIRES_MAIN { locationManager_->setDesiredAccuracy(config().desiredAccuracy()); }},
      {ConfigKey::activityType,
       [this](const platform::Dictionary&) REQUIRES_MAIN {
         locationManager_->setActivityType(
             static_cast<platform::ActivityType>(config().activityType()));
       }},
      {ConfigKey::schedule,
       [](const platform::Dictionary& value) {
         // The schedule is parsed from the changed value only when the configuration reports one.
         // Otherwise the scheduler is stopped.
         if (config().hasSchedule()) {
           GXScheduler::sharedInstance().parse(value);
         } else {
           GXScheduler::sharedInstance().stop();
         }
       }},
      {ConfigKey::pausesLocationUpdatesAutomatically,
       [this](const platform::Dictionary&) REQUIRES_MAIN {
         // In a test environment, the platform manager's pausing setting is left untouched.
         if (!GXEnv::sharedInstance().isTesting()) {
           locationManager_->setPausesLocationUpdatesAutomatically(
               config().getPausesLocationUpdates());
         }
       }},
      {ConfigKey::useSignificantChangesOnly,
       [this](const platform::Dictionary&) REQUIRES_MAIN {
         // A restart happens only while the facade is running and tracking is enabled in location
         // mode. That way `start` picks up the new mode.
         if (enabled_ && config().enabled() && config().isLocationTrackingMode()) {
           stop();
           start();
         }
       }},
      {ConfigKey::disableElasticity,
       [this](const platform::Dictionary&) REQUIRES_MAIN {
         // With elasticity off, the configured filter is applied directly. With it back on, the
         // elastic filter is used where a running update and a last fix allow.
         if (config().disableElasticity()) {
           setDistanceFilter(config().distanceFilter());
         } else {
           applyElasticOrConfiguredFilter();
         }
       }},
      {ConfigKey::geofenceProximityRadius,
       [this](const platform::Dictionary&) REQUIRES_MAIN {
         geofenceManager_->setProximityRadius(config().geofenceProximityRadius());
       }},
      {ConfigKey::activityRecognitionInterval,
       [](const platform::Dictionary&) {
         // The new interval reaches the detector only while moving. When stationary, it is left
         // for later.
         if (config().isMoving()) {
           GXMotionDetector::sharedInstance().setMotionDetectionInterval(
               config().activityRecognitionInterval());
         }
       }},
      // Only the last change within the debounce interval acts.
      {ConfigKey::disableMotionActivityUpdates,
       [this](const platform::Dictionary&) REQUIRES_MAIN {
         // Each change cancels the pending timer and starts a new one. For example, three toggles
         // within `kMotionActivityDebounce` lead to a single `onDisableMotionActivityUpdates`
         // call, which reads the final value.
         if (disableMotionActivityUpdatesTimer_) {
           disableMotionActivityUpdatesTimer_->invalidate();
         }
         disableMotionActivityUpdatesTimer_ = scheduleTimer(
             kMotionActivityDebounce, false, &GXLocationManager::onDisableMotionActivityUpdates);
       }},
      {ConfigKey::maxRecordsToPersist,
       [](const platform::Dictionary&) {
         // A negative limit skips shrinking.
         if (config().maxRecordsToPersist() >= 0) {
           LocationDAO::sharedInstance().shrink(config().maxRecordsToPersist());
         }
       }},
      {ConfigKey::autoSync, flushWhenAutoSync},
      {ConfigKey::autoSyncThreshold, flushWhenAutoSync},
      {ConfigKey::heartbeatInterval, heartbeatHook},
      {ConfigKey::preventSuspend, heartbeatHook},
      {ConfigKey::logLevel,
       [](const platform::Dictionary&) {
         GXLog::sharedInstance().setLogLevel(config().logLevel());
       }},
      {ConfigKey::logMaxDays,
       [](const platform::Dictionary&) {
         GXLog::sharedInstance().setMaxAge(config().logMaxDays());
       }},
  };
  // Registration follows the table, so listeners on the same key run in table order.
  for (auto& [key, hook] : hooks) {
    addHook(key, std::move(hook));
  }
}

// The timer reference is dropped first, so the next change starts a fresh one. The use of M7
// follows the setting in every case. Detection itself changes only while tracking is enabled.
void GXLocationManager::onDisableMotionActivityUpdates() {
  disableMotionActivityUpdatesTimer_.reset();
  GXConfig& cfg = config();
  GXMotionDetector& detector = GXMotionDetector::sharedInstance();
  const bool disable = cfg.disableMotionActivityUpdates();
  detector.setUseM7IfAvailable(!disable);
  if (!cfg.enabled()) {
    return;
  }
  // With updates disabled, activity detection stops, but shake detection still runs while moving.
  // With them enabled, shake detection runs only when stop detection is on too.
  if (disable) {
    detector.stopDetection();
    if (cfg.isMoving()) {
      detector.startShakeDetection(kShakeRate);
    }
  } else {
    detector.startDetection();
    if (!cfg.disableStopDetection() && cfg.isMoving()) {
      detector.startShakeDetection(kShakeRate);
    }
  }
}

// Records when the app went to the background and lets the scheduler re-evaluate. With tracking
// enabled, significant-changes-only mode stops standard updates. A stationary device that is not
// denied keeps or gets a stationary region. The log is committed last, whatever happened.
void GXLocationManager::onSuspend() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  GXLogTagged(Info, Notice, "enabled? {:d})", cfg.enabled());
  suspendedAt_ = now();
  GXScheduler::sharedInstance().evaluate();
  if (cfg.enabled()) {
    const int32_t status = authorizationStatus();
    if (cfg.useSignificantChangesOnly()) {
      stopUpdatingLocation();
    } else if (!cfg.isMoving() && status != kStatusDenied) {
      if (!stationaryRegion_) {
        setPace(false);
      }
      sound(1052);
      debugNotify("Continue stationary\n{:f},{:f}",
                  stationaryLocation_ ? stationaryLocation_->latitude : 0.0,
                  stationaryLocation_ ? stationaryLocation_->longitude : 0.0);
    }
  }
  GXLog::sharedInstance().commit();
}

void GXLocationManager::onResume() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  GXLogTagged(Info, Notice, "enabled? {:d}", cfg.enabled());
  // Nothing happens before the facade is configured, not even the scheduler or the purge.
  if (!isConfigured_) {
    return;
  }
  // This restarts tracking that the configuration says is on but that is not running, unless
  // permission is denied.
  if (!enabled_ && cfg.enabled() && authorizationStatus() != kStatusDenied) {
    doStart(cfg.trackingMode());
  }
  isLaunchedInBackground_ = false;
  GXScheduler::sharedInstance().evaluate();
  LocationDAO::sharedInstance().purge(cfg.maxDaysToPersist());
  if (cfg.autoSync()) {
    // The flush is posted to a later main-loop turn instead of running inside this notification.
    GXQueue::sharedInstance().runInMain([] { GXHttpService::sharedInstance().flush(); });
  }
  GXLog::sharedInstance().commit();
}

// The first answer of a permission request that asks for always is
// when-in-use; the upgrade prompt follows on a later turn, so becoming
// active in between is no final answer.
bool GXLocationManager::upgradeToAlwaysPending(int32_t status) {
  constexpr int32_t kWhenInUse = 4;
  return status == kWhenInUse && !LocationAuthorization::isAuthorizedForDesiredLocationRequest() &&
         !config().didRequestUpgradeLocationAuthorization();
}

void GXLocationManager::onDidBecomeActive() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Only a pending permission request is answered when the app becomes active.
  if (!requestPermissionCallback_) {
    return;
  }
  const int32_t status = authorizationStatus();
  // A status still undetermined, or an upgrade to always still on its way, means the user has not
  // answered yet. The request stays pending.
  if (status == kStatusNotDetermined || upgradeToAlwaysPending(status)) {
    return;
  }
  answerPermission(requestPermissionCallback_);
}

void GXLocationManager::answerPermission(GXCallbackRef request) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Whoever answers takes the request out of the field; a request that is
  // no longer there was answered (or replaced) already.
  if (!request || requestPermissionCallback_ != request) {
    return;
  }
  // The field is cleared before either callback runs, so a callback that starts a new request is
  // not answered by this one.
  requestPermissionCallback_.reset();
  const int32_t status = authorizationStatus();
  // Both outcomes carry the raw status. Success depends on `isAuthorized`, not on the status code.
  if (LocationAuthorization::isAuthorized()) {
    request->callSuccess(status);
  } else {
    request->callFailure(status);
  }
}

void GXLocationManager::observePowerState() {
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  // The previous observer is dropped first, so calling this again leaves a single observer.
  powerStateObserver_.reset();
  powerStateObserver_ = platform::NotificationCenter::shared().addObserver(
      platform::kPowerStateDidChangeNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock(); self && !self->detached_) {
          self->didChangePowerMode();
        }
      });
}

bool GXLocationManager::isPowerSaveMode() {
  return platform::Application::shared().isLowPowerModeEnabled();
}

void GXLocationManager::didChangePowerMode() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (isPowerSaveMode()) {
    GXLogTagged(Info, On, "");
  } else {
    GXLogTagged(Info, Off, "");
  }
  // The event is built before listeners are counted. With no listeners, only the log line remains.
  auto event = std::make_shared<const GXPowerSaveChangeEvent>();
  if (powerSaveChangeListeners_.count() == 0) {
    return;
  }
  powerSaveChangeListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(event); });
}

// Can be called from any thread. The setting itself is always applied on the main thread.
void GXLocationManager::setBatteryMonitoring(bool enabled) {
  GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking(
      [enabled] { platform::Application::shared().setBatteryMonitoringEnabled(enabled); });
}

// There are two callbacks: the first handles a wake-up and the second its timeout. When the facade
// is gone or detached, the wake-up is finished directly, so the platform is not left waiting. The
// timeout callback checks only that the facade exists.
void GXLocationManager::startMonitoringBackgroundFetch() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, On, "Background wake-ups: ON");
  auto& fetch = platform::BackgroundFetch::shared();
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  // A listener of the same name is replaced, so a second start never makes
  // a wake-up answered twice.
  fetch.addListener(
      kWakeUpListenerName,
      [weak](const std::string& taskId) {
        if (auto self = weak.lock(); self && !self->detached_) {
          self->onBackgroundFetch(taskId);
        } else {
          platform::BackgroundFetch::shared().finish(taskId);
        }
      },
      [weak](const std::string& taskId) {
        if (auto self = weak.lock()) {
          self->finishWakeUp(taskId);
        } else {
          platform::BackgroundFetch::shared().finish(taskId);
        }
      });
  // Background wake-ups are configured only once. Later starts only replace the listener.
  if (!fetch.isConfigured()) {
    fetch.configure(platform::BackgroundFetch::kMinimumInterval,
                    [](bool) { GXLogDebug("Configured background wake-ups"); });
  }
}

void GXLocationManager::stopMonitoringBackgroundFetch() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Off, "Background wake-ups: OFF");
  platform::BackgroundFetch::shared().removeListener(kWakeUpListenerName);
}

void GXLocationManager::onBackgroundFetch(const std::string& taskId) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  GXLogTagged(Verbose, Header, "Background fetch received: {}", taskId);
  // The debug notice and sound come only when tracking or the scheduler is enabled.
  if (cfg.enabled() || cfg.schedulerEnabled()) {
    debugNotify("Background fetch received");
    sound(1504);
  }
  GXScheduler& scheduler = GXScheduler::sharedInstance();
  if (scheduler.enabled()) {
    scheduler.evaluate();
  }
  if (cfg.enabled()) {
    if (heartbeatTimer_) {
      evaluateHeartbeatTimer();
    }
    // While stationary and allowed to suspend, a wake-up opens a start-detection window of
    // `kStartDetectionWindow`.
    if (!cfg.isMoving() && !cfg.preventSuspend()) {
      beginStartDetection(kStartDetectionWindow);
    }
    if (cfg.autoSync()) {
      GXHttpService::sharedInstance().flush();
    }
  }
  // Every path ends here, so each wake-up handled is finished.
  finishWakeUp(taskId);
}

// The fire and the timeout callbacks both finish a wake-up; only the first
// one that comes reports it.
void GXLocationManager::finishWakeUp(const std::string& taskId) {
  // A task is finished only while the platform still lists it as pending. When fire and timeout
  // both arrive, the second finds nothing and does nothing.
  TRAILKEEP_CHECK_MAIN_THREAD();
  auto& fetch = platform::BackgroundFetch::shared();
  for (const std::string& pending : fetch.pendingTasks()) {
    if (pending == taskId) {
      fetch.finish(taskId);
      return;
    }
  }
}

// Each of these is a seam over a shared service, so the facade's code reaches the configuration,
// the detector and the clock only through them.
GXConfig& GXLocationManager::config() {
  return GXConfig::sharedInstance();
}

GXMotionDetector& GXLocationManager::detector() {
  return GXMotionDetector::sharedInstance();
}

double GXLocationManager::now() {
  return platform::Clock::shared().now();
}

double GXLocationManager::distanceBetween(const platform::LocationFix& a,
                                          const platform::LocationFix& b) {
  return platform::Geodesy::distance(a.latitude, a.longitude, b.latitude, b.longitude);
}

// The returned reference is the caller's to keep and invalidate. The callback does nothing once
// the facade is gone or detached.
platform::TimerRef GXLocationManager::scheduleTimer(double seconds, bool repeats,
                                                    void (GXLocationManager::*fire)()) {
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  return platform::MainLoop::shared().scheduleTimer(seconds, repeats, [weak, fire] {
    if (auto self = weak.lock(); self && !self->detached_) {
      ((*self).*fire)();
    }
  });
}

void GXLocationManager::sound(uint32_t soundId) {
  // The debug flag is passed along with the sound id, leaving the log to decide what the flag
  // changes.
  GXLog::sharedInstance().playSound(soundId, config().debug());
}

}  // namespace gx
