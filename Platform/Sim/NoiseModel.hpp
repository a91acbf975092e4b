#pragma once

#include <cstdint>
#include <random>

#include "Platform/Location/LocationFix.hpp"
#include "Platform/Sim/GpxTrack.hpp"

namespace platform::sim {

// Turns the device's true state into what its GPS reports: a position error
// that drifts slowly (a first-order Gauss-Markov process per axis, as real
// receivers show), an accuracy radius that wanders between a few metres and
// spells of poor sky view, a height error that drifts in the same way, and
// noisy speed and course. The same seed and the same calls give the same
// fixes on any machine. One per player; not thread-safe.
class NoiseModel {
 public:
  explicit NoiseModel(uint64_t seed);

  // The fix at `time` (seconds since 1970) for the true state, `dt` seconds
  // after the previous call (the first call starts the process at rest).
  LocationFix next(const GpxTrack::State& truth, double time, double dt);

 private:
  double gaussian();
  double uniform();

  std::mt19937_64 random_;
  double north_ = 0;
  double east_ = 0;
  double up_ = 0;
  double accuracy_ = 5;
  double poorSkyLeft_ = 0;
  bool started_ = false;
};

}  // namespace platform::sim
