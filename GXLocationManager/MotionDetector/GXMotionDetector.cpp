/*
 * Implements the detector as a process-wide singleton that is never destroyed. It classifies
 * motion either from the platform's activity updates or from accelerometer samples combined with
 * the last handed-in speed, then hands the result to the engine's callback through the main queue.
 * Control calls go through `onMain`. `startDetection` sends a permission probe stamped with a
 * generation, and `onProbeAnswer` accepts that answer only while the generation is still current.
 * In accelerometer mode, samples fill `history_` and a repeating timer drains it through
 * `detectShaking`, `calculate` and `calculateMotionType`. Every platform handler holds a weak
 * pointer to `life_`, so deliveries that arrive after `detach` do nothing.
 */
#include "GXLocationManager/MotionDetector/GXMotionDetector.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace gx {

namespace {

// The bounds were single-precision values from the start; classifications
// compare against the widened numbers (0.3 is 0.30000001192092896), which
// decides the cases right at a bound.
constexpr double kDefaultMinimumSpeed = static_cast<double>(0.3f);
constexpr double kDefaultMaximumWalkingSpeed = static_cast<double>(2.5f);
constexpr double kDefaultMaximumRunningSpeed = static_cast<double>(7.5f);
constexpr double kMinimumWalkingAcceleration = static_cast<double>(1.1f);

// Process-wide atomics: the static setters may change a bound from any thread while a
// classification on main reads it, and `resetForTesting` restores the defaults.
std::atomic<double> gMinimumSpeed{kDefaultMinimumSpeed};
std::atomic<double> gMaximumWalkingSpeed{kDefaultMaximumWalkingSpeed};
std::atomic<double> gMaximumRunningSpeed{kDefaultMaximumRunningSpeed};

platform::Mutex gHardwareMutex;
// Empty until the first `motionHardwareAvailable` call, then holds the platform's answer until
// `resetForTesting` empties it again.
std::optional<bool> gHardwareAvailable GUARDED_BY(gHardwareMutex);

// Lists the set flags in a fixed order, e.g. walking and automotive give "{walking,automotive}". A
// comma goes in only once a name follows the opening brace, and an activity with no flag set gives
// "{}".
std::string describe(const platform::MotionActivity& activity) {
  std::string text = "{";
  auto flag = [&text](bool set, const char* name) {
    if (set) {
      if (text.size() > 1) {
        text += ",";
      }
      text += name;
    }
  };
  flag(activity.unknown, "unknown");
  flag(activity.stationary, "stationary");
  flag(activity.walking, "walking");
  flag(activity.running, "running");
  flag(activity.automotive, "automotive");
  flag(activity.cycling, "cycling");
  text += "}";
  return text;
}

}  // namespace

// The factory runs once. The new detector installs itself as the activity source before it is
// handed to the singleton holder.
GXMotionDetector& GXMotionDetector::sharedInstance() {
  return platform::LeakedSingleton<GXMotionDetector>::instance([] {
    std::unique_ptr<GXMotionDetector> made(new GXMotionDetector());
    // The detector is never destroyed, so the source's pointer owns nothing.
    GXMotionActivitySource::install(
        std::shared_ptr<const GXMotionActivitySource>(made.get(), [](const void*) {}));
    return made;
  });
}

// Detaching the retired detector first stops its timer and sensors and clears its callback, so
// nothing it started can classify or report after the reset.
void GXMotionDetector::resetForTesting() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (GXMotionDetector* old = platform::LeakedSingleton<GXMotionDetector>::retireForTesting()) {
    old->detach();
  }
  GXMotionActivitySource::install(nullptr);
  {
    platform::MutexLock lock(gHardwareMutex);
    gHardwareAvailable.reset();
  }
  gMinimumSpeed.store(kDefaultMinimumSpeed);
  gMaximumWalkingSpeed.store(kDefaultMaximumWalkingSpeed);
  gMaximumRunningSpeed.store(kDefaultMaximumRunningSpeed);
}

GXMotionDetector::GXMotionDetector()
    : accelerometerAvailable_(
          platform::MotionSensor::isAvailable(platform::MotionSensorKind::Accelerometer)) {}

GXMotionDetector::~GXMotionDetector() {
  detach();
}

