#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Location/LocationFix.hpp"

namespace gx {

// One polygon transition in progress: the polygon service counts here the
// consecutive fixes that confirm an ENTER or an EXIT, and keeps the first of
// them, which the event reports. The class operations manage the one
// process-wide registry of these (identifier -> transition), which lives for
// the whole process; each runs under the registry's one lock. Safe from any
// thread: the identifier and the first fix never change, the score is atomic.
class StateChange {
 public:
  // A run with no confirmation yet. Use `findOrCreateWithIdentifier` to have
  // it registered.
  StateChange(std::string identifier, platform::LocationFix location, int32_t desiredScore);
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;

  // The registered run of `identifier`, or a new one (score 0, started at
  // `location`) registered in the same hold of the lock.
  static std::shared_ptr<StateChange> findOrCreateWithIdentifier(
      const std::string& identifier, const platform::LocationFix& location, int32_t desiredScore);
  // Null when no run is registered for `identifier`.
  static std::shared_ptr<StateChange> findByIdentifier(const std::string& identifier);
  static bool exists(const std::string& identifier);
  // Harmless when nothing is registered for `identifier`.
  static void remove(const std::string& identifier);
  static void clear();
  static bool empty();

  // One more confirming fix.
  void increment() { score_.fetch_add(1); }
  bool finished() const { return score_.load() >= desiredScore_; }
  // "[StateChange identifier: ..., score: n/m, location:...]".
  std::string description() const;

  const std::string& identifier() const { return identifier_; }
  // The fix of the first confirmation.
  const platform::LocationFix& location() const { return location_; }
  int32_t score() const { return score_.load(); }
  int32_t desiredScore() const { return desiredScore_; }

 private:
  const int32_t desiredScore_;
  std::atomic<int32_t> score_{0};
  const std::string identifier_;
  const platform::LocationFix location_;
};

}  // namespace gx
