#include "Platform/Sim/SimWorld.hpp"

#include <utility>

#include "Platform/Sim/WorldState.hpp"

namespace platform::sim {

SimWorld& SimWorld::shared() {
  static SimWorld* world = new SimWorld();
  return *world;
}

SimWorld::SimWorld() : state_(std::make_unique<WorldState>()) {}

void SimWorld::resetForTesting() {
  shared().state_->reset();
}

void SimWorld::feedFix(const LocationFix& fix) {
  state_->feedFix(fix, fix.latitude, fix.longitude);
}

void SimWorld::feedFix(const LocationFix& fix, double trueLatitude, double trueLongitude) {
  state_->feedFix(fix, trueLatitude, trueLongitude);
}

std::optional<LocationFix> SimWorld::lastFix() const {
  return state_->lastFix();
}

std::optional<std::pair<double, double>> SimWorld::truePosition() const {
  return state_->truePosition();
}

void SimWorld::setAuthorization(LocationAuthorizationStatus status) {
  state_->setAuthorization(status);
}

LocationAuthorizationStatus SimWorld::authorization() const {
  return state_->rawAuthorization();
}

void SimWorld::setAccuracyAuthorization(AccuracyAuthorization accuracy) {
  state_->setAccuracyAuthorization(accuracy);
}

AccuracyAuthorization SimWorld::accuracyAuthorization() const {
  return state_->accuracyAuthorization();
}

void SimWorld::setLocationServicesEnabled(bool enabled) {
  state_->setLocationServicesEnabled(enabled);
}

bool SimWorld::locationServicesEnabled() const {
  return state_->locationServicesEnabled();
}

void SimWorld::setPromptAnswer(LocationAuthorizationStatus answer) {
  state_->setPromptAnswer(answer);
}

void SimWorld::setUpgradePromptAnswer(LocationAuthorizationStatus answer) {
  state_->setUpgradePromptAnswer(answer);
}

int SimWorld::promptsShown() const {
  return state_->promptsShown();
}

void SimWorld::setPromptDelay(double seconds) {
  state_->setPromptDelay(seconds);
}

void SimWorld::setTemporaryFullAccuracyAnswer(bool grant) {
  state_->setTemporaryFullAccuracyAnswer(grant);
}

void SimWorld::setActivity(const MotionActivity& activity) {
  state_->setActivity(activity);
}

void SimWorld::followSpeed() {
  state_->followSpeed();
}

bool SimWorld::activityFollowsSpeed() const {
  return state_->activityFollowsSpeed();
}

std::optional<MotionActivity> SimWorld::activity() const {
  return state_->activity();
}

void SimWorld::setMotionActivityAvailable(bool available) {
  state_->setMotionActivityAvailable(available);
}

bool SimWorld::motionActivityAvailable() const {
  return state_->motionActivityAvailable();
}

void SimWorld::setMotionAuthorized(bool authorized) {
  state_->setMotionAuthorized(authorized);
}

bool SimWorld::motionAuthorized() const {
  return state_->motionAuthorized();
}

void SimWorld::setSensorAvailable(MotionSensorKind kind, bool available) {
  state_->setSensorAvailable(kind, available);
}

bool SimWorld::sensorAvailable(MotionSensorKind kind) const {
  return state_->sensorAvailable(kind);
}

void SimWorld::setDeviceMotionAvailable(bool available) {
  state_->setDeviceMotionAvailable(available);
}

bool SimWorld::deviceMotionAvailable() const {
  return state_->deviceMotionAvailable();
}

void SimWorld::setShaking(bool shaking) {
  state_->setShaking(shaking);
}

void SimWorld::setSensorSeed(uint64_t seed) {
  state_->setSensorSeed(seed);
}

void SimWorld::setNetwork(NetworkType network) {
  state_->setNetwork(network);
}

NetworkType SimWorld::network() const {
  return state_->network();
}

void SimWorld::setBattery(float level, BatteryState state) {
  state_->setBattery(level, state);
}

float SimWorld::batteryLevel() const {
  return state_->batteryLevel();
}

BatteryState SimWorld::batteryState() const {
  return state_->batteryState();
}

void SimWorld::setLowPowerMode(bool enabled) {
  state_->setLowPowerMode(enabled);
}

bool SimWorld::lowPowerMode() const {
  return state_->lowPowerMode();
}

void SimWorld::setInfoDictionary(const Dictionary& info) {
  state_->setInfoDictionary(info);
}

Dictionary SimWorld::infoDictionary() const {
  return state_->infoDictionary();
}

void SimWorld::setNotificationPromptAnswer(bool allow) {
  state_->setNotificationPromptAnswer(allow);
}

void SimWorld::setOpensOtherURLs(bool opens) {
  state_->setOpensOtherURLs(opens);
}

std::vector<std::string> SimWorld::openedURLs() const {
  return state_->openedURLs();
}

AppLifecycle SimWorld::lifecycle() const {
  return state_->lifecycle();
}

void SimWorld::sendToBackground() {
  state_->sendToBackground();
}

void SimWorld::bringToForeground() {
  state_->bringToForeground();
}

void SimWorld::suspend() {
  state_->suspend();
}

void SimWorld::terminate() {
  state_->terminate();
}

void SimWorld::relaunch(const LaunchOptions& options) {
  state_->relaunch(options);
}

void SimWorld::setRelaunchHandler(std::function<void(const LaunchOptions&)> handler) {
  state_->setRelaunchHandler(std::move(handler));
}

LaunchOptions SimWorld::lastLaunch() const {
  return state_->lastLaunch();
}

void SimWorld::setBackgroundTimeAllowance(double seconds) {
  state_->setBackgroundTimeAllowance(seconds);
}

void SimWorld::setAutoSuspend(bool enabled) {
  state_->setAutoSuspend(enabled);
}

void SimWorld::backgroundWakeUp() {
  state_->fireFetch();
}

}  // namespace platform::sim
