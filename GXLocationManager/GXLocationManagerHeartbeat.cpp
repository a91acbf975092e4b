// What drives the engine facade from outside the stream of fixes: the
// heartbeat, the scheduler's handler, the stop after elapsed minutes, app
// termination, and the background-task forwarders.
#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/GXBackgroundWork.hpp"
#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Schedule/GXScheduleEvent.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

namespace gx {

namespace {

// Real seconds the whole of termination may take, as the platform ends a
// process that takes too long there, and the part of them kept for the
// log's last commit after the inserts.
constexpr double kTerminationLimit = 4;
constexpr double kLogShare = 0.5;

}  // namespace

void GXLocationManager::beginHeartbeat() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  const double interval = cfg.heartbeatInterval();
  if (interval < 0 || !cfg.enabled()) {
    return;
  }
  GXLogInfo("{}", static_cast<uint64_t>(interval));
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  GXQueue::sharedInstance().runInMain([weak] {
    if (auto self = weak.lock(); self && !self->detached_) {
      self->doBeginHeartbeat();
    }
  });
  if (detector().isUsingM7()) {
    detector().startDetection();
  } else {
    detector().setMotionDetectionInterval(cfg.activityRecognitionInterval());
    detector().startShakeDetection(kHeartbeatShakeRate);
  }
}

void GXLocationManager::doBeginHeartbeat() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // Posted: tracking may have stopped, the interval changed or the engine
  // started moving meanwhile (a listener's changePace in the same turn).
  // Significant-changes-only tracking keeps its heartbeat whatever the pace.
  const double interval = cfg.heartbeatInterval();
  const bool significantChangesOnly =
      cfg.useSignificantChangesOnly() && cfg.isLocationTrackingMode();
  if (!cfg.enabled() || !(interval > 0) ||
      (!significantChangesOnly && (cfg.isMoving() || isAcquiringSpeed_))) {
    return;
  }
  // Replaces a running timer without `stopHeartbeat`, which would end the
  // shake detection that `beginHeartbeat` has just started.
  cancelHeartbeatTimer();
  preventSuspendTask_ =
      BackgroundTaskManager::sharedInstance().startPreventSuspend(preventSuspendTask_.load());
  isHeartbeatEnabled_ = true;
  heartbeatTimer_ = scheduleTimer(interval, true, &GXLocationManager::onHeartbeat);
}

void GXLocationManager::cancelHeartbeatTimer() {
  if (heartbeatTimer_) {
    GXLogTagged(Info, Off, "");
    heartbeatTimer_->invalidate();
    heartbeatTimer_.reset();
  }
}

void GXLocationManager::evaluateHeartbeatTimer() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (heartbeatTimer_ && heartbeatTimer_->fireDate() < now()) {
    GXLogInfo("heartbeatTimer elapsed");
    beginHeartbeat();
    onHeartbeat();
  }
}

double GXLocationManager::heartbeatFireDate() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return heartbeatTimer_ ? heartbeatTimer_->fireDate() : 0;
}

void GXLocationManager::onHeartbeat() {
  GXLogInfo("Heartbeat");
  if (shouldStopAfterElapsedMinutes()) {
    stopAfterElapsedMinutes();
    return;
  }
  GXScheduler::sharedInstance().evaluate();
  BackgroundTaskManager::sharedInstance().pleaseStayAwake();
  if (detectorReportsMoving()) {
    detectStartMotion(detector().motionType(), -1);
  }
  sound(1072);
  // Without a stationary position (significant-changes-only tracking) the
  // last fix is the best the engine has; with neither the event carries none.
  std::optional<platform::LocationFix> fix;
  if (stationaryLocation_) {
    fix = *stationaryLocation_;
  } else if (lastLocation_) {
    fix = *lastLocation_;
  }
  auto event = std::make_shared<const GXHeartbeatEvent>(fix);
  heartbeatListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(event); });
}

void GXLocationManager::stopHeartbeat() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  isHeartbeatEnabled_ = false;
  detector().stopShakeDetection();
  cancelHeartbeatTimer();
  endPreventSuspend();
}

GXScheduler::HandlerBlock GXLocationManager::createSchedulerHandler() {
  std::weak_ptr<GXLocationManager> weak = weak_from_this();
  return [weak](const std::shared_ptr<GXSchedule>& schedule) {
    if (auto self = weak.lock(); self && !self->detached_ && schedule) {
      self->onSchedule(schedule);
    }
  };
}

