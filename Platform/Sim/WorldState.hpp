#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/CircularRegion.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/UI/Application.hpp"

namespace platform::sim {

// The simulated device's state and rules, behind SimWorld and the platform
// services. Never destroyed: posted callbacks refer to it. One lock guards all
// of it; no callback, notification or foreign call runs while it is held.
class WorldState {
 public:
  WorldState();
  WorldState(const WorldState&) = delete;
  WorldState& operator=(const WorldState&) = delete;

  // Back to a fresh device; detaches every client.
  void reset();

  // Position.
  void feedFix(const LocationFix& fix, double trueLatitude, double trueLongitude);
  std::optional<LocationFix> lastFix() const;
  std::optional<std::pair<double, double>> truePosition() const;

  // Location clients.
  void registerClient(const std::shared_ptr<LocationClient>& client);
  void detachClient(const std::shared_ptr<LocationClient>& client);
  void configureClient(const std::shared_ptr<LocationClient>& client,
                       const std::function<void(LocationClient&)>& change);
  template <class T>
  T readClient(const std::shared_ptr<LocationClient>& client,
               const std::function<T(const LocationClient&)>& read) const {
    std::lock_guard lock(mutex_);
    return read(*client);
  }
  void startUpdating(const std::shared_ptr<LocationClient>& client);
  void stopUpdating(const std::shared_ptr<LocationClient>& client);
  void requestLocation(const std::shared_ptr<LocationClient>& client);
  void startSignificantChanges(const std::shared_ptr<LocationClient>& client);
  void stopSignificantChanges(const std::shared_ptr<LocationClient>& client);
  void startMonitoring(const std::shared_ptr<LocationClient>& client, const CircularRegion& region);
  void stopMonitoring(const std::shared_ptr<LocationClient>& client, const std::string& identifier);
  std::vector<CircularRegion> monitoredRegions() const;
  std::optional<LocationFix> visibleLocation() const;
  void requestAuthorization(const std::shared_ptr<LocationClient>& client, bool always);
  void requestTemporaryFullAccuracy(const std::shared_ptr<LocationClient>& client,
                                    std::function<void(std::optional<Error>)> completion);

  // Permission.
  void setAuthorization(LocationAuthorizationStatus status);
  LocationAuthorizationStatus rawAuthorization() const;
  LocationAuthorizationStatus effectiveAuthorization() const;
  void setAccuracyAuthorization(AccuracyAuthorization accuracy);
  AccuracyAuthorization accuracyAuthorization() const;
  void setLocationServicesEnabled(bool enabled);
  bool locationServicesEnabled() const;
  void setPromptAnswer(LocationAuthorizationStatus answer);
  void setUpgradePromptAnswer(LocationAuthorizationStatus answer);
  int promptsShown() const;
  void setPromptDelay(double seconds);
  void setTemporaryFullAccuracyAnswer(bool grant);

  // Motion.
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

  void setSensorAvailable(MotionSensorKind kind, bool available);
  bool sensorAvailable(MotionSensorKind kind) const;
  void setDeviceMotionAvailable(bool available);
  bool deviceMotionAvailable() const;
  void setShaking(bool shaking);
  void setSensorSeed(uint64_t seed);
  void registerSensorClient(const std::shared_ptr<SensorClient>& client);
  void setSensorInterval(const std::shared_ptr<SensorClient>& client, double seconds);
  double sensorInterval(const std::shared_ptr<SensorClient>& client) const;
  void startSensor(const std::shared_ptr<SensorClient>& client, std::shared_ptr<SerialQueue> queue,
                   std::function<void(const MotionSample&)> handler);
  void stopSensor(const std::shared_ptr<SensorClient>& client);
  bool sensorActive(const std::shared_ptr<SensorClient>& client) const;

  // Network.
  void setNetwork(NetworkType network);
  NetworkType network() const;
  void registerReachability(const std::shared_ptr<ReachabilityClient>& client);
  void detachReachability(const std::shared_ptr<ReachabilityClient>& client);
  void setReachabilityHandlers(const std::shared_ptr<ReachabilityClient>& client,
                               std::function<void(Reachability&)>* reachable,
                               std::function<void(Reachability&)>* unreachable);
  bool startReachability(const std::shared_ptr<ReachabilityClient>& client);
  void stopReachability(const std::shared_ptr<ReachabilityClient>& client);
  bool reachabilityRunning(const std::shared_ptr<ReachabilityClient>& client) const;

  // Device.
  void setBattery(float level, BatteryState state);
  float batteryLevel() const;
  BatteryState batteryState() const;
  void setBatteryMonitoring(bool enabled);
  bool batteryMonitoring() const;
  void setLowPowerMode(bool enabled);
  bool lowPowerMode() const;
  void setInfoDictionary(const Dictionary& info);
  Dictionary infoDictionary() const;
  void setNotificationPromptAnswer(bool allow);
  NotificationAuthorizationStatus notificationStatus() const;
  void requestNotificationAuthorization(std::function<void(bool)> completion);
  void setOpensOtherURLs(bool opens);
  void openURL(const std::string& url, std::function<void(bool)> completion);
  std::vector<std::string> openedURLs() const;

  // Lifecycle.
  AppLifecycle lifecycle() const;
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

  // Background tasks.
  BackgroundTaskIdentifier beginBackgroundTask(const std::string& name,
                                               std::function<void()> expirationHandler);
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  std::vector<BackgroundTaskIdentifier> openBackgroundTasks() const;
  void expireBackgroundTasks();
  bool expireBackgroundTask(BackgroundTaskIdentifier identifier);

