#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/Sim/SimClients.hpp"

namespace platform::sim {

class WorldState;

// The simulated motion coprocessor: the device's current activity, the
// history the activity query reads, and the activity managers listening.
// Unless a scenario pins it, the activity follows the true (noise-free) speed
// of the last few seconds: still, walking, running, cycling or automotive by
// thresholds, a new one only once it has held for a few seconds, and only when
// its kind or confidence changes. A slower speed does not turn a vehicle into
// a pedestrian: only stopping ends a drive or a ride. Part of WorldState,
// behind its lock; updates run on each manager's queue or on the main loop.
class SimMotionActivity {
 public:
  // Everything a reset puts back.
  struct Place {
    double time = 0;
    double latitude = 0;
    double longitude = 0;
  };
  struct Data {
    std::optional<MotionActivity> activity;
    bool followsSpeed = true;
    // The true positions of the last seconds, and the one just before them.
    std::deque<Place> path;
    double windowSpeed = 0;
    // What the speed says the activity now is, since its start date, while
    // it has not held long enough to be reported.
    std::optional<MotionActivity> pending;
    std::deque<MotionActivity> activityHistory;
    bool activityAvailable = true;
    bool motionAuthorized = true;
    std::vector<std::weak_ptr<ActivityClient>> activityClients;
  };

  explicit SimMotionActivity(WorldState& world);
  SimMotionActivity(const SimMotionActivity&) = delete;
  SimMotionActivity& operator=(const SimMotionActivity&) = delete;

  void setActivity(const MotionActivity& activity) EXCLUDES(mutex());
  void followSpeed() EXCLUDES(mutex());
  bool activityFollowsSpeed() const EXCLUDES(mutex());
  std::optional<MotionActivity> activity() const EXCLUDES(mutex());
  void setMotionActivityAvailable(bool available) EXCLUDES(mutex());
  bool motionActivityAvailable() const EXCLUDES(mutex());
  void setMotionAuthorized(bool authorized) EXCLUDES(mutex());
  bool motionAuthorized() const EXCLUDES(mutex());
  void registerActivityClient(const std::shared_ptr<ActivityClient>& client) EXCLUDES(mutex());
  void startActivityUpdates(const std::shared_ptr<ActivityClient>& client,
                            std::shared_ptr<SerialQueue> queue,
                            std::function<void(const MotionActivity&)> handler) EXCLUDES(mutex());
  void stopActivityUpdates(const std::shared_ptr<ActivityClient>& client) EXCLUDES(mutex());
  bool activityUpdating(const std::shared_ptr<ActivityClient>& client) const EXCLUDES(mutex());
  void queryActivity(
      double from, double to, std::shared_ptr<SerialQueue> queue,
      std::function<void(const std::vector<MotionActivity>&, std::optional<Error>)> handler)
      EXCLUDES(mutex());

  // For the other parts, with the lock held.
  Data resetLocked() REQUIRES(mutex());
  void detachAllLocked() REQUIRES(mutex());
  // The device is truly at the coordinate now; `speed` (m/s) stands for its
  // speed while there is no earlier position to measure it by.
  void movedLocked(double latitude, double longitude, double speed) REQUIRES(mutex());
  // The current activity, or an unknown one.
  MotionActivity currentLocked() const REQUIRES(mutex()) {
    return d_.activity.value_or(MotionActivity{});
  }

 private:
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex());
  // Reports what the speed of the last seconds says, at once when `now`,
  // otherwise once it has held long enough.
  void followSpeedLocked(bool now) REQUIRES(mutex());
  void publishActivityLocked(const MotionActivity& activity) REQUIRES(mutex());
  void dispatch(bool onMain, const std::weak_ptr<SerialQueue>& queue, std::function<void()> work);

  WorldState& world_;
  Data d_ GUARDED_BY(mutex());
};

}  // namespace platform::sim