void GXLocationManager::onSchedule(const std::shared_ptr<GXSchedule>& schedule) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  if (cfg.debug()) {
    GXLogInfo("📅Scheduler block fired: enabled: {:d} | Trigger: {:d} | {}", cfg.enabled(),
              schedule->triggered(), schedule->description());
    debugNotify("{}",
                schedule->triggered() ? "📅Schedule: start tracking" : "📅Schedule: stop tracking");
  }
  if (schedule->triggered()) {
    doStart(schedule->trackingMode());
  } else {
    stop();
  }
  auto event = std::make_shared<const GXScheduleEvent>(schedule, cfg.toDictionary());
  scheduleListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(event); });
}

bool GXLocationManager::shouldStopAfterElapsedMinutes() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return stopUpdatingLocationAt_ && *stopUpdatingLocationAt_ <= now();
}

void GXLocationManager::stopAfterElapsedMinutes() {
  GXLogInfo("stopAfterElapsedMinutes has elapsed.  Stopping");
  stopUpdatingLocationAt_.reset();
  stop();
}

void GXLocationManager::onAppTerminate() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  removeListeners();
  GXLogInfo("stopOnTerminate? {:d}", cfg.stopOnTerminate());
  stopHeartbeat();
  persistBelievedLocation(true);
  if (cfg.stopOnTerminate()) {
    GXLog::sharedInstance().notify("Stopped on terminate", cfg.debug());
    GXLogInfo("Stopping on terminate");
    if (cfg.schedulerEnabled()) {
      stopSchedule();
    }
    stop();
  } else if (cfg.isMoving() && lastLocation_) {
    // Leaving this region relaunches the app, so the terminated app picks
    // up the drive again: the faster it went, the farther it may be by now.
    const double elapsed = now() - lastLocation_->timestamp;
    const double stationaryRadius = cfg.stationaryRadius();
    double radius = std::max(stationaryRadius, kMinimumTerminateRadius);
    if (lastLocation_->speed > 0) {
      radius = std::min(elapsed * lastLocation_->speed + stationaryRadius, kMaximumTerminateRadius);
    }
    startMonitoringStationaryRegion(lastLocation_, radius);
  }
  if (cfg.enabled() && cfg.isLocationTrackingMode()) {
    startMonitoringSignificantLocationChanges();
  }
  // The process ends right after this returns, and the platform ends one
  // that takes too long here: the whole of what follows is bounded. The
  // configuration and the user defaults go first, as nothing they need can
  // wait on a read.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kTerminationLimit);
  auto remaining = [&deadline] {
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  };
  cfg.persist();
  GXConfig::userDefaults().synchronize();
  // Fixes already announced are still queued for their insert; they go
  // next, so that the log written after holds their lines. Main meanwhile
  // runs only what the inserts' queue waits for there: a call from any other
  // thread (a script's start, say) would act on an engine that is ending,
  // between its stop and the persist above.
  if (GXBackgroundWork::drainInserts(remaining() - kLogShare) !=
      GXBackgroundWork::Outcome::Settled) {
    GXLogWarn("Queued work still running after {} s at termination: {} records not stored",
              kTerminationLimit - kLogShare, insertsQueued_->load());
  }
  // Each database file is left whole on its own, its journal closed: the
  // last lines logged above are in before the log's goes.
  DatabaseQueue::sharedInstance().closeWriteAheadLog();
  if (std::shared_ptr<GXDBLogger> log = GXLog::sharedInstance().dbLogger()) {
    // The log cannot tell of its own commit: the console does.
    if (!log->commitAndCloseWithin(remaining())) {
      platform::Console::shared().print(
          fmt::format("GXLocationManager: the log's last lines were not committed within the "
                      "{} s of termination; they may be missing from the log",
                      kTerminationLimit));
    }
  }
  // Whatever the drain let main run may have changed them since.
  cfg.persist();
  GXConfig::userDefaults().synchronize();
}

BackgroundTaskManager::TaskId GXLocationManager::createBackgroundTask() {
  return BackgroundTaskManager::sharedInstance().createBackgroundTask();
}

void GXLocationManager::stopBackgroundTask(BackgroundTaskManager::TaskId identifier) {
  BackgroundTaskManager::sharedInstance().stopBackgroundTask(identifier);
}

}  // namespace gx
