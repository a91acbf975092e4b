/*
 * Turns location requests into answers for one platform location manager, keeping every piece of
 * request state on the main thread. Public calls are handed to `onMain` and continue in an
 * `...OnMain` method. Each request bumps `requestGeneration_` and arms a timeout that carries that
 * number. Platform fixes then go through `didUpdateLocations`, which filters them, keeps the most
 * accurate and ends the request by goal or sample count, while `onTimeout` and `didFailWithError`
 * end it with the best fix or an error. A watch is a repeating timer whose ticks start one-shot
 * requests, guarded by `watchGeneration_`.
 */
#include "GXLocationManager/Location/LocationManager.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXEnv.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

LocationManager::LocationManager()
    : locationManager_(std::make_shared<platform::PlatformLocationManager>(this)) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  locationManager_->setDistanceFilter(platform::kDistanceFilterNone);
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyBestForNavigation);
  if (!GXEnv::sharedInstance().isTesting()) {
    locationManager_->setPausesLocationUpdatesAutomatically(true);
  }
  setAllowsBackgroundLocationUpdates();
}

LocationManager::~LocationManager() {
  locationManager_->setDelegate(nullptr);
  locationManager_->stopUpdatingLocation();
  // Exchanging to `kInvalidTask` takes the held id in one step, so a task is released only when
  // one is actually held.
  BackgroundTaskManager::TaskId held =
      preventSuspendTask_.exchange(BackgroundTaskManager::kInvalidTask);
  if (held != BackgroundTaskManager::kInvalidTask) {
    BackgroundTaskManager::sharedInstance().stopPreventSuspend(held);
  }
}

void LocationManager::onMain(std::function<void()> work) {
  // `life_` goes along with the work so work that runs after this manager is gone can be told
  // apart.
  GXQueue::sharedInstance().runOnMainWhileAlive(life_, std::move(work));
}

void LocationManager::setAllowsBackgroundLocationUpdates() {
  locationManager_->setAllowsBackgroundLocationUpdates(
      platform::Application::shared().hasBackgroundMode("location"));
}

platform::LocationFix LocationManager::chooseBestLocation(
    const platform::LocationFix& fix, const std::optional<platform::LocationFix>& best) {
  // An invalid accuracy (negative) is never the better one.
  if (!best ||
      (fix.horizontalAccuracy >= 0 &&
       (best->horizontalAccuracy < 0 || fix.horizontalAccuracy <= best->horizontalAccuracy))) {
    // Ties go to the newer fix. Fix 10 m against best 10 m returns fix; fix -1 against best 10 m
    // falls through to best; fix 8 against best -1 returns fix. With no best, even an invalid fix
    // is returned.
    return fix;
  }
  return *best;
}

// --- Requests ---------------------------------------------------------------

void LocationManager::requestLocation() {
  onMain([this] { requestLocationOnMain(); });
}

// Unlike `startRequestOnMain`, this does not check `isUpdating_`: it restarts whatever request is
// running and does not ask for authorization.
void LocationManager::requestLocationOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, On, "ONESHOT");
  // The new generation leaves any timer armed by the previous request answering nothing;
  // `startTimer` below also invalidates that timer.
  ++requestGeneration_;
  currentAttempts_ = 0;
  bestLocation_.reset();
  // This is the only request that also forgets the last fix, so `lastLocation` reflects just this
  // one-shot.
  lastLocation_.reset();
  isUpdating_ = true;
  // With one attempt allowed, the first accepted fix makes `currentAttempts_` 1 and ends the
  // request.
  maxLocationAttempts_ = 1;
  // This changes only the platform's accuracy; the goal in `desiredAccuracy_` stays as it was.
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyBest);
  locationManager_->requestLocation();
  startTimer(GXConfig::sharedInstance().locationTimeout());
}

void LocationManager::startUpdatingLocation(int64_t samples, double timeout,
                                            double desiredAccuracy) {
  onMain([this, samples, timeout, desiredAccuracy] {
    startUpdatingLocationOnMain(samples, timeout, desiredAccuracy);
  });
}

// Keeps the current `desiredAccuracy_` goal, which is -1 after any request has ended.
void LocationManager::startUpdatingLocation(int64_t samples, double timeout) {
  onMain([this, samples, timeout] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    locationTimeout_ = timeout;
    maxLocationAttempts_ = samples;
    // When a request is already running, this returns early and the timer below re-arms under that
    // request's generation, giving it the new timeout.
    startRequestOnMain();
    startTimer(timeout);
  });
}

