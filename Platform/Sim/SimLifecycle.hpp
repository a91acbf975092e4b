#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/UI/Application.hpp"

namespace platform::sim {

class WorldState;

// The simulated app's life: active, inactive, background (with its time
// allowance), suspended and terminated, relaunches, and the background tasks
// that ask for more time. Ending the process reaches every other part. Part of
// WorldState, behind its lock; notifications and expiration handlers run on
// the main loop.
class SimLifecycle {
 public:
  struct BackgroundTask {
    BackgroundTaskIdentifier identifier = kInvalidBackgroundTask;
    std::string name;
    std::function<void()> expirationHandler;
  };
  // Everything a reset puts back.
  struct Data {
    AppLifecycle lifecycle = AppLifecycle::Active;
    bool terminationPending = false;
    LaunchOptions lastLaunch;
    bool launchedInBackground = false;
    std::function<void(const LaunchOptions&)> relaunchHandler;
    double backgroundAllowance = 180;
    bool autoSuspend = false;
    std::optional<double> backgroundDeadline;
    TimerRef deadlineTimer;
    std::vector<BackgroundTask> tasks;
  };

  explicit SimLifecycle(WorldState& world);
  SimLifecycle(const SimLifecycle&) = delete;
  SimLifecycle& operator=(const SimLifecycle&) = delete;

  AppLifecycle state() const EXCLUDES(mutex());
  ApplicationState applicationState() const EXCLUDES(mutex());
  void sendToBackground();
  void bringToForeground() EXCLUDES(mutex());
  void suspend();
  void terminate() EXCLUDES(mutex());
  void relaunch(const LaunchOptions& options) EXCLUDES(mutex());
  void setRelaunchHandler(std::function<void(const LaunchOptions&)> handler) EXCLUDES(mutex());
  LaunchOptions lastLaunch() const EXCLUDES(mutex());
  bool launchedInBackground() const EXCLUDES(mutex());
  void setBackgroundTimeAllowance(double seconds) EXCLUDES(mutex());
  void setAutoSuspend(bool enabled) EXCLUDES(mutex());
  double backgroundTimeRemaining() const EXCLUDES(mutex());

  BackgroundTaskIdentifier beginBackgroundTask(const std::string& name,
                                               std::function<void()> expirationHandler)
      EXCLUDES(mutex());
  void endBackgroundTask(BackgroundTaskIdentifier identifier) EXCLUDES(mutex());
  std::vector<BackgroundTaskIdentifier> openBackgroundTasks() const EXCLUDES(mutex());
  void expireBackgroundTasks() EXCLUDES(mutex());
  bool expireBackgroundTask(BackgroundTaskIdentifier identifier) EXCLUDES(mutex());

  // For the other parts, with the lock held.
  Data resetLocked() REQUIRES(mutex());
  AppLifecycle stateLocked() const REQUIRES(mutex()) { return d_.lifecycle; }
  void setStateLocked(AppLifecycle state) REQUIRES(mutex()) { d_.lifecycle = state; }
  // A suspended app runs again in the background for `allowance` seconds.
  void wakeLocked(double allowance) REQUIRES(mutex());
  // A background app gets its whole allowance again.
  void renewBackgroundTimeLocked() REQUIRES(mutex());

 private:
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex());
  void armDeadlineLocked(double deadline) REQUIRES(mutex());
  void onDeadline() EXCLUDES(mutex());
  void finishTermination(bool notify) EXCLUDES(mutex());
  void runExpiration(const std::vector<BackgroundTaskIdentifier>& identifiers) EXCLUDES(mutex());

  WorldState& world_;
  Data d_ GUARDED_BY(mutex());
  // Task identifiers are never reused, not even across a reset.
  BackgroundTaskIdentifier nextTask_ GUARDED_BY(mutex()) = 1;
};

}  // namespace platform::sim
