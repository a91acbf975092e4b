/*
 * Simulates the location service. Each fed fix first moves the device's true position (which
 * motion follows) and the monitored regions' inside states, then goes one of two ways. If the app
 * is terminated, crossings and significant changes are held and may relaunch it. Otherwise
 * deliverLocked decides which manager hears the fix (blurred per permission and desired accuracy),
 * which crossings go out and whether a suspended app wakes. Every delegate callback is posted to
 * the main loop through postToClient, which rechecks the client under the world lock and then
 * calls the delegate without it. Reception loss arms per-client timeouts whose generation counter
 * lets later events cancel them.
 */
#include "Platform/Sim/SimLocation.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/Location/LocationManagerDelegate.hpp"
#include "Platform/Sim/WorldState.hpp"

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

}  // namespace

SimLocation::SimLocation(WorldState& world) : world_(world) {}

platform::Mutex& SimLocation::mutex() const {
  return world_.mutex();
}

Error SimLocation::error(int64_t code, const std::string& message) {
  return Error{kLocationErrorDomain, code, message, Dictionary::object()};
}

SimLocation::Data SimLocation::resetLocked() {
  return std::exchange(d_, Data{});
}

// Unlike detachClient, keeps owner and delegate but empties the list, so calls already posted are
// dropped by postToClient's attached check.
void SimLocation::detachAllLocked() {
  for (auto& weak : d_.clients) {
    if (auto client = weak.lock()) {
      client->attached = false;
      client->updating = false;
      client->pendingRequest = false;
      client->significantChanges = false;
    }
  }
  d_.clients.clear();
}

// --- Delivery ---------------------------------------------------------------

