#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "GXLocationManager/Location/GXWatchPositionRequest.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"

namespace gx {

// A request manager over a platform location manager of its own: it turns a
// request into answers. Three kinds of request: a one-shot fix
// (`requestLocation`), a sampled fix (up to N samples within a timeout, ended
// early once the accuracy goal is met) and a watch (a one-shot fix every
// interval until stopped, holding a prevent-suspend task meanwhile). Every
// usable fix goes to `locationChangedBlock`, flagged as an intermediate sample
// or a final answer; failures and timeouts go to `errorBlock`.
//
// The engine owns its instances. All state belongs to the main thread:
// requests and stops called from another thread are posted there in call
// order, the timers run there, and both callbacks are called there. Each
// request carries a generation number, so a timeout fires only for the
// request that armed it and no request is answered twice.
class LocationManager : public platform::LocationManagerDelegate {
 public:
  // (manager, fix, isSample): isSample is false for a final answer.
  using LocationChangedBlock =
      std::function<void(LocationManager&, const platform::LocationFix&, bool isSample)>;
  using ErrorBlock = std::function<void(LocationManager&, const platform::Error&)>;

  static constexpr const char* kErrorDomain = "location";
  static constexpr int64_t kTimeoutErrorCode = 408;
  // A later sample older than this (milliseconds) is dropped and not counted.
  static constexpr int64_t kMaxSampleAgeMs = 10000;
  // The accuracy goal only ends a request with a fix at most this old (ms).
  static constexpr int64_t kMaxGoalAgeMs = 1000;
  // Background time (seconds) at or below which each sample logs what is left.
  static constexpr double kLowBackgroundTime = 180;

  // A platform manager with no distance filter and navigation accuracy;
  // automatic pausing on unless under the unit-test host; background updates
  // when the app declares the "location" background mode. Main thread.
  LocationManager();
  // Clears the platform delegate and releases a held prevent-suspend task.
  // Main thread (releasing the task waits for main).
  ~LocationManager() override;
  LocationManager(const LocationManager&) = delete;
  LocationManager& operator=(const LocationManager&) = delete;

  // One fix within the configured `locationTimeout`: the first fix taken ends
  // the request. Safe from any thread (runs on main).
  void requestLocation();
  // Up to `samples` fixes within `timeout` seconds, ending early when a fresh
  // fix is at least as accurate as `desiredAccuracy` metres (negative: no
  // goal). While a request runs, only its goal, sample count and timeout are
  // replaced. Safe from any thread (runs on main).
  void startUpdatingLocation(int64_t samples, double timeout, double desiredAccuracy);
  void startUpdatingLocation(int64_t samples, double timeout);
  void startUpdatingLocation(int64_t samples);
  void startUpdatingLocation();
  // Ends the running request without an answer; keeps its best fix as
  // `lastLocation`. Safe from any thread (runs on main).
  void stopUpdatingLocation();

  // Starts a watch with `request`'s interval, timeout and accuracy, replacing
  // a running watch; a fix is requested at once and then every interval
  // (a tick finding the previous fix still pending is skipped). A
  // non-positive interval is taken as the 1000 ms minimum. Safe from any
  // thread (runs on main).
  void watchPosition(const std::shared_ptr<GXWatchPositionRequest>& request);
  // Ends the watch, its pending fix and its prevent-suspend task. Safe from
  // any thread (runs on main).
  void stopWatchPosition();

  // `fix` when there is no best yet or it is at least as accurate, else the
  // best; an invalid (negative) accuracy never wins over a valid one.
  static platform::LocationFix chooseBestLocation(const platform::LocationFix& fix,
                                                  const std::optional<platform::LocationFix>& best);

  // Safe from any thread.
  bool isUpdating() const { return isUpdating_.load(); }
  bool isWatchingPosition() const { return isWatchingPosition_.load(); }
  int64_t currentAttempts() const { return currentAttempts_.load(); }
  // Seconds; each watch tick's timeout, also set by sampled requests.
  double locationTimeout() const { return locationTimeout_.load(); }
  BackgroundTaskManager::TaskId preventSuspendTask() const { return preventSuspendTask_.load(); }

