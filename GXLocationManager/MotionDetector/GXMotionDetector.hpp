#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GXLocationManager/Location/GXMotionActivitySource.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Motion/Accelerometer.hpp"
#include "Platform/Motion/Gyroscope.hpp"
#include "Platform/Motion/Magnetometer.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/Motion/MotionActivityManager.hpp"
#include "Platform/Motion/MotionSensor.hpp"

namespace gx {

// The engine's one source of knowledge about how the device moves. It sorts
// the motion into one of seven types and tells the engine after every
// classification, in one of two modes:
//  - activity mode, when activity recognition is wanted, present and allowed:
//    each activity update of the motion coprocessor maps to a type;
//  - accelerometer mode otherwise: shakes are counted over a detection
//    interval and combined with the speed of the last location handed in.
// It never starts or stops tracking; every decision on its result belongs to
// the motion state machine, which starts and stops it.
//
// One instance per process (`sharedInstance`), never destroyed. It installs
// itself as the location records' motion-activity source.
//
// Threads: the control operations change state on the main thread (called
// elsewhere they hop there and return once done). Platform samples, activity
// updates and the access probe are delivered on the main thread, so the
// sample history, the timer and the calculation stay there. The queries are
// safe from any thread: the current activity sits behind a lock, the other
// fields they read are atomic.
class GXMotionDetector : public GXMotionActivitySource {
 public:
  // Motion types; the names are also the activity names of location records,
  // events and the `triggerActivities` setting.
  static constexpr int32_t kMotionTypeStill = 1;
  static constexpr int32_t kMotionTypeOnFoot = 2;
  static constexpr int32_t kMotionTypeRunning = 3;
  static constexpr int32_t kMotionTypeInVehicle = 4;
  static constexpr int32_t kMotionTypeOnBicycle = 5;
  static constexpr int32_t kMotionTypeUnknown = 6;
  static constexpr int32_t kMotionTypeShaking = 7;

  // The engine's result callback: the type at the moment of delivery, the
  // interval's shake count and its average magnitude in g (both -1 for an
  // activity-mode classification). Runs on the main thread after every
  // classification, also when the type did not change.
  using MotionTypeChangedBlock =
      std::function<void(int32_t motionType, int32_t shakeCount, double averageMagnitude)>;

  // One accelerometer reading in g.
  struct Acceleration {
    double x = 0;
    double y = 0;
    double z = 0;
  };

  // Created on first use. Safe from any thread.
  static GXMotionDetector& sharedInstance();
  // Test helper playing a new process: stops and detaches the current
  // detector (it hears nothing more), forgets the remembered hardware answer,
  // puts the speed bounds back to their defaults and removes the installed
  // activity source. The next `sharedInstance` builds a fresh detector. Main
  // thread, after the simulated world was reset.
  static void resetForTesting();

  GXMotionDetector(const GXMotionDetector&) = delete;
  GXMotionDetector& operator=(const GXMotionDetector&) = delete;
  ~GXMotionDetector() override;

  // The name of a type: "still", "on_foot", "running", "in_vehicle",
  // "on_bicycle", "unknown", "shaking"; any other number is "unknown".
  static std::string motionTypeName(int32_t motionType);
  std::string motionTypeName() const { return motionTypeName(motionType()); }

  // Whether the device can recognise activities; asked once per process and
  // remembered. Safe from any thread.
  static bool motionHardwareAvailable();
  // The sensors' availability, as the platform answers it.
  bool isDeviceMotionAvailable() const;
  bool isAccelerometerAvailable() const;
  bool isGyroAvailable() const;
  bool isMagnetometerAvailable() const;
  // Whether the device had an accelerometer when the detector was made.
  bool accelerometerAvailable() const { return accelerometerAvailable_; }

  // Activity mode: wanted, present on the device and allowed by the user.
  bool isUsingM7() const;
  bool isUpdatingMotionActivity() const { return isUpdatingMotionActivity_.load(); }
  bool M7Authorized() const { return M7Authorized_.load(); }
  bool useM7IfAvailable() const { return useM7IfAvailable_.load(); }
  bool debug() const { return debug_.load(); }

  int32_t motionType() const { return motionType_.load(); }
  // Neither still nor unknown; shaking counts as moving.
  bool isMoving() const { return isMoving_.load(); }
  // The last accelerometer-mode classification counted at least one shake.
  bool isShaking() const { return isShaking_.load(); }
  // The latest accepted activity; none before the first.
  std::optional<platform::MotionActivity> motionActivity() const EXCLUDES(activityMutex_);
  // Percent of the current activity's confidence: high 100, medium 66, low
  // 33; 0 before any activity.
  int32_t motionActivityConfidence() const EXCLUDES(activityMutex_);
  // With a non-empty trigger list and an activity received: whether the list
  // contains the current type's name (a plain substring test); otherwise
  // `isMoving`.
  bool isMoving(std::string_view triggerActivities) const;
  // For location records: the current type's name and confidence, once the
  // hardware is there and an activity was received; otherwise none.
  std::optional<Activity> currentActivity() const EXCLUDES(activityMutex_) override;

  int32_t motionDetectionInterval() const { return motionDetectionInterval_.load(); }
  int32_t samplesPerInterval() const { return samplesPerInterval_.load(); }
  double accelerometerUpdateInterval() const { return accelerometerUpdateInterval_.load(); }
  // Speed of the last location handed in, m/s; negative when it had none.
  double currentSpeed() const { return currentSpeed_.load(); }
  std::optional<platform::LocationFix> location() const EXCLUDES(locationMutex_);
  Acceleration acceleration() const EXCLUDES(accelerationMutex_);
  // Samples recorded since the last calculation. Main thread.
  size_t historyCount() const REQUIRES_MAIN { return history_.size(); }
  // Whether accelerometer mode's interval timer runs. Main thread.
  bool isShakeDetecting() const REQUIRES_MAIN { return shakeDetectingTimer_ != nullptr; }

