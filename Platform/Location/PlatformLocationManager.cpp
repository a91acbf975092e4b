#include "Platform/Location/PlatformLocationManager.hpp"

#include <utility>

#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

PlatformLocationManager::PlatformLocationManager(LocationManagerDelegate* delegate)
    : client_(std::make_shared<sim::LocationClient>()) {
  client_->owner = this;
  client_->delegate = delegate;
  sim::SimWorld::sharedState().location().registerClient(client_);
}

PlatformLocationManager::~PlatformLocationManager() {
  sim::SimWorld::sharedState().location().detachClient(client_);
}

void PlatformLocationManager::setDelegate(LocationManagerDelegate* delegate) {
  sim::SimWorld::sharedState().location().configureClient(
      client_, [&](sim::LocationClient& c) { c.delegate = delegate; });
}

LocationManagerDelegate* PlatformLocationManager::delegate() const {
  return sim::SimWorld::sharedState().location().readClient<LocationManagerDelegate*>(
      client_, [](const sim::LocationClient& c) { return c.delegate; });
}

void PlatformLocationManager::setDesiredAccuracy(double accuracy) {
  sim::SimWorld::sharedState().location().configureClient(
      client_, [&](sim::LocationClient& c) { c.desiredAccuracy = accuracy; });
}

double PlatformLocationManager::desiredAccuracy() const {
  return sim::SimWorld::sharedState().location().readClient<double>(
      client_, [](const sim::LocationClient& c) { return c.desiredAccuracy; });
}

void PlatformLocationManager::setDistanceFilter(double metres) {
  sim::SimWorld::sharedState().location().configureClient(client_, [&](sim::LocationClient& c) {
    c.distanceFilter = metres > 0 ? metres : kDistanceFilterNone;
  });
}

double PlatformLocationManager::distanceFilter() const {
  return sim::SimWorld::sharedState().location().readClient<double>(
      client_, [](const sim::LocationClient& c) { return c.distanceFilter; });
}

void PlatformLocationManager::setActivityType(ActivityType type) {
  sim::SimWorld::sharedState().location().configureClient(
      client_, [&](sim::LocationClient& c) { c.activityType = type; });
}

ActivityType PlatformLocationManager::activityType() const {
  return sim::SimWorld::sharedState().location().readClient<ActivityType>(
      client_, [](const sim::LocationClient& c) { return c.activityType; });
}

void PlatformLocationManager::setPausesLocationUpdatesAutomatically(bool value) {
  sim::SimWorld::sharedState().location().configureClient(client_, [&](sim::LocationClient& c) {
    c.pausesAutomatically = value;
    c.stillSince.reset();
  });
}

bool PlatformLocationManager::pausesLocationUpdatesAutomatically() const {
  return sim::SimWorld::sharedState().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.pausesAutomatically; });
}

void PlatformLocationManager::setAllowsBackgroundLocationUpdates(bool value) {
  sim::SimWorld::sharedState().location().configureClient(
      client_, [&](sim::LocationClient& c) { c.allowsBackground = value; });
}

bool PlatformLocationManager::allowsBackgroundLocationUpdates() const {
  return sim::SimWorld::sharedState().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.allowsBackground; });
}

void PlatformLocationManager::setShowsBackgroundLocationIndicator(bool value) {
  sim::SimWorld::sharedState().location().configureClient(
      client_, [&](sim::LocationClient& c) { c.showsIndicator = value; });
}

bool PlatformLocationManager::showsBackgroundLocationIndicator() const {
  return sim::SimWorld::sharedState().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.showsIndicator; });
}

std::optional<LocationFix> PlatformLocationManager::location() const {
  return sim::SimWorld::sharedState().location().visibleLocation();
}

void PlatformLocationManager::startUpdatingLocation() {
  sim::SimWorld::sharedState().location().startUpdating(client_);
}

void PlatformLocationManager::stopUpdatingLocation() {
  sim::SimWorld::sharedState().location().stopUpdating(client_);
}

bool PlatformLocationManager::isUpdatingLocation() const {
  return sim::SimWorld::sharedState().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.updating; });
}

void PlatformLocationManager::requestLocation() {
  sim::SimWorld::sharedState().location().requestLocation(client_);
}

bool PlatformLocationManager::hasPendingRequest() const {
  return sim::SimWorld::sharedState().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.pendingRequest; });
}

void PlatformLocationManager::startMonitoringSignificantLocationChanges() {
  sim::SimWorld::sharedState().location().startSignificantChanges(client_);
}

void PlatformLocationManager::stopMonitoringSignificantLocationChanges() {
  sim::SimWorld::sharedState().location().stopSignificantChanges(client_);
}

bool PlatformLocationManager::isMonitoringSignificantLocationChanges() const {
  return sim::SimWorld::sharedState().location().readClient<bool>(
      client_, [](const sim::LocationClient& c) { return c.significantChanges; });
}

bool PlatformLocationManager::significantLocationChangeMonitoringAvailable() {
  return true;
}

void PlatformLocationManager::startMonitoringForRegion(const CircularRegion& region) {
  sim::SimWorld::sharedState().location().startMonitoring(client_, region);
}

void PlatformLocationManager::stopMonitoringForRegion(const CircularRegion& region) {
  sim::SimWorld::sharedState().location().stopMonitoring(client_, region.identifier());
}

std::vector<CircularRegion> PlatformLocationManager::monitoredRegions() const {
  return sim::SimWorld::sharedState().location().monitoredRegions();
}

bool PlatformLocationManager::isRegionMonitoringAvailable() {
  return true;
}

LocationAuthorizationStatus PlatformLocationManager::authorizationStatus() {
  return sim::SimWorld::sharedState().permission().effectiveAuthorization();
}

bool PlatformLocationManager::locationServicesEnabled() {
  return sim::SimWorld::sharedState().permission().locationServicesEnabled();
}

AccuracyAuthorization PlatformLocationManager::accuracyAuthorization() const {
  return sim::SimWorld::sharedState().permission().accuracyAuthorization();
}

void PlatformLocationManager::requestWhenInUseAuthorization() {
  sim::SimWorld::sharedState().permission().requestAuthorization(client_, false);
}

void PlatformLocationManager::requestAlwaysAuthorization() {
  sim::SimWorld::sharedState().permission().requestAuthorization(client_, true);
}

void PlatformLocationManager::requestTemporaryFullAccuracyAuthorization(
    const std::string& /*purposeKey*/, std::function<void(std::optional<Error>)> completion) {
  sim::SimWorld::sharedState().permission().requestTemporaryFullAccuracy(client_,
                                                                         std::move(completion));
}

}  // namespace platform