std::vector<std::shared_ptr<LocationClient>> SimLocation::liveClientsLocked() {
  // Prunes in the same pass: weak pointers whose client is gone or detached are erased, and the
  // rest come back as strong references so callers can use them while the lock is held.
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

void SimLocation::postToClient(const std::shared_ptr<LocationClient>& client, LocationCall call) {
  // Holds the client only weakly so a released manager drops the call instead of being kept alive
  // by the queue.
  std::weak_ptr<LocationClient> weak = client;
  MainLoop::shared().post([this, weak, call = std::move(call)] {
    LocationManagerDelegate* delegate = nullptr;
    PlatformLocationManager* manager = nullptr;
    {
      // Rechecks under the lock because the client may have been detached or released between
      // posting and running.
      platform::MutexLock lock(mutex());
      auto live = weak.lock();
      if (!live || !live->attached || !live->owner || !live->delegate) {
        return;
      }
      delegate = live->delegate;
      manager = live->owner;
    }
    // Called after the lock is released, so the delegate can call back into methods that take the
    // world lock.
    call(*delegate, *manager);
  });
}

void SimLocation::postFixes(const std::shared_ptr<LocationClient>& client,
                            std::vector<LocationFix> fixes) {
  postToClient(client, [fixes = std::move(fixes)](LocationManagerDelegate& delegate,
                                                  PlatformLocationManager& manager) {
    delegate.didUpdateLocations(manager, fixes);
  });
}

// The same call is copied into each client's post, one per live client.
void SimLocation::postToAllClientsLocked(const LocationCall& call) {
  for (auto& client : liveClientsLocked()) {
    postToClient(client, call);
  }
}

void SimLocation::postCrossingLocked(const RegionCrossing& crossing) {
  postToAllClientsLocked(
      [crossing](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
        if (crossing.entered) {
          delegate.didEnterRegion(manager, crossing.region);
        } else {
          delegate.didExitRegion(manager, crossing.region);
        }
      });
}

// --- Rules ------------------------------------------------------------------

bool SimLocation::regionEventsAllowedLocked() const {
  // Region events need services on and full accuracy. Always authorization allows them in any
  // state, when-in-use only while the app is active or inactive, so a backgrounded when-in-use app
  // hears no crossings.
  const SimPermission& permission = world_.permission();
  if (!permission.servicesEnabledLocked() ||
      permission.accuracyLocked() == AccuracyAuthorization::Reduced) {
    return false;
  }
  if (permission.authorizationLocked() == LocationAuthorizationStatus::AuthorizedAlways) {
    return true;
  }
  AppLifecycle state = world_.lifecycle().stateLocked();
  return permission.authorizationLocked() == LocationAuthorizationStatus::AuthorizedWhenInUse &&
         (state == AppLifecycle::Active || state == AppLifecycle::Inactive);
}

bool SimLocation::standardAllowedLocked(const LocationClient& client) const {
  if (!world_.permission().isAuthorizedLocked()) {
    return false;
  }
  // Suspended and terminated apps fall to the default and get no standard updates. A background
  // app needs both the client's allowsBackground and the device's "location" background mode.
  switch (world_.lifecycle().stateLocked()) {
    case AppLifecycle::Active:
    case AppLifecycle::Inactive:
      return true;
    case AppLifecycle::Background:
      return client.allowsBackground && world_.device().hasBackgroundModeLocked("location");
    default:
      return false;
  }
}

LocationFix SimLocation::visibleFixLocked(const LocationFix& fix, double desiredAccuracy) const {
  LocationFix visible = fix;
  if (world_.permission().accuracyLocked() == AccuracyAuthorization::Reduced) {
    // An approximate location: a coordinate on a ~1 km grid, a wide radius.
    visible.latitude = std::round(fix.latitude * 100) / 100;
    visible.longitude = std::round(fix.longitude * 100) / 100;
    visible.horizontalAccuracy = std::max(fix.horizontalAccuracy, 3000.0);
    visible.speed = -1;
    visible.course = -1;
  } else if (desiredAccuracy >= kLocationAccuracyKilometer) {
    // Example: a 20 m fix shown to a manager asking kLocationAccuracyKilometer reports 500 m,
    // while a 900 m fix keeps 900 m since only a floor is applied.
    visible.horizontalAccuracy = std::max(fix.horizontalAccuracy, 500.0);
  } else if (desiredAccuracy >= kLocationAccuracyHundredMeters) {
    visible.horizontalAccuracy = std::max(fix.horizontalAccuracy, 65.0);
  }
  if (fix.horizontalAccuracy < 0) {
    // An invalid fix stays invalid, whatever else is blurred.
    visible.horizontalAccuracy = fix.horizontalAccuracy;
  }
  return visible;
}

bool SimLocation::keepsAwakeLocked() const {
  // Reads d_.clients directly rather than through liveClientsLocked, since that prunes the list
  // and this method is const.
  for (const auto& weak : d_.clients) {
    auto client = weak.lock();
    if (client && client->attached && client->updating && !client->paused &&
        standardAllowedLocked(*client)) {
      return true;
    }
  }
  return false;
}

// --- Position ---------------------------------------------------------------

void SimLocation::feedFix(const LocationFix& fix, double trueLatitude, double trueLongitude) {
  bool relaunchNeeded = false;
  {
    platform::MutexLock lock(mutex());
    double t = Clock::shared().now();
    // Speed is taken before moveTruthLocked overwrites the previous true position it measures
    // from.
    double speed = trueSpeedLocked(fix, trueLatitude, trueLongitude, t);
    moveTruthLocked(trueLatitude, trueLongitude, speed);
    // Without reception the truth still moves (above), but lastFix, regions and managers are left
    // untouched.
    if (!d_.reception) {
      return;
    }
    d_.lastFix = fix;
    std::vector<RegionCrossing> crossings = crossRegionsLocked(trueLatitude, trueLongitude);
    if (world_.lifecycle().stateLocked() == AppLifecycle::Terminated) {
      relaunchNeeded = holdForRelaunchLocked(crossings, trueLatitude, trueLongitude);
    } else {
      deliverLocked(fix, speed, crossings, trueLatitude, trueLongitude, t);
    }
  }
  if (relaunchNeeded) {
    // Posted and run outside the lock because relaunch takes the world lock itself.
    MainLoop::shared().post([this] { world_.lifecycle().relaunch(LaunchOptions{true, true}); });
  }
}

double SimLocation::trueSpeedLocked(const LocationFix& fix, double trueLatitude,
                                    double trueLongitude, double t) const {
  if (fix.speed >= 0) {
    return fix.speed;
  }
  // A fix without a speed moves the device at the pace its true positions show.
  if (d_.truth && t > d_.truthTime) {
    // Example: 30 m between true positions fed 10 s apart gives 3 m/s. With no earlier truth, or
    // no time elapsed, the speed is 0.
    return Geodesy::distance(d_.truth->first, d_.truth->second, trueLatitude, trueLongitude) /
           (t - d_.truthTime);
  }
  return 0;
}

std::vector<SimLocation::RegionCrossing> SimLocation::crossRegionsLocked(double trueLatitude,
                                                                         double trueLongitude) {
  std::vector<RegionCrossing> crossings;
  for (auto& entry : d_.regions) {
    // A region with no known state (-1) only records where the device is; the first fix after
    // monitoring starts without a truth never counts as a crossing.
    int inside = entry.region.containsCoordinate(trueLatitude, trueLongitude) ? 1 : 0;
    if (entry.inside != -1 && entry.inside != inside) {
      bool wanted = inside ? entry.region.notifyOnEntry() : entry.region.notifyOnExit();
      if (wanted) {
        crossings.push_back({entry.region, inside == 1});
      }
    }
    entry.inside = inside;
  }
  return crossings;
}

bool SimLocation::holdForRelaunchLocked(const std::vector<RegionCrossing>& crossings,
                                        double trueLatitude, double trueLongitude) {
  // Only an app the user allowed to locate it always, with full accuracy, is
  // relaunched by a crossing or a significant change.
  const SimPermission& permission = world_.permission();
  if (!permission.servicesEnabledLocked() ||
      permission.authorizationLocked() != LocationAuthorizationStatus::AuthorizedAlways ||
      permission.accuracyLocked() != AccuracyAuthorization::Full) {
    return false;
  }
  // Moved only counts if significant changes were armed when the process ended and a true position
  // was known then. Distance is from that remembered anchor.
  bool moved = d_.significantArmed && d_.significantArmAnchor &&
               Geodesy::distance(d_.significantArmAnchor->first, d_.significantArmAnchor->second,
                                 trueLatitude, trueLongitude) >= kSignificantChangeDistance;
  if (crossings.empty() && !moved) {
    return false;
  }
  // Crossings accumulate across fixes until a new process delivers them.
  d_.pendingCrossings.insert(d_.pendingCrossings.end(), crossings.begin(), crossings.end());
  if (moved) {
    // Disarmed so one relaunch is caused per significant move; the next process rearms when it
    // ends.
    d_.significantArmed = false;
  }
  // True only for the first qualifying fix; later ones just add crossings until launchedLocked
  // clears relaunchPosted.
  return !std::exchange(d_.relaunchPosted, true);
}

void SimLocation::pauseIfStillLocked(const std::shared_ptr<LocationClient>& client, double speed,
                                     double t) {
  if (!client->updating || client->paused || !client->pausesAutomatically) {
    return;
  }
  // Speeds from kStillSpeed up to kMovingSpeed neither start nor end a still spell. Example: fixes
  // at t=0 and t=600 at 0.2 m/s pause the manager at the second; a 0.7 m/s fix between them keeps
  // the spell running.
  if (speed < kStillSpeed) {
    if (!client->stillSince) {
      client->stillSince = t;
    } else if (t - *client->stillSince >= kPauseDelay) {
      client->paused = true;
      client->stillSince.reset();
      postToClient(client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
        delegate.didPauseLocationUpdates(manager);
      });
    }
  } else if (speed >= kMovingSpeed) {
    client->stillSince.reset();
  }
}

