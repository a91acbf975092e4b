#include "Platform/Sim/WorldState.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Http/Reachability.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Motion/MotionActivityManager.hpp"
#include "Platform/UI/BackgroundFetch.hpp"

namespace platform::sim {

namespace {

// Below this true speed the device counts as still for automatic pausing.
constexpr double kStillSpeed = 0.5;
// A fix at or above this speed ends a still spell.
constexpr double kMovingSpeed = 1.0;
// How long a device must stay still before updates pause automatically.
constexpr double kPauseDelay = 600;
// Background time granted to an app woken by a crossing or significant change.
constexpr double kWakeAllowance = 10;
// Activity thresholds when activity follows speed (m/s).
constexpr double kWalkingSpeed = 0.4;
constexpr double kVehicleSpeed = 2.5;
constexpr size_t kActivityHistoryLimit = 10000;
constexpr double kMinimumSensorInterval = 0.01;

double now() {
  return Clock::shared().now();
}

bool authorized(LocationAuthorizationStatus status) {
  return status == LocationAuthorizationStatus::AuthorizedAlways ||
         status == LocationAuthorizationStatus::AuthorizedWhenInUse;
}

bool refused(LocationAuthorizationStatus status) {
  return status == LocationAuthorizationStatus::Denied ||
         status == LocationAuthorizationStatus::Restricted;
}

Error locationError(int64_t code, const std::string& message) {
  return Error{kLocationErrorDomain, code, message, Dictionary::object()};
}

Dictionary defaultInfoDictionary() {
  Dictionary info = Dictionary::object();
  info["CFBundleIdentifier"] = "com.velmora.app";
  info["UIBackgroundModes"] = Dictionary::array({"location", "fetch"});
  return info;
}

double gaussian(std::mt19937_64& random) {
  // Box-Muller on our own uniform draws, so a seed gives the same samples with
  // any standard library.
  constexpr double kScale = 1.0 / 18446744073709551616.0;
  double u1 = (static_cast<double>(random()) + 1.0) * kScale;
  double u2 = static_cast<double>(random()) * kScale;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

double uniform(std::mt19937_64& random, double low, double high) {
  constexpr double kScale = 1.0 / 18446744073709551616.0;
  return low + (high - low) * (static_cast<double>(random()) * kScale);
}

int64_t networkStatus(NetworkType network) {
  switch (network) {
    case NetworkType::None:
      return 0;
    case NetworkType::Cellular:
      return 1;
    case NetworkType::WiFi:
      return 2;
  }
  return 0;
}

}  // namespace

WorldState::WorldState() {
  d_.info = defaultInfoDictionary();
}

void WorldState::reset() {
  // Handlers of the old process end after the lock is released: one may own an
  // object whose destructor calls back into the world.
  Data old;
  std::lock_guard lock(mutex_);
  detachAllLocked();
  old = std::move(d_);
  d_ = Data{};
  d_.info = defaultInfoDictionary();
}

void WorldState::detachAllLocked() {
  for (auto& weak : d_.clients) {
    if (auto client = weak.lock()) {
      client->attached = false;
      client->updating = false;
      client->pendingRequest = false;
      client->significantChanges = false;
    }
  }
  d_.clients.clear();
  for (auto& weak : d_.activityClients) {
    if (auto client = weak.lock()) {
      client->attached = false;
      client->updating = false;
    }
  }
  d_.activityClients.clear();
  for (auto& weak : d_.sensorClients) {
    if (auto client = weak.lock()) {
      client->attached = false;
      client->active = false;
      client->timer.reset();
    }
  }
  d_.sensorClients.clear();
  for (auto& weak : d_.reachabilityClients) {
    if (auto client = weak.lock()) {
      client->attached = false;
      client->running = false;
    }
  }
  d_.reachabilityClients.clear();
}

// --- Delivery ---------------------------------------------------------------

std::vector<std::shared_ptr<LocationClient>> WorldState::liveClientsLocked() {
  std::vector<std::shared_ptr<LocationClient>> live;
  auto& clients = d_.clients;
  clients.erase(std::remove_if(clients.begin(), clients.end(),
                               [&](const std::weak_ptr<LocationClient>& weak) {
                                 auto client = weak.lock();
                                 if (!client || !client->attached) {
                                   return true;
                                 }
                                 live.push_back(std::move(client));
                                 return false;
                               }),
                clients.end());
  return live;
}

void WorldState::postToClient(const std::shared_ptr<LocationClient>& client, LocationCall call) {
  std::weak_ptr<LocationClient> weak = client;
  MainLoop::shared().post([this, weak, call = std::move(call)] {
    LocationManagerDelegate* delegate = nullptr;
    PlatformLocationManager* manager = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto live = weak.lock();
      if (!live || !live->attached || !live->owner || !live->delegate) {
        return;
      }
      delegate = live->delegate;
      manager = live->owner;
    }
    call(*delegate, *manager);
  });
}

void WorldState::postToAllClientsLocked(const LocationCall& call) {
  for (auto& client : liveClientsLocked()) {
    postToClient(client, call);
  }
}

void WorldState::dispatch(bool onMain, const std::weak_ptr<SerialQueue>& queue,
                          std::function<void()> work) {
  if (onMain) {
    MainLoop::shared().post(std::move(work));
  } else if (auto live = queue.lock()) {
    live->async(std::move(work));
  }
}

void WorldState::postNotification(const char* name) {
  NotificationCenter::shared().post(name, Dictionary::object(), &Application::shared());
}

// --- Rules ------------------------------------------------------------------

LocationAuthorizationStatus WorldState::effectiveAuthorization() const {
  std::lock_guard lock(mutex_);
  return d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
}

bool WorldState::isAuthorizedLocked() const {
  return d_.servicesEnabled && authorized(d_.authorization);
}

bool WorldState::runningLocked() const {
  return d_.lifecycle == AppLifecycle::Active || d_.lifecycle == AppLifecycle::Inactive ||
         d_.lifecycle == AppLifecycle::Background;
}

bool WorldState::regionEventsAllowedLocked() const {
  if (!d_.servicesEnabled || d_.accuracy == AccuracyAuthorization::Reduced) {
    return false;
  }
  if (d_.authorization == LocationAuthorizationStatus::AuthorizedAlways) {
    return true;
  }
  return d_.authorization == LocationAuthorizationStatus::AuthorizedWhenInUse &&
         (d_.lifecycle == AppLifecycle::Active || d_.lifecycle == AppLifecycle::Inactive);
}

bool WorldState::standardAllowedLocked(const LocationClient& client) const {
  if (!isAuthorizedLocked()) {
    return false;
  }
  switch (d_.lifecycle) {
    case AppLifecycle::Active:
    case AppLifecycle::Inactive:
      return true;
    case AppLifecycle::Background: {
      if (!client.allowsBackground) {
        return false;
      }
      const auto& modes = d_.info.contains("UIBackgroundModes") ? d_.info["UIBackgroundModes"]
                                                                : Dictionary::array();
      return modes.is_array() && std::find(modes.begin(), modes.end(), "location") != modes.end();
    }
    default:
      return false;
  }
}

LocationFix WorldState::visibleFixLocked(const LocationFix& fix, double desiredAccuracy) const {
  LocationFix visible = fix;
  if (d_.accuracy == AccuracyAuthorization::Reduced) {
    // An approximate location: a coordinate on a ~1 km grid, a wide radius.
    visible.latitude = std::round(fix.latitude * 100) / 100;
    visible.longitude = std::round(fix.longitude * 100) / 100;
    visible.horizontalAccuracy = std::max(fix.horizontalAccuracy, 3000.0);
    visible.speed = -1;
    visible.course = -1;
  } else if (desiredAccuracy >= kLocationAccuracyKilometer) {
    visible.horizontalAccuracy = std::max(fix.horizontalAccuracy, 500.0);
  } else if (desiredAccuracy >= kLocationAccuracyHundredMeters) {
    visible.horizontalAccuracy = std::max(fix.horizontalAccuracy, 65.0);
  }
  return visible;
}

// --- Position ---------------------------------------------------------------

void WorldState::feedFix(const LocationFix& fix, double trueLatitude, double trueLongitude) {
  bool relaunchNeeded = false;
  {
    std::lock_guard lock(mutex_);
    double t = now();
    double speed = fix.speed;
    if (speed < 0) {
      speed = 0;
      if (d_.truth && t > d_.truthTime) {
        speed = Geodesy::distance(d_.truth->first, d_.truth->second, trueLatitude, trueLongitude) /
                (t - d_.truthTime);
      }
    }
    d_.trueSpeed = speed;
    d_.truth = std::make_pair(trueLatitude, trueLongitude);
    d_.truthTime = t;
    d_.lastFix = fix;
    if (d_.followsSpeed) {
      updateActivityFromSpeedLocked(speed);
    }

    std::vector<RegionCrossing> crossings;
    for (auto& entry : d_.regions) {
      int inside = entry.region.containsCoordinate(trueLatitude, trueLongitude) ? 1 : 0;
      if (entry.inside != -1 && entry.inside != inside) {
        bool wanted = inside ? entry.region.notifyOnEntry() : entry.region.notifyOnExit();
        if (wanted) {
          crossings.push_back({entry.region, inside == 1});
        }
      }
      entry.inside = inside;
    }

    if (d_.lifecycle == AppLifecycle::Terminated) {
      if (d_.servicesEnabled && d_.authorization == LocationAuthorizationStatus::AuthorizedAlways &&
          d_.accuracy == AccuracyAuthorization::Full) {
        bool moved =
            d_.significantArmed && d_.significantArmAnchor &&
            Geodesy::distance(d_.significantArmAnchor->first, d_.significantArmAnchor->second,
                              trueLatitude, trueLongitude) >= kSignificantChangeDistance;
        if (!crossings.empty() || moved) {
          d_.pendingCrossings.insert(d_.pendingCrossings.end(), crossings.begin(), crossings.end());
          if (moved) {
            d_.significantArmed = false;
          }
          relaunchNeeded = !d_.relaunchPosted;
          d_.relaunchPosted = true;
        }
      }
    } else {
      bool suspended = d_.lifecycle == AppLifecycle::Suspended;
      bool wake = false;
      bool canLocate = isAuthorizedLocked();
      bool significantAllowed =
          canLocate &&
          (d_.lifecycle == AppLifecycle::Active || d_.lifecycle == AppLifecycle::Inactive ||
           d_.authorization == LocationAuthorizationStatus::AuthorizedAlways);
      for (auto& client : liveClientsLocked()) {
        LocationFix visible = visibleFixLocked(fix, client->desiredAccuracy);
        bool deliver = false;
        if (client->updating && !client->paused && client->pausesAutomatically) {
          if (speed < kStillSpeed) {
            if (!client->stillSince) {
              client->stillSince = t;
            } else if (t - *client->stillSince >= kPauseDelay) {
              client->paused = true;
              client->stillSince.reset();
              postToClient(client,
                           [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
                             delegate.didPauseLocationUpdates(manager);
                           });
            }
          } else if (speed >= kMovingSpeed) {
            client->stillSince.reset();
          }
        }
        if (client->updating && !client->paused && standardAllowedLocked(*client)) {
          bool filtered =
              client->distanceFilter > 0 && client->lastDelivered &&
              Geodesy::distance(client->lastDelivered->latitude, client->lastDelivered->longitude,
                                visible.latitude, visible.longitude) < client->distanceFilter;
          deliver = !filtered;
        }
        if (client->pendingRequest && canLocate && !suspended) {
          client->pendingRequest = false;
          deliver = true;
        }
        if (client->significantChanges && significantAllowed) {
          bool far =
              !client->significantAnchor ||
              Geodesy::distance(client->significantAnchor->first, client->significantAnchor->second,
                                trueLatitude, trueLongitude) >= kSignificantChangeDistance;
          if (far) {
            client->significantAnchor = std::make_pair(trueLatitude, trueLongitude);
            if (!deliver) {
              deliver = true;
              wake = wake || suspended;
            }
          }
        }
        if (deliver) {
          client->lastDelivered = visible;
          postToClient(client, [visible](LocationManagerDelegate& delegate,
                                         PlatformLocationManager& manager) {
            delegate.didUpdateLocations(manager, {visible});
          });
        }
      }
      if (!crossings.empty() && regionEventsAllowedLocked()) {
        wake = wake || suspended;
        for (const auto& crossing : crossings) {
          postToAllClientsLocked(
              [crossing](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
                if (crossing.entered) {
                  delegate.didEnterRegion(manager, crossing.region);
                } else {
                  delegate.didExitRegion(manager, crossing.region);
                }
              });
        }
      }
      if (wake) {
        wakeLocked(kWakeAllowance);
      }
    }
  }
  if (relaunchNeeded) {
    MainLoop::shared().post([this] { relaunch(LaunchOptions{true, true}); });
  }
}

std::optional<LocationFix> WorldState::lastFix() const {
  std::lock_guard lock(mutex_);
  return d_.lastFix;
}

std::optional<std::pair<double, double>> WorldState::truePosition() const {
  std::lock_guard lock(mutex_);
  return d_.truth;
}

std::optional<LocationFix> WorldState::visibleLocation() const {
  std::lock_guard lock(mutex_);
  if (!d_.lastFix || !isAuthorizedLocked()) {
    return std::nullopt;
  }
  return visibleFixLocked(*d_.lastFix, kLocationAccuracyBest);
}

// --- Location clients ---------------------------------------------------------

void WorldState::registerClient(const std::shared_ptr<LocationClient>& client) {
  std::lock_guard lock(mutex_);
  client->attached = d_.lifecycle != AppLifecycle::Terminated;
  if (!client->attached) {
    return;
  }
  d_.clients.push_back(client);
  if (!d_.pendingCrossings.empty() && !d_.crossingsPosted) {
    // Managers made in the same turn as this one all hear what woke the app.
    d_.crossingsPosted = true;
    MainLoop::shared().post([this] {
      std::lock_guard inner(mutex_);
      d_.crossingsPosted = false;
      deliverPendingCrossingsLocked();
    });
  }
}

void WorldState::deliverPendingCrossingsLocked() {
  if (d_.lifecycle == AppLifecycle::Terminated || liveClientsLocked().empty()) {
    return;
  }
  auto crossings = std::move(d_.pendingCrossings);
  d_.pendingCrossings.clear();
  for (const auto& crossing : crossings) {
    postToAllClientsLocked(
        [crossing](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
          if (crossing.entered) {
            delegate.didEnterRegion(manager, crossing.region);
          } else {
            delegate.didExitRegion(manager, crossing.region);
          }
        });
  }
}

void WorldState::detachClient(const std::shared_ptr<LocationClient>& client) {
  std::lock_guard lock(mutex_);
  client->owner = nullptr;
  client->delegate = nullptr;
  client->attached = false;
  client->updating = false;
  client->pendingRequest = false;
  client->significantChanges = false;
}

void WorldState::configureClient(const std::shared_ptr<LocationClient>& client,
                                 const std::function<void(LocationClient&)>& change) {
  std::lock_guard lock(mutex_);
  change(*client);
}

void WorldState::startUpdating(const std::shared_ptr<LocationClient>& client) {
  std::lock_guard lock(mutex_);
  if (!client->attached) {
    return;
  }
  bool wasPaused = client->paused;
  client->updating = true;
  client->paused = false;
  client->stillSince.reset();
  if (wasPaused) {
    postToClient(client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
      delegate.didResumeLocationUpdates(manager);
    });
  }
  LocationAuthorizationStatus status =
      d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
  if (refused(status)) {
    postToClient(client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
      delegate.didFailWithError(manager,
                                locationError(kLocationErrorDenied, "Location access is denied"));
    });
  }
  if (d_.lifecycle == AppLifecycle::Background && standardAllowedLocked(*client)) {
    // Starting background updates renews the app's background time.
    armDeadlineLocked(now() + d_.backgroundAllowance);
  }
}

