/*
 * Simulates a motion coprocessor: it keeps a short track of true positions, turns the speed over
 * that track into an activity, and reports activities to listening clients. Each `movedLocked`
 * call records a position and, while the activity follows speed, hands off to `followSpeedLocked`.
 * That method publishes a new activity at once, starts a pending candidate, or publishes the
 * candidate once it has held for `kHysteresis` seconds. `publishActivityLocked` appends to the
 * bounded history that `queryActivity` reads, then queues the activity to each updating client.
 * `setActivity` pins an activity and stops following speed. All state lives in `d_` behind the
 * world's mutex, and handlers are called only after it is released.
 */
#include "Platform/Sim/SimMotionActivity.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Motion/MotionActivityManager.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform::sim {

namespace {

// Lower edges of the activities that follow speed (m/s).
constexpr double kWalkingSpeed = 0.5;
constexpr double kRunningSpeed = 2.0;
constexpr double kCyclingSpeed = 4.5;
constexpr double kVehicleSpeed = 7.0;
// Within this of an edge the coprocessor is less sure (m/s).
constexpr double kConfidentMargin = 0.3;
// The speed is the true distance covered over this many seconds, which leaves
// out the jitter of a recorded track.
constexpr double kSpeedWindow = 5;
// How long a new activity must hold before it is reported.
constexpr double kHysteresis = 4;
// The history keeps at most this many activities, dropping the oldest first, so `queryActivity`
// cannot see anything older than that.
constexpr size_t kActivityHistoryLimit = 10000;

// What `speed` says, given the activity reported now.
MotionActivity classify(double speed, const std::optional<MotionActivity>& current) {
  MotionActivity activity;
  double low = 0;
  double high = INFINITY;
  if (speed < kWalkingSpeed) {
    activity.stationary = true;
    // The stationary band has no lower edge, so only closeness to 0.5 decides confidence: speed 0
    // gives min(inf, 0.5) = 0.5, which is High, and speed 0.3 gives 0.2, which is Medium.
    low = -INFINITY;
    high = kWalkingSpeed;
  } else if (speed < kRunningSpeed) {
    activity.walking = true;
    low = kWalkingSpeed;
    high = kRunningSpeed;
  } else if (speed < kCyclingSpeed) {
    activity.running = true;
    low = kRunningSpeed;
    high = kCyclingSpeed;
  } else if (speed < kVehicleSpeed) {
    activity.cycling = true;
    low = kCyclingSpeed;
    high = kVehicleSpeed;
  } else {
    activity.automotive = true;
    // `high` stays infinite here, so automotive confidence depends only on how far the speed is
    // above 7.0.
    low = kVehicleSpeed;
  }
  // A moving speed in a lower band keeps the current activity: automotive holds for any speed from
  // 0.5 up to 7.0, and cycling holds at walking or running speeds, so only a stationary reading
  // ends them. The returned value is the current activity itself, with its own confidence and
  // start date, so `followSpeedLocked` compares it with itself and drops any pending change.
  if (current && !activity.stationary &&
      ((current->automotive && !activity.automotive) ||
       (current->cycling && (activity.walking || activity.running)))) {
    // A vehicle slowing down in traffic or at a corner.
    return *current;
  }
  // Confidence measures the distance to the nearer band edge. For example, 1.0 m/s is walking in
  // [0.5, 2.0) with min(0.5, 1.0) = 0.5 > 0.3, giving High, while 1.9 m/s gives min(1.4, 0.1) =
  // 0.1, giving Medium.
  activity.confidence = std::min(speed - low, high - speed) > kConfidentMargin
                            ? MotionActivityConfidence::High
                            : MotionActivityConfidence::Medium;
  return activity;
}

}  // namespace

SimMotionActivity::SimMotionActivity(WorldState& world) : world_(world) {}

platform::Mutex& SimMotionActivity::mutex() const {
  return world_.mutex();
}

SimMotionActivity::Data SimMotionActivity::resetLocked() {
  // Hands the old state back to the caller and leaves the defaults, with following speed on and
  // both permission flags true.
  return std::exchange(d_, Data{});
}

void SimMotionActivity::detachAllLocked() {
  // Live clients are marked detached and not updating, so deliveries already queued fail their
  // check under the lock and skip the handler.
  for (auto& weak : d_.activityClients) {
    if (auto client = weak.lock()) {
      client->attached = false;
      client->updating = false;
    }
  }
  d_.activityClients.clear();
}

void SimMotionActivity::dispatch(bool onMain, const std::weak_ptr<SerialQueue>& queue,
                                 std::function<void()> work) {
  // A client without its own queue is served on the main loop; its queue is held weakly, so once
  // that queue is gone the work is silently dropped.
  if (onMain) {
    MainLoop::shared().post(std::move(work));
  } else if (auto live = queue.lock()) {
    live->async(std::move(work));
  }
}

