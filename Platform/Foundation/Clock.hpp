#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// The one source of "now" for the whole program. In system mode it reads the
// wall clock; in virtual mode (tests, the demo) time moves only when the main
// loop advances it, so an hour of driving replays in milliseconds.
// Safe from any thread.
class Clock {
 public:
  static constexpr double kSecondsPerDay = 86400;
  enum class Mode { System, Virtual };

  // Seconds between 1970-01-01 and 2001-01-01 UTC, the platform's reference date.
  static constexpr double kReferenceDateOffset = 978307200.0;

  static Clock& shared();

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  Mode mode() const;

  // Switches to virtual time starting at `unixSeconds` (seconds since 1970).
  void useVirtualTime(double unixSeconds);
  // Back to the wall clock; clears every test override.
  void useSystemTime();

  // Seconds since 1970-01-01 UTC.
  double now() const EXCLUDES(mutex_);
  // Seconds since 2001-01-01 UTC.
  double absoluteTime() const { return now() - kReferenceDateOffset; }

  // When the kernel booted, seconds since 1970. Empty when it cannot be read;
  // the platform may also answer 0, which callers must treat as unreadable.
  std::optional<double> bootTime() const EXCLUDES(mutex_);
  // Seconds since boot: now minus the boot time, or a monotonic reading when the
  // boot time is unreadable.
  double uptime() const;

  // Test controls. Setting the boot time to empty makes it unreadable.
  void setBootTime(std::optional<double> unixSeconds);
  void clearBootTimeOverride();

  // Virtual mode only: moves virtual time to `unixSeconds` (never backwards).
  // The main loop calls this while it fires timers; tests use MainLoop::advance.
  void setVirtualNow(double unixSeconds);

 private:
  Clock();

  mutable platform::Mutex mutex_;
  Mode mode_ GUARDED_BY(mutex_) = Mode::System;
  double virtualNow_ GUARDED_BY(mutex_) = 0;
  bool bootOverridden_ GUARDED_BY(mutex_) = false;
  std::optional<double> bootOverride_ GUARDED_BY(mutex_);
};

}  // namespace platform