void SimLocation::deliverLocked(const LocationFix& fix, double speed,
                                const std::vector<RegionCrossing>& crossings, double trueLatitude,
                                double trueLongitude, double t) {
  const SimPermission& permission = world_.permission();
  SimLifecycle& lifecycle = world_.lifecycle();
  AppLifecycle state = lifecycle.stateLocked();
  bool suspended = state == AppLifecycle::Suspended;
  // Evaluated once before the loop, so a fix arriving while a batch is under way is held for every
  // manager.
  bool batching = d_.batchLeft > 0;
  bool wake = false;
  bool canLocate = permission.isAuthorizedLocked();
  // Significant changes reach a foreground app with any authorization, but a background or
  // suspended one only with always authorization.
  bool significantAllowed =
      canLocate &&
      (state == AppLifecycle::Active || state == AppLifecycle::Inactive ||
       permission.authorizationLocked() == LocationAuthorizationStatus::AuthorizedAlways);
  for (auto& client : liveClientsLocked()) {
    // Computed per client because the blur depends on each manager's desired accuracy.
    LocationFix visible = visibleFixLocked(fix, client->desiredAccuracy);
    pauseIfStillLocked(client, speed, t);
    bool deliver = false;
    if (client->updating && !client->paused && standardAllowedLocked(*client)) {
      // Measured between blurred coordinates. Example: with a 50 m filter, a fix 30 m from the
      // last delivered one is skipped, while one 60 m away is delivered.
      bool filtered =
          client->distanceFilter > 0 && client->lastDelivered &&
          Geodesy::distance(client->lastDelivered->latitude, client->lastDelivered->longitude,
                            visible.latitude, visible.longitude) < client->distanceFilter;
      deliver = !filtered;
    }
    // A one-shot request is answered regardless of the distance filter or app state, except while
    // suspended; it stays pending until then.
    if (client->pendingRequest && canLocate && !suspended) {
      client->pendingRequest = false;
      deliver = true;
    }
    if (client->significantChanges && significantAllowed) {
      // No anchor yet means the first fix after starting always counts. Afterwards the anchor
      // moves only when the true position is at least kSignificantChangeDistance away.
      bool far =
          !client->significantAnchor ||
          Geodesy::distance(client->significantAnchor->first, client->significantAnchor->second,
                            trueLatitude, trueLongitude) >= kSignificantChangeDistance;
      if (far) {
        client->significantAnchor = std::make_pair(trueLatitude, trueLongitude);
        if (!deliver) {
          deliver = true;
          // A fix that reaches the manager only as a significant change, while suspended, wakes
          // the app.
          wake = wake || suspended;
        }
      }
    }
    if (deliver) {
      // Recorded even when held in a batch, so the distance filter measures from the last fix
      // handed out, not the last one posted.
      client->lastDelivered = visible;
      if (batching) {
        client->held.push_back(visible);
      } else {
        postFixes(client, {visible});
      }
    }
  }
  // Example: batchNextFixes(3) holds the first two fixes; the third brings batchLeft to 0 and each
  // manager then gets all three in one callback.
  if (batching && --d_.batchLeft == 0) {
    for (auto& client : liveClientsLocked()) {
      if (!client->held.empty()) {
        postFixes(client, std::exchange(client->held, {}));
      }
    }
  }
  // Crossings are still consumed when region events are not allowed; they are computed before this
  // check and are not kept.
  if (!crossings.empty() && regionEventsAllowedLocked()) {
    wake = wake || suspended;
    for (const auto& crossing : crossings) {
      postCrossingLocked(crossing);
    }
  }
  if (wake) {
    // After the loop and crossings so one wake covers both reasons.
    lifecycle.wakeLocked(kWakeAllowance);
  }
}

