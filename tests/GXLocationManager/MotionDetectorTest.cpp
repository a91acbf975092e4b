/*
 * Tests GXMotionDetector on a simulated world and virtual clock in two modes. Accelerometer mode
 * classifies samples on each timer tick together with the last location speed. Activity mode maps
 * coprocessor activities once an asynchronous authorization probe is answered. The fixture resets
 * the world, notification observers and the detector singleton, raises the log level while
 * capturing lines, and records every classification from the detector's callback. Further tests
 * cover type names, speed bounds, confidence percentages, the activity source, start and stop
 * ordering around the probe, and the history query.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GXLocationManager/Location/GXMotionActivitySource.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/MotionDetector/GXMotionDetector.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Motion/MotionActivityManager.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace gx {
namespace {

using platform::MotionActivity;
using platform::MotionActivityConfidence;
using platform::MotionSensorKind;

// One callback report. In activity mode shakes and magnitude are both -1.
struct Classification {
  int32_t type;
  int32_t shakes;
  double magnitude;
};

// Flags in the order stationary, walking, running, automotive, cycling, with confidence High
// unless given.
MotionActivity activityOf(bool stationary, bool walking, bool running, bool automotive,
                          bool cycling,
                          MotionActivityConfidence confidence = MotionActivityConfidence::High) {
  MotionActivity a;
  a.stationary = stationary;
  a.walking = walking;
  a.running = running;
  a.automotive = automotive;
  a.cycling = cycling;
  a.confidence = confidence;
  return a;
}

MotionActivity walking() {
  return activityOf(false, true, false, false, false);
}
MotionActivity automotive() {
  return activityOf(false, false, false, true, false);
}

// Components are in g, so (0, 0, 1) is a magnitude of 1 g.
platform::MotionSample sampleOf(double x, double y, double z) {
  platform::MotionSample s;
  s.x = x;
  s.y = y;
  s.z = z;
  return s;
}

// A fresh device and a fresh detector on the virtual clock; every
// classification the engine would hear is recorded, and so is the log.
class MotionDetectorTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    // The world is reset before the detector so the fresh detector sees default hardware.
    platform::sim::SimWorld::resetForTesting();
    platform::NotificationCenter::shared().removeAllObservers();
    GXLog::sharedInstance().setSystemLogEnabled(false);
    // Level 5 lets the detector's lines reach the capture, and TearDown sets it back to 0 so other
    // suites see nothing.
    GXLog::sharedInstance().setLogLevel(5);
    log_.start();
    GXMotionDetector::resetForTesting();
    // The callback is installed after the reset, on the fresh singleton.
    detector().setMotionTypeChangedBlock([this](int32_t type, int32_t shakes, double magnitude) {
      results_.push_back({type, shakes, magnitude});
    });
  }

  void TearDown() override {
    GXMotionDetector::resetForTesting();
    log_.stop();
    GXLog::sharedInstance().setLogLevel(0);
    VirtualTimeTest::TearDown();
    // The world is reset again after the base teardown, leaving no simulated hardware state for
    // the next suite.
    platform::sim::SimWorld::resetForTesting();
  }

  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }
  GXMotionDetector& detector() { return GXMotionDetector::sharedInstance(); }

  size_t countLines(const std::string& text) const { return log_.countLines(text); }

  void setSpeed(double speed) {
    platform::LocationFix fix;
    fix.horizontalAccuracy = 5;
    fix.speed = speed;
    fix.timestamp = now();
    // A 5 m accuracy fix stamped now supplies the speed that accelerometer classification reads.
    detector().setLocation(fix, false);
  }

  // Accelerometer mode fed only by the test: the device's own sensor is
  // missing, so every sample in the history is one pushed here.
  void startPushedShakeDetection(float rate) {
    // Turning off coprocessor use keeps activity mode from taking over once shake detection
    // starts.
    world().setSensorAvailable(MotionSensorKind::Accelerometer, false);
    detector().setUseM7IfAvailable(false);
    detector().startShakeDetection(rate);
  }

  void push(int count, const platform::MotionSample& sample) {
    for (int i = 0; i < count; ++i) {
      // Each sample is appended to the history that the next tick consumes.
      detector().didReceiveAccelerometerSample(sample);
    }
  }

  // Activity mode through the device's coprocessor, probe answered.
  void startActivityMode() {
    detector().setUseM7IfAvailable(true);
    detector().startDetection();
    // The probe is answered on the main loop, so it must run before isUsingM7 can be true.
    loop().runUntilIdle();
    ASSERT_TRUE(detector().isUsingM7());
    // Classifications produced while starting are dropped so tests see only their own.
    results_.clear();
  }

  void feedActivity(const MotionActivity& activity) {
    world().setActivity(activity);
    // The simulated world delivers the activity through the main loop.
    loop().runUntilIdle();
  }

  std::vector<Classification> results_;

 private:
  testsupport::LogCapture log_;
};

TEST_F(MotionDetectorTest, NamesEveryTypeAndCallsOthersUnknown) {
  // Types 1 to 7 have names, and every other value, including 0, 8 and -1, is unknown. A fresh
  // detector reports type 6, is not moving and has confidence 0.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {1, "still"},   {2, "on_foot"}, {3, "running"}, {4, "in_vehicle"}, {5, "on_bicycle"},
      {6, "unknown"}, {7, "shaking"}, {0, "unknown"}, {8, "unknown"},    {-1, "unknown"}};
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(GXMotionDetector::motionTypeName(type), name) << type;
  }
  EXPECT_EQ(detector().motionType(), 6);
  EXPECT_EQ(detector().motionTypeName(), "unknown");
  EXPECT_FALSE(detector().isMoving());
  EXPECT_EQ(detector().motionActivityConfidence(), 0);
}

TEST_F(MotionDetectorTest, AccelerometerModeCombinesSpeedAndShakes) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  struct Case {
    double speed;
    bool shaking;
    int32_t type;
    bool moving;
  };
  // The bounds are single-precision numbers widened: 0.3 m/s is still below
  // the minimum speed, 2.5 and 7.5 are at their bounds.
  const std::vector<Case> cases = {
      {0, false, 1, false},   {0, true, 7, true},   {0.3, false, 1, false}, {0.3, true, 7, true},
      {0.31, false, 2, true}, {2.5, true, 2, true}, {2.6, false, 4, true},  {7.5, false, 4, true},
      {7.5, true, 3, true},   {7.6, true, 4, true}, {-1, true, 7, true},    {-1, false, 1, false},
  };
  // Rate 1 s and interval 10 s ask for 10 samples per tick. The tick after 11 s sees five quiet
  // samples plus five more. The five 2 g samples exceed the shake threshold, giving 5 shakes and a
  // mean magnitude of (5*1 + 5*2) / 10 = 1.5. Negative speed classifies like zero, and each tick
  // empties the history.
  startPushedShakeDetection(1.0f);
  ASSERT_EQ(detector().samplesPerInterval(), 10);
  for (const auto& c : cases) {
    results_.clear();
    setSpeed(c.speed);
    // Five quiet samples of 1 g and, when shaking, five of 2 g.
    push(5, sampleOf(0, 0, -1));
    push(5, c.shaking ? sampleOf(0, 2, 0) : sampleOf(1, 0, 0));
    advance(11);
    loop().runUntilIdle();
    ASSERT_EQ(results_.size(), 1u) << c.speed;
    EXPECT_EQ(results_[0].type, c.type) << c.speed << " shaking " << c.shaking;
    EXPECT_EQ(results_[0].shakes, c.shaking ? 5 : 0);
    EXPECT_DOUBLE_EQ(results_[0].magnitude, c.shaking ? 1.5 : 1.0);
    EXPECT_EQ(detector().isMoving(), c.moving) << c.speed;
    EXPECT_EQ(detector().isShaking(), c.shaking);
    EXPECT_EQ(detector().historyCount(), 0u);
  }
}

TEST_F(MotionDetectorTest, ShakeThresholdIsTheWidenedSinglePrecisionBound) {
  // Nine samples just under 1.1 g do not count, the single 1.2 g sample does, and with zero speed
  // one shake makes the type 7.
  startPushedShakeDetection(1.0f);
  setSpeed(0);
  // Just under and at 1.1 g (squared in single precision, summed in double).
  push(9, sampleOf(0, 0, 1.0999));
  push(1, sampleOf(0, 0, 1.2));
  advance(11);
  loop().runUntilIdle();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].shakes, 1);
  EXPECT_EQ(results_[0].type, 7);
}

TEST_F(MotionDetectorTest, SamplesPerIntervalFollowTheIntervalAndTheRate) {
  // The interval is given in milliseconds and truncated to whole seconds: 10999 becomes 10.
  detector().setMotionDetectionInterval(10999);
  EXPECT_EQ(detector().motionDetectionInterval(), 10);
  // The engine's 0.2 s rate is single precision: 10 / 0.20000000298 leaves 49.
  startPushedShakeDetection(0.2f);
  EXPECT_EQ(detector().samplesPerInterval(), 49);
  EXPECT_DOUBLE_EQ(detector().accelerometerUpdateInterval(), static_cast<double>(0.2f));
  // Starting again at 1 s recomputes 10 / 1 = 10 samples.
  detector().startShakeDetection(1.0f);
  EXPECT_EQ(detector().samplesPerInterval(), 10);

  // The timer runs every interval + 1 seconds.
  push(10, sampleOf(0, 0, 1));
  // The tick runs every interval + 1 = 11 seconds, so 10.9 s passes none and 11.1 s passes one.
  advance(10.9);
  loop().runUntilIdle();
  EXPECT_TRUE(results_.empty());
  advance(0.2);
  loop().runUntilIdle();
  EXPECT_EQ(results_.size(), 1u);
}

TEST_F(MotionDetectorTest, TooFewSamplesCarryOverToTheNextTick) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  startPushedShakeDetection(1.0f);
  setSpeed(0);
  // Four samples are fewer than the 10 needed, so the tick classifies nothing and keeps them.
  push(4, sampleOf(0, 0, 3));
  advance(11);
  loop().runUntilIdle();
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(detector().historyCount(), 4u);

  // Now 10 samples are held: 4 at 3 g and 6 at 1 g, giving 4 shakes and (4*3 + 6*1) / 10 = 1.8.
  push(6, sampleOf(0, 0, 1));
  advance(11);
  loop().runUntilIdle();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].shakes, 4);
  EXPECT_DOUBLE_EQ(results_[0].magnitude, 1.8);
}

TEST_F(MotionDetectorTest, AnIntervalWithoutSamplesClassifiesNothing) {
  // Under a second of interval asks for no samples at all.
  detector().setMotionDetectionInterval(500);
  startPushedShakeDetection(1.0f);
  // 500 ms truncates to 0 s, and 0 / 1 asks for no samples, while the tick still fires every 0 + 1
  // = 1 second.
  ASSERT_EQ(detector().samplesPerInterval(), 0);
  advance(1);
  loop().runUntilIdle();
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(detector().motionType(), 6);

  push(1, sampleOf(0, 0, 1));
  advance(1);
  loop().runUntilIdle();
  ASSERT_EQ(results_.size(), 1u);
  // One held sample is classified, with a finite magnitude even though no samples were asked for.
  EXPECT_TRUE(std::isfinite(results_[0].magnitude));
  EXPECT_EQ(results_[0].type, 1);
}

TEST_F(MotionDetectorTest, RefusesBadRatesAndIntervals) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A zero or negative rate is refused and logged each time, without the start line that names the
  // sample rate.
  for (float rate : {0.0f, -1.0f}) {
    startPushedShakeDetection(rate);
    EXPECT_FALSE(detector().isShakeDetecting()) << rate;
  }
  EXPECT_EQ(countLines("Refused accelerometer sample rate"), 2u);
  EXPECT_EQ(countLines("sample-rate:"), 0u);

  // A negative interval is refused and logged, and the previous 10 seconds remain.
  detector().setMotionDetectionInterval(-5000);
  EXPECT_EQ(detector().motionDetectionInterval(), 10);
  EXPECT_EQ(countLines("Refused motion detection interval"), 1u);
}

TEST_F(MotionDetectorTest, StopShakeDetectionEndsTicksAndSamples) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  detector().setUseM7IfAvailable(false);
  // With the device sensor available, start logs the rate together with the coprocessor state.
  detector().startShakeDetection(1.0f);
  EXPECT_TRUE(detector().isShakeDetecting());
  EXPECT_EQ(countLines("sample-rate: 1.0 | M7 DISABLED"), 1u);
  detector().stopShakeDetection();
  EXPECT_FALSE(detector().isShakeDetecting());
  EXPECT_EQ(countLines("OFF"), 1u);
  // After a stop no tick fires, and held samples stay unconsumed; a second stop logs nothing.
  const size_t held = detector().historyCount();
  advance(30);
  loop().runUntilIdle();
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(detector().historyCount(), held);
  // A second stop has nothing to stop.
  detector().stopShakeDetection();
  EXPECT_EQ(countLines("OFF"), 1u);
}

TEST_F(MotionDetectorTest, DeviceSensorDetectsShakingWithoutSpeed) {
  detector().setUseM7IfAvailable(false);
  // The simulated sensor supplies samples at rest near 1 g, classified as still with no speed set;
  // once shaking, the type becomes 7 and the detector counts as moving.
  detector().startShakeDetection(0.2f);
  advance(11);
  loop().runUntilIdle();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].type, 1);
  EXPECT_EQ(results_[0].shakes, 0);
  EXPECT_NEAR(results_[0].magnitude, 1.0, 0.05);

  world().setShaking(true);
  advance(11);
  loop().runUntilIdle();
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[1].type, 7);
  EXPECT_GT(results_[1].shakes, 0);
  EXPECT_TRUE(detector().isMoving());
}

TEST_F(MotionDetectorTest, ActivitiesMapToTypesFirstMatchWinning) {
  startActivityMode();
  struct Case {
    MotionActivity activity;
    int32_t type;
    bool moving;
  };
  // The first matching flag wins: stationary before automotive, walking before automotive, then
  // running, automotive and cycling. Only still is not moving.
  const std::vector<Case> cases = {
      {activityOf(true, false, false, true, false), 1, false},
      {activityOf(false, true, false, true, false), 2, true},
      {activityOf(false, false, true, false, false), 3, true},
      {activityOf(false, false, false, true, false), 4, true},
      {activityOf(false, false, false, false, true), 5, true},
      {activityOf(true, false, false, false, false), 1, false},
  };
  for (const auto& c : cases) {
    results_.clear();
    feedActivity(c.activity);
    ASSERT_EQ(results_.size(), 1u) << c.type;
    EXPECT_EQ(results_[0].type, c.type);
    // Activity-mode reports carry -1 shakes and magnitude.
    EXPECT_EQ(results_[0].shakes, -1);
    EXPECT_EQ(results_[0].magnitude, -1);
    EXPECT_EQ(detector().isMoving(), c.moving) << c.type;
  }
}

TEST_F(MotionDetectorTest, AnActivityThatIsOnlyUnknownIsIgnored) {
  startActivityMode();
  feedActivity(automotive());
  results_.clear();
  // An activity with only the unknown flag raises no callback, and the previous automotive
  // activity and type are kept.
  MotionActivity unknown;
  unknown.unknown = true;
  unknown.confidence = MotionActivityConfidence::High;
  feedActivity(unknown);
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(detector().motionType(), 4);
  ASSERT_TRUE(detector().motionActivity());
  EXPECT_TRUE(detector().motionActivity()->automotive);
}

TEST_F(MotionDetectorTest, ConfidenceGradesBecomePercent) {
  startActivityMode();
  const std::vector<std::pair<MotionActivityConfidence, int32_t>> cases = {
      {MotionActivityConfidence::High, 100},
      {MotionActivityConfidence::Medium, 66},
      {MotionActivityConfidence::Low, 33}};
  for (const auto& [grade, percent] : cases) {
    feedActivity(activityOf(false, false, false, true, false, grade));
    EXPECT_EQ(detector().motionActivityConfidence(), percent);
    auto source = GXMotionActivitySource::installed();
    ASSERT_TRUE(source);
    auto current = source->currentActivity();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->type, "in_vehicle");
    EXPECT_EQ(current->confidence, percent);
  }
}

TEST_F(MotionDetectorTest, ActivitySourceAnswersNoneBeforeAnyActivity) {
  // Constructing the singleton installs the source, which has no activity until one arrives.
  detector();
  auto source = GXMotionActivitySource::installed();
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->currentActivity());
}

TEST_F(MotionDetectorTest, TriggerActivitiesDecideOnceAnActivityArrived) {
  // Before any activity the field decides, whatever the list says.
  startPushedShakeDetection(1.0f);
  setSpeed(20);
  push(10, sampleOf(0, 0, 1));
  advance(11);
  loop().runUntilIdle();
  ASSERT_TRUE(detector().isMoving());
  EXPECT_TRUE(detector().isMoving("on_bicycle"));
  EXPECT_TRUE(detector().isMoving(""));

  detector().stopShakeDetection();
  world().setSensorAvailable(MotionSensorKind::Accelerometer, true);
  startActivityMode();
  feedActivity(walking());
  // Once an activity has arrived, a non-empty list of comma-separated type names decides: walking
  // matches only a list containing on_foot.
  EXPECT_TRUE(detector().isMoving(""));
  EXPECT_FALSE(detector().isMoving("in_vehicle, on_bicycle"));
  EXPECT_TRUE(detector().isMoving("in_vehicle, on_foot"));
  feedActivity(automotive());
  EXPECT_TRUE(detector().isMoving("in_vehicle, on_bicycle"));
}

TEST_F(MotionDetectorTest, SuccessfulProbeEndsAccelerometerMode) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  detector().setUseM7IfAvailable(true);
  // Not yet allowed: accelerometer mode may start.
  detector().startShakeDetection(0.2f);
  EXPECT_TRUE(detector().isShakeDetecting());
  detector().startDetection();
  // The enable line appears only after the asynchronous probe runs on the main loop; a successful
  // probe then stops shake detection.
  EXPECT_EQ(countLines("Enabled M7 MotionActivity updates"), 0u);
  loop().runUntilIdle();
  EXPECT_TRUE(detector().isUsingM7());
  EXPECT_TRUE(detector().isUpdatingMotionActivity());
  EXPECT_FALSE(detector().isShakeDetecting());
  EXPECT_EQ(countLines("Enabled M7 MotionActivity updates"), 1u);

  // In activity mode accelerometer mode does not start, not even its line.
  detector().startShakeDetection(0.2f);
  EXPECT_FALSE(detector().isShakeDetecting());
  EXPECT_EQ(countLines("sample-rate:"), 1u);
}

TEST_F(MotionDetectorTest, RefusedAccessKeepsAccelerometerModeAndAllowsALaterProbe) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A refused authorization leaves the detector in accelerometer mode, and a later startDetection
  // probes again and switches modes once access is granted.
  world().setMotionAuthorized(false);
  detector().setUseM7IfAvailable(true);
  detector().startShakeDetection(1.0f);
  detector().startDetection();
  loop().runUntilIdle();
  EXPECT_FALSE(detector().M7Authorized());
  EXPECT_FALSE(detector().isUsingM7());
  EXPECT_FALSE(detector().isUpdatingMotionActivity());
  EXPECT_TRUE(detector().isShakeDetecting());

  world().setMotionAuthorized(true);
  detector().startDetection();
  loop().runUntilIdle();
  EXPECT_TRUE(detector().isUsingM7());
  EXPECT_FALSE(detector().isShakeDetecting());
}

TEST_F(MotionDetectorTest, StartDetectionNeedsTheWishAndTheHardware) {
  // Without setUseM7IfAvailable(true), startDetection does nothing.
  detector().startDetection();
  loop().runUntilIdle();
  EXPECT_FALSE(detector().isUpdatingMotionActivity());

  GXMotionDetector::resetForTesting();
  // Without activity hardware, nothing starts even when coprocessor use is wanted.
  world().setMotionActivityAvailable(false);
  EXPECT_FALSE(GXMotionDetector::motionHardwareAvailable());
  detector().setUseM7IfAvailable(true);
  detector().startDetection();
  loop().runUntilIdle();
  EXPECT_FALSE(detector().isUpdatingMotionActivity());
  EXPECT_FALSE(detector().isUsingM7());
  EXPECT_FALSE(GXMotionActivitySource::installed()->currentActivity());
}

TEST_F(MotionDetectorTest, StopWhileTheProbeIsPendingIsHonoured) {
  detector().setUseM7IfAvailable(true);
  detector().startDetection();
  // A stop issued before the probe is answered wins: no updates start, fed activities are ignored
  // and no enable line is logged.
  detector().stopDetection();
  loop().runUntilIdle();
  EXPECT_FALSE(detector().isUpdatingMotionActivity());
  feedActivity(walking());
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(countLines("Enabled M7 MotionActivity updates"), 0u);

  // Quick starts probe and start updates once; a start after a stop wins.
  detector().startDetection();
  detector().startDetection();
  detector().stopDetection();
  // With repeated starts and a stop in between, the last call decides, and updates are enabled
  // exactly once.
  detector().startDetection();
  detector().startDetection();
  loop().runUntilIdle();
  EXPECT_TRUE(detector().isUpdatingMotionActivity());
  EXPECT_EQ(countLines("Enabled M7 MotionActivity updates"), 1u);
}

TEST_F(MotionDetectorTest, TheLastActivityDecidesUntilAccelerometerModeStarts) {
  startActivityMode();
  feedActivity(walking());
  detector().stopDetection();
  EXPECT_FALSE(detector().isUpdatingMotionActivity());
  // After stopDetection new activities are ignored, and a tick still reports the last one
  // received, walking.
  feedActivity(automotive());
  EXPECT_EQ(detector().motionType(), 2);
  results_.clear();
  detector().detectShaking();
  loop().runUntilIdle();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].type, 2);

  // Accelerometer mode: the speed decides, whatever the stale activity says.
  struct Case {
    MotionActivity last;
    double speed;
    int32_t type;
  };
  const std::vector<Case> cases = {
      {walking(), 20, GXMotionDetector::kMotionTypeInVehicle},
      {activityOf(true, false, false, false, false), 20, GXMotionDetector::kMotionTypeInVehicle},
      {automotive(), 0, GXMotionDetector::kMotionTypeStill},
  };
  // Only pushed samples feed accelerometer mode here. Each round stops the previous shake
  // detection, goes through activity mode to leave a stale activity, then classifies from speed
  // alone: 20 m/s is in vehicle whatever the activity said, and 0 is still even after automotive.
  world().setSensorAvailable(MotionSensorKind::Accelerometer, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    detector().stopShakeDetection();
    startActivityMode();
    feedActivity(c.last);
    detector().stopDetection();
    results_.clear();
    detector().setUseM7IfAvailable(false);
    detector().startShakeDetection(1.0f);
    setSpeed(c.speed);
    push(10, sampleOf(0, 0, 1));
    advance(11);
    loop().runUntilIdle();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].type, c.type);
    EXPECT_EQ(results_[0].shakes, 0);
  }

  // Back in activity mode the next activity decides again.
  detector().stopShakeDetection();
  startActivityMode();
  feedActivity(walking());
  EXPECT_EQ(detector().motionType(), 2);
}

TEST_F(MotionDetectorTest, TicksInActivityModeClassifyFromTheActivity) {
  startActivityMode();
  feedActivity(automotive());
  results_.clear();
  // A tick in activity mode reports the current activity's type with -1 shakes.
  detector().detectShaking();
  loop().runUntilIdle();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].type, 4);
  EXPECT_EQ(results_[0].shakes, -1);
}

TEST_F(MotionDetectorTest, SpeedBoundsAreProcessWideAndResettable) {
  // The walking bound is process-wide, so 2.0 m/s above the 1.0 bound classifies as in vehicle
  // until resetForTesting restores the single-precision defaults 2.5 and 0.3.
  GXMotionDetector::setMaximumWalkingSpeed(1.0);
  startPushedShakeDetection(1.0f);
  setSpeed(2.0);
  push(10, sampleOf(0, 0, 1));
  advance(11);
  loop().runUntilIdle();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].type, 4);
  GXMotionDetector::resetForTesting();
  EXPECT_DOUBLE_EQ(GXMotionDetector::maximumWalkingSpeed(), static_cast<double>(2.5f));
  EXPECT_DOUBLE_EQ(GXMotionDetector::minimumSpeed(), 0.30000001192092896);
}

TEST_F(MotionDetectorTest, HistoryQueryLogsMovingActivities) {
  // The query succeeds even before activity mode has started.
  EXPECT_TRUE(detector().queryMotionActivityHistory());
  startActivityMode();
  feedActivity(walking());
  advance(5);
  feedActivity(activityOf(true, false, false, false, false));
  EXPECT_TRUE(detector().queryMotionActivityHistory());
  loop().runUntilIdle();
  // Of walking followed by stationary, only the moving activity appears in the logged history.
  EXPECT_EQ(countLines("MotionActivity history: 1, [{walking}]"), 1u);
}

}  // namespace
}  // namespace gx