// Arms no timeout timer, so a request started only through this overload ends by sample count,
// goal or error.
void LocationManager::startUpdatingLocation(int64_t samples) {
  onMain([this, samples] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    maxLocationAttempts_ = samples;
    startRequestOnMain();
  });
}

void LocationManager::startUpdatingLocation() {
  // Reuses the current sample count, goal and timeout, and arms no timer.
  onMain([this] { startRequestOnMain(); });
}

void LocationManager::startUpdatingLocationOnMain(int64_t samples, double timeout,
                                                  double desiredAccuracy) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  desiredAccuracy_ = desiredAccuracy;
  locationTimeout_ = timeout;
  maxLocationAttempts_ = samples;
  // The timer is armed after the request started so that it belongs to it;
  // a running request simply gets the new timeout.
  startRequestOnMain();
  startTimer(timeout);
}

void LocationManager::startRequestOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A running request, including a one-shot or a watch tick, is left as it is rather than
  // restarted.
  if (isUpdating_) {
    return;
  }
  // Authorization is asked before each new sampled request starts.
  LocationAuthorization::requestLocationAuthorization(locationManager_);
  GXLogTagged(Info, On, "ON");
  ++requestGeneration_;
  currentAttempts_ = 0;
  bestLocation_.reset();
  isUpdating_ = true;
  locationManager_->startUpdatingLocation();
}

void LocationManager::stopUpdatingLocation() {
  onMain([this] { stopUpdatingLocationOnMain(); });
}

void LocationManager::stopUpdatingLocationOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The platform is told to stop only when a request runs, but the timer is stopped and the goal
  // reset in every case.
  if (isUpdating_) {
    GXLogTagged(Info, Off, "OFF");
    locationManager_->stopUpdatingLocation();
  }
  stopTimer();
  if (bestLocation_) {
    // The best fix is copied here, before `isUpdating_` is cleared, so a final report's callback
    // already sees it as `lastLocation`.
    lastLocation_ = bestLocation_;
  }
  // Later requests through the shorter overloads therefore run with no accuracy goal.
  desiredAccuracy_ = -1;
  isUpdating_ = false;
}

// --- Watch ------------------------------------------------------------------

void LocationManager::watchPosition(const std::shared_ptr<GXWatchPositionRequest>& request) {
  if (!request) {
    GXLogWarn("watchPosition without a request");
    return;
  }
  // Read now, on the caller's thread, so the watch runs with the settings the
  // request had when it was handed over.
  double interval = request->interval();
  double timeout = request->timeout();
  double accuracy = request->desiredAccuracy();
  onMain([this, interval, timeout, accuracy] { watchPositionOnMain(interval, timeout, accuracy); });
}

void LocationManager::watchPositionOnMain(double intervalMs, double timeoutMs,
                                          double desiredAccuracy) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (isWatchingPosition_) {
    stopWatchPositionOnMain();
  }
  GXLogTagged(Info, On, "START");
  // Watch values arrive in milliseconds: a 15000 ms timeout becomes 15 s for each tick.
  locationTimeout_ = timeoutMs / 1000;
  // Only the platform accuracy is set; each tick then uses `kLocationAccuracyBest` as its goal.
  locationManager_->setDesiredAccuracy(desiredAccuracy);
  LocationAuthorization::requestLocationAuthorization(locationManager_);
  isWatchingPosition_ = true;
  preventSuspendTask_ =
      BackgroundTaskManager::sharedInstance().startPreventSuspend(preventSuspendTask_.load());

  // A zero or negative interval would make the timer spin.
  double seconds =
      intervalMs > 0 ? intervalMs / 1000 : GXWatchPositionRequest::kMinimumInterval / 1000;
  // Each watch gets a new generation. The posted setup and every tick carry it, so stopping or
  // replacing the watch before they run makes them do nothing.
  uint64_t generation = ++watchGeneration_;
  std::weak_ptr<bool> life = life_;
  GXQueue::sharedInstance().runInMain([this, life, generation, seconds] {
    TRAILKEEP_CHECK_MAIN_THREAD();
    if (life.expired() || generation != watchGeneration_ || !isWatchingPosition_) {
      return;
    }
    // A timer left from an earlier watch is reused, keeping its own interval.
    if (!watchPositionTimer_) {
      watchPositionTimer_ =
          platform::MainLoop::shared().scheduleTimer(seconds, true, [this, life, generation] {
            if (!life.expired()) {
              onWatchPositionTimer(generation);
            }
          });
      // The first tick runs at once so the first fix does not wait a whole interval.
      onWatchPositionTimer(generation);
    }
  });
}

