/*
 * Implements background-task bookkeeping and the prevent-suspend renewal cycle. Public calls reach
 * the main thread through onMain or the queue. They record identifiers in backgroundTasks_ and,
 * for held ones, also in preventSuspendTasks_, each list under its own recursive mutex. The
 * renewal runs as a loop: stayAwakeOnMain plans preventSuspendTimer_ from the remaining background
 * time, and its firing starts location updates and sets isAcquiringBackgroundTime_. The first fix
 * or error then calls acquireBackgroundTime, which stops the updates and schedules stayAwakeOnMain
 * again after kStayAwakeDelay. Every handler and timer captures a weak copy of life_ and does
 * nothing once detach has reset it.
 */
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXEnv.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Location/LocationConstants.hpp"

namespace gx {

namespace {

// Renders identifiers for log lines, e.g. {3, 7} as "[3, 7]" and an empty list as "[]".
std::string listText(const std::vector<BackgroundTaskManager::TaskId>& ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

bool contains(const std::vector<BackgroundTaskManager::TaskId>& ids,
              BackgroundTaskManager::TaskId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Removes every occurrence of id, so a duplicate entry does not survive a single end.
void erase(std::vector<BackgroundTaskManager::TaskId>& ids, BackgroundTaskManager::TaskId id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

// The factory runs only on the first call; later calls from any thread answer the same instance.
BackgroundTaskManager& BackgroundTaskManager::sharedInstance() {
  return platform::LeakedSingleton<BackgroundTaskManager>::instance(
      [] { return std::unique_ptr<BackgroundTaskManager>(new BackgroundTaskManager()); });
}

// Detaching resets life_, so handlers and timers already queued for the old instance find it
// expired and return without acting.
void BackgroundTaskManager::resetForTesting() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (BackgroundTaskManager* old =
          platform::LeakedSingleton<BackgroundTaskManager>::retireForTesting()) {
    old->detach();
  }
}

// The location manager is built with this manager passed in. Automatic pauses are turned on except
// under tests, and background updates only when the app declares the location background mode.
BackgroundTaskManager::BackgroundTaskManager()
    : locationManager_(std::make_shared<platform::PlatformLocationManager>(this)),
      config_(&GXConfig::sharedInstance()) {
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyHundredMeters);
  if (!GXEnv::sharedInstance().isTesting()) {
    locationManager_->setPausesLocationUpdatesAutomatically(true);
  }
  if (platform::Application::shared().hasBackgroundMode("location")) {
    locationManager_->setAllowsBackgroundLocationUpdates(true);
  }
  // Observers hold only a weak copy of life_, so once detach resets it their callbacks return
  // without touching this.
  std::weak_ptr<bool> life = life_;
  auto& center = platform::NotificationCenter::shared();
  didEnterBackground_ =
      center.addObserver(platform::kApplicationDidEnterBackgroundNotification,
                         [this, life](const platform::Notification&) REQUIRES_MAIN {
                           if (!life.expired()) {
                             onSuspend();
                           }
                         });
  willEnterForeground_ =
      center.addObserver(platform::kApplicationWillEnterForegroundNotification,
                         [this, life](const platform::Notification&) REQUIRES_MAIN {
                           if (!life.expired()) {
                             onResume();
                           }
                         });
  // Both settings share one handler, because the keep-awake task depends on both being on.
  auto onTracking = [this, life](const platform::Dictionary&) REQUIRES_MAIN {
    if (!life.expired()) {
      onTrackingSettingChanged();
    }
  };
  enabledListener_ = config_->onChange("enabled", onTracking);
  preventSuspendListener_ = config_->onChange("preventSuspend", onTracking);
}

BackgroundTaskManager::~BackgroundTaskManager() {
  detach();
}

// Resetting life_ first turns every callback still queued into a no-op. The observers, listeners,
// timers and delegate are then released so nothing calls back into this.
void BackgroundTaskManager::detach() {
  life_.reset();
  didEnterBackground_.reset();
  willEnterForeground_.reset();
  if (config_ != nullptr) {
    if (enabledListener_) {
      config_->removeListener("enabled", enabledListener_);
    }
    if (preventSuspendListener_) {
      config_->removeListener("preventSuspend", preventSuspendListener_);
    }
  }
  enabledListener_.reset();
  preventSuspendListener_.reset();
  if (preventSuspendTimer_) {
    preventSuspendTimer_->invalidate();
    preventSuspendTimer_.reset();
  }
  if (stayAwakeTimer_) {
    stayAwakeTimer_->invalidate();
    stayAwakeTimer_.reset();
  }
  if (locationManager_) {
    locationManager_->setDelegate(nullptr);
    locationManager_->stopUpdatingLocation();
  }
}

// Runs work to completion before returning: directly on main, otherwise by waiting on the main
// queue. This is why callers may capture locals such as id by reference.
void BackgroundTaskManager::onMain(const std::function<void()>& work) {
  if (platform::MainLoop::shared().isMainThread()) {
    work();
  } else {
    GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking(work);
  }
}

BackgroundTaskManager::TaskId BackgroundTaskManager::createBackgroundTask() {
  TaskId id = kInvalidTask;
  onMain([this, &id]() REQUIRES_MAIN { id = createBackgroundTaskOnMain(); });
  return id;
}

BackgroundTaskManager::TaskId BackgroundTaskManager::createBackgroundTaskOnMain() {
  // The handler runs on a later turn, by when the identifier is known.
  auto holder = std::make_shared<std::atomic<TaskId>>(kInvalidTask);
  std::weak_ptr<bool> life = life_;
  const TaskId id =
      platform::Application::shared().beginBackgroundTask([this, life, holder]() REQUIRES_MAIN {
        if (!life.expired()) {
          onExpiration(holder->load());
        }
      });
  // On refusal the holder stays kInvalidTask and nothing is recorded in backgroundTasks_.
  if (id == kInvalidTask) {
    GXLogWarn("The platform granted no background task");
    return kInvalidTask;
  }
  holder->store(id);
  {
    platform::MutexLock lock(backgroundTasksMutex_);
    backgroundTasks_.push_back(id);
  }
  GXLogTagged(Info, Ok, "{}", id);
  return id;
}

void BackgroundTaskManager::stopBackgroundTask(TaskId identifier) {
  std::weak_ptr<bool> life = life_;
  GXQueue::sharedInstance().runInMain([this, life, identifier]() REQUIRES_MAIN {
    if (!life.expired()) {
      endBackgroundTask(identifier);
    }
  });
}

// The platform end and the erase happen under backgroundTasksMutex_, so a concurrent
// backgroundTasks() never lists a task the platform already ended. A second end of the same id
// finds it missing and only warns.
void BackgroundTaskManager::endBackgroundTask(TaskId identifier) {
  if (identifier == kInvalidTask) {
    return;
  }
  {
    platform::MutexLock lock(backgroundTasksMutex_);
    if (!contains(backgroundTasks_, identifier)) {
      GXLogWarn("Failed to find backgroundTask: {}.  Ignoring.", identifier);
      return;
    }
    GXLogTagged(Info, Ok, "{} OF {}", identifier, listText(backgroundTasks_));
    platform::Application::shared().endBackgroundTask(identifier);
    erase(backgroundTasks_, identifier);
  }
  // However the task ended, it is no longer held, and the renewal only runs
  // while something is.
  bool noneHeld = false;
  {
    platform::MutexLock lock(preventSuspendTasksMutex_);
    // noneHeld turns true only when this call removed the last held task; ending a task that was
    // never held leaves the timer alone.
    if (contains(preventSuspendTasks_, identifier)) {
      erase(preventSuspendTasks_, identifier);
      noneHeld = preventSuspendTasks_.empty();
    }
  }
  // Clears suspendTask_ only if it still names this task, so a different keep-awake task stays
  // remembered.
  TaskId expected = identifier;
  suspendTask_.compare_exchange_strong(expected, kInvalidTask);
  if (noneHeld) {
    stopPreventSuspendTimer();
  }
}

void BackgroundTaskManager::onExpiration(TaskId identifier) {
  GXLogWarn("FORCE KILL BACKGROUND TASK: {}, remaining time: {:f}", identifier,
            platform::Application::shared().backgroundTimeRemaining());
  // Ended here and now: the system ends the task right after this handler
  // returns, and must not find it still open. The held set changes only on
  // main, where this runs, so it cannot change between the look and the end.
  if (holdsPreventSuspend(identifier)) {
    stopPreventSuspendOnMain(identifier);
  } else {
    endBackgroundTask(identifier);
  }
}

BackgroundTaskManager::TaskId BackgroundTaskManager::startPreventSuspend(TaskId held) {
  TaskId id = kInvalidTask;
  onMain([this, held, &id]() REQUIRES_MAIN { id = startPreventSuspendOnMain(held); });
  return id;
}

// acquireBackgroundTime runs first in every case, restarting the cycle by stopping updates and
// scheduling stayAwakeOnMain. For example, held 5 still in preventSuspendTasks_ answers 5 with no
// new task, while held 5 already ended answers a freshly begun id.
BackgroundTaskManager::TaskId BackgroundTaskManager::startPreventSuspendOnMain(TaskId held) {
  acquireBackgroundTime();
  if (held != kInvalidTask && holdsPreventSuspend(held)) {
    return held;
  }
  const TaskId id = createBackgroundTaskOnMain();
  if (id != kInvalidTask) {
    platform::MutexLock lock(preventSuspendTasksMutex_);
    preventSuspendTasks_.push_back(id);
  }
  return id;
}

// Answers kInvalidTask even when identifier was never held, so the caller can always overwrite its
// copy.
BackgroundTaskManager::TaskId BackgroundTaskManager::stopPreventSuspend(TaskId identifier) {
  if (identifier == kInvalidTask) {
    return kInvalidTask;
  }
  onMain([this, identifier]() REQUIRES_MAIN { stopPreventSuspendOnMain(identifier); });
  return kInvalidTask;
}

void BackgroundTaskManager::stopPreventSuspendOnMain(TaskId identifier) {
  if (identifier == kInvalidTask) {
    return;
  }
  // Ends the task, drops it from the held ones and stops the renewal with the
  // last of them.
  endBackgroundTask(identifier);
  bool noneHeld = false;
  {
    platform::MutexLock lock(preventSuspendTasksMutex_);
    erase(preventSuspendTasks_, identifier);
    noneHeld = preventSuspendTasks_.empty();
  }
  if (noneHeld) {
    stopPreventSuspendTimer();
  }
}

bool BackgroundTaskManager::holdsPreventSuspend(TaskId identifier) const {
  platform::MutexLock lock(preventSuspendTasksMutex_);
  return contains(preventSuspendTasks_, identifier);
}

// Off main it queues instead of waiting, so the call returns before the renewal is planned.
void BackgroundTaskManager::pleaseStayAwake() {
  if (platform::MainLoop::shared().isMainThread()) {
    // Cannot fail past the test above; tells the analysis this runs on main.
    TRAILKEEP_CHECK_MAIN_THREAD();
    stayAwakeOnMain();
    return;
  }
  std::weak_ptr<bool> life = life_;
  GXQueue::sharedInstance().runInMain([this, life]() REQUIRES_MAIN {
    if (!life.expired()) {
      stayAwakeOnMain();
    }
  });
}

// With kRenewalThreshold 180 and 150 s remaining and no timer, a timer is started for 140 s. Once
// the time is renewed above 180 s, a timer due within 180 s is dropped, and no new one starts
// until the time falls back to 180 s or less.
void BackgroundTaskManager::stayAwakeOnMain() {
  {
    platform::MutexLock lock(preventSuspendTasksMutex_);
    if (preventSuspendTasks_.empty()) {
      return;
    }
  }
  const double remaining = platform::Application::shared().backgroundTimeRemaining();
  if (preventSuspendTimer_ && remaining > kRenewalThreshold &&
      preventSuspendTimer_->fireDate() - platform::Clock::shared().now() < kRenewalThreshold) {
    stopPreventSuspendTimer();
  }
  if (!preventSuspendTimer_ && remaining <= kRenewalThreshold) {
    startPreventSuspendTimer(remaining);
  }
}

// The delay is seconds minus kRenewalLead; when that leaves less than kRenewalLead, or seconds is
// NaN, the renewal runs at once instead. For example, 20 s gives a 10 s timer, while 15 s renews
// immediately.
void BackgroundTaskManager::startPreventSuspendTimer(double seconds) {
  stopPreventSuspendTimer();
  const double delay = seconds - kRenewalLead;
  if (!(delay >= kRenewalLead)) {
    onPreventSuspendTimer();
    return;
  }
  std::weak_ptr<bool> life = life_;
  preventSuspendTimer_ =
      platform::MainLoop::shared().scheduleTimer(delay, false, [this, life]() REQUIRES_MAIN {
        if (!life.expired()) {
          onPreventSuspendTimer();
        }
      });
  // The lock is taken only to read the held count for the log line.
  platform::MutexLock lock(preventSuspendTasksMutex_);
  GXLogTagged(Info, Notice, "BG time remaining: {} | Total tasks: {}",
              static_cast<uint64_t>(seconds), preventSuspendTasks_.size());
}

void BackgroundTaskManager::stopPreventSuspendTimer() {
  if (preventSuspendTimer_) {
    preventSuspendTimer_->invalidate();
    preventSuspendTimer_.reset();
  }
}

// A timer counts only while still valid, so an invalidated one left in the ref reads as absent.
bool BackgroundTaskManager::hasPreventSuspendTimer() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return preventSuspendTimer_ && preventSuspendTimer_->isValid();
}

double BackgroundTaskManager::preventSuspendTimerFireDate() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return hasPreventSuspendTimer() ? preventSuspendTimer_->fireDate() : 0;
}

// Sets the flag so the first fix or error hands control back to acquireBackgroundTime. The timer
// ref is dropped because the one-shot timer is spent (or was already stopped when
// startPreventSuspendTimer calls this directly), which lets stayAwakeOnMain plan a new one.
void BackgroundTaskManager::onPreventSuspendTimer() {
  GXLogTagged(Info, Notice, "Prevent-suspend timer fired! (bg time remaining: {:f})",
              platform::Application::shared().backgroundTimeRemaining());
  LocationAuthorization::requestLocationAuthorization(locationManager_);
  isAcquiringBackgroundTime_.store(true);
  preventSuspendTimer_.reset();
  locationManager_->startUpdatingLocation();
}

// Clears the flag and stops updates immediately, then on a later main turn replaces any pending
// stayAwakeTimer_, so stayAwakeOnMain runs kStayAwakeDelay seconds after the newest call.
void BackgroundTaskManager::acquireBackgroundTime() {
  isAcquiringBackgroundTime_.store(false);
  locationManager_->stopUpdatingLocation();
  std::weak_ptr<bool> life = life_;
  GXQueue::sharedInstance().runInMain([this, life]() REQUIRES_MAIN {
    if (life.expired()) {
      return;
    }
    // One pending plan is enough: a newer one replaces it.
    stayAwakeTimer_ = platform::MainLoop::shared().scheduleTimer(kStayAwakeDelay, false,
                                                                 [this, life]() REQUIRES_MAIN {
                                                                   if (!life.expired()) {
                                                                     stayAwakeOnMain();
                                                                   }
                                                                 });
  });
}

// Outside a renewal a fix only stops the manager; during one, the first fix ends the renewal and
// plans the next.
void BackgroundTaskManager::didUpdateLocations(platform::PlatformLocationManager& manager,
                                               const std::vector<platform::LocationFix>&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (isAcquiringBackgroundTime_.load()) {
    acquireBackgroundTime();
  } else {
    manager.stopUpdatingLocation();
  }
}

void BackgroundTaskManager::didFailWithError(platform::PlatformLocationManager&,
                                             const platform::Error& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogWarn("{}", error.message);
  if (isAcquiringBackgroundTime_.load()) {
    acquireBackgroundTime();
  } else {
    GXLogTagged(Info, Notice, "<IGNORED>");
  }
}

void BackgroundTaskManager::didChangeAuthorizationStatus(
    platform::PlatformLocationManager&, platform::LocationAuthorizationStatus status) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Notice, "{}", static_cast<int32_t>(status));
}

