/*
 * Runs the simulated app's lifecycle through Active, Inactive, Background, Suspended and
 * Terminated, with its Data under the world's lock. Transitions that notify the app are posted to
 * the main loop as steps. Each step changes the state, releases the lock and posts the
 * notification, then retakes the lock and checks the state again, since an observer may have moved
 * it. Background time is a deadline timer armed by armDeadlineLocked; when it fires, onDeadline
 * expires open background tasks and may suspend the loop. finishTermination tears down the other
 * parts of the world, and relaunch runs it first for a live app.
 */
#include "Platform/Sim/SimLifecycle.hpp"

#include <algorithm>
#include <iterator>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform::sim {

SimLifecycle::SimLifecycle(WorldState& world) : world_(world) {}

platform::Mutex& SimLifecycle::mutex() const {
  return world_.mutex();
}

SimLifecycle::Data SimLifecycle::resetLocked() {
  return std::exchange(d_, Data{});
}

// Background time counts from now, and armDeadlineLocked keeps an existing later deadline.
void SimLifecycle::renewBackgroundTimeLocked() {
  armDeadlineLocked(Clock::shared().now() + d_.backgroundAllowance);
}

AppLifecycle SimLifecycle::state() const {
  platform::MutexLock lock(mutex());
  return d_.lifecycle;
}

ApplicationState SimLifecycle::applicationState() const {
  platform::MutexLock lock(mutex());
  switch (d_.lifecycle) {
    case AppLifecycle::Active:
      return ApplicationState::Active;
    case AppLifecycle::Inactive:
      return ApplicationState::Inactive;
    default:
      return ApplicationState::Background;
  }
}

void SimLifecycle::sendToBackground() {
  MainLoop::shared().post([this] {
    {
      platform::MutexLock lock(mutex());
      // Only a foreground app goes to the background. A second call queued behind the first finds
      // Background and stops.
      if (d_.lifecycle != AppLifecycle::Active && d_.lifecycle != AppLifecycle::Inactive) {
        return;
      }
      d_.lifecycle = AppLifecycle::Inactive;
    }
    world_.postNotification(kApplicationWillResignActiveNotification);
    {
      platform::MutexLock lock(mutex());
      // An observer of the resign notice may have changed the state, so the move to Background
      // happens only if the app is still Inactive.
      if (d_.lifecycle != AppLifecycle::Inactive) {
        return;
      }
      d_.lifecycle = AppLifecycle::Background;
      renewBackgroundTimeLocked();
    }
    world_.postNotification(kApplicationDidEnterBackgroundNotification);
  });
}

void SimLifecycle::bringToForeground() {
  bool resume = false;
  {
    platform::MutexLock lock(mutex());
    if (d_.lifecycle == AppLifecycle::Terminated) {
      return;
    }
    // A suspended app becomes Background, and its loop resumes here, before the step below is
    // posted.
    if (d_.lifecycle == AppLifecycle::Suspended) {
      d_.lifecycle = AppLifecycle::Background;
      resume = true;
    }
  }
  if (resume) {
    MainLoop::shared().resume();
  }
  MainLoop::shared().post([this] {
    {
      platform::MutexLock lock(mutex());
      if (d_.lifecycle != AppLifecycle::Background) {
        return;
      }
      d_.lifecycle = AppLifecycle::Inactive;
      // The foreground has no background time, so the deadline and its timer are cleared.
      d_.backgroundDeadline.reset();
      d_.deadlineTimer.reset();
    }
    world_.postNotification(kApplicationWillEnterForegroundNotification);
    {
      platform::MutexLock lock(mutex());
      if (d_.lifecycle != AppLifecycle::Inactive) {
        return;
      }
      d_.lifecycle = AppLifecycle::Active;
      d_.launchedInBackground = false;
    }
    world_.postNotification(kApplicationDidBecomeActiveNotification);
  });
}

void SimLifecycle::suspend() {
  sendToBackground();
  // This step is queued behind the one from sendToBackground and suspends only if that step
  // reached Background.
  MainLoop::shared().post([this] {
    {
      platform::MutexLock lock(mutex());
      if (d_.lifecycle != AppLifecycle::Background) {
        return;
      }
      d_.lifecycle = AppLifecycle::Suspended;
      d_.backgroundDeadline.reset();
      d_.deadlineTimer.reset();
    }
    MainLoop::shared().suspend();
  });
}

// Only a suspended app wakes, and it gets `allowance` seconds of background time from now.
void SimLifecycle::wakeLocked(double allowance) {
  if (d_.lifecycle != AppLifecycle::Suspended) {
    return;
  }
  d_.lifecycle = AppLifecycle::Background;
  MainLoop::shared().resume();
  armDeadlineLocked(Clock::shared().now() + allowance);
}