void WorldState::stopUpdating(const std::shared_ptr<LocationClient>& client) {
  std::lock_guard lock(mutex_);
  client->updating = false;
  client->paused = false;
  client->stillSince.reset();
  client->pendingRequest = false;
  client->lastDelivered.reset();
}

void WorldState::requestLocation(const std::shared_ptr<LocationClient>& client) {
  std::lock_guard lock(mutex_);
  if (!client->attached) {
    return;
  }
  LocationAuthorizationStatus status =
      d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
  if (refused(status)) {
    postToClient(client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
      delegate.didFailWithError(manager,
                                locationError(kLocationErrorDenied, "Location access is denied"));
    });
    return;
  }
  client->pendingRequest = true;
}

void WorldState::startSignificantChanges(const std::shared_ptr<LocationClient>& client) {
  std::lock_guard lock(mutex_);
  if (!client->attached) {
    return;
  }
  if (!client->significantChanges) {
    client->significantChanges = true;
    client->significantAnchor.reset();
  }
}

void WorldState::stopSignificantChanges(const std::shared_ptr<LocationClient>& client) {
  std::lock_guard lock(mutex_);
  client->significantChanges = false;
  client->significantAnchor.reset();
}

void WorldState::startMonitoring(const std::shared_ptr<LocationClient>& client,
                                 const CircularRegion& region) {
  std::lock_guard lock(mutex_);
  if (!client->attached) {
    return;
  }
  auto fail = [&](int64_t code, const std::string& message) {
    Error error = locationError(code, message);
    postToClient(client, [region, error](LocationManagerDelegate& delegate,
                                         PlatformLocationManager& manager) {
      delegate.monitoringDidFailForRegion(manager, region, error);
    });
  };
  LocationAuthorizationStatus status =
      d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
  if (refused(status) || d_.accuracy == AccuracyAuthorization::Reduced) {
    fail(kLocationErrorRegionMonitoringDenied, "Region monitoring is not allowed");
    return;
  }
  if (!(region.radius() > 0) || !std::isfinite(region.radius()) || region.identifier().empty()) {
    fail(kLocationErrorRegionMonitoringFailure, "The region is not valid");
    return;
  }
  int inside = -1;
  if (d_.truth) {
    inside = region.containsCoordinate(d_.truth->first, d_.truth->second) ? 1 : 0;
  }
  auto same = std::find_if(d_.regions.begin(), d_.regions.end(), [&](const Region& entry) {
    return entry.region.identifier() == region.identifier();
  });
  if (same != d_.regions.end()) {
    same->region = region;
    same->inside = inside;
  } else if (static_cast<int>(d_.regions.size()) >= kMaximumMonitoredRegions) {
    fail(kLocationErrorRegionMonitoringFailure,
         "The app already monitors the most regions allowed");
    return;
  } else {
    d_.regions.push_back(Region{region, inside});
  }
  postToClient(client,
               [region](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
                 delegate.didStartMonitoringForRegion(manager, region);
               });
}

