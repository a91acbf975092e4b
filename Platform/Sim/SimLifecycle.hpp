#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Timer.hpp"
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

  AppLifecycle state() const;
  ApplicationState applicationState() const;
  void sendToBackground();
  void bringToForeground();
  void suspend();
  void terminate();
  void relaunch(const LaunchOptions& options);
  void setRelaunchHandler(std::function<void(const LaunchOptions&)> handler);
  LaunchOptions lastLaunch() const;
  bool launchedInBackground() const;
  void setBackgroundTimeAllowance(double seconds);
  void setAutoSuspend(bool enabled);
  double backgroundTimeRemaining() const;

  BackgroundTaskIdentifier beginBackgroundTask(const std::string& name,
                                               std::function<void()> expirationHandler);
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  std::vector<BackgroundTaskIdentifier> openBackgroundTasks() const;
  void expireBackgroundTasks();
  bool expireBackgroundTask(BackgroundTaskIdentifier identifier);

  // For the other parts, with the lock held.
  Data resetLocked();
  AppLifecycle stateLocked() const { return d_.lifecycle; }
  void setStateLocked(AppLifecycle state) { d_.lifecycle = state; }
  // A suspended app runs again in the background for `allowance` seconds.
  void wakeLocked(double allowance);
  // A background app gets its whole allowance again.
  void renewBackgroundTimeLocked();

 private:
  std::mutex& mutex() const;
  void armDeadlineLocked(double deadline);
  void onDeadline();
  void finishTermination(bool notify);
  void runExpiration(const std::vector<BackgroundTaskIdentifier>& identifiers);

  WorldState& world_;
  Data d_;
  // Task identifiers are never reused, not even across a reset.
  BackgroundTaskIdentifier nextTask_ = 1;
};

}  // namespace platform::sim
