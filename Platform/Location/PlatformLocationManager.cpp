#include "Platform/Location/PlatformLocationManager.hpp"

#include <utility>

#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

namespace {
sim::WorldState& world() {
  return sim::SimWorld::shared().state();
}
}  // namespace

PlatformLocationManager::PlatformLocationManager(LocationManagerDelegate* delegate)
    : client_(std::make_shared<sim::LocationClient>()) {
  client_->owner = this;
  client_->delegate = delegate;
  world().registerClient(client_);
}

PlatformLocationManager::~PlatformLocationManager() {
  world().detachClient(client_);
}

void PlatformLocationManager::setDelegate(LocationManagerDelegate* delegate) {
  world().configureClient(client_, [&](sim::LocationClient& c) { c.delegate = delegate; });
}

LocationManagerDelegate* PlatformLocationManager::delegate() const {
  return world().readClient<LocationManagerDelegate*>(
      client_, [](const sim::LocationClient& c) { return c.delegate; });
}

void PlatformLocationManager::setDesiredAccuracy(double accuracy) {
  world().configureClient(client_, [&](sim::LocationClient& c) { c.desiredAccuracy = accuracy; });
}

double PlatformLocationManager::desiredAccuracy() const {
  return world().readClient<double>(client_,
                                    [](const sim::LocationClient& c) { return c.desiredAccuracy; });
}

void PlatformLocationManager::setDistanceFilter(double metres) {
  world().configureClient(client_, [&](sim::LocationClient& c) {
    c.distanceFilter = metres > 0 ? metres : kDistanceFilterNone;
  });
}

double PlatformLocationManager::distanceFilter() const {
  return world().readClient<double>(client_,
                                    [](const sim::LocationClient& c) { return c.distanceFilter; });
}

void PlatformLocationManager::setActivityType(ActivityType type) {
  world().configureClient(client_, [&](sim::LocationClient& c) { c.activityType = type; });
}

ActivityType PlatformLocationManager::activityType() const {
  return world().readClient<ActivityType>(
      client_, [](const sim::LocationClient& c) { return c.activityType; });
}

void PlatformLocationManager::setPausesLocationUpdatesAutomatically(bool value) {
  world().configureClient(client_, [&](sim::LocationClient& c) {
    c.pausesAutomatically = value;
    c.stillSince.reset();
  });
}

bool PlatformLocationManager::pausesLocationUpdatesAutomatically() const {
  return world().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.pausesAutomatically; });
}

void PlatformLocationManager::setAllowsBackgroundLocationUpdates(bool value) {
  world().configureClient(client_, [&](sim::LocationClient& c) { c.allowsBackground = value; });
}

bool PlatformLocationManager::allowsBackgroundLocationUpdates() const {
  return world().readClient<bool>(client_,
                                  [](const sim::LocationClient& c) { return c.allowsBackground; });
}

void PlatformLocationManager::setShowsBackgroundLocationIndicator(bool value) {
  world().configureClient(client_, [&](sim::LocationClient& c) { c.showsIndicator = value; });
}

bool PlatformLocationManager::showsBackgroundLocationIndicator() const {
  return world().readClient<bool>(client_,
                                  [](const sim::LocationClient& c) { return c.showsIndicator; });
}

std::optional<LocationFix> PlatformLocationManager::location() const {
  return world().visibleLocation();
}

void PlatformLocationManager::startUpdatingLocation() {
  world().startUpdating(client_);
}

void PlatformLocationManager::stopUpdatingLocation() {
  world().stopUpdating(client_);
}

bool PlatformLocationManager::isUpdatingLocation() const {
  return world().readClient<bool>(client_, [](const sim::LocationClient& c) { return c.updating; });
}

void PlatformLocationManager::requestLocation() {
  world().requestLocation(client_);
}

bool PlatformLocationManager::hasPendingRequest() const {
  return world().readClient<bool>(client_,
                                  [](const sim::LocationClient& c) { return c.pendingRequest; });
}

void PlatformLocationManager::startMonitoringSignificantLocationChanges() {
  world().startSignificantChanges(client_);
}

void PlatformLocationManager::stopMonitoringSignificantLocationChanges() {
  world().stopSignificantChanges(client_);
}

bool PlatformLocationManager::isMonitoringSignificantLocationChanges() const {
  return world().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.significantChanges; });
}

bool PlatformLocationManager::significantLocationChangeMonitoringAvailable() {
  return true;
}

void PlatformLocationManager::startMonitoringForRegion(const CircularRegion& region) {
  world().startMonitoring(client_, region);
}

void PlatformLocationManager::stopMonitoringForRegion(const CircularRegion& region) {
  world().stopMonitoring(client_, region.identifier());
}

std::vector<CircularRegion> PlatformLocationManager::monitoredRegions() const {
  return world().monitoredRegions();
}

bool PlatformLocationManager::isRegionMonitoringAvailable() {
  return true;
}

LocationAuthorizationStatus PlatformLocationManager::authorizationStatus() {
  return world().effectiveAuthorization();
}

bool PlatformLocationManager::locationServicesEnabled() {
  return world().locationServicesEnabled();
}

AccuracyAuthorization PlatformLocationManager::accuracyAuthorization() const {
  return world().accuracyAuthorization();
}

void PlatformLocationManager::requestWhenInUseAuthorization() {
  world().requestAuthorization(client_, false);
}

void PlatformLocationManager::requestAlwaysAuthorization() {
  world().requestAuthorization(client_, true);
}

void PlatformLocationManager::requestTemporaryFullAccuracyAuthorization(
    const std::string& /*purposeKey*/, std::function<void(std::optional<Error>)> completion) {
  world().requestTemporaryFullAccuracy(client_, std::move(completion));
}

}  // namespace platform