void LocationManager::stopWatchPosition() {
  onMain([this] { stopWatchPositionOnMain(); });
}

void LocationManager::stopWatchPositionOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Logged even when no watch runs; the early return follows.
  GXLogTagged(Info, Off, "STOP");
  if (!isWatchingPosition_) {
    return;
  }
  // Bumping the generation before clearing the flags turns any tick or setup already posted into a
  // no-op.
  ++watchGeneration_;
  // The pending tick's request is ended directly rather than through `stopUpdatingLocationOnMain`,
  // so its best fix is not copied to `lastLocation_`.
  isUpdating_ = false;
  isWatchingPosition_ = false;
  stopTimer();
  locationManager_->stopUpdatingLocation();
  preventSuspendTask_ =
      BackgroundTaskManager::sharedInstance().stopPreventSuspend(preventSuspendTask_.load());
  if (watchPositionTimer_) {
    watchPositionTimer_->invalidate();
    watchPositionTimer_.reset();
  }
}

void LocationManager::onWatchPositionTimer(uint64_t watchGeneration) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A tick is skipped while the previous fix is still pending, and also while a sampled request
  // started elsewhere is running.
  if (watchGeneration != watchGeneration_ || !isWatchingPosition_ || isUpdating_) {
    return;
  }
  GXLogTagged(Info, On, "ONESHOT");
  ++requestGeneration_;
  currentAttempts_ = 0;
  desiredAccuracy_ = platform::kLocationAccuracyBest;
  isUpdating_ = true;
  bestLocation_.reset();
  maxLocationAttempts_ = 1;
  locationManager_->requestLocation();
  // Uses `locationTimeout_`, which sampled requests also overwrite.
  startTimer(locationTimeout_);
}

// --- Timers -----------------------------------------------------------------

void LocationManager::startTimer(double seconds) {
  if (timeoutTimer_) {
    timeoutTimer_->invalidate();
  }
  // The timer captures the generation current when it is armed, so it must be armed after the
  // request's generation was bumped.
  uint64_t generation = requestGeneration_;
  std::weak_ptr<bool> life = life_;
  timeoutTimer_ =
      platform::MainLoop::shared().scheduleTimer(seconds, false, [this, life, generation] {
        if (!life.expired()) {
          onTimeout(generation);
        }
      });
}

void LocationManager::stopTimer() {
  if (timeoutTimer_) {
    timeoutTimer_->invalidate();
    timeoutTimer_.reset();
  }
}

void LocationManager::onTimeout(uint64_t requestGeneration) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A timer armed for an ended request answers nothing.
  if (requestGeneration != requestGeneration_ || !isUpdating_) {
    return;
  }
  GXLogWarn("Using last-known location {}", GXLocation::describe(bestLocation_));
  // Stopping first copies the best fix to `lastLocation_` and clears `isUpdating_`, so the
  // callback may start the next request.
  stopUpdatingLocationOnMain();
  // A best fix with no location block still ends in the timeout error.
  if (bestLocation_ && locationChangedBlock_) {
    GXLogTagged(Info, Ok, "Returning best available location sample");
    report(*bestLocation_, false);
  } else {
    // The timeout error has domain "location", code 408 and an empty message.
    reportError(
        platform::Error{kErrorDomain, kTimeoutErrorCode, "", platform::Dictionary::object()});
  }
}

// --- Platform callbacks -----------------------------------------------------