void SimLocation::moveTruthLocked(double trueLatitude, double trueLongitude, double speed) {
  d_.truth = std::make_pair(trueLatitude, trueLongitude);
  d_.truthTime = Clock::shared().now();
  world_.motion().movedLocked(trueLatitude, trueLongitude, speed);
}

void SimLocation::feedTruth(double trueLatitude, double trueLongitude) {
  platform::MutexLock lock(mutex());
  double t = Clock::shared().now();
  double speed = 0;
  // Same pace rule as trueSpeedLocked, since there is no fix speed to prefer here.
  if (d_.truth && t > d_.truthTime) {
    speed = Geodesy::distance(d_.truth->first, d_.truth->second, trueLatitude, trueLongitude) /
            (t - d_.truthTime);
  }
  moveTruthLocked(trueLatitude, trueLongitude, speed);
}

// --- Reception ----------------------------------------------------------------

void SimLocation::setReception(bool receiving) {
  platform::MutexLock lock(mutex());
  // Repeating the current state does nothing, so timers already armed are not re-armed or
  // cancelled.
  if (d_.reception == receiving) {
    return;
  }
  d_.reception = receiving;
  for (auto& client : liveClientsLocked()) {
    if (receiving) {
      // Bumping the generation turns any pending location-unknown timeout into a no-op.
      ++client->unknownGeneration;
      client->unknownArmed = false;
    } else if (wantsFixLocked(*client)) {
      armUnknownLocked(client);
    }
  }
}