void SimMotionActivity::movedLocked(double latitude, double longitude, double speed) {
  double t = Clock::shared().now();
  auto& path = d_.path;
  path.push_back(Place{t, latitude, longitude});
  // Trims while the second entry is already outside the window, so the front stays the last
  // position at or before the window start. For example, entries at 0, 2, 4, 6 and 8 with t = 8
  // give an edge of 3: 0 is removed, 2 stays at the front, and the speed spans 6 s.
  while (path.size() > 2 && path[1].time <= t - kSpeedWindow) {
    path.pop_front();
  }
  const Place& from = path.front();
  // Uses the geodesic distance from the front position to now over the elapsed time. The given
  // speed is used for the first position, or when no time has passed since the front, which would
  // otherwise divide by zero.
  if (path.size() >= 2 && t > from.time) {
    d_.windowSpeed =
        Geodesy::distance(from.latitude, from.longitude, latitude, longitude) / (t - from.time);
  } else {
    d_.windowSpeed = speed;
  }
  if (d_.followsSpeed) {
    // Passing false makes a change wait out the hold; the check runs only when a new position
    // arrives, because no timer fires it.
    followSpeedLocked(false);
  }
}

void SimMotionActivity::followSpeedLocked(bool immediately) {
  MotionActivity candidate = classify(d_.windowSpeed, d_.activity);
  // A reading that matches the current activity cancels any pending change, so a candidate must
  // hold without interruption.
  if (d_.activity && d_.activity->sameKind(candidate)) {
    d_.pending.reset();
    return;
  }
  double t = Clock::shared().now();
  // The very first activity, or an explicit `followSpeed()` call, is published without waiting.
  if (!d_.activity || immediately) {
    candidate.startDate = t;
    d_.pending.reset();
    publishActivityLocked(candidate);
    return;
  }
  // A new or different candidate restarts the hold clock at this moment.
  if (!d_.pending || !d_.pending->sameKind(candidate)) {
    candidate.startDate = t;
    d_.pending = candidate;
    return;
  }
  // For example, walking first seen at t = 10: a reading at 12 does nothing, and the first reading
  // at or after 14 publishes it with start date 10, not the report time.
  if (t - d_.pending->startDate >= kHysteresis) {
    MotionActivity held = *d_.pending;
    d_.pending.reset();
    publishActivityLocked(held);
  }
}

void SimMotionActivity::publishActivityLocked(const MotionActivity& activity) {
  d_.activity = activity;
  // The history is updated even while unavailable or unauthorized, so a later query after
  // permission is granted still sees it.
  d_.activityHistory.push_back(activity);
  while (d_.activityHistory.size() > kActivityHistoryLimit) {
    d_.activityHistory.pop_front();
  }
  if (!d_.activityAvailable || !d_.motionAuthorized) {
    return;
  }
  auto& clients = d_.activityClients;
  // Drops expired or detached entries; clients that are attached but not updating remain
  // registered.
  clients.erase(std::remove_if(clients.begin(), clients.end(),
                               [](const std::weak_ptr<ActivityClient>& weak) {
                                 auto client = weak.lock();
                                 return !client || !client->attached;
                               }),
                clients.end());
  for (auto& weak : clients) {
    auto client = weak.lock();
    if (!client || !client->updating) {
      continue;
    }
    // The client is captured weakly and the activity by value. At run time its flags are rechecked
    // under the lock, and the handler is copied out and called after unlocking, so it may call
    // back into this object. `this` is captured directly, so this object must outlive the queued
    // work.
    dispatch(client->onMain, client->queue, [this, weak, activity] {
      std::function<void(const MotionActivity&)> handler;
      {
        platform::MutexLock lock(mutex());
        auto live = weak.lock();
        if (!live || !live->attached || !live->updating) {
          return;
        }
        handler = live->handler;
      }
      if (handler) {
        handler(activity);
      }
    });
  }
}

void SimMotionActivity::setActivity(const MotionActivity& activity) {
  platform::MutexLock lock(mutex());
  // Pinning stops speed-driven changes and discards a candidate that is waiting out its hold.
  d_.followsSpeed = false;
  d_.pending.reset();
  MotionActivity pinned = activity;
  if (pinned.startDate <= 0) {
    pinned.startDate = Clock::shared().now();
  }
  // Every call is published and appended to the history, even when it repeats the current
  // activity.
  publishActivityLocked(pinned);
}

void SimMotionActivity::followSpeed() {
  platform::MutexLock lock(mutex());
  d_.followsSpeed = true;
  d_.pending.reset();
  // Reclassifies from the last measured speed, which is 0 (stationary) before any move, and
  // publishes immediately if the kind differs.
  followSpeedLocked(true);
}

bool SimMotionActivity::activityFollowsSpeed() const {
  platform::MutexLock lock(mutex());
  return d_.followsSpeed;
}