  // Main thread. The last fix taken; at the end of a request its best fix.
  const std::optional<platform::LocationFix>& lastLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return lastLocation_;
  }
  // The most accurate fix of the running (or last) request.
  const std::optional<platform::LocationFix>& bestLocation() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return bestLocation_;
  }
  const std::shared_ptr<platform::PlatformLocationManager>& locationManager() const {
    return locationManager_;
  }
  bool hasTimeoutTimer() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return timeoutTimer_ != nullptr;
  }
  bool hasWatchPositionTimer() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return watchPositionTimer_ != nullptr;
  }

  // Set by the engine at creation, on the main thread; every request
  // overwrites the sample count. Negative: no limit.
  int64_t maxLocationAttempts() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return maxLocationAttempts_;
  }
  void setMaxLocationAttempts(int64_t value) {
    TRAILKEEP_CHECK_MAIN_THREAD();
    maxLocationAttempts_ = value;
  }
  // Metres; negative: no goal. Reset to -1 when a request ends.
  double desiredAccuracy() const {
    TRAILKEEP_CHECK_MAIN_THREAD();
    return desiredAccuracy_;
  }
  void setDesiredAccuracy(double value) {
    TRAILKEEP_CHECK_MAIN_THREAD();
    desiredAccuracy_ = value;
  }
  void setLocationChangedBlock(LocationChangedBlock block) {
    TRAILKEEP_CHECK_MAIN_THREAD();
    locationChangedBlock_ = std::move(block);
  }
  void setErrorBlock(ErrorBlock block) {
    TRAILKEEP_CHECK_MAIN_THREAD();
    errorBlock_ = std::move(block);
  }

  // Platform callbacks; main thread.
  void didUpdateLocations(platform::PlatformLocationManager& manager,
                          const std::vector<platform::LocationFix>& locations) override;
  void didFailWithError(platform::PlatformLocationManager& manager,
                        const platform::Error& error) override;
  void didChangeAuthorizationStatus(platform::PlatformLocationManager& manager,
                                    platform::LocationAuthorizationStatus status) override;

 private:
  // Runs `work` now on main, or posts it there keeping call order.
  void onMain(std::function<void()> work);
  void requestLocationOnMain();
  void startUpdatingLocationOnMain(int64_t samples, double timeout, double desiredAccuracy);
  void startRequestOnMain();
  void stopUpdatingLocationOnMain();
  void watchPositionOnMain(double intervalMs, double timeoutMs, double desiredAccuracy);
  void stopWatchPositionOnMain();
  void onWatchPositionTimer(uint64_t watchGeneration);
  void onTimeout(uint64_t requestGeneration);
  void startTimer(double seconds) REQUIRES_MAIN;
  void stopTimer() REQUIRES_MAIN;
  void setAllowsBackgroundLocationUpdates() REQUIRES_MAIN;
  void report(const platform::LocationFix& fix, bool isSample) REQUIRES_MAIN;
  void reportError(const platform::Error& error) REQUIRES_MAIN;

  // Lets posted work outliving this manager do nothing.
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  std::shared_ptr<platform::PlatformLocationManager> locationManager_;

  std::atomic<bool> isUpdating_{false};
  std::atomic<bool> isWatchingPosition_{false};
  std::atomic<int64_t> currentAttempts_{0};
  std::atomic<double> locationTimeout_{0};
  std::atomic<BackgroundTaskManager::TaskId> preventSuspendTask_{
      BackgroundTaskManager::kInvalidTask};

  // Main thread.
  platform::TimerRef timeoutTimer_ GUARDED_BY_MAIN;
  platform::TimerRef watchPositionTimer_ GUARDED_BY_MAIN;
  uint64_t requestGeneration_ GUARDED_BY_MAIN = 0;
  uint64_t watchGeneration_ GUARDED_BY_MAIN = 0;
  std::optional<platform::LocationFix> lastLocation_ GUARDED_BY_MAIN;
  std::optional<platform::LocationFix> bestLocation_ GUARDED_BY_MAIN;
  int64_t maxLocationAttempts_ GUARDED_BY_MAIN = -1;
  double desiredAccuracy_ GUARDED_BY_MAIN = -1;
  LocationChangedBlock locationChangedBlock_ GUARDED_BY_MAIN;
  ErrorBlock errorBlock_ GUARDED_BY_MAIN;
};

}  // namespace gx