void SimLocation::offerCachedFix(const LocationFix& fix) {
  platform::MutexLock lock(mutex());
  d_.cachedFix = fix;
}

void SimLocation::batchNextFixes(int count) {
  platform::MutexLock lock(mutex());
  // Negative counts become 0, which turns batching off.
  d_.batchLeft = std::max(count, 0);
}

bool SimLocation::reception() const {
  platform::MutexLock lock(mutex());
  return d_.reception;
}

bool SimLocation::wantsFixLocked(const LocationClient& client) const {
  // A one-shot request counts even in the background or when suspended, since it only needs
  // authorization.
  return (client.updating && !client.paused && standardAllowedLocked(client)) ||
         (client.pendingRequest && world_.permission().isAuthorizedLocked());
}

void SimLocation::armUnknownLocked(const std::shared_ptr<LocationClient>& client) {
  // Only one timeout runs at a time per client; a second request while armed does not restart the
  // clock.
  if (client->unknownArmed) {
    return;
  }
  client->unknownArmed = true;
  uint64_t generation = ++client->unknownGeneration;
  std::weak_ptr<LocationClient> weak = client;
  MainLoop::shared().postAfter(kLocationUnknownTimeout,
                               [this, weak, generation] { onLocationUnknown(weak, generation); });
}

void SimLocation::onLocationUnknown(const std::weak_ptr<LocationClient>& weak,
                                    uint64_t generation) {
  platform::MutexLock lock(mutex());
  auto client = weak.lock();
  // A generation mismatch means reception came back or the timer was re-armed since this one was
  // posted.
  if (!client || !client->attached || client->unknownGeneration != generation || d_.reception) {
    return;
  }
  client->unknownArmed = false;
  if (!wantsFixLocked(*client)) {
    return;
  }
  // Ends a one-shot request with the error, so it is not answered by a later fix.
  client->pendingRequest = false;
  postToClient(client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
    delegate.didFailWithError(manager,
                              error(kLocationErrorLocationUnknown, "The location is unknown"));
  });
}

std::optional<LocationFix> SimLocation::lastFix() const {
  platform::MutexLock lock(mutex());
  return d_.lastFix;
}

std::optional<std::pair<double, double>> SimLocation::truePosition() const {
  platform::MutexLock lock(mutex());
  return d_.truth;
}

std::optional<LocationFix> SimLocation::visibleLocation() const {
  platform::MutexLock lock(mutex());
  if (!d_.lastFix || !world_.permission().isAuthorizedLocked()) {
    return std::nullopt;
  }
  // Reports the last fix as a manager asking kLocationAccuracyBest would see it.
  return visibleFixLocked(*d_.lastFix, kLocationAccuracyBest);
}

// --- Location clients ---------------------------------------------------------

