#include "Platform/Sim/SimMotionActivity.hpp"

#include <algorithm>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Motion/MotionActivityManager.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform::sim {

namespace {

// Activity thresholds when activity follows speed (m/s).
constexpr double kWalkingSpeed = 0.4;
constexpr double kVehicleSpeed = 2.5;
constexpr size_t kActivityHistoryLimit = 10000;

}  // namespace

SimMotionActivity::SimMotionActivity(WorldState& world) : world_(world) {}

std::mutex& SimMotionActivity::mutex() const {
  return world_.mutex();
}

SimMotionActivity::Data SimMotionActivity::resetLocked() {
  return std::exchange(d_, Data{});
}

void SimMotionActivity::detachAllLocked() {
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
  if (onMain) {
    MainLoop::shared().post(std::move(work));
  } else if (auto live = queue.lock()) {
    live->async(std::move(work));
  }
}

void SimMotionActivity::speedChangedLocked(double speed) {
  if (d_.followsSpeed) {
    updateActivityFromSpeedLocked(speed);
  }
}

void SimMotionActivity::updateActivityFromSpeedLocked(double speed) {
  MotionActivity activity;
  double edge;
  if (speed < kWalkingSpeed) {
    activity.stationary = true;
    edge = kWalkingSpeed - speed;
  } else if (speed < kVehicleSpeed) {
    activity.walking = true;
    edge = std::min(speed - kWalkingSpeed, kVehicleSpeed - speed);
  } else {
    activity.automotive = true;
    edge = speed - kVehicleSpeed;
  }
  // Near a threshold the coprocessor is less sure.
  activity.confidence =
      edge > 0.3 ? MotionActivityConfidence::High : MotionActivityConfidence::Medium;
  if (!d_.activity || !d_.activity->sameKind(activity)) {
    activity.startDate = Clock::shared().now();
    publishActivityLocked(activity);
  }
}

void SimMotionActivity::publishActivityLocked(const MotionActivity& activity) {
  d_.activity = activity;
  d_.activityHistory.push_back(activity);
  while (d_.activityHistory.size() > kActivityHistoryLimit) {
    d_.activityHistory.pop_front();
  }
  if (!d_.activityAvailable || !d_.motionAuthorized) {
    return;
  }
  auto& clients = d_.activityClients;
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
    dispatch(client->onMain, client->queue, [this, weak, activity] {
      std::function<void(const MotionActivity&)> handler;
      {
        std::lock_guard lock(mutex());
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
  std::lock_guard lock(mutex());
  d_.followsSpeed = false;
  MotionActivity pinned = activity;
  if (pinned.startDate <= 0) {
    pinned.startDate = Clock::shared().now();
  }
  publishActivityLocked(pinned);
}

void SimMotionActivity::followSpeed() {
  std::lock_guard lock(mutex());
  d_.followsSpeed = true;
  updateActivityFromSpeedLocked(world_.location().trueSpeedLocked());
}

bool SimMotionActivity::activityFollowsSpeed() const {
  std::lock_guard lock(mutex());
  return d_.followsSpeed;
}

std::optional<MotionActivity> SimMotionActivity::activity() const {
  std::lock_guard lock(mutex());
  return d_.activity;
}

void SimMotionActivity::setMotionActivityAvailable(bool available) {
  std::lock_guard lock(mutex());
  d_.activityAvailable = available;
}

bool SimMotionActivity::motionActivityAvailable() const {
  std::lock_guard lock(mutex());
  return d_.activityAvailable;
}

void SimMotionActivity::setMotionAuthorized(bool authorizedAccess) {
  std::lock_guard lock(mutex());
  d_.motionAuthorized = authorizedAccess;
}

bool SimMotionActivity::motionAuthorized() const {
  std::lock_guard lock(mutex());
  return d_.motionAuthorized;
}

void SimMotionActivity::registerActivityClient(const std::shared_ptr<ActivityClient>& client) {
  std::lock_guard lock(mutex());
  client->attached = world_.lifecycle().stateLocked() != AppLifecycle::Terminated;
  if (client->attached) {
    d_.activityClients.push_back(client);
  }
}

void SimMotionActivity::startActivityUpdates(const std::shared_ptr<ActivityClient>& client,
                                             std::shared_ptr<SerialQueue> queue,
                                             std::function<void(const MotionActivity&)> handler) {
  std::lock_guard lock(mutex());
  if (!client->attached) {
    return;
  }
  client->updating = true;
  client->onMain = !queue;
  client->queue = queue;
  // The old handler leaves through `handler`, after the lock.
  std::swap(client->handler, handler);
  if (d_.activity && d_.activityAvailable && d_.motionAuthorized) {
    std::weak_ptr<ActivityClient> weak = client;
    MotionActivity current = *d_.activity;
    dispatch(client->onMain, client->queue, [this, weak, current] {
      std::function<void(const MotionActivity&)> call;
      {
        std::lock_guard inner(mutex());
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
  std::function<void(const MotionActivity&)> old;
  std::lock_guard lock(mutex());
  client->updating = false;
  old = std::move(client->handler);
  client->handler = nullptr;
}

bool SimMotionActivity::activityUpdating(const std::shared_ptr<ActivityClient>& client) const {
  std::lock_guard lock(mutex());
  return client->updating;
}

void SimMotionActivity::queryActivity(
    double from, double to, std::shared_ptr<SerialQueue> queue,
    std::function<void(const std::vector<MotionActivity>&, std::optional<Error>)> handler) {
  std::vector<MotionActivity> found;
  std::optional<Error> error;
  {
    std::lock_guard lock(mutex());
    if (!d_.activityAvailable) {
      error = Error{kMotionErrorDomain, kMotionErrorNotAvailable,
                    "Activity recognition is not available", Dictionary::object()};
    } else if (!d_.motionAuthorized) {
      error = Error{kMotionErrorDomain, kMotionErrorNotAuthorized,
                    "Motion activity access is not authorized", Dictionary::object()};
    } else {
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
