#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Sim/SimClients.hpp"

namespace platform::sim {

class WorldState;

// The simulated background wake-ups: the listeners registered by name, whether
// the app configured the service, and each wake-up's tasks with their timeout.
// Part of WorldState, behind its lock; listeners are called on the main loop.
class SimWakeUps {
 public:
  struct Listener {
    std::string name;
    std::function<void(const std::string&)> onFetch;
    std::function<void(const std::string&)> onTimeout;
  };
  struct Task {
    std::string name;
    std::function<void(const std::string&)> onTimeout;
    TimerRef timer;
  };
  // Everything a reset puts back.
  struct Data {
    std::vector<Listener> listeners;
    bool configured = false;
    double minimumInterval = 0;
    std::map<std::string, Task> tasks;
    uint64_t nextFetch = 1;
  };

  explicit SimWakeUps(WorldState& world);
  SimWakeUps(const SimWakeUps&) = delete;
  SimWakeUps& operator=(const SimWakeUps&) = delete;

  void addListener(const std::string& name, std::function<void(const std::string&)> onFetch,
                   std::function<void(const std::string&)> onTimeout) EXCLUDES(mutex());
  void removeListener(const std::string& name) EXCLUDES(mutex());
  std::vector<std::string> listenerNames() const EXCLUDES(mutex());
  void configure(double minimumInterval, std::function<void(bool)> completion) EXCLUDES(mutex());
  bool configured() const EXCLUDES(mutex());
  double minimumInterval() const EXCLUDES(mutex());
  void finish(const std::string& taskId) EXCLUDES(mutex());
  std::vector<std::string> pendingTasks() const EXCLUDES(mutex());
  // A wake-up now: every listener gets a task; answers their identifiers.
  // The system grants one only to an app in the background or suspended, and
  // not in low-power mode; `force` grants it whatever the state.
  std::vector<std::string> fire(bool force) EXCLUDES(mutex());
  void timeOut() EXCLUDES(mutex());

  // For the other parts, with the lock held.
  Data resetLocked() REQUIRES(mutex());
  // The process ends: its listeners and tasks come back, to end after the
  // lock; the service must be configured again.
  Data processEndedLocked() REQUIRES(mutex());

 private:
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex());
  void onTimeout(const std::string& taskId) EXCLUDES(mutex());

  WorldState& world_;
  Data d_ GUARDED_BY(mutex());
};

}  // namespace platform::sim
