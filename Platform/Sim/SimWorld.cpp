/*
 * Forwards the simulated world's test controls. The one shared SimWorld owns a WorldState, and
 * each setter and query below passes straight to the part that holds that value: location,
 * permission, motion, sensors, network, device, lifecycle or wake-ups. Those parts lock the world
 * themselves, so nothing here takes a lock or keeps state of its own.
 */
#include "Platform/Sim/SimWorld.hpp"

#include <utility>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform::sim {

// The single SimWorld is built on the first call through LeakedSingleton and returned to every
// caller after that.
SimWorld& SimWorld::shared() {
  return platform::LeakedSingleton<SimWorld>::instance(
      [] { return std::unique_ptr<SimWorld>(new SimWorld()); });
}

// The WorldState is made once here and lives as long as this SimWorld; every method below reaches
// one of its parts.
SimWorld::SimWorld() : state_(std::make_unique<WorldState>()) {}

// Acts on the shared instance whatever object it is called through, by calling WorldState::reset
// on it.
void SimWorld::resetForTesting() {
  shared().state_->reset();
}

// The fix's own coordinates serve as the true position, so this reports a fix with no error.
void SimWorld::feedFix(const LocationFix& fix) {
  state_->location().feedFix(fix, fix.latitude, fix.longitude);
}

// Passing a separate truth lets a test feed a fix that lies away from where the device really is.
void SimWorld::feedFix(const LocationFix& fix, double trueLatitude, double trueLongitude) {
  state_->location().feedFix(fix, trueLatitude, trueLongitude);
}

void SimWorld::feedTruth(double trueLatitude, double trueLongitude) {
  state_->location().feedTruth(trueLatitude, trueLongitude);
}

void SimWorld::setReception(bool receiving) {
  state_->location().setReception(receiving);
}

bool SimWorld::reception() const {
  return state_->location().reception();
}

void SimWorld::offerCachedFix(const LocationFix& fix) {
  state_->location().offerCachedFix(fix);
}

void SimWorld::batchNextFixes(int count) {
  state_->location().batchNextFixes(count);
}

std::optional<LocationFix> SimWorld::lastFix() const {
  return state_->location().lastFix();
}

std::optional<std::pair<double, double>> SimWorld::truePosition() const {
  return state_->location().truePosition();
}

void SimWorld::setAuthorization(LocationAuthorizationStatus status) {
  state_->permission().setAuthorization(status);
}

// Returns the raw status: turning location services off leaves this unchanged, while the effective
// status becomes denied.
LocationAuthorizationStatus SimWorld::authorization() const {
  return state_->permission().rawAuthorization();
}

void SimWorld::setAccuracyAuthorization(AccuracyAuthorization accuracy) {
  state_->permission().setAccuracyAuthorization(accuracy);
}

AccuracyAuthorization SimWorld::accuracyAuthorization() const {
  return state_->permission().accuracyAuthorization();
}

void SimWorld::setLocationServicesEnabled(bool enabled) {
  state_->permission().setLocationServicesEnabled(enabled);
}

bool SimWorld::locationServicesEnabled() const {
  return state_->permission().locationServicesEnabled();
}

void SimWorld::setPromptAnswer(LocationAuthorizationStatus answer) {
  state_->permission().setPromptAnswer(answer);
}

void SimWorld::setUpgradePromptAnswer(LocationAuthorizationStatus answer) {
  state_->permission().setUpgradePromptAnswer(answer);
}

int SimWorld::promptsShown() const {
  return state_->permission().promptsShown();
}

void SimWorld::setPromptDelay(double seconds) {
  state_->permission().setPromptDelay(seconds);
}

void SimWorld::setTemporaryFullAccuracyAnswer(bool grant) {
  state_->permission().setTemporaryFullAccuracyAnswer(grant);
}

void SimWorld::setActivity(const MotionActivity& activity) {
  state_->motion().setActivity(activity);
}

void SimWorld::followSpeed() {
  state_->motion().followSpeed();
}

bool SimWorld::activityFollowsSpeed() const {
  return state_->motion().activityFollowsSpeed();
}

std::optional<MotionActivity> SimWorld::activity() const {
  return state_->motion().activity();
}