void SimLifecycle::armDeadlineLocked(double deadline) {
  // An existing deadline at or after the new one is kept while its timer is set. With 100 armed,
  // asking for 90 changes nothing and asking for 120 re-arms at 120. A past deadline fires with
  // zero delay.
  if (d_.backgroundDeadline && *d_.backgroundDeadline >= deadline && d_.deadlineTimer) {
    return;
  }
  d_.backgroundDeadline = deadline;
  d_.deadlineTimer = MainLoop::shared().scheduleTimer(
      std::max(deadline - Clock::shared().now(), 0.0), false, [this] { onDeadline(); });
}

void SimLifecycle::onDeadline() {
  std::vector<BackgroundTaskIdentifier> expiring;
  {
    platform::MutexLock lock(mutex());
    // A timer left from an earlier deadline, or an app no longer in Background, does nothing. The
    // identifiers are collected so that the handlers run without the lock.
    if (d_.lifecycle != AppLifecycle::Background || !d_.backgroundDeadline ||
        Clock::shared().now() < *d_.backgroundDeadline) {
      return;
    }
    d_.deadlineTimer.reset();
    for (const auto& task : d_.tasks) {
      expiring.push_back(task.identifier);
    }
  }
  runExpiration(expiring);
  bool suspendLoop = false;
  {
    platform::MutexLock lock(mutex());
    // Handlers may have changed the state, so it is checked again. The app also stays awake while
    // the location part keeps it so.
    if (d_.autoSuspend && d_.lifecycle == AppLifecycle::Background &&
        !world_.location().keepsAwakeLocked()) {
      d_.lifecycle = AppLifecycle::Suspended;
      d_.backgroundDeadline.reset();
      suspendLoop = true;
    }
  }
  if (suspendLoop) {
    MainLoop::shared().suspend();
  }
}

void SimLifecycle::runExpiration(const std::vector<BackgroundTaskIdentifier>& identifiers) {
  for (BackgroundTaskIdentifier identifier : identifiers) {
    std::function<void()> handler;
    {
      platform::MutexLock lock(mutex());
      // The handler is copied out and run without the lock, since it may end its task or begin
      // another. A task already ended is skipped.
      auto it = std::find_if(d_.tasks.begin(), d_.tasks.end(), [&](const BackgroundTask& task) {
        return task.identifier == identifier;
      });
      if (it == d_.tasks.end()) {
        continue;
      }
      handler = it->expirationHandler;
    }
    if (handler) {
      handler();
    }
    // The system ends an expired task whether or not its handler did.
    handler = nullptr;
    endBackgroundTask(identifier);
  }
}

void SimLifecycle::terminate() {
  bool running = false;
  {
    platform::MutexLock lock(mutex());
    // A second call while a termination is pending is ignored.
    if (d_.lifecycle == AppLifecycle::Terminated || d_.terminationPending) {
      return;
    }
    d_.terminationPending = true;
    running = d_.lifecycle != AppLifecycle::Suspended;
  }
  if (running) {
    MainLoop::shared().post([this] { finishTermination(true); });
  } else {
    // A suspended app is killed without notice.
    finishTermination(false);
  }
}

void SimLifecycle::finishTermination(bool notify) {
  {
    platform::MutexLock lock(mutex());
    // When relaunch has already finished a pending termination, the flag is cleared, so the posted
    // step stops here.
    if (!d_.terminationPending) {
      return;
    }
  }
  if (notify) {
    world_.postNotification(kApplicationWillTerminateNotification);
  }
  std::vector<BackgroundTask> tasks;
  SimWakeUps::Data wakeUps;
  {
    platform::MutexLock lock(mutex());
    // The tasks and the wake-up data move into locals declared before the lock, so they are
    // destroyed after it is released.
    tasks.swap(d_.tasks);
    wakeUps = world_.wakeUps().processEndedLocked();
    d_.terminationPending = false;
    world_.location().rememberSignificantChangesLocked();
    world_.detachAllLocked();
    world_.device().processEndedLocked();
    world_.permission().dismissPromptLocked();
    d_.lifecycle = AppLifecycle::Terminated;
    d_.backgroundDeadline.reset();
    d_.deadlineTimer.reset();
  }
  // The process is gone: nothing it queued, scheduled or observed survives.
  MainLoop::shared().startAfresh();
  NotificationCenter::shared().removeAllObservers();
}