void SimLocation::registerClient(const std::shared_ptr<LocationClient>& client) {
  platform::MutexLock lock(mutex());
  // A manager made while the app is terminated is never added and stays detached.
  client->attached = world_.lifecycle().stateLocked() != AppLifecycle::Terminated;
  if (!client->attached) {
    return;
  }
  d_.clients.push_back(client);
  // Crossings held for a relaunch go out one main-loop turn later, once per turn, so every manager
  // registered before then receives them.
  if (!d_.pendingCrossings.empty() && !d_.crossingsPosted) {
    // Managers made in the same turn as this one all hear what woke the app.
    d_.crossingsPosted = true;
    MainLoop::shared().post([this] {
      platform::MutexLock inner(mutex());
      d_.crossingsPosted = false;
      deliverPendingCrossingsLocked();
    });
  }
}

bool SimLocation::crossingsWaitingLocked() const {
  return !d_.pendingCrossings.empty() && !d_.crossingsPosted;
}

void SimLocation::deliverPendingCrossingsLocked() {
  // If no manager is alive yet the crossings stay pending for a later registration.
  if (world_.lifecycle().stateLocked() == AppLifecycle::Terminated || liveClientsLocked().empty()) {
    return;
  }
  auto crossings = std::move(d_.pendingCrossings);
  // Cleared after the move so the member is certainly empty, since a moved-from vector's contents
  // are unspecified.
  d_.pendingCrossings.clear();
  for (const auto& crossing : crossings) {
    postCrossingLocked(crossing);
  }
}

void SimLocation::rememberSignificantChangesLocked() {
  d_.significantArmed = false;
  for (const auto& client : liveClientsLocked()) {
    // Armed if any live manager had significant changes on when the process ended.
    d_.significantArmed = d_.significantArmed || client->significantChanges;
  }
  // Without a known truth the anchor is empty and holdForRelaunchLocked never sees a significant
  // move.
  d_.significantArmAnchor = d_.truth;
}

void SimLocation::launchedLocked() {
  // Allows the next process end to post a relaunch again.
  d_.relaunchPosted = false;
  d_.significantArmed = false;
}

void SimLocation::detachClient(const std::shared_ptr<LocationClient>& client) {
  platform::MutexLock lock(mutex());
  // The client stays in the list until liveClientsLocked prunes it as detached.
  client->owner = nullptr;
  client->delegate = nullptr;
  client->attached = false;
  client->updating = false;
  client->pendingRequest = false;
  client->significantChanges = false;
}

void SimLocation::configureClient(const std::shared_ptr<LocationClient>& client,
                                  const std::function<void(LocationClient&)>& change) {
  platform::MutexLock lock(mutex());
  // Runs the change under the world lock, so it must not call back into methods that take it.
  change(*client);
}

void SimLocation::startUpdating(const std::shared_ptr<LocationClient>& client) {
  platform::MutexLock lock(mutex());
  if (!client->attached) {
    return;
  }
  bool wasPaused = client->paused;
  client->updating = true;
  client->paused = false;
  client->stillSince.reset();
  // Restarting a paused manager tells it updates resumed before anything else is posted.
  if (wasPaused) {
    postToClient(client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
      delegate.didResumeLocationUpdates(manager);
    });
  }
  // A refused app still has updating set; it hears the denial and gets nothing until it is
  // authorized.
  if (world_.permission().refusedLocked()) {
    postToClient(client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
      delegate.didFailWithError(manager, SimPermission::deniedError());
    });
  }
  // The cached fix is consumed by the first allowed manager to start, so later managers do not see
  // it.
  if (d_.cachedFix && standardAllowedLocked(*client)) {
    LocationFix cached = visibleFixLocked(*d_.cachedFix, client->desiredAccuracy);
    d_.cachedFix.reset();
    client->lastDelivered = cached;
    postFixes(client, {cached});
  }
  if (world_.lifecycle().stateLocked() == AppLifecycle::Background &&
      standardAllowedLocked(*client)) {
    // Starting background updates renews the app's background time.
    world_.lifecycle().renewBackgroundTimeLocked();
  }
  // Arms the location-unknown timeout only if this manager would take a fix now.
  if (!d_.reception && wantsFixLocked(*client)) {
    armUnknownLocked(client);
  }
}

