#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Location/CircularRegion.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Sim/SimClients.hpp"

namespace platform::sim {

class WorldState;

// The simulated location service: the device's position as fixes arrive, the
// location managers registered with it, the app's monitored regions (kept
// across a simulated restart) and significant-change monitoring. Decides which
// manager hears which fix, region crossing and failure. Part of WorldState,
// behind its lock; every callback is posted to the main loop.
class SimLocation {
 public:
  struct Region {
    CircularRegion region;
    // -1 unknown, 0 outside, 1 inside.
    int inside = -1;
  };
  struct RegionCrossing {
    CircularRegion region;
    bool entered = false;
  };
  // Everything a reset puts back.
  struct Data {
    std::optional<LocationFix> lastFix;
    std::optional<std::pair<double, double>> truth;
    double truthTime = 0;
    std::vector<std::weak_ptr<LocationClient>> clients;
    std::vector<Region> regions;
    std::vector<RegionCrossing> pendingCrossings;
    bool significantArmed = false;
    std::optional<std::pair<double, double>> significantArmAnchor;
    bool relaunchPosted = false;
    bool crossingsPosted = false;
    bool reception = true;
    std::optional<LocationFix> cachedFix;
    // Fixes still to come in the batch under way.
    int batchLeft = 0;
  };
  using LocationCall = std::function<void(LocationManagerDelegate&, PlatformLocationManager&)>;

  explicit SimLocation(WorldState& world);
  SimLocation(const SimLocation&) = delete;
  SimLocation& operator=(const SimLocation&) = delete;

  // An error of the location domain.
  static Error error(int64_t code, const std::string& message);

  // Position.
  void feedFix(const LocationFix& fix, double trueLatitude, double trueLongitude) EXCLUDES(mutex());
  std::optional<LocationFix> lastFix() const EXCLUDES(mutex());
  std::optional<std::pair<double, double>> truePosition() const EXCLUDES(mutex());
  std::optional<LocationFix> visibleLocation() const EXCLUDES(mutex());
  // The device is truly there, without a fix: motion follows, managers hear
  // nothing and regions wait for the next fix.
  void feedTruth(double trueLatitude, double trueLongitude) EXCLUDES(mutex());
  // Without reception no fix reaches a manager (fed fixes only move the
  // truth); a manager that wants one hears the location-unknown error
  // kLocationUnknownTimeout seconds after reception was lost or after it
  // asked, whichever is later, and a one-shot request ends with it.
  void setReception(bool receiving) EXCLUDES(mutex());
  bool reception() const EXCLUDES(mutex());
  // The next manager to start updates hears `fix` first.
  void offerCachedFix(const LocationFix& fix) EXCLUDES(mutex());
  // The next `count` fixes reach each manager in one callback.
  void batchNextFixes(int count) EXCLUDES(mutex());

  // Location clients.
  void registerClient(const std::shared_ptr<LocationClient>& client) EXCLUDES(mutex());
  void detachClient(const std::shared_ptr<LocationClient>& client) EXCLUDES(mutex());
  void configureClient(const std::shared_ptr<LocationClient>& client,
                       const std::function<void(LocationClient&)>& change) EXCLUDES(mutex());
  template <class T>
  T readClient(const std::shared_ptr<LocationClient>& client,
               const std::function<T(const LocationClient&)>& read) const EXCLUDES(mutex()) {
    platform::MutexLock lock(mutex());
    return read(*client);
  }
  void startUpdating(const std::shared_ptr<LocationClient>& client) EXCLUDES(mutex());
  void stopUpdating(const std::shared_ptr<LocationClient>& client) EXCLUDES(mutex());
  void requestLocation(const std::shared_ptr<LocationClient>& client) EXCLUDES(mutex());
  void startSignificantChanges(const std::shared_ptr<LocationClient>& client) EXCLUDES(mutex());
  void stopSignificantChanges(const std::shared_ptr<LocationClient>& client) EXCLUDES(mutex());
  void startMonitoring(const std::shared_ptr<LocationClient>& client, const CircularRegion& region)
      EXCLUDES(mutex());
  void stopMonitoring(const std::shared_ptr<LocationClient>& client, const std::string& identifier)
      EXCLUDES(mutex());
  std::vector<CircularRegion> monitoredRegions() const EXCLUDES(mutex());

  // For the other parts, with the lock held.
  Data resetLocked() REQUIRES(mutex());
  void detachAllLocked() REQUIRES(mutex());
  std::vector<std::shared_ptr<LocationClient>> liveClientsLocked() REQUIRES(mutex());
  void postToClient(const std::shared_ptr<LocationClient>& client, LocationCall call);
  void postToAllClientsLocked(const LocationCall& call) REQUIRES(mutex());
  // Whether a manager keeps a background app awake with its updates.
  bool keepsAwakeLocked() const REQUIRES(mutex());
  // The process ends: significant-change monitoring stays armed from here if
  // any manager had it on.
  void rememberSignificantChangesLocked() REQUIRES(mutex());
  // A new process starts.
  void launchedLocked() REQUIRES(mutex());
  // Crossings that relaunched the app and were not handed out yet.
  bool crossingsWaitingLocked() const REQUIRES(mutex());
  void deliverPendingCrossingsLocked() REQUIRES(mutex());

 private:
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex());
  // Every manager hears the crossing.
  void postCrossingLocked(const RegionCrossing& crossing) REQUIRES(mutex());
  void moveTruthLocked(double trueLatitude, double trueLongitude, double speed) REQUIRES(mutex());
  // The speed the device truly moves at: the fix's own, else the pace of its
  // true positions.
  double trueSpeedLocked(const LocationFix& fix, double trueLatitude, double trueLongitude,
                         double t) const REQUIRES(mutex());
  // Updates each monitored region's inside state and answers the crossings a
  // manager asked to hear.
  std::vector<RegionCrossing> crossRegionsLocked(double trueLatitude, double trueLongitude)
      REQUIRES(mutex());
  // With the app ended: keeps the crossings for the next process and answers
  // whether they (or a significant change) must relaunch it now.
  bool holdForRelaunchLocked(const std::vector<RegionCrossing>& crossings, double trueLatitude,
                             double trueLongitude) REQUIRES(mutex());
  // A manager that pauses automatically pauses after kPauseDelay of stillness.
  void pauseIfStillLocked(const std::shared_ptr<LocationClient>& client, double speed, double t)
      REQUIRES(mutex());
  // With the app running: the fix to each manager that should hear it, and
  // the crossings.
  void deliverLocked(const LocationFix& fix, double speed,
                     const std::vector<RegionCrossing>& crossings, double trueLatitude,
                     double trueLongitude, double t) REQUIRES(mutex());
  // Starts the location-unknown timeout of a manager that wants a fix.
  void armUnknownLocked(const std::shared_ptr<LocationClient>& client) REQUIRES(mutex());
  void onLocationUnknown(const std::weak_ptr<LocationClient>& weak, uint64_t generation)
      EXCLUDES(mutex());
  bool wantsFixLocked(const LocationClient& client) const REQUIRES(mutex());
  void postFixes(const std::shared_ptr<LocationClient>& client, std::vector<LocationFix> fixes);
  bool regionEventsAllowedLocked() const REQUIRES(mutex());
  bool standardAllowedLocked(const LocationClient& client) const REQUIRES(mutex());
  LocationFix visibleFixLocked(const LocationFix& fix, double desiredAccuracy) const
      REQUIRES(mutex());

  WorldState& world_;
  Data d_ GUARDED_BY(mutex());
};

}  // namespace platform::sim