void WorldState::stopMonitoring(const std::shared_ptr<LocationClient>& client,
                                const std::string& identifier) {
  std::lock_guard lock(mutex_);
  if (!client->attached) {
    return;
  }
  d_.regions.erase(
      std::remove_if(d_.regions.begin(), d_.regions.end(),
                     [&](const Region& entry) { return entry.region.identifier() == identifier; }),
      d_.regions.end());
}

std::vector<CircularRegion> WorldState::monitoredRegions() const {
  std::lock_guard lock(mutex_);
  std::vector<CircularRegion> regions;
  for (const auto& entry : d_.regions) {
    regions.push_back(entry.region);
  }
  return regions;
}

void WorldState::requestAuthorization(const std::shared_ptr<LocationClient>& client, bool always) {
  std::lock_guard lock(mutex_);
  if (!client->attached || d_.lifecycle != AppLifecycle::Active || d_.promptShowing ||
      !d_.servicesEnabled) {
    return;
  }
  if (d_.authorization == LocationAuthorizationStatus::NotDetermined) {
    LocationAuthorizationStatus answer = d_.promptAnswer;
    if (!always && answer == LocationAuthorizationStatus::AuthorizedAlways) {
      answer = LocationAuthorizationStatus::AuthorizedWhenInUse;
    }
    showPromptLocked(answer, false);
  } else if (always && d_.authorization == LocationAuthorizationStatus::AuthorizedWhenInUse &&
             !d_.upgradePromptShown) {
    d_.upgradePromptShown = true;
    showPromptLocked(d_.upgradeAnswer, true);
  }
}

void WorldState::showPromptLocked(LocationAuthorizationStatus answer, bool /*upgrade*/) {
  d_.promptShowing = true;
  ++d_.promptsShown;
  MainLoop::shared().post([this] {
    {
      std::lock_guard lock(mutex_);
      if (d_.lifecycle != AppLifecycle::Active) {
        return;
      }
      d_.lifecycle = AppLifecycle::Inactive;
    }
    postNotification(kApplicationWillResignActiveNotification);
  });
  MainLoop::shared().postAfter(d_.promptDelay, [this, answer] {
    bool becameActive = false;
    {
      std::lock_guard lock(mutex_);
      if (!d_.promptShowing) {
        return;
      }
      d_.promptShowing = false;
      LocationAuthorizationStatus before =
          d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
      d_.authorization = answer;
      authorizationChangedLocked(before);
      if (d_.lifecycle == AppLifecycle::Inactive) {
        d_.lifecycle = AppLifecycle::Active;
        becameActive = true;
      }
    }
    if (becameActive) {
      MainLoop::shared().post(
          [this] { postNotification(kApplicationDidBecomeActiveNotification); });
    }
  });
}

void WorldState::requestTemporaryFullAccuracy(
    const std::shared_ptr<LocationClient>& client,
    std::function<void(std::optional<Error>)> completion) {
  std::lock_guard lock(mutex_);
  if (!client->attached) {
    return;
  }
  std::optional<Error> result;
  if (d_.accuracy == AccuracyAuthorization::Full) {
    result.reset();
  } else if (!isAuthorizedLocked()) {
    result = locationError(kLocationErrorDenied, "Location access is denied");
  } else if (d_.temporaryFullAccuracyAnswer) {
    d_.accuracy = AccuracyAuthorization::Full;
    LocationAuthorizationStatus status = d_.authorization;
    postToAllClientsLocked(
        [status](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
          delegate.didChangeAuthorizationStatus(manager, status);
        });
  } else {
    result = locationError(kLocationErrorPromptDeclined, "The user declined full accuracy");
  }
  if (completion) {
    MainLoop::shared().post([completion = std::move(completion), result] { completion(result); });
  }
}

