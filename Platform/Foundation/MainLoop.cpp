/*
 * A process-wide run loop for one main thread. Other threads queue closures with `post` or timers
 * with `scheduleTimer`, and `run` repeatedly takes one posted closure, then one due timer, then
 * waits on `changed_`. `runSync` queues a `SyncTask` and blocks its caller until main has run it
 * or it is dropped, and `waitServingSyncCalls` lets a blocked main thread serve such tasks
 * directly. `advance`, `runUntilIdle` and `runUntil` drive the same queues without `run`, and
 * `advance` moves the virtual `Clock`. All shared state is under `mutex_`, and callbacks run with
 * it released, so they may post or schedule again.
 */
#include "Platform/Foundation/MainLoop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/UniqueLock.hpp"

namespace platform {

namespace {
// The smallest interval a repeating timer gets, so an interval of zero cannot reschedule at the
// same instant forever.
constexpr double kMinimumInterval = 0.0001;
}

// State changes only under `mutex_`: Queued to Running to Done in `runSyncTask`, or Queued to
// Dropped in `dropQueuedLocked`.
struct MainLoop::SyncTask {
  enum class State { Queued, Running, Done, Dropped };
  State state = State::Queued;
  // The caller's work, in the caller's frame: valid while the caller waits,
  // which it does until the state is Done or Dropped.
  const std::function<void()>* work = nullptr;
  // Lets `waitServingSyncCalls` choose which callers' tasks it serves.
  std::thread::id caller;
};

MainLoop& MainLoop::shared() {
  return platform::LeakedSingleton<MainLoop>::instance(
      [] { return std::unique_ptr<MainLoop>(new MainLoop()); });
}

// The constructing thread counts as main until `bindToCurrentThread` or `startAfresh` names
// another.
MainLoop::MainLoop() : mainThread_(std::this_thread::get_id()) {}

void MainLoop::bindToCurrentThread() {
  mainThread_.store(std::this_thread::get_id());
}

bool MainLoop::isMainThread() const {
  return mainThread_.load() == std::this_thread::get_id();
}

void MainLoop::post(std::function<void()> work) {
  {
    platform::MutexLock lock(mutex_);
    // After `shutdown`, posted work is discarded without notice.
    if (shutdown_) {
      return;
    }
    posted_.push_back(std::move(work));
  }
  changed_.notify_all();
}

void MainLoop::postAfter(double delay, std::function<void()> work) {
  // The loop owns these timers itself, so a reset or shutdown drops them
  // instead of leaving a timer that keeps itself alive.
  auto weak = std::make_shared<std::weak_ptr<Timer>>();
  // The callback holds its timer only weakly, so the timer does not own itself; when it fires it
  // leaves `unowned_` before running `work`.
  auto timer = scheduleTimer(std::max(delay, 0.0), false, [this, weak, work = std::move(work)] {
    {
      platform::MutexLock lock(mutex_);
      auto self = weak->lock();
      std::erase(unowned_, self);
    }
    work();
  });
  *weak = timer;
  platform::MutexLock lock(mutex_);
  unowned_.push_back(std::move(timer));
}

bool MainLoop::runSync(const std::function<void()>& work) {
  // Main runs the work inline, since queuing it and waiting would block main on itself.
  if (isMainThread()) {
    work();
    return true;
  }
  auto task = std::make_shared<SyncTask>();
  task->work = &work;
  task->caller = std::this_thread::get_id();
  {
    platform::MutexLock lock(mutex_);
    if (shutdown_) {
      return false;
    }
    // Entries whose callers have returned are pruned so the list does not grow without bound.
    syncTasks_.erase(std::remove_if(syncTasks_.begin(), syncTasks_.end(),
                                    [](const auto& weak) { return weak.expired(); }),
                     syncTasks_.end());
    syncTasks_.push_back(task);
    // The closure shares ownership of `task`, so it can still read the state after the caller has
    // returned.
    posted_.push_back([this, task] { runSyncTask(task); });
  }
  changed_.notify_all();
  platform::UniqueLock lock(mutex_);
  // Never return while main may still be running `work`: it refers to our frame.
  changed_.wait(lock, [&] {
    return task->state == SyncTask::State::Done || task->state == SyncTask::State::Dropped;
  });
  // False when `shutdown` or `startAfresh` dropped the task before main reached it.
  return task->state == SyncTask::State::Done;
}

TimerRef MainLoop::scheduleTimer(double interval, bool repeats, std::function<void()> callback) {
  // A one-shot timer fires after `interval` (zero allowed); a repeating one after at least
  // `kMinimumInterval`. For example, an interval of 0 repeating first fires at now + 0.0001 and
  // repeats every 0.0001.
  double effective = std::max(interval, kMinimumInterval);
  if (!repeats) {
    effective = std::max(interval, 0.0);
  }
  auto timer = std::make_shared<Timer>(std::max(interval, kMinimumInterval), repeats,
                                       Clock::shared().now() + effective, std::move(callback));
  {
    platform::MutexLock lock(mutex_);
    scheduleLocked(timer);
  }
  changed_.notify_all();
  return timer;
}

void MainLoop::scheduleLocked(const TimerRef& timer) {
  // Keyed by fire date, then a sequence number, so equal dates fire in scheduling order. Entries
  // are weak, so a timer nobody holds is discarded when scanned.
  timers_.emplace(std::make_pair(timer->fireDate(), sequence_++), timer);
  // Wakes `run` so it recomputes its wait.
  timersChanged_ = true;
}

void MainLoop::runSyncTask(const SyncTaskRef& task) {
  {
    platform::MutexLock lock(mutex_);
    // The same task can be reached through its posted closure and through `waitServingSyncCalls`;
    // this check makes it run once.
    if (task->state != SyncTask::State::Queued) {
      return;
    }
    task->state = SyncTask::State::Running;
  }
  (*task->work)();
  {
    platform::MutexLock lock(mutex_);
    task->state = SyncTask::State::Done;
  }
  changed_.notify_all();
}

bool MainLoop::runOnePosted() {
  std::function<void()> work;
  {
    platform::MutexLock lock(mutex_);
    // While suspended, work stays queued.
    if (suspended_ || posted_.empty()) {
      return false;
    }
    work = std::move(posted_.front());
    posted_.pop_front();
  }
  work();
  return true;
}

// Takes the earliest valid timer due at or before `until`, discarding dead or invalid ones ahead
// of it. It answers true once a timer is taken, even if it is invalidated before firing, so
// callers keep looping.
bool MainLoop::fireOneDueTimer(double until, bool moveClock) {
  TimerRef timer;
  double fireDate = 0;
  {
    platform::MutexLock lock(mutex_);
    if (suspended_) {
      return false;
    }
    while (!timers_.empty()) {
      auto it = timers_.begin();
      timer = it->second.lock();
      if (!timer || !timer->isValid()) {
        timers_.erase(it);
        timer.reset();
        continue;
      }
      fireDate = it->first.first;
      if (fireDate > until) {
        return false;
      }
      timers_.erase(it);
      break;
    }
  }
  if (!timer) {
    return false;
  }
  Clock& clock = Clock::shared();
  if (moveClock) {
    // The virtual clock jumps to the timer's own date, so its callback sees the time it was due.
    clock.setVirtualNow(fireDate);
  }
  if (!timer->isValid()) {
    return true;
  }
  if (!timer->repeats()) {
    // A one-shot timer is invalid before its callback runs, so it cannot fire twice.
    timer->invalidate();
  }
  auto callback = timer->callback_;
  callback();
  if (timer->repeats() && timer->isValid()) {
    double interval = timer->interval();
    double next = fireDate + interval;
    double now = clock.now();
    if (next <= now) {
      // Missed firings (a suspension, a busy loop) are skipped, not replayed.
      next = fireDate + (std::floor((now - fireDate) / interval) + 1) * interval;
    }
    // A repeating timer is requeued only if its callback left it valid.
    timer->fireDate_.store(next);
    platform::MutexLock lock(mutex_);
    scheduleLocked(timer);
  }
  return true;
}

void MainLoop::dropExpiredTimers() {
  platform::MutexLock lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    auto timer = it->second.lock();
    if (!timer || !timer->isValid()) {
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

void MainLoop::run() {
  {
    platform::MutexLock lock(mutex_);
    // Clearing the flag on entry means only a `stop` made while this call runs ends it.
    stopRequested_ = false;
  }
  while (true) {
    {
      platform::MutexLock lock(mutex_);
      if (stopRequested_ || shutdown_) {
        return;
      }
    }
    if (runOnePosted()) {
      continue;
    }
    if (fireOneDueTimer(Clock::shared().now(), false)) {
      continue;
    }
    platform::UniqueLock lock(mutex_);
    timersChanged_ = false;
    // The wait lasts until the next valid timer, capped at 0.5 s: a timer 0.2 s away gives 0.2, an
    // overdue one gives 0.
    double wait = 0.5;
    for (auto& [key, weak] : timers_) {
      auto timer = weak.lock();
      if (timer && timer->isValid()) {
        wait = std::clamp(key.first - Clock::shared().now(), 0.0, 0.5);
        break;
      }
    }
    changed_.wait_for(lock, std::chrono::duration<double>(wait), [&]() REQUIRES(mutex_) {
      return stopRequested_ || shutdown_ || timersChanged_ || (!posted_.empty() && !suspended_);
    });
  }
}

void MainLoop::stop() {
  {
    platform::MutexLock lock(mutex_);
    stopRequested_ = true;
  }
  changed_.notify_all();
}

void MainLoop::advance(double seconds) {
  Clock& clock = Clock::shared();
  // Example: at virtual time 5, `advance(3)` fires each timer due up to 8 at its own date, then
  // leaves the clock at 8.
  double target = clock.now() + std::max(seconds, 0.0);
  while (true) {
    // Posted work is drained before each timer, so work a timer posts runs before the next timer.
    while (runOnePosted()) {
    }
    if (!fireOneDueTimer(target, true)) {
      break;
    }
  }
  clock.setVirtualNow(target);
  runUntilIdle();
}

void MainLoop::runUntilIdle() {
  // Only timers due at the current clock fire; the clock does not move.
  while (runOnePosted() || fireOneDueTimer(Clock::shared().now(), false)) {
  }
}

bool MainLoop::runUntil(const std::function<bool()>& done, double limitSeconds) {
  // The limit is in real time, independent of the virtual `Clock`.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
  while (true) {
    runUntilIdle();
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    platform::UniqueLock lock(mutex_);
    // A 1 ms poll, because `done` may turn true without a notification.
    changed_.wait_for(lock, std::chrono::milliseconds(1), [&]() REQUIRES(mutex_) {
      return shutdown_ || (!posted_.empty() && !suspended_);
    });
    // After shutdown, `done` is answered once without waiting any longer.
    if (shutdown_) {
      lock.unlock();
      return done();
    }
  }
}

// Runs queued sync tasks directly instead of through `posted_`, so a main thread blocked here
// still serves `runSync` callers; an empty `servesCaller` serves all of them.
bool MainLoop::waitServingSyncCalls(const std::function<bool()>& done, double limitSeconds,
                                    const std::function<bool(std::thread::id)>& servesCaller) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
  while (!done()) {
    SyncTaskRef next;
    {
      platform::UniqueLock lock(mutex_);
      auto findQueued = [&]() REQUIRES(mutex_) {
        for (const auto& weak : syncTasks_) {
          if (auto task = weak.lock(); task && task->state == SyncTask::State::Queued &&
                                       (!servesCaller || servesCaller(task->caller))) {
            next = std::move(task);
            return true;
          }
        }
        return false;
      };
      if (!findQueued()) {
        if (shutdown_ || std::chrono::steady_clock::now() >= deadline) {
          lock.unlock();
          return done();
        }
        // `done` may turn true without a notification: look again soon.
        changed_.wait_for(lock, std::chrono::milliseconds(1),
                          [&]() REQUIRES(mutex_) { return shutdown_ || findQueued(); });
      }
    }
    if (next) {
      // The task runs outside the lock, like any callback.
      runSyncTask(next);
    }
  }
  return true;
}

void MainLoop::suspend() {
  platform::MutexLock lock(mutex_);
  // `post` and `scheduleTimer` still queue; nothing is taken until `resume`.
  suspended_ = true;
}

void MainLoop::resume() {
  {
    platform::MutexLock lock(mutex_);
    suspended_ = false;
  }
  changed_.notify_all();
}

bool MainLoop::isSuspended() const {
  platform::MutexLock lock(mutex_);
  return suspended_;
}

// Queued sync tasks become Dropped so their callers return false, while running ones finish
// normally. Posted closures and owned timers are handed back instead of destroyed here.
MainLoop::DroppedWork MainLoop::dropQueuedLocked() {
  for (auto& weak : syncTasks_) {
    if (auto task = weak.lock(); task && task->state == SyncTask::State::Queued) {
      task->state = SyncTask::State::Dropped;
    }
  }
  syncTasks_.clear();
  DroppedWork dropped;
  dropped.work.swap(posted_);
  dropped.timers.swap(unowned_);
  // Every timer leaves the schedule, including ones still held elsewhere.
  timers_.clear();
  return dropped;
}

void MainLoop::shutdown() {
  // Declared outside the locked block, so the dropped closures and timers are destroyed only after
  // `mutex_` is released.
  DroppedWork dropped;
  {
    platform::MutexLock lock(mutex_);
    shutdown_ = true;
    dropped = dropQueuedLocked();
  }
  changed_.notify_all();
}

bool MainLoop::isShutdown() const {
  platform::MutexLock lock(mutex_);
  return shutdown_;
}

void MainLoop::startAfresh() {
  DroppedWork dropped;
  {
    platform::MutexLock lock(mutex_);
    dropped = dropQueuedLocked();
    suspended_ = false;
    shutdown_ = false;
    stopRequested_ = false;
    // The thread that starts afresh becomes main.
    mainThread_.store(std::this_thread::get_id());
  }
  changed_.notify_all();
}

size_t MainLoop::pendingWork() const {
  platform::MutexLock lock(mutex_);
  return posted_.size();
}

size_t MainLoop::waitingSyncCalls() const {
  platform::MutexLock lock(mutex_);
  // Counts callers still blocked, whose tasks are queued or running.
  return static_cast<size_t>(
      std::count_if(syncTasks_.begin(), syncTasks_.end(), [](const auto& weak) {
        auto task = weak.lock();
        return task &&
               (task->state == SyncTask::State::Queued || task->state == SyncTask::State::Running);
      }));
}

size_t MainLoop::liveTimers() {
  // Dead and invalid timers are pruned first, so the count covers only live ones.
  dropExpiredTimers();
  platform::MutexLock lock(mutex_);
  return timers_.size();
}

}  // namespace platform
