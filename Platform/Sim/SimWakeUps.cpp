/*
 * Tracks simulated background wake-ups under WorldState's mutex. Listeners register by name, and
 * configure marks the service ready. fire then gives each listener a task with its own id, a
 * one-shot main-loop timer of BackgroundFetch::kWakeUpDuration and a posted onFetch call. A task
 * ends in one of three ways: finish drops it silently, its timer calls onTimeout, or timeOut ends
 * all tasks and posts each one's onTimeout.
 */
#include "Platform/Sim/SimWakeUps.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Sim/WorldState.hpp"
#include "Platform/UI/BackgroundFetch.hpp"

namespace platform::sim {

SimWakeUps::SimWakeUps(WorldState& world) : world_(world) {}

platform::Mutex& SimWakeUps::mutex() const {
  return world_.mutex();
}

SimWakeUps::Data SimWakeUps::resetLocked() {
  return std::exchange(d_, Data{});
}

// Unlike resetLocked, this keeps nextFetch and minimumInterval, so task ids keep counting up
// across process ends.
SimWakeUps::Data SimWakeUps::processEndedLocked() {
  Data ended;
  ended.listeners.swap(d_.listeners);
  ended.tasks.swap(d_.tasks);
  d_.configured = false;
  return ended;
}

void SimWakeUps::addListener(const std::string& name,
                             std::function<void(const std::string&)> onFetch,
                             std::function<void(const std::string&)> onTimeout) {
  // An empty name or a missing callback is ignored, as is any call while the app is terminated.
  if (name.empty() || !onFetch || !onTimeout) {
    return;
  }
  platform::MutexLock lock(mutex());
  if (world_.lifecycle().stateLocked() == AppLifecycle::Terminated) {
    return;
  }
  // A name already present keeps its place and only swaps its callbacks, so names stay unique.
  for (auto& listener : d_.listeners) {
    if (listener.name == name) {
      // The replaced callbacks leave through the parameters, after the lock.
      std::swap(listener.onFetch, onFetch);
      std::swap(listener.onTimeout, onTimeout);
      return;
    }
  }
  d_.listeners.push_back(Listener{name, std::move(onFetch), std::move(onTimeout)});
}

void SimWakeUps::removeListener(const std::string& name) {
  // Declared before the lock, so removed listeners are destroyed after unlocking; stable_partition
  // keeps the remaining listeners in their order.
  std::vector<Listener> removed;
  platform::MutexLock lock(mutex());
  auto& listeners = d_.listeners;
  auto it = std::stable_partition(listeners.begin(), listeners.end(),
                                  [&](const Listener& listener) { return listener.name != name; });
  std::move(it, listeners.end(), std::back_inserter(removed));
  listeners.erase(it, listeners.end());
}

std::vector<std::string> SimWakeUps::listenerNames() const {
  platform::MutexLock lock(mutex());
  std::vector<std::string> names;
  for (const auto& listener : d_.listeners) {
    names.push_back(listener.name);
  }
  return names;
}

void SimWakeUps::configure(double minimumInterval, std::function<void(bool)> completion) {
  bool first = false;
  {
    platform::MutexLock lock(mutex());
    if (world_.lifecycle().stateLocked() == AppLifecycle::Terminated) {
      return;
    }
    // Only the first call since start or process end records the interval: configure(-5) stores 0,
    // and a later configure(30) changes nothing and its completion gets false. NaN and infinity
    // also store 0.
    first = !d_.configured;
    if (first) {
      d_.configured = true;
      d_.minimumInterval = std::isfinite(minimumInterval) ? std::max(minimumInterval, 0.0) : 0;
    }
  }
  // The completion is posted outside the lock, and not at all when the app is terminated.
  if (completion) {
    MainLoop::shared().post([completion = std::move(completion), first] { completion(first); });
  }
}

bool SimWakeUps::configured() const {
  platform::MutexLock lock(mutex());
  return d_.configured;
}

double SimWakeUps::minimumInterval() const {
  platform::MutexLock lock(mutex());
  return d_.minimumInterval;
}

void SimWakeUps::finish(const std::string& taskId) {
  TimerRef timer;
  {
    platform::MutexLock lock(mutex());
    auto it = d_.tasks.find(taskId);
    if (it == d_.tasks.end()) {
      return;
    }
    // An unknown or already ended id does nothing; the timer is invalidated after unlocking, and
    // even if it still fired, onTimeout would find no task.
    timer = std::move(it->second.timer);
    d_.tasks.erase(it);
  }
  if (timer) {
    timer->invalidate();
  }
}

std::vector<std::string> SimWakeUps::pendingTasks() const {
  platform::MutexLock lock(mutex());
  std::vector<std::string> ids;
  // Ids come out in string order, so fetch-10 is listed before fetch-2.
  for (const auto& [id, task] : d_.tasks) {
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> SimWakeUps::fire(bool force) {
  std::vector<std::string> ids;
  platform::MutexLock lock(mutex());
  AppLifecycle state = world_.lifecycle().stateLocked();
  if (state == AppLifecycle::Terminated || !d_.configured) {
    return ids;
  }
  // Foreground or low-power apps are refused unless forced; with no listeners the app is still
  // woken, but no ids come back.
  bool granted = (state == AppLifecycle::Background || state == AppLifecycle::Suspended) &&
                 !world_.device().lowPowerLocked();
  if (!force && !granted) {
    return ids;
  }
  world_.lifecycle().wakeLocked(BackgroundFetch::kWakeUpDuration);
  for (const auto& listener : d_.listeners) {
    // Ids count across wake-ups: two listeners give fetch-1 and fetch-2, and the next wake-up
    // starts at fetch-3.
    std::string id = "fetch-" + std::to_string(d_.nextFetch++);
    Task task{listener.name, listener.onTimeout, nullptr};
    task.timer = MainLoop::shared().scheduleTimer(BackgroundFetch::kWakeUpDuration, false,
                                                  [this, id] { onTimeout(id); });
    d_.tasks.emplace(id, std::move(task));
    MainLoop::shared().post([onFetch = listener.onFetch, id] { onFetch(id); });
    ids.push_back(id);
  }
  return ids;
}

void SimWakeUps::onTimeout(const std::string& taskId) {
  std::function<void(const std::string&)> onTimeout;
  {
    platform::MutexLock lock(mutex());
    auto it = d_.tasks.find(taskId);
    // A task that was finished or timed out before this timer fired is gone, so no callback runs.
    if (it == d_.tasks.end()) {
      return;
    }
    onTimeout = it->second.onTimeout;
    d_.tasks.erase(it);
  }
  if (onTimeout) {
    onTimeout(taskId);
  }
}

void SimWakeUps::timeOut() {
  // Every task leaves at once and each callback is posted with its own id; if a task's timer still
  // fires later, onTimeout finds no entry.
  std::map<std::string, Task> tasks;
  {
    platform::MutexLock lock(mutex());
    tasks.swap(d_.tasks);
  }
  for (auto& [id, task] : tasks) {
    MainLoop::shared().post([onTimeout = task.onTimeout, id = id] {
      if (onTimeout) {
        onTimeout(id);
      }
    });
  }
}

}  // namespace platform::sim