void SimWorld::setMotionActivityAvailable(bool available) {
  state_->motion().setMotionActivityAvailable(available);
}

bool SimWorld::motionActivityAvailable() const {
  return state_->motion().motionActivityAvailable();
}

void SimWorld::setMotionAuthorized(bool authorized) {
  state_->motion().setMotionAuthorized(authorized);
}

bool SimWorld::motionAuthorized() const {
  return state_->motion().motionAuthorized();
}

// Availability is checked only when a sensor starts; a sensor already running keeps sampling after
// its kind is switched off.
void SimWorld::setSensorAvailable(MotionSensorKind kind, bool available) {
  state_->sensors().setSensorAvailable(kind, available);
}

bool SimWorld::sensorAvailable(MotionSensorKind kind) const {
  return state_->sensors().sensorAvailable(kind);
}

void SimWorld::setDeviceMotionAvailable(bool available) {
  state_->sensors().setDeviceMotionAvailable(available);
}

bool SimWorld::deviceMotionAvailable() const {
  return state_->sensors().deviceMotionAvailable();
}

// Applies from the next tick of every running sensor: accelerometer samples gain uniform offsets
// in -1.5..1.5, gyroscope noise becomes 3.0 and magnetometer noise 5.0.
void SimWorld::setShaking(bool shaking) {
  state_->sensors().setShaking(shaking);
}

// Also restarts the stream count, so sensors started afterwards produce the same samples on every
// run with this seed.
void SimWorld::setSensorSeed(uint64_t seed) {
  state_->sensors().setSensorSeed(seed);
}

void SimWorld::setNetwork(NetworkType network) {
  state_->network().setNetwork(network);
}

NetworkType SimWorld::network() const {
  return state_->network().network();
}

void SimWorld::setBattery(float level, BatteryState state) {
  state_->device().setBattery(level, state);
}

float SimWorld::batteryLevel() const {
  return state_->device().batteryLevel();
}

BatteryState SimWorld::batteryState() const {
  return state_->device().batteryState();
}

void SimWorld::setLowPowerMode(bool enabled) {
  state_->device().setLowPowerMode(enabled);
}

bool SimWorld::lowPowerMode() const {
  return state_->device().lowPowerMode();
}

void SimWorld::setInfoDictionary(const Dictionary& info) {
  state_->device().setInfoDictionary(info);
}

Dictionary SimWorld::infoDictionary() const {
  return state_->device().infoDictionary();
}

void SimWorld::setNotificationPromptAnswer(bool allow) {
  state_->device().setNotificationPromptAnswer(allow);
}

void SimWorld::setOpensOtherURLs(bool opens) {
  state_->device().setOpensOtherURLs(opens);
}

std::vector<std::string> SimWorld::openedURLs() const {
  return state_->device().openedURLs();
}

AppLifecycle SimWorld::lifecycle() const {
  return state_->lifecycle().state();
}

void SimWorld::sendToBackground() {
  state_->lifecycle().sendToBackground();
}

void SimWorld::bringToForeground() {
  state_->lifecycle().bringToForeground();
}

void SimWorld::suspend() {
  state_->lifecycle().suspend();
}

void SimWorld::terminate() {
  state_->lifecycle().terminate();
}

void SimWorld::relaunch(const LaunchOptions& options) {
  state_->lifecycle().relaunch(options);
}

void SimWorld::setRelaunchHandler(std::function<void(const LaunchOptions&)> handler) {
  state_->lifecycle().setRelaunchHandler(std::move(handler));
}

LaunchOptions SimWorld::lastLaunch() const {
  return state_->lifecycle().lastLaunch();
}

void SimWorld::setBackgroundTimeAllowance(double seconds) {
  state_->lifecycle().setBackgroundTimeAllowance(seconds);
}

void SimWorld::setAutoSuspend(bool enabled) {
  state_->lifecycle().setAutoSuspend(enabled);
}

// An ordinary wake-up, not forced: nothing happens unless the app is configured, in the background
// or suspended, and not in low-power mode. The task ids that fire returns are dropped.
void SimWorld::backgroundWakeUp() {
  state_->wakeUps().fire(false);
}

}  // namespace platform::sim