// --- Permission ---------------------------------------------------------------

void WorldState::authorizationChangedLocked(LocationAuthorizationStatus before) {
  LocationAuthorizationStatus after =
      d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
  if (after == before) {
    return;
  }
  if (d_.authorization == LocationAuthorizationStatus::NotDetermined) {
    d_.upgradePromptShown = false;
  }
  auto clients = liveClientsLocked();
  for (auto& client : clients) {
    postToClient(client,
                 [after](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
                   delegate.didChangeAuthorizationStatus(manager, after);
                 });
  }
  if (refused(after)) {
    for (auto& client : clients) {
      if (client->pendingRequest) {
        client->pendingRequest = false;
        postToClient(
            client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
              delegate.didFailWithError(
                  manager, locationError(kLocationErrorDenied, "Location access is denied"));
            });
      }
    }
  }
}

void WorldState::setAuthorization(LocationAuthorizationStatus status) {
  std::lock_guard lock(mutex_);
  LocationAuthorizationStatus before =
      d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
  d_.authorization = status;
  authorizationChangedLocked(before);
}

LocationAuthorizationStatus WorldState::rawAuthorization() const {
  std::lock_guard lock(mutex_);
  return d_.authorization;
}

void WorldState::setAccuracyAuthorization(AccuracyAuthorization accuracy) {
  std::lock_guard lock(mutex_);
  if (d_.accuracy == accuracy) {
    return;
  }
  d_.accuracy = accuracy;
  LocationAuthorizationStatus status =
      d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
  postToAllClientsLocked(
      [status](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
        delegate.didChangeAuthorizationStatus(manager, status);
      });
}

AccuracyAuthorization WorldState::accuracyAuthorization() const {
  std::lock_guard lock(mutex_);
  return d_.accuracy;
}

void WorldState::setLocationServicesEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  LocationAuthorizationStatus before =
      d_.servicesEnabled ? d_.authorization : LocationAuthorizationStatus::Denied;
  d_.servicesEnabled = enabled;
  authorizationChangedLocked(before);
}

bool WorldState::locationServicesEnabled() const {
  std::lock_guard lock(mutex_);
  return d_.servicesEnabled;
}

void WorldState::setPromptAnswer(LocationAuthorizationStatus answer) {
  std::lock_guard lock(mutex_);
  d_.promptAnswer = answer;
}

void WorldState::setUpgradePromptAnswer(LocationAuthorizationStatus answer) {
  std::lock_guard lock(mutex_);
  d_.upgradeAnswer = answer;
}

int WorldState::promptsShown() const {
  std::lock_guard lock(mutex_);
  return d_.promptsShown;
}

void WorldState::setPromptDelay(double seconds) {
  std::lock_guard lock(mutex_);
  d_.promptDelay = std::max(seconds, 0.0);
}

void WorldState::setTemporaryFullAccuracyAnswer(bool grant) {
  std::lock_guard lock(mutex_);
  d_.temporaryFullAccuracyAnswer = grant;
}

// --- Motion -------------------------------------------------------------------

void WorldState::updateActivityFromSpeedLocked(double speed) {
  MotionActivity activity;
  double edge;
  if (speed < kWalkingSpeed) {
    activity.stationary = true;
    edge = kWalkingSpeed - speed;
  } else if (speed < kVehicleSpeed) {
    activity.walking = true;
    edge = std::min(speed - kWalkingSpeed, kVehicleSpeed - speed);
  } else {
    activity.automotive = true;
    edge = speed - kVehicleSpeed;
  }
  // Near a threshold the coprocessor is less sure.
  activity.confidence =
      edge > 0.3 ? MotionActivityConfidence::High : MotionActivityConfidence::Medium;
  if (!d_.activity || !d_.activity->sameKind(activity)) {
    activity.startDate = now();
    publishActivityLocked(activity);
  }
}

void WorldState::publishActivityLocked(const MotionActivity& activity) {
  d_.activity = activity;
  d_.activityHistory.push_back(activity);
  while (d_.activityHistory.size() > kActivityHistoryLimit) {
    d_.activityHistory.pop_front();
  }
  if (!d_.activityAvailable || !d_.motionAuthorized) {
    return;
  }
  auto& clients = d_.activityClients;
  clients.erase(std::remove_if(clients.begin(), clients.end(),
                               [](const std::weak_ptr<ActivityClient>& weak) {
                                 auto client = weak.lock();
                                 return !client || !client->attached;
                               }),
                clients.end());
  for (auto& weak : clients) {
    auto client = weak.lock();
    if (!client || !client->updating) {
      continue;
    }
    dispatch(client->onMain, client->queue, [this, weak, activity] {
      std::function<void(const MotionActivity&)> handler;
      {
        std::lock_guard lock(mutex_);
        auto live = weak.lock();
        if (!live || !live->attached || !live->updating) {
          return;
        }
        handler = live->handler;
      }
      if (handler) {
        handler(activity);
      }
    });
  }
}

void WorldState::setActivity(const MotionActivity& activity) {
  std::lock_guard lock(mutex_);
  d_.followsSpeed = false;
  MotionActivity pinned = activity;
  if (pinned.startDate <= 0) {
    pinned.startDate = now();
  }
  publishActivityLocked(pinned);
}

void WorldState::followSpeed() {
  std::lock_guard lock(mutex_);
  d_.followsSpeed = true;
  updateActivityFromSpeedLocked(d_.trueSpeed);
}

bool WorldState::activityFollowsSpeed() const {
  std::lock_guard lock(mutex_);
  return d_.followsSpeed;
}

std::optional<MotionActivity> WorldState::activity() const {
  std::lock_guard lock(mutex_);
  return d_.activity;
}

void WorldState::setMotionActivityAvailable(bool available) {
  std::lock_guard lock(mutex_);
  d_.activityAvailable = available;
}

bool WorldState::motionActivityAvailable() const {
  std::lock_guard lock(mutex_);
  return d_.activityAvailable;
}

void WorldState::setMotionAuthorized(bool authorizedAccess) {
  std::lock_guard lock(mutex_);
  d_.motionAuthorized = authorizedAccess;
}

bool WorldState::motionAuthorized() const {
  std::lock_guard lock(mutex_);
  return d_.motionAuthorized;
}

void WorldState::registerActivityClient(const std::shared_ptr<ActivityClient>& client) {
  std::lock_guard lock(mutex_);
  client->attached = d_.lifecycle != AppLifecycle::Terminated;
  if (client->attached) {
    d_.activityClients.push_back(client);
  }
}

void WorldState::startActivityUpdates(const std::shared_ptr<ActivityClient>& client,
                                      std::shared_ptr<SerialQueue> queue,
                                      std::function<void(const MotionActivity&)> handler) {
  std::lock_guard lock(mutex_);
  if (!client->attached) {
    return;
  }
  client->updating = true;
  client->onMain = !queue;
  client->queue = queue;
  // The old handler leaves through `handler`, after the lock.
  std::swap(client->handler, handler);
  if (d_.activity && d_.activityAvailable && d_.motionAuthorized) {
    std::weak_ptr<ActivityClient> weak = client;
    MotionActivity current = *d_.activity;
    dispatch(client->onMain, client->queue, [this, weak, current] {
      std::function<void(const MotionActivity&)> call;
      {
        std::lock_guard inner(mutex_);
        auto live = weak.lock();
        if (!live || !live->attached || !live->updating) {
          return;
        }
        call = live->handler;
      }
      if (call) {
        call(current);
      }
    });
  }
}