void GXMotionDetector::detach() {
  // Resetting the shared flag expires every weak copy captured by handlers, so sample, activity,
  // probe and timer callbacks already queued return at their `life.expired()` check.
  life_.reset();
  if (shakeDetectingTimer_) {
    shakeDetectingTimer_->invalidate();
    shakeDetectingTimer_.reset();
  }
  accelerometer_.stopUpdates();
  if (motionActivityManager_) {
    motionActivityManager_->stopActivityUpdates();
  }
  platform::MutexLock lock(blockMutex_);
  // Cleared last, under its own lock, so a classification already posted to main finds no
  // callback.
  motionTypeChangedBlock_ = nullptr;
}

void GXMotionDetector::onMain(const std::function<void()>& work) {
  // On the main thread the work runs inline; `onProbeAnswer` and `startDetection` depend on this
  // when they call `stopShakeDetection` or each other from main.
  if (platform::MainLoop::shared().isMainThread()) {
    work();
  } else {
    GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking(work);
  }
}

std::string GXMotionDetector::motionTypeName(int32_t motionType) {
  switch (motionType) {
    case kMotionTypeStill:
      return "still";
    case kMotionTypeOnFoot:
      return "on_foot";
    case kMotionTypeRunning:
      return "running";
    case kMotionTypeInVehicle:
      return "in_vehicle";
    case kMotionTypeOnBicycle:
      return "on_bicycle";
    case kMotionTypeShaking:
      return "shaking";
    default:
      return "unknown";
  }
}

// The platform is asked while `gHardwareMutex` is held, so concurrent first callers wait, and
// every caller sees the same single answer.
bool GXMotionDetector::motionHardwareAvailable() {
  platform::MutexLock lock(gHardwareMutex);
  if (!gHardwareAvailable) {
    gHardwareAvailable = platform::MotionActivityManager::isActivityAvailable();
  }
  return *gHardwareAvailable;
}

bool GXMotionDetector::isDeviceMotionAvailable() const {
  return platform::MotionSensor::isDeviceMotionAvailable();
}
bool GXMotionDetector::isAccelerometerAvailable() const {
  return accelerometer_.isAvailable();
}
bool GXMotionDetector::isGyroAvailable() const {
  return gyroscope_.isAvailable();
}
bool GXMotionDetector::isMagnetometerAvailable() const {
  return magnetometer_.isAvailable();
}

bool GXMotionDetector::isUsingM7() const {
  // `M7Authorized_` starts false and becomes true only after a successful probe, so until then
  // this is false and accelerometer mode may start.
  return useM7IfAvailable_.load() && motionHardwareAvailable() && M7Authorized_.load();
}

std::optional<platform::MotionActivity> GXMotionDetector::motionActivity() const {
  platform::MutexLock lock(activityMutex_);
  return motionActivity_;
}

int32_t GXMotionDetector::motionActivityConfidence() const {
  platform::MutexLock lock(activityMutex_);
  if (!motionActivity_) {
    return 0;
  }
  // The three confidence levels map to 100, 66 and 33; any other value falls out of the switch to
  // 0.
  switch (motionActivity_->confidence) {
    case platform::MotionActivityConfidence::High:
      return 100;
    case platform::MotionActivityConfidence::Medium:
      return 66;
    case platform::MotionActivityConfidence::Low:
      return 33;
  }
  return 0;
}

bool GXMotionDetector::isMoving(std::string_view triggerActivities) const {
  if (!triggerActivities.empty() && motionActivity()) {
    // Plain substring test: with the list "on_foot,in_vehicle" and type still, "still" is not
    // found and the answer is false.
    return triggerActivities.find(motionTypeName()) != std::string_view::npos;
  }
  return isMoving();
}

std::optional<GXMotionActivitySource::Activity> GXMotionDetector::currentActivity() const {
  // The hardware check takes `gHardwareMutex` and releases it before `activityMutex_` is locked,
  // so the two locks are never held together here.
  if (!motionHardwareAvailable()) {
    return std::nullopt;
  }
  platform::MutexLock lock(activityMutex_);
  if (!motionActivity_) {
    return std::nullopt;
  }
  Activity activity;
  activity.type = motionTypeName();
  switch (motionActivity_->confidence) {
    case platform::MotionActivityConfidence::High:
      activity.confidence = 100;
      break;
    case platform::MotionActivityConfidence::Medium:
      activity.confidence = 66;
      break;
    case platform::MotionActivityConfidence::Low:
      activity.confidence = 33;
      break;
  }
  return activity;
}

std::optional<platform::LocationFix> GXMotionDetector::location() const {
  platform::MutexLock lock(locationMutex_);
  return location_;
}

GXMotionDetector::Acceleration GXMotionDetector::acceleration() const {
  platform::MutexLock lock(accelerationMutex_);
  return acceleration_;
}

void GXMotionDetector::setUseM7IfAvailable(bool value) {
  useM7IfAvailable_.store(value);
}