void SimLifecycle::relaunch(const LaunchOptions& options) {
  bool finish = false;
  bool notify = false;
  {
    platform::MutexLock lock(mutex());
    if (d_.lifecycle != AppLifecycle::Terminated) {
      finish = true;
      // The old process is finished first. It hears the termination notice if it was running or a
      // posted termination was pending, but not if it was only suspended.
      notify = d_.terminationPending || d_.lifecycle != AppLifecycle::Suspended;
      d_.terminationPending = true;
    }
  }
  if (finish) {
    finishTermination(notify);
  }
  std::function<void(const LaunchOptions&)> handler;
  {
    platform::MutexLock lock(mutex());
    d_.lifecycle = options.inBackground ? AppLifecycle::Background : AppLifecycle::Active;
    d_.lastLaunch = options;
    d_.launchedInBackground = options.inBackground;
    world_.location().launchedLocked();
    handler = d_.relaunchHandler;
  }
  if (handler) {
    handler(options);
  }
  {
    platform::MutexLock lock(mutex());
    // Background time starts after the launch handler has run, and waiting crossings are then
    // delivered.
    if (d_.lifecycle == AppLifecycle::Background) {
      renewBackgroundTimeLocked();
    }
    if (world_.location().crossingsWaitingLocked()) {
      world_.location().deliverPendingCrossingsLocked();
    }
  }
  if (!options.inBackground) {
    MainLoop::shared().post(
        [this] { world_.postNotification(kApplicationDidBecomeActiveNotification); });
  }
}

void SimLifecycle::setRelaunchHandler(std::function<void(const LaunchOptions&)> handler) {
  platform::MutexLock lock(mutex());
  d_.relaunchHandler = std::move(handler);
}

LaunchOptions SimLifecycle::lastLaunch() const {
  platform::MutexLock lock(mutex());
  return d_.lastLaunch;
}

bool SimLifecycle::launchedInBackground() const {
  platform::MutexLock lock(mutex());
  return d_.launchedInBackground;
}

void SimLifecycle::setBackgroundTimeAllowance(double seconds) {
  platform::MutexLock lock(mutex());
  d_.backgroundAllowance = std::max(seconds, 0.0);
}

void SimLifecycle::setAutoSuspend(bool enabled) {
  platform::MutexLock lock(mutex());
  d_.autoSuspend = enabled;
}

double SimLifecycle::backgroundTimeRemaining() const {
  platform::MutexLock lock(mutex());
  switch (d_.lifecycle) {
    case AppLifecycle::Active:
    case AppLifecycle::Inactive:
      return kBackgroundTimeUnlimited;
    case AppLifecycle::Background:
      // A Background app with no deadline has 0 seconds, and so does any Suspended or Terminated
      // app.
      return d_.backgroundDeadline ? std::max(*d_.backgroundDeadline - Clock::shared().now(), 0.0)
                                   : 0.0;
    default:
      return 0;
  }
}

// --- Background tasks ---------------------------------------------------------

BackgroundTaskIdentifier SimLifecycle::beginBackgroundTask(
    const std::string& name, std::function<void()> expirationHandler) {
  platform::MutexLock lock(mutex());
  // No task can begin once termination is under way. Numbers come from nextTask_, which lies
  // outside Data, so a reset does not restart them.
  if (d_.lifecycle == AppLifecycle::Terminated || d_.terminationPending) {
    return kInvalidBackgroundTask;
  }
  BackgroundTaskIdentifier identifier = nextTask_++;
  d_.tasks.push_back(BackgroundTask{identifier, name, std::move(expirationHandler)});
  return identifier;
}

void SimLifecycle::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  std::vector<BackgroundTask> ended;
  // `ended` is declared before the lock, so removed tasks and their handlers are destroyed after
  // the lock is released. stable_partition keeps the remaining tasks in order, and an unknown
  // identifier removes nothing.
  platform::MutexLock lock(mutex());
  auto it = std::stable_partition(
      d_.tasks.begin(), d_.tasks.end(),
      [&](const BackgroundTask& task) { return task.identifier != identifier; });
  std::move(it, d_.tasks.end(), std::back_inserter(ended));
  d_.tasks.erase(it, d_.tasks.end());
}

std::vector<BackgroundTaskIdentifier> SimLifecycle::openBackgroundTasks() const {
  platform::MutexLock lock(mutex());
  std::vector<BackgroundTaskIdentifier> open;
  for (const auto& task : d_.tasks) {
    open.push_back(task.identifier);
  }
  return open;
}

void SimLifecycle::expireBackgroundTasks() {
  // The open tasks are taken now. A task ended before the posted step runs is skipped, and one
  // begun later is not expired.
  auto open = openBackgroundTasks();
  MainLoop::shared().post([this, open] { runExpiration(open); });
}

bool SimLifecycle::expireBackgroundTask(BackgroundTaskIdentifier identifier) {
  auto open = openBackgroundTasks();
  if (std::find(open.begin(), open.end(), identifier) == open.end()) {
    return false;
  }
  // True only means that an expiry was posted for a task open at the time of the call.
  MainLoop::shared().post([this, identifier] { runExpiration({identifier}); });
  return true;
}

}  // namespace platform::sim