void WorldState::stopActivityUpdates(const std::shared_ptr<ActivityClient>& client) {
  std::function<void(const MotionActivity&)> old;
  std::lock_guard lock(mutex_);
  client->updating = false;
  old = std::move(client->handler);
  client->handler = nullptr;
}

bool WorldState::activityUpdating(const std::shared_ptr<ActivityClient>& client) const {
  std::lock_guard lock(mutex_);
  return client->updating;
}

void WorldState::queryActivity(
    double from, double to, std::shared_ptr<SerialQueue> queue,
    std::function<void(const std::vector<MotionActivity>&, std::optional<Error>)> handler) {
  std::vector<MotionActivity> found;
  std::optional<Error> error;
  {
    std::lock_guard lock(mutex_);
    if (!d_.activityAvailable) {
      error = Error{kMotionErrorDomain, kMotionErrorNotAvailable,
                    "Activity recognition is not available", Dictionary::object()};
    } else if (!d_.motionAuthorized) {
      error = Error{kMotionErrorDomain, kMotionErrorNotAuthorized,
                    "Motion activity access is not authorized", Dictionary::object()};
    } else {
      const MotionActivity* underway = nullptr;
      for (const auto& activity : d_.activityHistory) {
        if (activity.startDate < from) {
          underway = &activity;
        } else if (activity.startDate <= to) {
          if (underway) {
            found.push_back(*underway);
            underway = nullptr;
          }
          found.push_back(activity);
        }
      }
      if (underway && from < to) {
        found.insert(found.begin(), *underway);
      }
    }
  }
  if (!handler) {
    return;
  }
  auto work = [handler = std::move(handler), found = std::move(found), error] {
    handler(found, error);
  };
  if (queue) {
    queue->async(std::move(work));
  } else {
    MainLoop::shared().post(std::move(work));
  }
}

// --- Sensors ------------------------------------------------------------------

void WorldState::setSensorAvailable(MotionSensorKind kind, bool available) {
  std::lock_guard lock(mutex_);
  switch (kind) {
    case MotionSensorKind::Accelerometer:
      d_.accelerometerAvailable = available;
      break;
    case MotionSensorKind::Gyroscope:
      d_.gyroscopeAvailable = available;
      break;
    case MotionSensorKind::Magnetometer:
      d_.magnetometerAvailable = available;
      break;
  }
}

bool WorldState::sensorAvailable(MotionSensorKind kind) const {
  std::lock_guard lock(mutex_);
  switch (kind) {
    case MotionSensorKind::Accelerometer:
      return d_.accelerometerAvailable;
    case MotionSensorKind::Gyroscope:
      return d_.gyroscopeAvailable;
    case MotionSensorKind::Magnetometer:
      return d_.magnetometerAvailable;
  }
  return false;
}

void WorldState::setDeviceMotionAvailable(bool available) {
  std::lock_guard lock(mutex_);
  d_.deviceMotionAvailable = available;
}

bool WorldState::deviceMotionAvailable() const {
  std::lock_guard lock(mutex_);
  return d_.deviceMotionAvailable;
}

void WorldState::setShaking(bool shaking) {
  std::lock_guard lock(mutex_);
  d_.shaking = shaking;
}

void WorldState::setSensorSeed(uint64_t seed) {
  std::lock_guard lock(mutex_);
  d_.sensorSeed = seed;
  d_.sensorCount = 0;
}

void WorldState::registerSensorClient(const std::shared_ptr<SensorClient>& client) {
  std::lock_guard lock(mutex_);
  client->attached = d_.lifecycle != AppLifecycle::Terminated;
  if (client->attached) {
    d_.sensorClients.push_back(client);
  }
}

void WorldState::setSensorInterval(const std::shared_ptr<SensorClient>& client, double seconds) {
  std::lock_guard lock(mutex_);
  client->interval =
      std::isfinite(seconds) ? std::max(seconds, kMinimumSensorInterval) : kMinimumSensorInterval;
}

double WorldState::sensorInterval(const std::shared_ptr<SensorClient>& client) const {
  std::lock_guard lock(mutex_);
  return client->interval;
}

void WorldState::startSensor(const std::shared_ptr<SensorClient>& client,
                             std::shared_ptr<SerialQueue> queue,
                             std::function<void(const MotionSample&)> handler) {
  TimerRef oldTimer;
  std::lock_guard lock(mutex_);
  oldTimer = std::move(client->timer);
  bool available = client->kind == MotionSensorKind::Accelerometer ? d_.accelerometerAvailable
                   : client->kind == MotionSensorKind::Gyroscope   ? d_.gyroscopeAvailable
                                                                   : d_.magnetometerAvailable;
  if (!client->attached || !available) {
    return;
  }
  client->active = true;
  client->onMain = !queue;
  client->queue = queue;
  std::swap(client->handler, handler);
  client->sequence = 0;
  // Each sensor draws from its own stream: the world's seed and the order the
  // sensors were made, so adding a sensor leaves the others' samples alone.
  client->random.seed(d_.sensorSeed * 0x9E3779B97F4A7C15ULL + (++d_.sensorCount));
  std::weak_ptr<SensorClient> weak = client;
  client->timer = MainLoop::shared().scheduleTimer(client->interval, true,
                                                   [this, weak] { onSensorTick(weak); });
}

void WorldState::onSensorTick(const std::weak_ptr<SensorClient>& weak) {
  MotionSample sample;
  std::function<void(const MotionSample&)> handler;
  bool onMain = true;
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    auto client = weak.lock();
    if (!client || !client->attached || !client->active || !client->handler) {
      return;
    }
    sample = makeSampleLocked(*client);
    handler = client->handler;
    onMain = client->onMain;
    queue = client->queue.lock();
  }
  if (onMain) {
    handler(sample);
  } else if (queue) {
    queue->async([handler = std::move(handler), sample] { handler(sample); });
  }
}

MotionSample WorldState::makeSampleLocked(SensorClient& client) {
  MotionSample sample;
  sample.timestamp = Clock::shared().uptime();
  double phase = static_cast<double>(client.sequence++) * client.interval;
  auto& random = client.random;
  const MotionActivity activity = d_.activity.value_or(MotionActivity{});
  auto wave = [&](double amplitude, double hertz) {
    return amplitude * std::sin(2 * std::numbers::pi * hertz * phase);
  };
  switch (client.kind) {
    case MotionSensorKind::Accelerometer: {
      // The device lies face up: gravity on -z.
      double noise = 0.005;
      sample.z = -1.0;
      if (activity.walking) {
        sample.z += wave(0.3, 1.8);
        sample.x += wave(0.08, 0.9);
        noise = 0.03;
      } else if (activity.running) {
        sample.z += wave(0.7, 2.7);
        sample.x += wave(0.2, 1.35);
        noise = 0.06;
      } else if (activity.cycling) {
        sample.z += wave(0.12, 1.4);
        noise = 0.04;
      } else if (activity.automotive) {
        noise = 0.04;
      }
      sample.x += noise * gaussian(random);
      sample.y += noise * gaussian(random);
      sample.z += noise * gaussian(random);
      if (d_.shaking) {
        sample.x += uniform(random, -1.5, 1.5);
        sample.y += uniform(random, -1.5, 1.5);
        sample.z += uniform(random, -1.5, 1.5);
      }
      break;
    }
    case MotionSensorKind::Gyroscope: {
      double noise = activity.walking || activity.running      ? 0.3
                     : activity.automotive || activity.cycling ? 0.05
                                                               : 0.01;
      if (d_.shaking) {
        noise = 3.0;
      }
      sample.x = noise * gaussian(random);
      sample.y = noise * gaussian(random);
      sample.z = noise * gaussian(random);
      break;
    }
    case MotionSensorKind::Magnetometer: {
      double noise = d_.shaking ? 5.0 : 0.5;
      sample.x = 22 + noise * gaussian(random);
      sample.y = -5 + noise * gaussian(random);
      sample.z = -40 + noise * gaussian(random);
      break;
    }
  }
  return sample;
}