void GXMotionDetector::setDebug(bool value) {
  debug_.store(value);
}

void GXMotionDetector::setMotionTypeChangedBlock(MotionTypeChangedBlock block) {
  platform::MutexLock lock(blockMutex_);
  motionTypeChangedBlock_ = std::move(block);
}

void GXMotionDetector::setMotionDetectionInterval(double milliseconds) {
  // Example: 15500 ms gives 15.5 and truncates to 15 s, and the timer later fires every 16 s.
  const double seconds = std::trunc(milliseconds / 1000.0);
  // The timer runs every interval + 1 seconds: a negative interval would make
  // it spin, and the count must fit the field.
  if (!std::isfinite(seconds) || seconds < 0 ||
      seconds > static_cast<double>(std::numeric_limits<int32_t>::max() - 1)) {
    GXLogWarn("Refused motion detection interval: {} ms", milliseconds);
    return;
  }
  motionDetectionInterval_.store(static_cast<int32_t>(seconds));
}

void GXMotionDetector::setLocation(const platform::LocationFix& location, bool /*isMoving*/) {
  platform::MutexLock lock(locationMutex_);
  location_ = location;
  // The speed is copied into an atomic so classifications read it without taking `locationMutex_`.
  currentSpeed_.store(location.speed);
}

void GXMotionDetector::startDetection() {
  onMain([this]() REQUIRES_MAIN {
    if (isUpdatingMotionActivity_.load() || probePending_ || !useM7IfAvailable_.load() ||
        !motionHardwareAvailable()) {
      return;
    }
    GXLogTagged(Info, On, "");
    if (!motionActivityManager_) {
      motionActivityManager_ = std::make_unique<platform::MotionActivityManager>();
    }
    probePending_ = true;
    // A new generation makes any earlier probe's answer stale in `onProbeAnswer`.
    const uint64_t generation = ++probeGeneration_;
    const double now = platform::Clock::shared().now();
    std::weak_ptr<bool> life = life_;
    // The probe answers on main: what it decides changes the detector's state.
    motionActivityManager_->queryActivity(
        now, now, nullptr,
        [this, life, generation](const std::vector<platform::MotionActivity>&,
                                 std::optional<platform::Error> error) {
          if (life.expired()) {
            return;
          }
          onProbeAnswer(generation, error);
        });
  });
}

void GXMotionDetector::onProbeAnswer(uint64_t generation,
                                     const std::optional<platform::Error>& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // `stopDetection` clears `probePending_` and bumps the generation, so an answer it overtook is
  // dropped here.
  if (!probePending_ || generation != probeGeneration_) {
    return;
  }
  probePending_ = false;
  if (error) {
    // Only a refusal revokes authorization; any other error leaves `M7Authorized_` as it was, and
    // neither kind of error starts updates.
    if (error->code == platform::kMotionErrorNotAuthorized) {
      M7Authorized_.store(false);
    }
    isUpdatingMotionActivity_.store(false);
    return;
  }
  stopShakeDetection();
  {
    platform::MutexLock lock(activityMutex_);
    // An activity stored before accelerometer mode cleared this flag decides classifications again
    // from now on.
    activityDecides_ = true;
  }
  M7Authorized_.store(true);
  GXLogTagged(Info, Ok, "Enabled M7 MotionActivity updates");
  isUpdatingMotionActivity_.store(true);
  std::weak_ptr<bool> life = life_;
  motionActivityManager_->startActivityUpdates(
      nullptr, [this, life](const platform::MotionActivity& activity) {
        if (life.expired()) {
          return;
        }
        didReceiveMotionActivity(activity);
      });
}

void GXMotionDetector::stopDetection() {
  onMain([this]() REQUIRES_MAIN {
    isUpdatingMotionActivity_.store(false);
    probePending_ = false;
    // Bumping the generation makes a probe still in flight answer into nothing.
    ++probeGeneration_;
    if (motionActivityManager_) {
      GXLogTagged(Info, Off, "OFF");
      motionActivityManager_->stopActivityUpdates();
    }
    stopShakeDetection();
  });
}

