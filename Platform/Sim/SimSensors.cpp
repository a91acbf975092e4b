/*
 * Simulates motion sensors under WorldState's mutex. startSensor gives a client its own seeded
 * random stream and a repeating main-loop timer at the client's interval. Each tick builds a
 * sample under the lock from sine waves tied to the current motion activity, Gaussian noise and,
 * when shaking, uniform jolts. It then delivers the sample outside the lock, either directly or
 * through the client's serial queue. stopSensor and detachAllLocked end delivery by clearing the
 * client's flags and dropping its timer.
 */
#include "Platform/Sim/SimSensors.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform::sim {

namespace {

// Floor on every sensor interval: setSensorInterval raises 0.001 to 0.01 and also turns NaN or
// infinity into 0.01.
constexpr double kMinimumSensorInterval = 0.01;

double gaussian(std::mt19937_64& random) {
  // Box-Muller on our own uniform draws, so a seed gives the same samples with
  // any standard library.
  constexpr double kScale = 1.0 / 18446744073709551616.0;
  // One is added before scaling, so u1 lies in (0, 1] and the log never sees zero; the scale maps
  // each 64-bit draw onto the unit range.
  double u1 = (static_cast<double>(random()) + 1.0) * kScale;
  double u2 = static_cast<double>(random()) * kScale;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// Scales one 64-bit draw the same way gaussian does, so shaking offsets repeat under a given seed.
double uniform(std::mt19937_64& random, double low, double high) {
  constexpr double kScale = 1.0 / 18446744073709551616.0;
  return low + (high - low) * (static_cast<double>(random()) * kScale);
}

}  // namespace

SimSensors::SimSensors(WorldState& world) : world_(world) {}

platform::Mutex& SimSensors::mutex() const {
  return world_.mutex();
}

// Swaps in a default Data and hands the old one, weak client list included, back to the caller;
// unlike detachAllLocked it does not touch the clients themselves.
SimSensors::Data SimSensors::resetLocked() {
  return std::exchange(d_, Data{});
}

// Every live client becomes detached and inactive and loses its timer, so later ticks and
// startSensor calls stop at their attached checks; expired entries are skipped, then the list is
// emptied.
void SimSensors::detachAllLocked() {
  for (auto& weak : d_.sensorClients) {
    if (auto client = weak.lock()) {
      client->attached = false;
      client->active = false;
      client->timer.reset();
    }
  }
  d_.sensorClients.clear();
}

void SimSensors::setSensorAvailable(MotionSensorKind kind, bool available) {
  platform::MutexLock lock(mutex());
  switch (kind) {
    case MotionSensorKind::Accelerometer:
      d_.accelerometerAvailable = available;
      break;
    case MotionSensorKind::Gyroscope:
      d_.gyroscopeAvailable = available;
      break;
    case MotionSensorKind::Magnetometer:
      d_.magnetometerAvailable = available;
      break;
  }
}

bool SimSensors::sensorAvailable(MotionSensorKind kind) const {
  platform::MutexLock lock(mutex());
  switch (kind) {
    case MotionSensorKind::Accelerometer:
      return d_.accelerometerAvailable;
    case MotionSensorKind::Gyroscope:
      return d_.gyroscopeAvailable;
    case MotionSensorKind::Magnetometer:
      return d_.magnetometerAvailable;
  }
  return false;
}

void SimSensors::setDeviceMotionAvailable(bool available) {
  platform::MutexLock lock(mutex());
  d_.deviceMotionAvailable = available;
}

bool SimSensors::deviceMotionAvailable() const {
  platform::MutexLock lock(mutex());
  return d_.deviceMotionAvailable;
}

void SimSensors::setShaking(bool shaking) {
  platform::MutexLock lock(mutex());
  d_.shaking = shaking;
}

void SimSensors::setSensorSeed(uint64_t seed) {
  platform::MutexLock lock(mutex());
  // Restarting the count means the first sensor started after this gets stream seed times the
  // multiplier plus 1, the next plus 2, so a run repeats from the same seed.
  d_.sensorSeed = seed;
  d_.sensorCount = 0;
}

void SimSensors::registerSensorClient(const std::shared_ptr<SensorClient>& client) {
  platform::MutexLock lock(mutex());
  // A client made after termination stays detached and unlisted, so startSensor ignores it.
  client->attached = world_.lifecycle().stateLocked() != AppLifecycle::Terminated;
  if (client->attached) {
    d_.sensorClients.push_back(client);
  }
}

void SimSensors::setSensorInterval(const std::shared_ptr<SensorClient>& client, double seconds) {
  platform::MutexLock lock(mutex());
  client->interval =
      std::isfinite(seconds) ? std::max(seconds, kMinimumSensorInterval) : kMinimumSensorInterval;
}

double SimSensors::sensorInterval(const std::shared_ptr<SensorClient>& client) const {
  platform::MutexLock lock(mutex());
  return client->interval;
}

void SimSensors::startSensor(const std::shared_ptr<SensorClient>& client,
                             std::shared_ptr<SerialQueue> queue,
                             std::function<void(const MotionSample&)> handler) {
  // Declared before the lock, so the taken timer is released only after unlocking; the old handler
  // likewise leaves through the parameter after the swap.
  TimerRef oldTimer;
  platform::MutexLock lock(mutex());
  oldTimer = std::move(client->timer);
  bool available = client->kind == MotionSensorKind::Accelerometer ? d_.accelerometerAvailable
                   : client->kind == MotionSensorKind::Gyroscope   ? d_.gyroscopeAvailable
                                                                   : d_.magnetometerAvailable;
  // Availability is read only here: switching a kind off later does not stop a sensor already
  // running.
  if (!client->attached || !available) {
    return;
  }
  client->active = true;
  // No queue means each tick calls the handler directly on the main loop.
  client->onMain = !queue;
  client->queue = queue;
  std::swap(client->handler, handler);
  client->sequence = 0;
  // Each sensor draws from its own stream: the world's seed and the order the
  // sensors were made, so adding a sensor leaves the others' samples alone.
  client->random.seed(d_.sensorSeed * 0x9E3779B97F4A7C15ULL + (++d_.sensorCount));
  // The timer holds only a weak reference, so a client that is gone ends its ticks at the lock()
  // check.
  std::weak_ptr<SensorClient> weak = client;
  client->timer = MainLoop::shared().scheduleTimer(client->interval, true,
                                                   [this, weak] { onSensorTick(weak); });
}

void SimSensors::onSensorTick(const std::weak_ptr<SensorClient>& weak) {
  MotionSample sample;
  std::function<void(const MotionSample&)> handler;
  bool onMain = true;
  std::shared_ptr<SerialQueue> queue;
  {
    // Sample, handler and queue are gathered under the lock and used after it, so the handler can
    // call back into this class without the lock held.
    platform::MutexLock lock(mutex());
    auto client = weak.lock();
    if (!client || !client->attached || !client->active || !client->handler) {
      return;
    }
    sample = makeSampleLocked(*client);
    handler = client->handler;
    onMain = client->onMain;
    queue = client->queue.lock();
  }
  if (onMain) {
    handler(sample);
  } else if (queue) {
    queue->async([handler = std::move(handler), sample] { handler(sample); });
  }
}

MotionSample SimSensors::makeSampleLocked(SensorClient& client) {
  MotionSample sample;
  sample.timestamp = Clock::shared().uptime();
  // Phase counts samples, not clock time: with interval 0.02 the fourth sample (sequence 3) has
  // phase 0.06, so walking adds 0.3 times sin(2π·1.8·0.06) to z however late the tick runs.
  double phase = static_cast<double>(client.sequence++) * client.interval;
  auto& random = client.random;
  const MotionActivity activity = world_.motion().currentLocked();
  auto wave = [&](double amplitude, double hertz) {
    return amplitude * std::sin(2 * std::numbers::pi * hertz * phase);
  };
  switch (client.kind) {
    case MotionSensorKind::Accelerometer: {
      // The device lies face up: gravity on -z.
      double noise = 0.005;
      sample.z = -1.0;
      // The first true activity flag wins; with none set only the base noise of 0.005 applies.
      if (activity.walking) {
        sample.z += wave(0.3, 1.8);
        sample.x += wave(0.08, 0.9);
        noise = 0.03;
      } else if (activity.running) {
        sample.z += wave(0.7, 2.7);
        sample.x += wave(0.2, 1.35);
        noise = 0.06;
      } else if (activity.cycling) {
        sample.z += wave(0.12, 1.4);
        noise = 0.04;
      } else if (activity.automotive) {
        noise = 0.04;
      }
      // Draws go x, y, z in a fixed order; changing the order or adding a draw shifts every later
      // sample for the same seed.
      sample.x += noise * gaussian(random);
      sample.y += noise * gaussian(random);
      sample.z += noise * gaussian(random);
      if (d_.shaking) {
        sample.x += uniform(random, -1.5, 1.5);
        sample.y += uniform(random, -1.5, 1.5);
        sample.z += uniform(random, -1.5, 1.5);
      }
      break;
    }
    case MotionSensorKind::Gyroscope: {
      double noise = activity.walking || activity.running      ? 0.3
                     : activity.automotive || activity.cycling ? 0.05
                                                               : 0.01;
      // Shaking replaces the activity's noise level instead of adding to it.
      if (d_.shaking) {
        noise = 3.0;
      }
      sample.x = noise * gaussian(random);
      sample.y = noise * gaussian(random);
      sample.z = noise * gaussian(random);
      break;
    }
    case MotionSensorKind::Magnetometer: {
      double noise = d_.shaking ? 5.0 : 0.5;
      sample.x = 22 + noise * gaussian(random);
      sample.y = -5 + noise * gaussian(random);
      sample.z = -40 + noise * gaussian(random);
      break;
    }
  }
  return sample;
}

void SimSensors::stopSensor(const std::shared_ptr<SensorClient>& client) {
  TimerRef timer;
  std::function<void(const MotionSample&)> old;
  {
    platform::MutexLock lock(mutex());
    client->active = false;
    // The handler is moved out and then cleared, since a moved-from std::function need not be
    // empty; old handler and timer are destroyed or invalidated only after the lock is released.
    old = std::move(client->handler);
    client->handler = nullptr;
    timer = std::move(client->timer);
  }
  if (timer) {
    timer->invalidate();
  }
}

bool SimSensors::sensorActive(const std::shared_ptr<SensorClient>& client) const {
  platform::MutexLock lock(mutex());
  return client->active;
}

}  // namespace platform::sim
