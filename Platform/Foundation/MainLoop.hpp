#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Foundation/ConditionVariable.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/Timer.hpp"

namespace platform {

// The main thread's run loop: posted work and timers, one at a time, in order.
// Every platform callback, engine timer and listener callback runs here.
//
// In system mode `run` blocks and serves work as it comes, timers by the wall
// clock. In virtual mode nothing runs until the test (or the demo) pumps the
// loop: `advance` moves the platform clock and fires due timers in time order,
// `runUntilIdle` runs posted work without moving time, `runUntil` also waits for
// work that background threads will post.
//
// `post`, `runSync`, `scheduleTimer` and `shutdown` are safe from any thread;
// the pumping operations belong to the main thread.
class MainLoop {
 public:
  static MainLoop& shared();

  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Makes the calling thread the main thread.
  void bindToCurrentThread();
  bool isMainThread() const;

  // Queues `work` for a later turn of the loop, also when called on main.
  // Dropped after shutdown.
  void post(std::function<void()> work);
  // Queues `work` to run on main once `delay` seconds of platform time passed.
  // Not cancellable; use a timer for that.
  void postAfter(double delay, std::function<void()> work);

  // Runs `work` on the main thread and returns when it has run: inline when
  // already on main, otherwise queued and waited for. Answers false without
  // running it when the loop is shut down (also while waiting).
  bool runSync(const std::function<void()>& work);

  // A timer firing `interval` seconds from now (repeating every `interval` when
  // `repeats`). A repeating timer's interval under 0.1 ms is raised to it, as
  // on the platform; a one-shot timer fires after `interval` as given (at once
  // for 0 or less).
  TimerRef scheduleTimer(double interval, bool repeats, std::function<void()> callback);

  // System mode: serves work and timers until `stop` (or shutdown).
  void run();
  void stop();

  // Virtual mode. Moves the clock `seconds` ahead, firing every due timer at its
  // own time in fire-date order and running what that posts.
  void advance(double seconds);
  // Runs posted work (and timers already due) until none is left.
  void runUntilIdle();
  // Pumps the loop, waiting for background threads to post, until `done`
  // answers true or `limitSeconds` of real time passed. Answers `done()`.
  // `done` is asked again at least every millisecond, so it may turn true
  // on another thread without anything being posted.
  bool runUntil(const std::function<bool()>& done, double limitSeconds = 10.0);
  // Waits until `done` answers true or `limitSeconds` of real time passed,
  // running meanwhile only the work that other threads wait for in `runSync`
  // (nothing else posted, no timer), also while suspended. For main when it
  // must wait on a thread that may itself be waiting on main. With
  // `servesCaller`, only the calls of the threads it answers true for run;
  // every other caller keeps waiting until main runs its posted work again.
  // Answers `done()`.
  bool waitServingSyncCalls(const std::function<bool()>& done, double limitSeconds,
                            const std::function<bool(std::thread::id)>& servesCaller = {});

  // A suspended app runs nothing: time moves on in `advance` but no timer fires
  // and no posted work runs until `resume`. Overdue timers then fire once and
  // repeating ones continue from the resume time.
  void suspend();
  void resume();
  bool isSuspended() const;

  // Stops the loop for good: queued work is dropped and every thread blocked in
  // `runSync` is released.
  void shutdown();
  bool isShutdown() const;

  // A fresh loop for a new run, a new test or the simulated device's new
  // process: drops queued work and timers, clears suspension and shutdown, and
  // makes the calling thread the main thread.
  void startAfresh();

  // Number of queued items and live timers, for tests.
  size_t pendingWork() const;
  // Number of `runSync` callers still waiting (their work queued or
  // running), for tests.
  size_t waitingSyncCalls() const;
  size_t liveTimers();

 private:
  struct SyncTask;
  using SyncTaskRef = std::shared_ptr<SyncTask>;
  MainLoop();

  bool runOnePosted();
  // Runs a `runSync` call unless it already ran or was dropped.
  void runSyncTask(const SyncTaskRef& task);
  bool fireOneDueTimer(double until, bool moveClock);
  void dropExpiredTimers();
  void scheduleLocked(const TimerRef& timer) REQUIRES(mutex_);
  // Releases every queued `runSync` caller and empties the queues and timers.
  // Expects `mutex_` held; the dropped work and timers are handed back so
  // that they are destroyed after the lock is released (a destructor may
  // call into the loop).
  struct DroppedWork {
    std::deque<std::function<void()>> work;
    std::vector<TimerRef> timers;
  };
  DroppedWork dropQueuedLocked() REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  // Atomic, not under `mutex_`: asked on every call that may hop to main.
  std::atomic<std::thread::id> mainThread_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<SyncTask>> syncTasks_ GUARDED_BY(mutex_);
  // The timers of `postAfter`, which have no owner outside the loop.
  std::vector<TimerRef> unowned_ GUARDED_BY(mutex_);
  // Keyed by fire date, then by a sequence number so equal dates fire in the
  // order they were scheduled.
  std::multimap<std::pair<double, uint64_t>, std::weak_ptr<Timer>> timers_ GUARDED_BY(mutex_);
  uint64_t sequence_ GUARDED_BY(mutex_) = 0;
  bool suspended_ GUARDED_BY(mutex_) = false;
  bool shutdown_ GUARDED_BY(mutex_) = false;
  bool stopRequested_ GUARDED_BY(mutex_) = false;
  // Set when a timer is scheduled, so an idle `run` recomputes its wait.
  bool timersChanged_ GUARDED_BY(mutex_) = false;
};

}  // namespace platform