void SimLocation::stopUpdating(const std::shared_ptr<LocationClient>& client) {
  platform::MutexLock lock(mutex());
  client->held.clear();
  client->updating = false;
  client->paused = false;
  client->stillSince.reset();
  client->pendingRequest = false;
  // Forgetting the last delivered fix makes the distance filter start fresh on the next start.
  client->lastDelivered.reset();
}

void SimLocation::requestLocation(const std::shared_ptr<LocationClient>& client) {
  platform::MutexLock lock(mutex());
  if (!client->attached) {
    return;
  }
  // A refused request is not kept pending, so it does not run a timeout either.
  if (world_.permission().refusedLocked()) {
    postToClient(client, [](LocationManagerDelegate& delegate, PlatformLocationManager& manager) {
      delegate.didFailWithError(manager, SimPermission::deniedError());
    });
    return;
  }
  client->pendingRequest = true;
  if (!d_.reception && wantsFixLocked(*client)) {
    armUnknownLocked(client);
  }
}

void SimLocation::startSignificantChanges(const std::shared_ptr<LocationClient>& client) {
  platform::MutexLock lock(mutex());
  if (!client->attached) {
    return;
  }
  // Starting again while on keeps the anchor; only a fresh start makes the next fix count as far.
  if (!client->significantChanges) {
    client->significantChanges = true;
    client->significantAnchor.reset();
  }
}

void SimLocation::stopSignificantChanges(const std::shared_ptr<LocationClient>& client) {
  platform::MutexLock lock(mutex());
  client->significantChanges = false;
  client->significantAnchor.reset();
}

void SimLocation::startMonitoring(const std::shared_ptr<LocationClient>& client,
                                  const CircularRegion& region) {
  platform::MutexLock lock(mutex());
  if (!client->attached) {
    return;
  }
  auto fail = [&](int64_t code, const std::string& message) {
    Error failure = error(code, message);
    postToClient(client, [region, failure](LocationManagerDelegate& delegate,
                                           PlatformLocationManager& manager) {
      delegate.monitoringDidFailForRegion(manager, region, failure);
    });
  };
  // Checks run in this order: denial first, then region validity, then the limit.
  if (world_.permission().refusedLocked() ||
      world_.permission().accuracyLocked() == AccuracyAuthorization::Reduced) {
    fail(kLocationErrorRegionMonitoringDenied, "Region monitoring is not allowed");
    return;
  }
  // The negated comparison also rejects a NaN radius.
  if (!(region.radius() > 0) || !std::isfinite(region.radius()) || region.identifier().empty()) {
    fail(kLocationErrorRegionMonitoringFailure, "The region is not valid");
    return;
  }
  // Without a known truth the new region starts unknown and reports no crossing on its first fix.
  int inside = -1;
  if (d_.truth) {
    inside = region.containsCoordinate(d_.truth->first, d_.truth->second) ? 1 : 0;
  }
  auto same = std::find_if(d_.regions.begin(), d_.regions.end(), [&](const Region& entry) {
    return entry.region.identifier() == region.identifier();
  });
  // Reusing an identifier replaces the region even at the limit, and resets its inside state to
  // the current position.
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

void SimLocation::stopMonitoring(const std::shared_ptr<LocationClient>& client,
                                 const std::string& identifier) {
  platform::MutexLock lock(mutex());
  if (!client->attached) {
    return;
  }
  // Regions belong to the app, not to a manager, so any attached manager removes any region by
  // identifier.
  d_.regions.erase(
      std::remove_if(d_.regions.begin(), d_.regions.end(),
                     [&](const Region& entry) { return entry.region.identifier() == identifier; }),
      d_.regions.end());
}

std::vector<CircularRegion> SimLocation::monitoredRegions() const {
  platform::MutexLock lock(mutex());
  std::vector<CircularRegion> regions;
  // Copies the regions without their inside states.
  for (const auto& entry : d_.regions) {
    regions.push_back(entry.region);
  }
  return regions;
}

}  // namespace platform::sim