  // Background wake-ups.
  void addFetchListener(const std::string& name, std::function<void(const std::string&)> onFetch,
                        std::function<void(const std::string&)> onTimeout);
  void removeFetchListener(const std::string& name);
  std::vector<std::string> fetchListenerNames() const;
  void configureFetch(double minimumInterval, std::function<void(bool)> completion);
  bool fetchConfigured() const;
  double fetchMinimumInterval() const;
  void finishFetch(const std::string& taskId);
  std::vector<std::string> pendingFetchTasks() const;
  std::vector<std::string> fireFetch();
  void timeOutFetches();

 private:
  struct Region {
    CircularRegion region;
    // -1 unknown, 0 outside, 1 inside.
    int inside = -1;
  };
  struct RegionCrossing {
    CircularRegion region;
    bool entered = false;
  };
  struct BackgroundTask {
    BackgroundTaskIdentifier identifier = kInvalidBackgroundTask;
    std::string name;
    std::function<void()> expirationHandler;
  };
  struct FetchListener {
    std::string name;
    std::function<void(const std::string&)> onFetch;
    std::function<void(const std::string&)> onTimeout;
  };
  struct FetchTask {
    std::string name;
    std::function<void(const std::string&)> onTimeout;
    TimerRef timer;
  };

  using Lock = std::unique_lock<std::mutex>;
  using LocationCall = std::function<void(LocationManagerDelegate&, PlatformLocationManager&)>;

  void resetLocked();
  void detachAllLocked();
  std::vector<std::shared_ptr<LocationClient>> liveClientsLocked();
  void postToClient(const std::shared_ptr<LocationClient>& client, LocationCall call);
  void postToAllClientsLocked(const LocationCall& call);
  bool isAuthorizedLocked() const;
  bool regionEventsAllowedLocked() const;
  bool standardAllowedLocked(const LocationClient& client) const;
  bool runningLocked() const;
  LocationFix visibleFixLocked(const LocationFix& fix, double desiredAccuracy) const;
  void updateActivityFromSpeedLocked(double speed);
  void publishActivityLocked(const MotionActivity& activity);
  void authorizationChangedLocked(LocationAuthorizationStatus before);
  void showPromptLocked(LocationAuthorizationStatus answer, bool upgrade);
  void wakeLocked(double allowance);
  void armDeadlineLocked(double deadline);
  void onDeadline();
  bool keepsAwakeLocked() const;
  void finishTermination(bool notify);
  void postNotification(const char* name);
  void reachabilityChangedLocked();
  MotionSample makeSampleLocked(SensorClient& client);
  void dispatch(bool onMain, const std::weak_ptr<SerialQueue>& queue, std::function<void()> work);

  void runExpiration(const std::vector<BackgroundTaskIdentifier>& identifiers);
  void onFetchTimeout(const std::string& taskId);
  void onSensorTick(const std::weak_ptr<SensorClient>& weak);
  void deliverPendingCrossingsLocked();

  mutable std::mutex mutex_;

  // Everything a reset puts back to the defaults below.
  struct Data {
    // Position.
    std::optional<LocationFix> lastFix;
    std::optional<std::pair<double, double>> truth;
    double truthTime = 0;
    double trueSpeed = 0;
    std::vector<std::weak_ptr<LocationClient>> clients;
    std::vector<Region> regions;
    std::vector<RegionCrossing> pendingCrossings;
    bool significantArmed = false;
    std::optional<std::pair<double, double>> significantArmAnchor;

    // Permission.
    LocationAuthorizationStatus authorization = LocationAuthorizationStatus::NotDetermined;
    AccuracyAuthorization accuracy = AccuracyAuthorization::Full;
    bool servicesEnabled = true;
    LocationAuthorizationStatus promptAnswer = LocationAuthorizationStatus::AuthorizedAlways;
    LocationAuthorizationStatus upgradeAnswer = LocationAuthorizationStatus::AuthorizedAlways;
    bool upgradePromptShown = false;
    bool promptShowing = false;
    int promptsShown = 0;
    double promptDelay = 1;
    bool temporaryFullAccuracyAnswer = true;

    // Motion.
    std::optional<MotionActivity> activity;
    bool followsSpeed = true;
    std::deque<MotionActivity> activityHistory;
    bool activityAvailable = true;
    bool motionAuthorized = true;
    bool accelerometerAvailable = true;
    bool gyroscopeAvailable = true;
    bool magnetometerAvailable = true;
    bool deviceMotionAvailable = true;
    bool shaking = false;
    uint64_t sensorSeed = 1;
    uint64_t sensorCount = 0;
    std::vector<std::weak_ptr<ActivityClient>> activityClients;
    std::vector<std::weak_ptr<SensorClient>> sensorClients;

    // Network.
    NetworkType network = NetworkType::WiFi;
    std::vector<std::weak_ptr<ReachabilityClient>> reachabilityClients;

    // Device.
    float batteryLevel = 0.8f;
    BatteryState batteryState = BatteryState::Unplugged;
    bool batteryMonitoring = false;
    bool lowPower = false;
    Dictionary info;
    NotificationAuthorizationStatus notificationStatus =
        NotificationAuthorizationStatus::NotDetermined;
    bool notificationAnswer = true;
    bool opensOtherURLs = false;
    std::vector<std::string> openedURLs;

    // Lifecycle.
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

    // Background wake-ups.
    std::vector<FetchListener> fetchListeners;
    bool fetchConfigured = false;
    double fetchMinimumInterval = 0;
    std::map<std::string, FetchTask> fetchTasks;
    uint64_t nextFetch = 1;
    bool relaunchPosted = false;
    bool crossingsPosted = false;
  };
  Data d_;
  // Task identifiers are never reused, not even across a reset.
  BackgroundTaskIdentifier nextTask_ = 1;
};

}  // namespace platform::sim
