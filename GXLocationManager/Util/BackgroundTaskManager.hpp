#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

// Keeps the engine running in the background. It wraps the platform's
// background tasks (time the system grants the app until the task is ended
// or expires) for work that must finish, and it implements prevent-suspend:
// while at least one prevent-suspend task is held it watches the remaining
// background time and, 10 seconds before it runs out, briefly starts updates
// on its own location manager, which renews the time, and stops them at the
// first fix. When the app moves to the background with tracking enabled and
// `preventSuspend` on, it holds a keep-awake task of its own until tracking
// stops or `preventSuspend` turns off.
//
// One instance per process (`sharedInstance`), never destroyed; it observes
// the application's lifecycle itself. Every change of its state runs on the
// main thread: operations called elsewhere hop there (the ones answering an
// identifier wait for it). Task ends always happen on the main thread.
class BackgroundTaskManager : public platform::LocationManagerDelegate {
 public:
  using TaskId = platform::BackgroundTaskIdentifier;
  static constexpr TaskId kInvalidTask = platform::kInvalidBackgroundTask;

  // Background time, in seconds, at or below which the renewal is planned.
  static constexpr double kRenewalThreshold = 180;
  // The renewal fires this many seconds before the background time runs out.
  static constexpr double kRenewalLead = 10;
  // Seconds between stopping the renewal's updates and planning the next one.
  static constexpr double kStayAwakeDelay = 3;
  // What the renewal timer is started with on the move to the background.
  static constexpr double kSuspendRenewalSeconds = 20;

  // Created on first use. Safe from any thread.
  static BackgroundTaskManager& sharedInstance();
  // Test helper playing a new process: detaches the current manager (its
  // observers, timers and location manager go; its tasks stay with the
  // platform) and makes the next `sharedInstance` a fresh one. Main thread,
  // after the simulated world and the configuration were reset.
  static void resetForTesting();

  BackgroundTaskManager(const BackgroundTaskManager&) = delete;
  BackgroundTaskManager& operator=(const BackgroundTaskManager&) = delete;
  ~BackgroundTaskManager() override;

  // Begins a platform background task and records it. Answers its
  // identifier, or kInvalidTask (recording nothing, with a warning) when the
  // platform grants none. When the task expires it is ended inside the
  // platform's expiration handler. Safe from any thread; waits for main.
  TaskId createBackgroundTask();
  // Ends a recorded task on a later turn of the main thread; invalid
  // identifiers do nothing, unknown ones (also a second end) only warn. A
  // prevent-suspend task ended this way also stops being held, and the
  // renewal stops with the last one. Safe from any thread.
  void stopBackgroundTask(TaskId identifier);

  // Holds a prevent-suspend task: answers `held` itself while it is still
  // held, otherwise a new task's identifier (kInvalidTask when the platform
  // grants none). Restarts the renewal cycle either way. Safe from any
  // thread; waits for main.
  TaskId startPreventSuspend(TaskId held);
  // Stops holding `identifier` and ends its task; the renewal stops with the
  // last one. Answers kInvalidTask, to be stored by the caller in place of
  // its identifier. Safe from any thread; waits for main.
  TaskId stopPreventSuspend(TaskId identifier);
  // Plans the renewal from the remaining background time: a timer firing 10
  // s before it runs out once it is 180 s or less. Does nothing while no
  // prevent-suspend task is held. Safe from any thread (runs on main).
  void pleaseStayAwake();

  // Identifiers begun here and not yet ended, oldest first.
  std::vector<TaskId> backgroundTasks() const;
  // The subset held for prevent-suspend.
  std::vector<TaskId> preventSuspendTasks() const;
  // The keep-awake task begun on the move to the background, or kInvalidTask.
  TaskId suspendTask() const { return suspendTask_.load(); }
  // Whether the renewal timer is planned, and when it fires (seconds since
  // 1970; 0 without a timer). Main thread.
  bool hasPreventSuspendTimer() const;
  double preventSuspendTimerFireDate() const;
  // Whether updates run to renew background time, awaiting the first fix.
  bool isAcquiringBackgroundTime() const { return isAcquiringBackgroundTime_.load(); }
  // The manager used only to renew background time.
  const std::shared_ptr<platform::PlatformLocationManager>& locationManager() const {
    return locationManager_;
  }

  // Platform callbacks of its own manager; main thread.
  void didUpdateLocations(platform::PlatformLocationManager& manager,
                          const std::vector<platform::LocationFix>& locations) override;
  void didFailWithError(platform::PlatformLocationManager& manager,
                        const platform::Error& error) override;
  void didChangeAuthorizationStatus(platform::PlatformLocationManager& manager,
                                    platform::LocationAuthorizationStatus status) override;

 private:
  BackgroundTaskManager();

  void onMain(const std::function<void()>& work);
  TaskId createBackgroundTaskOnMain() REQUIRES_MAIN;
  // Both take the task locks themselves; a caller holding one would re-enter it.
  void endBackgroundTask(TaskId identifier) REQUIRES_MAIN
      EXCLUDES(backgroundTasksMutex_, preventSuspendTasksMutex_);
  TaskId startPreventSuspendOnMain(TaskId held) REQUIRES_MAIN;
  void stopPreventSuspendOnMain(TaskId identifier) REQUIRES_MAIN
      EXCLUDES(backgroundTasksMutex_, preventSuspendTasksMutex_);
  void onExpiration(TaskId identifier) REQUIRES_MAIN;
  void startPreventSuspendTimer(double seconds) REQUIRES_MAIN;
  void stopPreventSuspendTimer() REQUIRES_MAIN;
  void onPreventSuspendTimer() REQUIRES_MAIN;
  void acquireBackgroundTime() REQUIRES_MAIN;
  void stayAwakeOnMain() REQUIRES_MAIN;
  void onSuspend() REQUIRES_MAIN;
  void onResume() REQUIRES_MAIN;
  void onTrackingSettingChanged() REQUIRES_MAIN;
  bool holdsPreventSuspend(TaskId identifier) const;
  void detach() REQUIRES_MAIN;

  // Lets platform handlers and timers outliving a detached manager do nothing.
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);

  mutable platform::RecursiveMutex backgroundTasksMutex_;
  std::vector<TaskId> backgroundTasks_ GUARDED_BY(backgroundTasksMutex_);
  mutable platform::RecursiveMutex preventSuspendTasksMutex_;
  std::vector<TaskId> preventSuspendTasks_ GUARDED_BY(preventSuspendTasksMutex_);
  // Main thread.
  platform::TimerRef preventSuspendTimer_ GUARDED_BY_MAIN;
  platform::TimerRef stayAwakeTimer_ GUARDED_BY_MAIN;
  std::atomic<bool> isAcquiringBackgroundTime_{false};
  std::atomic<TaskId> suspendTask_{kInvalidTask};
  std::shared_ptr<platform::PlatformLocationManager> locationManager_;

  platform::NotificationCenter::Token didEnterBackground_;
  platform::NotificationCenter::Token willEnterForeground_;
  GXConfig* config_ = nullptr;
  GXConfig::ListenerRef enabledListener_;
  GXConfig::ListenerRef preventSuspendListener_;
};

}  // namespace gx