void WorldState::stopSensor(const std::shared_ptr<SensorClient>& client) {
  TimerRef timer;
  std::function<void(const MotionSample&)> old;
  {
    std::lock_guard lock(mutex_);
    client->active = false;
    old = std::move(client->handler);
    client->handler = nullptr;
    timer = std::move(client->timer);
  }
  if (timer) {
    timer->invalidate();
  }
}

bool WorldState::sensorActive(const std::shared_ptr<SensorClient>& client) const {
  std::lock_guard lock(mutex_);
  return client->active;
}

// --- Network ------------------------------------------------------------------

void WorldState::setNetwork(NetworkType network) {
  std::lock_guard lock(mutex_);
  if (d_.network == network) {
    return;
  }
  d_.network = network;
  reachabilityChangedLocked();
}

NetworkType WorldState::network() const {
  std::lock_guard lock(mutex_);
  return d_.network;
}

void WorldState::reachabilityChangedLocked() {
  int64_t status = networkStatus(d_.network);
  auto& clients = d_.reachabilityClients;
  clients.erase(std::remove_if(clients.begin(), clients.end(),
                               [](const std::weak_ptr<ReachabilityClient>& weak) {
                                 auto client = weak.lock();
                                 return !client || !client->attached;
                               }),
                clients.end());
  for (auto& weak : clients) {
    auto client = weak.lock();
    if (!client || !client->running || !client->queue || client->lastStatus == status) {
      continue;
    }
    client->lastStatus = status;
    bool reachable = status != 0;
    client->queue->async([this, weak, reachable] {
      std::function<void(Reachability&)> handler;
      Reachability* owner = nullptr;
      {
        std::lock_guard lock(mutex_);
        auto live = weak.lock();
        if (!live || !live->attached || !live->running || !live->owner) {
          return;
        }
        handler = reachable ? live->reachable : live->unreachable;
        owner = live->owner;
      }
      if (handler) {
        handler(*owner);
      }
    });
  }
}

void WorldState::registerReachability(const std::shared_ptr<ReachabilityClient>& client) {
  std::lock_guard lock(mutex_);
  client->attached = d_.lifecycle != AppLifecycle::Terminated;
  if (client->attached) {
    d_.reachabilityClients.push_back(client);
  }
}

void WorldState::detachReachability(const std::shared_ptr<ReachabilityClient>& client) {
  std::lock_guard lock(mutex_);
  client->owner = nullptr;
  client->queue = nullptr;
  client->attached = false;
  client->running = false;
}

void WorldState::setReachabilityHandlers(const std::shared_ptr<ReachabilityClient>& client,
                                         std::function<void(Reachability&)>* reachable,
                                         std::function<void(Reachability&)>* unreachable) {
  std::lock_guard lock(mutex_);
  // The old handlers go back to the caller, to end outside the lock.
  if (reachable) {
    std::swap(client->reachable, *reachable);
  }
  if (unreachable) {
    std::swap(client->unreachable, *unreachable);
  }
}

bool WorldState::startReachability(const std::shared_ptr<ReachabilityClient>& client) {
  std::lock_guard lock(mutex_);
  if (!client->attached || client->running) {
    return false;
  }
  client->running = true;
  client->lastStatus = networkStatus(d_.network);
  return true;
}

void WorldState::stopReachability(const std::shared_ptr<ReachabilityClient>& client) {
  std::lock_guard lock(mutex_);
  client->running = false;
}

bool WorldState::reachabilityRunning(const std::shared_ptr<ReachabilityClient>& client) const {
  std::lock_guard lock(mutex_);
  return client->running;
}

// --- Device -------------------------------------------------------------------

void WorldState::setBattery(float level, BatteryState state) {
  std::vector<const char*> notices;
  {
    std::lock_guard lock(mutex_);
    level = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : d_.batteryLevel;
    if (d_.batteryMonitoring && level != d_.batteryLevel) {
      notices.push_back(kBatteryLevelDidChangeNotification);
    }
    if (d_.batteryMonitoring && state != d_.batteryState) {
      notices.push_back(kBatteryStateDidChangeNotification);
    }
    d_.batteryLevel = level;
    d_.batteryState = state;
  }
  for (const char* name : notices) {
    MainLoop::shared().post([this, name] { postNotification(name); });
  }
}

float WorldState::batteryLevel() const {
  std::lock_guard lock(mutex_);
  return d_.batteryLevel;
}

BatteryState WorldState::batteryState() const {
  std::lock_guard lock(mutex_);
  return d_.batteryState;
}

void WorldState::setBatteryMonitoring(bool enabled) {
  std::lock_guard lock(mutex_);
  if (d_.lifecycle != AppLifecycle::Terminated) {
    d_.batteryMonitoring = enabled;
  }
}

bool WorldState::batteryMonitoring() const {
  std::lock_guard lock(mutex_);
  return d_.batteryMonitoring;
}

void WorldState::setLowPowerMode(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    if (d_.lowPower == enabled) {
      return;
    }
    d_.lowPower = enabled;
  }
  MainLoop::shared().post([this] { postNotification(kPowerStateDidChangeNotification); });
}

bool WorldState::lowPowerMode() const {
  std::lock_guard lock(mutex_);
  return d_.lowPower;
}

void WorldState::setInfoDictionary(const Dictionary& info) {
  std::lock_guard lock(mutex_);
  d_.info = info.is_object() ? info : Dictionary::object();
}

Dictionary WorldState::infoDictionary() const {
  std::lock_guard lock(mutex_);
  return d_.info;
}

void WorldState::setNotificationPromptAnswer(bool allow) {
  std::lock_guard lock(mutex_);
  d_.notificationAnswer = allow;
}

NotificationAuthorizationStatus WorldState::notificationStatus() const {
  std::lock_guard lock(mutex_);
  return d_.notificationStatus;
}

void WorldState::requestNotificationAuthorization(std::function<void(bool)> completion) {
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    if (d_.notificationStatus == NotificationAuthorizationStatus::NotDetermined) {
      d_.notificationStatus = d_.notificationAnswer ? NotificationAuthorizationStatus::Authorized
                                                    : NotificationAuthorizationStatus::Denied;
    }
    granted = d_.notificationStatus == NotificationAuthorizationStatus::Authorized;
  }
  if (completion) {
    MainLoop::shared().post([completion = std::move(completion), granted] { completion(granted); });
  }
}

void WorldState::setOpensOtherURLs(bool opens) {
  std::lock_guard lock(mutex_);
  d_.opensOtherURLs = opens;
}

void WorldState::openURL(const std::string& url, std::function<void(bool)> completion) {
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    opened = url == kOpenSettingsURLString || (d_.opensOtherURLs && !url.empty());
    if (opened) {
      d_.openedURLs.push_back(url);
    }
  }
  if (completion) {
    MainLoop::shared().post([completion = std::move(completion), opened] { completion(opened); });
  }
}

std::vector<std::string> WorldState::openedURLs() const {
  std::lock_guard lock(mutex_);
  return d_.openedURLs;
}