  // Settings made by the engine at creation and on configuration changes.
  void setUseM7IfAvailable(bool value);
  void setDebug(bool value);
  void setMotionTypeChangedBlock(MotionTypeChangedBlock block) EXCLUDES(blockMutex_);
  // `milliseconds` / 1000, truncated to whole seconds. Applies to the next
  // start of accelerometer mode. A negative, non-finite or too large value is
  // refused with a warning and the interval stays.
  void setMotionDetectionInterval(double milliseconds);
  // Hands in the latest location; only its speed is used. The flag is not.
  void setLocation(const platform::LocationFix& location, bool isMoving) EXCLUDES(locationMutex_);

  // Starts activity mode: probes the user's permission first and, when it is
  // granted, ends accelerometer mode and follows activity updates. Does
  // nothing while updates run or a probe is pending, when activity mode is
  // not wanted, or without the hardware. A refused probe leaves the detector
  // where it was.
  void startDetection();
  // Ends both modes, also a probe still pending. The last activity stays and
  // keeps deciding later classifications until accelerometer mode starts.
  void stopDetection();
  // Starts accelerometer mode sampling every `rate` seconds (the engine's
  // rates are single-precision values, hence the type): from then on the
  // speed and the shakes classify, not the last activity, until activity mode
  // starts again or an activity arrives. Does nothing in activity mode; a
  // rate of 0 or less is refused with a warning.
  void startShakeDetection(float rate);
  // Ends accelerometer mode; nothing happens when it is not running.
  void stopShakeDetection();

  // Process-wide speed bounds, m/s, shared by every classification.
  static void setMinimumSpeed(double value);
  static void setMaximumWalkingSpeed(double value);
  static void setMaximumRunningSpeed(double value);
  static double minimumSpeed();
  static double maximumWalkingSpeed();
  static double maximumRunningSpeed();
  // A sample of at least this magnitude, in g, counts as one shake.
  static double minimumWalkingAcceleration();

  // Diagnostic: in activity mode, logs the moving activities of the last two
  // minutes (or the query's error). Answers true.
  bool queryMotionActivityHistory();

  // One accelerometer sample, as the platform delivers it: becomes the
  // current acceleration and joins the history. Main thread.
  void didReceiveAccelerometerSample(const platform::MotionSample& sample);
  // One activity update, as the platform delivers it: accepted when one of
  // stationary, walking, running, automotive or cycling is set, then
  // classified. Main thread.
  void didReceiveMotionActivity(const platform::MotionActivity& activity);
  // The interval timer's tick: classifies from the history once it holds
  // enough samples (from the activity in activity mode). Main thread.
  void detectShaking();

 private:
  GXMotionDetector();

  void onMain(const std::function<void()>& work);
  void onProbeAnswer(uint64_t generation, const std::optional<platform::Error>& error);
  void calculate();
  void calculateMotionType(int32_t shakeCount, double magnitude);
  void detach() REQUIRES_MAIN;

  // Lets platform handlers that outlive a detached detector do nothing.
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);

  // Main thread.
  std::vector<Acceleration> history_ GUARDED_BY_MAIN;
  std::atomic<int32_t> motionDetectionInterval_{10};
  std::atomic<int32_t> samplesPerInterval_{100};
  std::atomic<bool> isUpdatingMotionActivity_{false};
  const bool accelerometerAvailable_;
  std::atomic<bool> isMoving_{false};
  std::atomic<bool> isShaking_{false};
  std::atomic<bool> useM7IfAvailable_{false};
  std::atomic<bool> M7Authorized_{false};
  std::atomic<bool> debug_{false};
  std::atomic<int32_t> motionType_{kMotionTypeUnknown};

  mutable platform::Mutex activityMutex_;
  std::optional<platform::MotionActivity> motionActivity_ GUARDED_BY(activityMutex_);
  // Whether the stored activity classifies: from an activity update or the
  // start of activity mode until accelerometer mode starts.
  bool activityDecides_ GUARDED_BY(activityMutex_) = false;

  mutable platform::Mutex blockMutex_;
  MotionTypeChangedBlock motionTypeChangedBlock_ GUARDED_BY(blockMutex_);

  mutable platform::Mutex locationMutex_;
  std::optional<platform::LocationFix> location_ GUARDED_BY(locationMutex_);
  std::atomic<double> currentSpeed_{0};
  std::atomic<double> accelerometerUpdateInterval_{0.1};
  platform::TimerRef shakeDetectingTimer_ GUARDED_BY_MAIN;

  platform::Accelerometer accelerometer_;
  platform::Gyroscope gyroscope_;
  platform::Magnetometer magnetometer_;
  std::unique_ptr<platform::MotionActivityManager> motionActivityManager_ GUARDED_BY_MAIN;

  mutable platform::Mutex accelerationMutex_;
  Acceleration acceleration_ GUARDED_BY(accelerationMutex_);

  // Main thread. A probe answers only while its generation is current and
  // pending, so a stop (or a newer start) made meanwhile wins.
  uint64_t probeGeneration_ GUARDED_BY_MAIN = 0;
  bool probePending_ GUARDED_BY_MAIN = false;
};

}  // namespace gx
