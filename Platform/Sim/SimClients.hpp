#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/Motion/MotionSensor.hpp"

namespace platform {
class PlatformLocationManager;
class LocationManagerDelegate;
class Reachability;
}  // namespace platform

// The world's record of each platform service object. A service owns its
// record; the world keeps weak references. Every field is guarded by the
// world's lock. `attached` turns false when the process ends (terminate or a
// test reset): the record then hears nothing and changes nothing.

namespace platform::sim {

// The world's one lock (WorldState::mutex()), by a name that every part of the
// world can give its annotations: a part knows the world only by a forward
// declaration, and there is one world per process. Never destroyed.
platform::Mutex& worldMutex();

struct LocationClient {
  PlatformLocationManager* owner = nullptr;
  LocationManagerDelegate* delegate = nullptr;
  bool attached = true;

  double desiredAccuracy = kLocationAccuracyBest;
  double distanceFilter = kDistanceFilterNone;
  ActivityType activityType = ActivityType::Other;
  bool pausesAutomatically = true;
  bool allowsBackground = false;
  bool showsIndicator = false;

  bool updating = false;
  bool paused = false;
  std::optional<double> stillSince;
  bool pendingRequest = false;
  bool significantChanges = false;
  std::optional<std::pair<double, double>> significantAnchor;
  std::optional<LocationFix> lastDelivered;
  // Fixes of a batch under way, delivered together once it is complete.
  std::vector<LocationFix> held;
  // The location-unknown timeout under way while the device has no reception;
  // a new generation calls off the earlier one.
  bool unknownArmed = false;
  uint64_t unknownGeneration = 0;
};

struct ActivityClient {
  bool attached = true;
  bool updating = false;
  // Handlers run on main when `onMain`, else on `queue` while it lives. The
  // world never owns a queue: one must not end on its own thread.
  bool onMain = true;
  std::weak_ptr<SerialQueue> queue;
  std::function<void(const MotionActivity&)> handler;
};

struct SensorClient {
  MotionSensorKind kind = MotionSensorKind::Accelerometer;
  bool attached = true;
  bool active = false;
  double interval = 0.1;
  uint64_t sequence = 0;
  bool onMain = true;
  std::weak_ptr<SerialQueue> queue;
  std::function<void(const MotionSample&)> handler;
  TimerRef timer;
  std::mt19937_64 random;
};

struct ReachabilityClient {
  Reachability* owner = nullptr;
  bool attached = true;
  bool running = false;
  // The status the owner heard last (or found when it started).
  int64_t lastStatus = 0;
  std::function<void(Reachability&)> reachable;
  std::function<void(Reachability&)> unreachable;
};

}  // namespace platform::sim
