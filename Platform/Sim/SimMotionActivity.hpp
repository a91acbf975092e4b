#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/Sim/SimClients.hpp"

namespace platform::sim {

class WorldState;

// The simulated motion coprocessor: the device's current activity (derived
// from its speed unless pinned), the history the activity query reads, and
// the activity managers listening. Part of WorldState, behind its lock; updates
// run on each manager's queue or on the main loop.
class SimMotionActivity {
 public:
  // Everything a reset puts back.
  struct Data {
    std::optional<MotionActivity> activity;
    bool followsSpeed = true;
    std::deque<MotionActivity> activityHistory;
    bool activityAvailable = true;
    bool motionAuthorized = true;
    std::vector<std::weak_ptr<ActivityClient>> activityClients;
  };

  explicit SimMotionActivity(WorldState& world);
  SimMotionActivity(const SimMotionActivity&) = delete;
  SimMotionActivity& operator=(const SimMotionActivity&) = delete;

  void setActivity(const MotionActivity& activity);
  void followSpeed();
  bool activityFollowsSpeed() const;
  std::optional<MotionActivity> activity() const;
  void setMotionActivityAvailable(bool available);
  bool motionActivityAvailable() const;
  void setMotionAuthorized(bool authorized);
  bool motionAuthorized() const;
  void registerActivityClient(const std::shared_ptr<ActivityClient>& client);
  void startActivityUpdates(const std::shared_ptr<ActivityClient>& client,
                            std::shared_ptr<SerialQueue> queue,
                            std::function<void(const MotionActivity&)> handler);
  void stopActivityUpdates(const std::shared_ptr<ActivityClient>& client);
  bool activityUpdating(const std::shared_ptr<ActivityClient>& client) const;
  void queryActivity(
      double from, double to, std::shared_ptr<SerialQueue> queue,
      std::function<void(const std::vector<MotionActivity>&, std::optional<Error>)> handler);

  // For the other parts, with the lock held.
  Data resetLocked();
  void detachAllLocked();
  // The device now moves at `speed` (m/s).
  void speedChangedLocked(double speed);
  // The current activity, or an unknown one.
  MotionActivity currentLocked() const { return d_.activity.value_or(MotionActivity{}); }

 private:
  std::mutex& mutex() const;
  void updateActivityFromSpeedLocked(double speed);
  void publishActivityLocked(const MotionActivity& activity);
  void dispatch(bool onMain, const std::weak_ptr<SerialQueue>& queue, std::function<void()> work);

  WorldState& world_;
  Data d_;
};

}  // namespace platform::sim
