/*
 * Each manager owns one client record registered with the simulated world's location state. Every
 * setter changes the record through `configureClient` with a lambda, and every getter reads it
 * through `readClient`, so the manager never touches the record directly. Position, monitored
 * regions and authorization are asked of the world without the record, so every manager sees the
 * same answers. Updates, one-shot requests, region monitoring and permission prompts all pass the
 * record, which is how results reach this manager's delegate.
 */
#include "Platform/Location/PlatformLocationManager.hpp"

#include <utility>

#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

using sim::world;

PlatformLocationManager::PlatformLocationManager(LocationManagerDelegate* delegate)
    : client_(std::make_shared<sim::LocationClient>()) {
  // Owner and delegate are set before registration, so the record is complete when the world first
  // sees it.
  client_->owner = this;
  client_->delegate = delegate;
  world().location().registerClient(client_);
}

PlatformLocationManager::~PlatformLocationManager() {
  // Detaching removes the record from the world; the delegate is not told.
  world().location().detachClient(client_);
}

void PlatformLocationManager::setDelegate(LocationManagerDelegate* delegate) {
  // The lambda captures `delegate` by reference, so it depends on `configureClient` running it
  // before returning.
  world().location().configureClient(client_,
                                     [&](sim::LocationClient& c) { c.delegate = delegate; });
}

LocationManagerDelegate* PlatformLocationManager::delegate() const {
  return world().location().readClient<LocationManagerDelegate*>(
      client_, [](const sim::LocationClient& c) { return c.delegate; });
}

void PlatformLocationManager::setDesiredAccuracy(double accuracy) {
  world().location().configureClient(client_,
                                     [&](sim::LocationClient& c) { c.desiredAccuracy = accuracy; });
}

double PlatformLocationManager::desiredAccuracy() const {
  return world().location().readClient<double>(
      client_, [](const sim::LocationClient& c) { return c.desiredAccuracy; });
}

void PlatformLocationManager::setDistanceFilter(double metres) {
  world().location().configureClient(client_, [&](sim::LocationClient& c) {
    // Zero, negative and NaN all fail `> 0` and are stored as kDistanceFilterNone (-1):
    // setDistanceFilter(0) reads back -1, while 25 reads back 25.
    c.distanceFilter = metres > 0 ? metres : kDistanceFilterNone;
  });
}

double PlatformLocationManager::distanceFilter() const {
  return world().location().readClient<double>(
      client_, [](const sim::LocationClient& c) { return c.distanceFilter; });
}

void PlatformLocationManager::setActivityType(ActivityType type) {
  world().location().configureClient(client_,
                                     [&](sim::LocationClient& c) { c.activityType = type; });
}

ActivityType PlatformLocationManager::activityType() const {
  return world().location().readClient<ActivityType>(
      client_, [](const sim::LocationClient& c) { return c.activityType; });
}

void PlatformLocationManager::setPausesLocationUpdatesAutomatically(bool value) {
  world().location().configureClient(client_, [&](sim::LocationClient& c) {
    c.pausesAutomatically = value;
    // `stillSince` is cleared on every call, even when the value does not change.
    c.stillSince.reset();
  });
}

bool PlatformLocationManager::pausesLocationUpdatesAutomatically() const {
  return world().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.pausesAutomatically; });
}

void PlatformLocationManager::setAllowsBackgroundLocationUpdates(bool value) {
  world().location().configureClient(client_,
                                     [&](sim::LocationClient& c) { c.allowsBackground = value; });
}

bool PlatformLocationManager::allowsBackgroundLocationUpdates() const {
  return world().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.allowsBackground; });
}

void PlatformLocationManager::setShowsBackgroundLocationIndicator(bool value) {
  world().location().configureClient(client_,
                                     [&](sim::LocationClient& c) { c.showsIndicator = value; });
}

bool PlatformLocationManager::showsBackgroundLocationIndicator() const {
  return world().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.showsIndicator; });
}

std::optional<LocationFix> PlatformLocationManager::location() const {
  // Not per manager: every manager of the app gets the same fix from the world.
  return world().location().visibleLocation();
}

void PlatformLocationManager::startUpdatingLocation() {
  world().location().startUpdating(client_);
}

void PlatformLocationManager::stopUpdatingLocation() {
  world().location().stopUpdating(client_);
}

bool PlatformLocationManager::isUpdatingLocation() const {
  return world().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.updating; });
}

void PlatformLocationManager::requestLocation() {
  world().location().requestLocation(client_);
}

bool PlatformLocationManager::hasPendingRequest() const {
  return world().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.pendingRequest; });
}

void PlatformLocationManager::startMonitoringSignificantLocationChanges() {
  world().location().startSignificantChanges(client_);
}

void PlatformLocationManager::stopMonitoringSignificantLocationChanges() {
  world().location().stopSignificantChanges(client_);
}

bool PlatformLocationManager::isMonitoringSignificantLocationChanges() const {
  return world().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.significantChanges; });
}

// A constant: nothing is asked of the world.
bool PlatformLocationManager::significantLocationChangeMonitoringAvailable() {
  return true;
}

void PlatformLocationManager::startMonitoringForRegion(const CircularRegion& region) {
  world().location().startMonitoring(client_, region);
}

void PlatformLocationManager::stopMonitoringForRegion(const CircularRegion& region) {
  // Only the identifier is passed, so any monitored region with that identifier stops, whatever
  // its centre and radius.
  world().location().stopMonitoring(client_, region.identifier());
}

std::vector<CircularRegion> PlatformLocationManager::monitoredRegions() const {
  // The app-wide list, including regions started by other managers.
  return world().location().monitoredRegions();
}

bool PlatformLocationManager::isRegionMonitoringAvailable() {
  return true;
}

LocationAuthorizationStatus PlatformLocationManager::authorizationStatus() {
  // Static and app-wide; no manager record is involved.
  return world().permission().effectiveAuthorization();
}

bool PlatformLocationManager::locationServicesEnabled() {
  return world().permission().locationServicesEnabled();
}

AccuracyAuthorization PlatformLocationManager::accuracyAuthorization() const {
  return world().permission().accuracyAuthorization();
}

void PlatformLocationManager::requestWhenInUseAuthorization() {
  // The flag chooses the request: false asks for when-in-use, true for always.
  world().permission().requestAuthorization(client_, false);
}

void PlatformLocationManager::requestAlwaysAuthorization() {
  world().permission().requestAuthorization(client_, true);
}

// `purposeKey` is ignored; only the completion is handed on, moved into the world's permission
// state along with this manager's record.
void PlatformLocationManager::requestTemporaryFullAccuracyAuthorization(
    const std::string& /*purposeKey*/, std::function<void(std::optional<Error>)> completion) {
  world().permission().requestTemporaryFullAccuracy(client_, std::move(completion));
}

}  // namespace platform