void GXMotionDetector::startShakeDetection(float rate) {
  onMain([this, rate]() REQUIRES_MAIN {
    if (isUsingM7()) {
      return;
    }
    // Written as a negation so that NaN is refused too.
    if (!(rate > 0)) {
      GXLogWarn("Refused accelerometer sample rate: {}", rate);
      return;
    }
    GXLogTagged(Info, On, "sample-rate: {:.1f} | M7 DISABLED", rate);
    {
      // An activity heard before is stale now that nothing updates it: it
      // would hide the speed the classification reads here.
      platform::MutexLock lock(activityMutex_);
      activityDecides_ = false;
    }
    const double interval = static_cast<double>(rate);
    accelerometerUpdateInterval_.store(interval);
    // The widened float rate decides the count. For example, 10 s divided by 0.1f (0.10000000149…)
    // is 99.9999985, which truncates to 99 samples, not 100.
    const double samples = std::trunc(motionDetectionInterval_.load() / interval);
    // A very small rate could make the quotient exceed the field, so it is clamped to the largest
    // int32 value.
    samplesPerInterval_.store(samples > std::numeric_limits<int32_t>::max()
                                  ? std::numeric_limits<int32_t>::max()
                                  : static_cast<int32_t>(samples));

    // Updates are stopped before the interval changes so that they restart at the new rate. The
    // gyroscope only receives the interval and is not started.
    accelerometer_.stopUpdates();
    accelerometer_.setUpdateInterval(interval);
    gyroscope_.setUpdateInterval(interval);
    std::weak_ptr<bool> life = life_;
    accelerometer_.startUpdates(nullptr, [this, life](const platform::MotionSample& sample) {
      if (life.expired()) {
        return;
      }
      didReceiveAccelerometerSample(sample);
    });

    // Invalidating the previous timer means a restart leaves only one timer ticking.
    if (shakeDetectingTimer_) {
      shakeDetectingTimer_->invalidate();
    }
    shakeDetectingTimer_ = platform::MainLoop::shared().scheduleTimer(
        motionDetectionInterval_.load() + 1.0, true, [this, life] {
          if (life.expired()) {
            return;
          }
          detectShaking();
        });
  });
}

void GXMotionDetector::stopShakeDetection() {
  onMain([this]() REQUIRES_MAIN {
    // A running timer is what marks accelerometer mode here; without one this call does nothing,
    // not even stopping the accelerometer.
    if (!shakeDetectingTimer_) {
      return;
    }
    GXLogTagged(Info, Off, "OFF");
    shakeDetectingTimer_->invalidate();
    shakeDetectingTimer_.reset();
    accelerometer_.stopUpdates();
  });
}

void GXMotionDetector::setMinimumSpeed(double value) {
  gMinimumSpeed.store(value);
}
void GXMotionDetector::setMaximumWalkingSpeed(double value) {
  gMaximumWalkingSpeed.store(value);
}
void GXMotionDetector::setMaximumRunningSpeed(double value) {
  gMaximumRunningSpeed.store(value);
}
double GXMotionDetector::minimumSpeed() {
  return gMinimumSpeed.load();
}
double GXMotionDetector::maximumWalkingSpeed() {
  return gMaximumWalkingSpeed.load();
}
double GXMotionDetector::maximumRunningSpeed() {
  return gMaximumRunningSpeed.load();
}
double GXMotionDetector::minimumWalkingAcceleration() {
  return kMinimumWalkingAcceleration;
}

bool GXMotionDetector::queryMotionActivityHistory() {
  onMain([this]() REQUIRES_MAIN {
    // In accelerometer mode this does nothing, yet the method still answers true.
    if (!isUsingM7() || !motionActivityManager_) {
      return;
    }
    const double now = platform::Clock::shared().now();
    motionActivityManager_->queryActivity(
        now - 120, now, nullptr,
        [](const std::vector<platform::MotionActivity>& activities,
           std::optional<platform::Error> error) {
          if (error) {
            GXLogError("MotionActivityManager error: {}", error->message);
            return;
          }
          std::string list = "[";
          size_t count = 0;
          for (const auto& activity : activities) {
            if (activity.unknown || activity.stationary) {
              continue;
            }
            if (count > 0) {
              list += ", ";
            }
            list += describe(activity);
            ++count;
          }
          list += "]";
          GXLogDebug("MotionActivity history: {}, {}", count, list);
        });
  });
  return true;
}

void GXMotionDetector::didReceiveAccelerometerSample(const platform::MotionSample& sample) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  Acceleration current{sample.x, sample.y, sample.z};
  {
    platform::MutexLock lock(accelerationMutex_);
    // The copy under the lock is for readers on other threads; the history itself is touched only
    // on main.
    acceleration_ = current;
  }
  history_.push_back(current);
}