// --- Lifecycle ----------------------------------------------------------------

AppLifecycle WorldState::lifecycle() const {
  std::lock_guard lock(mutex_);
  return d_.lifecycle;
}

ApplicationState WorldState::applicationState() const {
  std::lock_guard lock(mutex_);
  switch (d_.lifecycle) {
    case AppLifecycle::Active:
      return ApplicationState::Active;
    case AppLifecycle::Inactive:
      return ApplicationState::Inactive;
    default:
      return ApplicationState::Background;
  }
}

void WorldState::sendToBackground() {
  MainLoop::shared().post([this] {
    {
      std::lock_guard lock(mutex_);
      if (d_.lifecycle != AppLifecycle::Active && d_.lifecycle != AppLifecycle::Inactive) {
        return;
      }
      d_.lifecycle = AppLifecycle::Inactive;
    }
    postNotification(kApplicationWillResignActiveNotification);
    {
      std::lock_guard lock(mutex_);
      if (d_.lifecycle != AppLifecycle::Inactive) {
        return;
      }
      d_.lifecycle = AppLifecycle::Background;
      armDeadlineLocked(now() + d_.backgroundAllowance);
    }
    postNotification(kApplicationDidEnterBackgroundNotification);
  });
}

void WorldState::bringToForeground() {
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (d_.lifecycle == AppLifecycle::Terminated) {
      return;
    }
    if (d_.lifecycle == AppLifecycle::Suspended) {
      d_.lifecycle = AppLifecycle::Background;
      resume = true;
    }
  }
  if (resume) {
    MainLoop::shared().resume();
  }
  MainLoop::shared().post([this] {
    {
      std::lock_guard lock(mutex_);
      if (d_.lifecycle != AppLifecycle::Background) {
        return;
      }
      d_.lifecycle = AppLifecycle::Inactive;
      d_.backgroundDeadline.reset();
      d_.deadlineTimer.reset();
    }
    postNotification(kApplicationWillEnterForegroundNotification);
    {
      std::lock_guard lock(mutex_);
      if (d_.lifecycle != AppLifecycle::Inactive) {
        return;
      }
      d_.lifecycle = AppLifecycle::Active;
      d_.launchedInBackground = false;
    }
    postNotification(kApplicationDidBecomeActiveNotification);
  });
}

void WorldState::suspend() {
  sendToBackground();
  MainLoop::shared().post([this] {
    {
      std::lock_guard lock(mutex_);
      if (d_.lifecycle != AppLifecycle::Background) {
        return;
      }
      d_.lifecycle = AppLifecycle::Suspended;
      d_.backgroundDeadline.reset();
      d_.deadlineTimer.reset();
    }
    MainLoop::shared().suspend();
  });
}

void WorldState::wakeLocked(double allowance) {
  if (d_.lifecycle != AppLifecycle::Suspended) {
    return;
  }
  d_.lifecycle = AppLifecycle::Background;
  MainLoop::shared().resume();
  armDeadlineLocked(now() + allowance);
}

void WorldState::armDeadlineLocked(double deadline) {
  if (d_.backgroundDeadline && *d_.backgroundDeadline >= deadline && d_.deadlineTimer) {
    return;
  }
  d_.backgroundDeadline = deadline;
  d_.deadlineTimer = MainLoop::shared().scheduleTimer(std::max(deadline - now(), 0.0), false,
                                                      [this] { onDeadline(); });
}

bool WorldState::keepsAwakeLocked() const {
  for (const auto& weak : d_.clients) {
    auto client = weak.lock();
    if (client && client->attached && client->updating && !client->paused &&
        standardAllowedLocked(*client)) {
      return true;
    }
  }
  return false;
}

void WorldState::onDeadline() {
  std::vector<BackgroundTaskIdentifier> expiring;
  {
    std::lock_guard lock(mutex_);
    if (d_.lifecycle != AppLifecycle::Background || !d_.backgroundDeadline ||
        now() < *d_.backgroundDeadline) {
      return;
    }
    d_.deadlineTimer.reset();
    for (const auto& task : d_.tasks) {
      expiring.push_back(task.identifier);
    }
  }
  runExpiration(expiring);
  bool suspendLoop = false;
  {
    std::lock_guard lock(mutex_);
    if (d_.autoSuspend && d_.lifecycle == AppLifecycle::Background && !keepsAwakeLocked()) {
      d_.lifecycle = AppLifecycle::Suspended;
      d_.backgroundDeadline.reset();
      suspendLoop = true;
    }
  }
  if (suspendLoop) {
    MainLoop::shared().suspend();
  }
}

void WorldState::runExpiration(const std::vector<BackgroundTaskIdentifier>& identifiers) {
  for (BackgroundTaskIdentifier identifier : identifiers) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(d_.tasks.begin(), d_.tasks.end(), [&](const BackgroundTask& task) {
        return task.identifier == identifier;
      });
      if (it == d_.tasks.end()) {
        continue;
      }
      handler = it->expirationHandler;
    }
    if (handler) {
      handler();
    }
    // The system ends an expired task whether or not its handler did.
    handler = nullptr;
    endBackgroundTask(identifier);
  }
}

void WorldState::terminate() {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    if (d_.lifecycle == AppLifecycle::Terminated || d_.terminationPending) {
      return;
    }
    d_.terminationPending = true;
    running = d_.lifecycle != AppLifecycle::Suspended;
  }
  if (running) {
    MainLoop::shared().post([this] { finishTermination(true); });
  } else {
    // A suspended app is killed without notice.
    finishTermination(false);
  }
}

void WorldState::finishTermination(bool notify) {
  {
    std::lock_guard lock(mutex_);
    if (!d_.terminationPending) {
      return;
    }
  }
  if (notify) {
    postNotification(kApplicationWillTerminateNotification);
  }
  std::vector<BackgroundTask> tasks;
  std::vector<FetchListener> listeners;
  std::map<std::string, FetchTask> fetchTasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(d_.tasks);
    listeners.swap(d_.fetchListeners);
    fetchTasks.swap(d_.fetchTasks);
    d_.terminationPending = false;
    d_.significantArmed = false;
    for (const auto& client : liveClientsLocked()) {
      d_.significantArmed = d_.significantArmed || client->significantChanges;
    }
    d_.significantArmAnchor = d_.truth;
    detachAllLocked();
    d_.fetchConfigured = false;
    d_.batteryMonitoring = false;
    d_.promptShowing = false;
    d_.lifecycle = AppLifecycle::Terminated;
    d_.backgroundDeadline.reset();
    d_.deadlineTimer.reset();
  }
  // The process is gone: nothing it queued, scheduled or observed survives.
  MainLoop::shared().reset();
  NotificationCenter::shared().removeAllObservers();
}

void WorldState::relaunch(const LaunchOptions& options) {
  bool finish = false;
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (d_.lifecycle != AppLifecycle::Terminated) {
      finish = true;
      notify = d_.terminationPending || d_.lifecycle != AppLifecycle::Suspended;
      d_.terminationPending = true;
    }
  }
  if (finish) {
    finishTermination(notify);
  }
  std::function<void(const LaunchOptions&)> handler;
  {
    std::lock_guard lock(mutex_);
    d_.lifecycle = options.inBackground ? AppLifecycle::Background : AppLifecycle::Active;
    d_.lastLaunch = options;
    d_.launchedInBackground = options.inBackground;
    d_.relaunchPosted = false;
    d_.significantArmed = false;
    handler = d_.relaunchHandler;
  }
  if (handler) {
    handler(options);
  }
  {
    std::lock_guard lock(mutex_);
    if (d_.lifecycle == AppLifecycle::Background) {
      armDeadlineLocked(now() + d_.backgroundAllowance);
    }
    if (!d_.pendingCrossings.empty() && !d_.crossingsPosted) {
      deliverPendingCrossingsLocked();
    }
  }
  if (!options.inBackground) {
    MainLoop::shared().post([this] { postNotification(kApplicationDidBecomeActiveNotification); });
  }
}

