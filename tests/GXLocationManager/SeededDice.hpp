#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace gx::testing {

// The random choices of a seeded drive, the same on every run for one seed.
class SeededDice {
 public:
  explicit SeededDice(uint64_t seed) : engine_(seed) {}
  double uniform(double from, double to) {
    return from + (to - from) * static_cast<double>(engine_() >> 11) * 0x1p-53;
  }
  bool chance(double p) { return uniform(0, 1) < p; }
  int between(int from, int to) {
    return from + static_cast<int>(engine_() % static_cast<uint64_t>(to - from + 1));
  }
  template <typename T>
  const T& pick(const std::vector<T>& list) {
    return list[static_cast<size_t>(between(0, static_cast<int>(list.size()) - 1))];
  }
  // Standard normal.
  double normal() { return std::normal_distribution<double>(0, 1)(engine_); }

  // The number in the environment variable `name`, or `fallback` when it is
  // unset or empty: how many seeds a drive test runs, and from which.
  static uint64_t fromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
      return fallback;
    }
    return std::strtoull(text, nullptr, 10);
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace gx::testing