void GXMotionDetector::didReceiveMotionActivity(const platform::MotionActivity& activity) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // An update with none of these flags, for example one with only `unknown` set, changes nothing
  // and causes no classification.
  if (!(activity.stationary || activity.walking || activity.running || activity.automotive ||
        activity.cycling)) {
    return;
  }
  {
    platform::MutexLock lock(activityMutex_);
    motionActivity_ = activity;
    // An accepted activity takes over classification again, even while accelerometer mode runs.
    activityDecides_ = true;
  }
  calculateMotionType(-1, -1);
}

void GXMotionDetector::detectShaking() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (isUsingM7()) {
    // In activity mode every tick re-reports the stored activity, with -1 for both the shake count
    // and the magnitude.
    calculateMotionType(-1, -1);
    return;
  }
  // An empty history (an interval of 0 s asks for 0 samples) would average to
  // NaN: no samples, no classification.
  if (history_.empty() || history_.size() < static_cast<size_t>(samplesPerInterval_.load())) {
    return;
  }
  calculate();
}

void GXMotionDetector::calculate() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  int32_t shakes = 0;
  double sum = 0;
  for (const auto& a : history_) {
    // Each component is narrowed to float and squared in float before widening. For example, (0.6,
    // 0.6, 0.6) gives about 1.039 g, which is below 1.1 and counts as no shake.
    const float x = static_cast<float>(a.x);
    const float y = static_cast<float>(a.y);
    const float z = static_cast<float>(a.z);
    const double magnitude = std::sqrt(static_cast<double>(x * x) + static_cast<double>(y * y) +
                                       static_cast<double>(z * z));
    if (magnitude >= kMinimumWalkingAcceleration) {
      ++shakes;
    }
    sum += magnitude;
  }
  const double average = sum / static_cast<double>(history_.size());
  // Clearing the history makes each classification count only samples taken since the previous
  // one.
  history_.clear();
  calculateMotionType(shakes, average);
}

void GXMotionDetector::calculateMotionType(int32_t shakeCount, double magnitude) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  int32_t type = kMotionTypeUnknown;
  bool fromActivity = false;
  {
    platform::MutexLock lock(activityMutex_);
    if (motionActivity_ && activityDecides_) {
      fromActivity = true;
      const auto& a = *motionActivity_;
      // The first set flag wins in the order stationary, walking, running, automotive, cycling; a
      // stored activity with none of these flags set stays unknown.
      if (a.stationary) {
        type = kMotionTypeStill;
      } else if (a.walking) {
        type = kMotionTypeOnFoot;
      } else if (a.running) {
        type = kMotionTypeRunning;
      } else if (a.automotive) {
        type = kMotionTypeInVehicle;
      } else if (a.cycling) {
        type = kMotionTypeOnBicycle;
      }
      motionType_.store(type);
      isMoving_.store(type != kMotionTypeStill && type != kMotionTypeUnknown);
    }
  }
  // Only this accelerometer path updates `isShaking_`; activity-mode classifications leave its
  // last value in place.
  if (!fromActivity) {
    const bool shaking = shakeCount > 0;
    isShaking_.store(shaking);
    const double speed = currentSpeed_.load();
    // A negative speed (the fix had none) counts as still. Because the bound is the widened 0.3f,
    // a speed of exactly 0.3 is below it and is classified as still or shaking.
    if (speed == 0 || speed < 0 || speed < gMinimumSpeed.load()) {
      type = shaking ? kMotionTypeShaking : kMotionTypeStill;
    } else if (speed <= gMaximumWalkingSpeed.load()) {
      type = kMotionTypeOnFoot;
    } else if (speed <= gMaximumRunningSpeed.load()) {
      // Example with the default bounds: at 5 m/s, a shake makes the type running and no shake
      // makes it in_vehicle; at 1.2 m/s the type is on_foot whatever the shakes.
      type = shaking ? kMotionTypeRunning : kMotionTypeInVehicle;
    } else {
      type = kMotionTypeInVehicle;
    }
    motionType_.store(type);
    isMoving_.store(type != kMotionTypeStill && type != kMotionTypeUnknown);
  }

  std::weak_ptr<bool> life = life_;
  // The type is read again when the callback is delivered, so it reflects the latest stored
  // classification.
  GXQueue::sharedInstance().runInMain([this, life, shakeCount, magnitude] {
    if (life.expired()) {
      return;
    }
    MotionTypeChangedBlock block;
    {
      platform::MutexLock lock(blockMutex_);
      // The callback is copied under the lock and called after the lock is released, so
      // `blockMutex_` is not held while engine code runs.
      block = motionTypeChangedBlock_;
    }
    if (block) {
      block(motionType_.load(), shakeCount, magnitude);
    }
  });
}

}  // namespace gx