std::optional<MotionActivity> SimMotionActivity::activity() const {
  platform::MutexLock lock(mutex());
  return d_.activity;
}

void SimMotionActivity::setMotionActivityAvailable(bool available) {
  platform::MutexLock lock(mutex());
  d_.activityAvailable = available;
}

bool SimMotionActivity::motionActivityAvailable() const {
  platform::MutexLock lock(mutex());
  return d_.activityAvailable;
}

void SimMotionActivity::setMotionAuthorized(bool authorizedAccess) {
  platform::MutexLock lock(mutex());
  d_.motionAuthorized = authorizedAccess;
}

bool SimMotionActivity::motionAuthorized() const {
  platform::MutexLock lock(mutex());
  return d_.motionAuthorized;
}

void SimMotionActivity::registerActivityClient(const std::shared_ptr<ActivityClient>& client) {
  platform::MutexLock lock(mutex());
  // A client registered after termination is never attached, so `startActivityUpdates` ignores it.
  client->attached = world_.lifecycle().stateLocked() != AppLifecycle::Terminated;
  if (client->attached) {
    d_.activityClients.push_back(client);
  }
}

void SimMotionActivity::startActivityUpdates(const std::shared_ptr<ActivityClient>& client,
                                             std::shared_ptr<SerialQueue> queue,
                                             std::function<void(const MotionActivity&)> handler) {
  platform::MutexLock lock(mutex());
  if (!client->attached) {
    return;
  }
  client->updating = true;
  // A null queue means delivery on the main loop.
  client->onMain = !queue;
  client->queue = queue;
  // The old handler leaves through `handler`, after the lock.
  std::swap(client->handler, handler);
  // The new listener hears the current activity right away, through the same run-time checks as
  // `publishActivityLocked`; if the handler is replaced before this runs, the newer handler is the
  // one called.
  if (d_.activity && d_.activityAvailable && d_.motionAuthorized) {
    std::weak_ptr<ActivityClient> weak = client;
    MotionActivity current = *d_.activity;
    dispatch(client->onMain, client->queue, [this, weak, current] {
      std::function<void(const MotionActivity&)> call;
      {
        platform::MutexLock inner(mutex());
        auto live = weak.lock();
        if (!live || !live->attached || !live->updating) {
          return;
        }
        call = live->handler;
      }
      if (call) {
        call(current);
      }
    });
  }
}

void SimMotionActivity::stopActivityUpdates(const std::shared_ptr<ActivityClient>& client) {
  // `old` is declared before the lock, so the handler it takes over is destroyed after the lock is
  // released.
  std::function<void(const MotionActivity&)> old;
  platform::MutexLock lock(mutex());
  client->updating = false;
  old = std::move(client->handler);
  // A moved-from `std::function` has an unspecified state, so it is cleared explicitly.
  client->handler = nullptr;
}

bool SimMotionActivity::activityUpdating(const std::shared_ptr<ActivityClient>& client) const {
  platform::MutexLock lock(mutex());
  return client->updating;
}

void SimMotionActivity::queryActivity(
    double from, double to, std::shared_ptr<SerialQueue> queue,
    std::function<void(const std::vector<MotionActivity>&, std::optional<Error>)> handler) {
  std::vector<MotionActivity> found;
  std::optional<Error> error;
  {
    platform::MutexLock lock(mutex());
    // Availability is checked before authorization, so when both are off the reported error is
    // not-available.
    if (!d_.activityAvailable) {
      error = Error{kMotionErrorDomain, kMotionErrorNotAvailable,
                    "Activity recognition is not available", Dictionary::object()};
    } else if (!d_.motionAuthorized) {
      error = Error{kMotionErrorDomain, kMotionErrorNotAuthorized,
                    "Motion activity access is not authorized", Dictionary::object()};
    } else {
      // `underway` tracks the last activity starting before `from`, which is the one in progress
      // at `from`. For example, start dates 0, 10, 20 and 30 with from 15 and to 25 give [10, 20],
      // and the activity at 30 is skipped. With from 12 and to 18, nothing starts in range, so the
      // list is just [10].
      const MotionActivity* underway = nullptr;
      for (const auto& activity : d_.activityHistory) {
        if (activity.startDate < from) {
          underway = &activity;
        } else if (activity.startDate <= to) {
          if (underway) {
            found.push_back(*underway);
            underway = nullptr;
          }
          found.push_back(activity);
        }
      }
      if (underway && from < to) {
        found.insert(found.begin(), *underway);
      }
    }
  }
  // With no handler the lookup still runs but nothing is queued.
  if (!handler) {
    return;
  }
  auto work = [handler = std::move(handler), found = std::move(found), error] {
    handler(found, error);
  };
  if (queue) {
    queue->async(std::move(work));
  } else {
    MainLoop::shared().post(std::move(work));
  }
}

}  // namespace platform::sim
