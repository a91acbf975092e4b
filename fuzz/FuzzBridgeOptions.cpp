// A script value as the bridge receives it for an option dictionary, handed
// to every method that reads one: geofences, position and watch options, log
// queries, set-up params and a location to insert, on a new module over the
// engine on the simulated device. A fix with a number that is not finite,
// which nothing may take, then a good fix and a minute of time let the
// requests it started answer. Options of the wrong kind are refused or
// warned about, never a crash, and no call is answered twice; a geofence the
// builder accepts is one the record's own check accepts.
//
// The engine is created once for the run: a fresh one per input costs more
// than the rest of the input. Each input starts from the default
// configuration, a stopped engine and empty stores instead.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/GXLocationManager.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "RNTrailkeep/RNTrailkeep.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

namespace {

using platform::Dictionary;
using Reply = rn::RCTResponseSenderBlock;

// The success and failure replies of one call; answering both, or one
// twice, is a fault the fuzzer reports.
class Replies {
 public:
  Reply success() const { return side(true); }
  Reply failure() const { return side(false); }
  bool succeeded() const { return state_->succeeded; }

 private:
  struct State {
    // Replies may come from the engine's threads.
    std::atomic<int> answers{0};
    std::atomic<bool> succeeded{false};
  };
  Reply side(bool success) const {
    return Reply([state = state_, success](const Dictionary&) {
      if (++state->answers > 1) {
        std::abort();
      }
      state->succeeded = success;
    });
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Calls `method` with a fresh pair of replies and hands the pair back, to be
// read once the call has settled.
template <typename Method>
Replies call(const Method& method) {
  Replies replies;
  method(replies.success(), replies.failure());
  return replies;
}

// A device that may track: permission always, the location background mode.
void prepareDevice() {
  static const bool prepared = [] {
    auto& world = platform::sim::SimWorld::shared();
    world.setInfoDictionary({{"UIBackgroundModes", {"location", "fetch"}}});
    world.setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
    return true;
  }();
  (void)prepared;
}

platform::LocationFix fix() {
  platform::LocationFix fix;
  fix.latitude = 52.52;
  fix.longitude = 13.405;
  fix.horizontalAccuracy = 5;
  fix.verticalAccuracy = 3;
  fix.speed = 3.5;
  fix.course = 90;
  fix.timestamp = platform::Clock::shared().now();
  return fix;
}

// The good fix with latitude, longitude, accuracy or timestamp made NaN or
// infinite, chosen by `seed`.
platform::LocationFix nonFiniteFix(size_t seed) {
  platform::LocationFix spoiled = fix();
  double* fields[] = {&spoiled.latitude, &spoiled.longitude, &spoiled.horizontalAccuracy,
                      &spoiled.timestamp};
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  *fields[seed % 4] = values[(seed / 4) % 3];
  return spoiled;
}

// No fix, or one whose every number is finite.
template <typename Fix>
bool isFinite(const Fix& fix) {
  return !fix || (std::isfinite(fix->latitude) && std::isfinite(fix->longitude) &&
                  std::isfinite(fix->horizontalAccuracy) && std::isfinite(fix->timestamp));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& environment = fuzzsupport::FuzzEnvironment::shared();
  bool tooDeep = false;
  const Dictionary value = platform::parseWithinNesting(
      fuzzsupport::FuzzEnvironment::text(data, size), nullptr, &tooDeep);
  if (tooDeep || value.is_discarded()) {
    return 0;
  }
  prepareDevice();

  if (auto geofence = gx::RNTrailkeep::buildGeofence(value)) {
    // What the builder accepts, the store takes.
    if (geofence->invalidReason()) {
      std::abort();
    }
    (void)geofence->toDictionary();
  }

  auto module = std::make_shared<gx::RNTrailkeep>();
  call([&](Reply s, Reply f) { module->ready(value, s, f); });
  environment.settle();
  call([&](Reply s, Reply f) { module->configure(value, s, f); });
  call([&](Reply s, Reply f) { module->setConfig(value, s, f); });
  environment.settle();
  const Replies added = call([&](Reply s, Reply f) { module->addGeofence(value, s, f); });
  const Replies addedList = call([&](Reply s, Reply f) { module->addGeofences(value, s, f); });
  call([&](Reply s, Reply f) { module->getCurrentPosition(value, s, f); });
  call([&](Reply s, Reply f) { module->watchPosition(value, s, f); });
  call([&](Reply s, Reply f) { module->insertLocation(value, s, f); });
  call([&](Reply s, Reply f) { module->getLog(value, s, f); });
  environment.settle();

  // First a fix with one number no receiver measures, straight to the
  // engine's intake and its request managers: none may take it as a
  // position.
  auto& engine = gx::GXLocationManager::sharedInstance();
  const platform::LocationFix spoiled = nonFiniteFix(size);
  engine.didUpdateLocations(*engine.locationManager(), {spoiled});
  for (gx::LocationManager* manager :
       {&engine.currentPositionManager(), &engine.watchPositionManager(), &engine.stateManager()}) {
    manager->didUpdateLocations(*manager->locationManager(), {spoiled});
  }
  environment.settle();
  if (!isFinite(engine.lastLocation().get()) ||
      !isFinite(engine.currentPositionManager().lastLocation())) {
    std::abort();
  }

  platform::sim::SimWorld::shared().feedFix(fix());
  platform::MainLoop::shared().advance(60);
  environment.settle();

  // Back to where the next input starts; the stores are emptied only when
  // the input filled them, as emptying costs a write.
  call([&](Reply s, Reply f) { module->stopWatchPosition(s, f); });
  call([&](Reply s, Reply f) { module->stop(s, f); });
  call([&](Reply s, Reply f) { module->reset(value, s, f); });
  gx::GXConfig::sharedInstance().reset();
  environment.settle();
  if (added.succeeded() || addedList.succeeded()) {
    call([&](Reply s, Reply f) { module->removeGeofences(s, f); });
  }
  if (gx::GXLocationManager::sharedInstance().getCount() != 0) {
    call([&](Reply s, Reply f) { module->destroyLocations(s, f); });
  }
  environment.settle();
  return 0;
}