void WorldState::setRelaunchHandler(std::function<void(const LaunchOptions&)> handler) {
  std::lock_guard lock(mutex_);
  d_.relaunchHandler = std::move(handler);
}

LaunchOptions WorldState::lastLaunch() const {
  std::lock_guard lock(mutex_);
  return d_.lastLaunch;
}

bool WorldState::launchedInBackground() const {
  std::lock_guard lock(mutex_);
  return d_.launchedInBackground;
}

void WorldState::setBackgroundTimeAllowance(double seconds) {
  std::lock_guard lock(mutex_);
  d_.backgroundAllowance = std::max(seconds, 0.0);
}

void WorldState::setAutoSuspend(bool enabled) {
  std::lock_guard lock(mutex_);
  d_.autoSuspend = enabled;
}

double WorldState::backgroundTimeRemaining() const {
  std::lock_guard lock(mutex_);
  switch (d_.lifecycle) {
    case AppLifecycle::Active:
    case AppLifecycle::Inactive:
      return kBackgroundTimeUnlimited;
    case AppLifecycle::Background:
      return d_.backgroundDeadline ? std::max(*d_.backgroundDeadline - now(), 0.0) : 0.0;
    default:
      return 0;
  }
}

// --- Background tasks ---------------------------------------------------------

BackgroundTaskIdentifier WorldState::beginBackgroundTask(const std::string& name,
                                                         std::function<void()> expirationHandler) {
  std::lock_guard lock(mutex_);
  if (d_.lifecycle == AppLifecycle::Terminated || d_.terminationPending) {
    return kInvalidBackgroundTask;
  }
  BackgroundTaskIdentifier identifier = nextTask_++;
  d_.tasks.push_back(BackgroundTask{identifier, name, std::move(expirationHandler)});
  return identifier;
}

void WorldState::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  std::vector<BackgroundTask> ended;
  std::lock_guard lock(mutex_);
  auto it = std::stable_partition(
      d_.tasks.begin(), d_.tasks.end(),
      [&](const BackgroundTask& task) { return task.identifier != identifier; });
  std::move(it, d_.tasks.end(), std::back_inserter(ended));
  d_.tasks.erase(it, d_.tasks.end());
}

std::vector<BackgroundTaskIdentifier> WorldState::openBackgroundTasks() const {
  std::lock_guard lock(mutex_);
  std::vector<BackgroundTaskIdentifier> open;
  for (const auto& task : d_.tasks) {
    open.push_back(task.identifier);
  }
  return open;
}

void WorldState::expireBackgroundTasks() {
  auto open = openBackgroundTasks();
  MainLoop::shared().post([this, open] { runExpiration(open); });
}

bool WorldState::expireBackgroundTask(BackgroundTaskIdentifier identifier) {
  auto open = openBackgroundTasks();
  if (std::find(open.begin(), open.end(), identifier) == open.end()) {
    return false;
  }
  MainLoop::shared().post([this, identifier] { runExpiration({identifier}); });
  return true;
}

// --- Background wake-ups ------------------------------------------------------

void WorldState::addFetchListener(const std::string& name,
                                  std::function<void(const std::string&)> onFetch,
                                  std::function<void(const std::string&)> onTimeout) {
  if (name.empty() || !onFetch || !onTimeout) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (d_.lifecycle == AppLifecycle::Terminated) {
    return;
  }
  for (auto& listener : d_.fetchListeners) {
    if (listener.name == name) {
      // The replaced callbacks leave through the parameters, after the lock.
      std::swap(listener.onFetch, onFetch);
      std::swap(listener.onTimeout, onTimeout);
      return;
    }
  }
  d_.fetchListeners.push_back(FetchListener{name, std::move(onFetch), std::move(onTimeout)});
}

void WorldState::removeFetchListener(const std::string& name) {
  std::vector<FetchListener> removed;
  std::lock_guard lock(mutex_);
  auto& listeners = d_.fetchListeners;
  auto it =
      std::stable_partition(listeners.begin(), listeners.end(),
                            [&](const FetchListener& listener) { return listener.name != name; });
  std::move(it, listeners.end(), std::back_inserter(removed));
  listeners.erase(it, listeners.end());
}

std::vector<std::string> WorldState::fetchListenerNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& listener : d_.fetchListeners) {
    names.push_back(listener.name);
  }
  return names;
}

void WorldState::configureFetch(double minimumInterval, std::function<void(bool)> completion) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (d_.lifecycle == AppLifecycle::Terminated) {
      return;
    }
    first = !d_.fetchConfigured;
    if (first) {
      d_.fetchConfigured = true;
      d_.fetchMinimumInterval = std::isfinite(minimumInterval) ? std::max(minimumInterval, 0.0) : 0;
    }
  }
  if (completion) {
    MainLoop::shared().post([completion = std::move(completion), first] { completion(first); });
  }
}

bool WorldState::fetchConfigured() const {
  std::lock_guard lock(mutex_);
  return d_.fetchConfigured;
}

double WorldState::fetchMinimumInterval() const {
  std::lock_guard lock(mutex_);
  return d_.fetchMinimumInterval;
}

void WorldState::finishFetch(const std::string& taskId) {
  TimerRef timer;
  {
    std::lock_guard lock(mutex_);
    auto it = d_.fetchTasks.find(taskId);
    if (it == d_.fetchTasks.end()) {
      return;
    }
    timer = std::move(it->second.timer);
    d_.fetchTasks.erase(it);
  }
  if (timer) {
    timer->invalidate();
  }
}

std::vector<std::string> WorldState::pendingFetchTasks() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, task] : d_.fetchTasks) {
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> WorldState::fireFetch() {
  std::vector<std::string> ids;
  std::lock_guard lock(mutex_);
  if (d_.lifecycle == AppLifecycle::Terminated || !d_.fetchConfigured) {
    return ids;
  }
  wakeLocked(BackgroundFetch::kWakeUpDuration);
  for (const auto& listener : d_.fetchListeners) {
    std::string id = "fetch-" + std::to_string(d_.nextFetch++);
    FetchTask task{listener.name, listener.onTimeout, nullptr};
    task.timer = MainLoop::shared().scheduleTimer(BackgroundFetch::kWakeUpDuration, false,
                                                  [this, id] { onFetchTimeout(id); });
    d_.fetchTasks.emplace(id, std::move(task));
    MainLoop::shared().post([onFetch = listener.onFetch, id] { onFetch(id); });
    ids.push_back(id);
  }
  return ids;
}

void WorldState::onFetchTimeout(const std::string& taskId) {
  std::function<void(const std::string&)> onTimeout;
  {
    std::lock_guard lock(mutex_);
    auto it = d_.fetchTasks.find(taskId);
    if (it == d_.fetchTasks.end()) {
      return;
    }
    onTimeout = it->second.onTimeout;
    d_.fetchTasks.erase(it);
  }
  if (onTimeout) {
    onTimeout(taskId);
  }
}

void WorldState::timeOutFetches() {
  std::map<std::string, FetchTask> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(d_.fetchTasks);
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
