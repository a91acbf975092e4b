#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// Periodic background wake-ups: the system now and then grants the app a short
// run in the background. Listeners register by name; each wake-up gives every
// listener its own task identifier, and each must be reported `finish`ed
// before the wake-up's time (30 s) runs out, else its timeout callback runs.
// One per process, created on first use and never destroyed. Every operation is
// safe from any thread; callbacks run on the main thread, never inside the call
// that caused them.
class BackgroundFetch {
 public:
  using Callback = std::function<void(const std::string& taskId)>;

  // The shortest interval the system allows: "as often as it likes".
  static constexpr double kMinimumInterval = 0;
  // Seconds a wake-up may run before its timeout callback.
  static constexpr double kWakeUpDuration = 30;

  static BackgroundFetch& shared();
  BackgroundFetch(const BackgroundFetch&) = delete;
  BackgroundFetch& operator=(const BackgroundFetch&) = delete;

  // Registers `onFetch` and `onTimeout` under `name`, replacing a listener of
  // the same name. Empty name or callback: ignored.
  void addListener(const std::string& name, Callback onFetch, Callback onTimeout);
  // Harmless when no listener has that name.
  void removeListener(const std::string& name);
  bool hasListener(const std::string& name) const;
  std::vector<std::string> listenerNames() const;

  // Configures the wake-ups once per process; later calls only answer
  // `completion` (on main) with false. `completion` hears true on the first.
  void configure(double minimumInterval, std::function<void(bool)> completion = {});
  bool isConfigured() const;
  double minimumInterval() const;

  // Reports a wake-up task done; unknown or finished identifiers are ignored.
  void finish(const std::string& taskId);
  // Task identifiers handed out and not yet finished or timed out.
  std::vector<std::string> pendingTasks() const;

  // Test helpers. `fireForTesting` grants a wake-up now, whatever the app's
  // state and the power mode (waking a suspended app; a configured service is
  // needed, as on the device); answers the task identifiers handed out. `timeOutForTesting` runs
  // the timeout callback of every pending task.
  std::vector<std::string> fireForTesting();
  void timeOutForTesting();

 private:
  BackgroundFetch() = default;
};

}  // namespace platform