void LocationManager::didUpdateLocations(platform::PlatformLocationManager& /*manager*/,
                                         const std::vector<platform::LocationFix>& locations) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Fixes arriving when no request runs, such as between watch ticks, are dropped.
  if (!isUpdating_ || locations.empty()) {
    return;
  }
  // Only the first fix of a batch is looked at.
  const platform::LocationFix& fix = locations.front();
  GXLogTagged(Verbose, Dump, "{}", GXLocation::describe(fix));

  // An invalid fix answers nothing and is not counted. NaN fails every
  // comparison: only a finite fix can be judged by its accuracy and age.
  if (!GXLocation::isWellFormed(fix)) {
    GXLogWarn("<IGNORED> not finite or beyond the date format: {}", GXLocation::describe(fix));
    return;
  }
  if (fix.horizontalAccuracy < 0) {
    GXLogWarn("<IGNORED> accuracy: {:f}", fix.horizontalAccuracy);
    return;
  }
  double now = platform::Clock::shared().now();
  int64_t age = GXLocation::ageMilliseconds(fix, now);
  // The first sample is exempt, so a cached fix of any age can start a request. A later fix 12000
  // ms old is dropped because it is over 10000 ms.
  if (currentAttempts_ != 0 && age > kMaxSampleAgeMs) {
    GXLogWarn("<IGNORED> (location-age -{} ms)", age);
    return;
  }
  // Every accepted fix becomes `lastLocation_`, even one less accurate than the best.
  lastLocation_ = fix;
  bestLocation_ = chooseBestLocation(fix, bestLocation_);

  bool final = false;
  // The age tested is the new fix's, not the best's. With a 20 m goal, a best of 15 m and a fix
  // 500 ms old, the request ends here.
  if (desiredAccuracy_ >= 0 && bestLocation_->horizontalAccuracy <= desiredAccuracy_ &&
      age <= kMaxGoalAgeMs) {
    // Jumping the count to the maximum makes the log read "Sample 3 of 3" when the goal ends a
    // three-sample request early.
    currentAttempts_ = maxLocationAttempts_;
    final = true;
  } else {
    ++currentAttempts_;
    // Reached or passed: a count lowered below the samples already taken
    // still ends the request here.
    final = maxLocationAttempts_ >= 0 && currentAttempts_ >= maxLocationAttempts_;
  }
  if (final) {
    // The request ends before the report so the callback already sees it stopped.
    stopUpdatingLocationOnMain();
  }
  GXLogTagged(Verbose, Header, "Sample {} of {} ({} ms old)", currentAttempts_.load(),
              maxLocationAttempts_, age);
  double remaining = platform::Application::shared().backgroundTimeRemaining();
  if (remaining <= kLowBackgroundTime) {
    GXLogInfo("bgTime remaining: {}", static_cast<uint64_t>(std::max(remaining, 0.0)));
  }
  // With no sample limit, every fix is reported as final although updates go on.
  bool isSample = maxLocationAttempts_ >= 0 && !final;
  // The best fix so far is reported, not necessarily the fix just received.
  report(*bestLocation_, isSample);
}

void LocationManager::didFailWithError(platform::PlatformLocationManager& /*manager*/,
                                       const platform::Error& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogWarn("{}",
            fmt::format("Error Domain={} Code={} \"{}\"", error.domain, error.code, error.message));
  // Only a running request is answered: an error arriving between two watch
  // ticks belongs to no request.
  if (!isUpdating_) {
    GXLogTagged(Info, Ok, "<IGNORED>");
    return;
  }
  std::optional<platform::LocationFix> best = bestLocation_;
  stopUpdatingLocationOnMain();
  if (best && locationChangedBlock_) {
    report(*best, false);
  } else {
    reportError(error);
  }
}

void LocationManager::didChangeAuthorizationStatus(platform::PlatformLocationManager& /*manager*/,
                                                   platform::LocationAuthorizationStatus status) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The status is only logged; no authorization decision runs from here.
  GXLogTagged(Info, Notice, "{}", static_cast<int32_t>(status));
}

void LocationManager::report(const platform::LocationFix& fix, bool isSample) {
  // A copy: the callback may replace the block or start the next request.
  LocationChangedBlock block = locationChangedBlock_;
  // The fix is copied because `fix` can refer to `bestLocation_`, which a request started by the
  // callback resets.
  platform::LocationFix answer = fix;
  if (block) {
    block(*this, answer, isSample);
  }
}

void LocationManager::reportError(const platform::Error& error) {
  // Copied so the callback can replace the block while it runs.
  ErrorBlock block = errorBlock_;
  if (block) {
    block(*this, error);
  }
}

}  // namespace gx