// When tasks are already held, the renewal is planned from kSuspendRenewalSeconds, which gives a
// 10 s timer. Otherwise a keep-awake task is begun, but only if tracking and preventSuspend are
// both on.
void BackgroundTaskManager::onSuspend() {
  bool anyHeld = false;
  {
    platform::MutexLock lock(preventSuspendTasksMutex_);
    anyHeld = !preventSuspendTasks_.empty();
  }
  if (anyHeld) {
    startPreventSuspendTimer(kSuspendRenewalSeconds);
  } else if (config_->enabled() && config_->preventSuspend()) {
    // Remembered, so that it is released when tracking stops or
    // prevent-suspend is turned off instead of lingering until it expires.
    suspendTask_.store(startPreventSuspendOnMain(kInvalidTask));
  }
}

// Coming to the foreground drops the pending renewal timer but keeps every held task.
void BackgroundTaskManager::onResume() {
  platform::MutexLock lock(preventSuspendTasksMutex_);
  if (preventSuspendTasks_.empty()) {
    return;
  }
  GXLogTagged(Info, Notice, "Current preventSuspend tasks: {}", preventSuspendTasks_.size());
  stopPreventSuspendTimer();
}

// exchange takes the keep-awake task and clears it in one step, so this handler stops it at most
// once.
void BackgroundTaskManager::onTrackingSettingChanged() {
  if (config_->enabled() && config_->preventSuspend()) {
    return;
  }
  const TaskId task = suspendTask_.exchange(kInvalidTask);
  if (task != kInvalidTask) {
    stopPreventSuspendOnMain(task);
  }
}

// Copies under the lock, so the caller gets a snapshot unaffected by later ends.
std::vector<BackgroundTaskManager::TaskId> BackgroundTaskManager::backgroundTasks() const {
  platform::MutexLock lock(backgroundTasksMutex_);
  return backgroundTasks_;
}

std::vector<BackgroundTaskManager::TaskId> BackgroundTaskManager::preventSuspendTasks() const {
  platform::MutexLock lock(preventSuspendTasksMutex_);
  return preventSuspendTasks_;
}

}  // namespace gx
