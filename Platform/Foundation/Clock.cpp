/*
 * Holds the program's single clock: now() answers the wall clock or, in virtual mode, a stored
 * time that setVirtualNow only moves forward. bootTime subtracts the kernel's time since boot from
 * the wall clock, unless a test has overridden it. uptime derives from bootTime and now, and falls
 * back to a monotonic reading. One mutex guards all mode and override state.
 */
#include "Platform/Foundation/Clock.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

#include <sys/sysinfo.h>
#include <time.h>

#include <chrono>

namespace platform {

Clock& Clock::shared() {
  return platform::LeakedSingleton<Clock>::instance(
      [] { return std::unique_ptr<Clock>(new Clock()); });
}

Clock::Clock() = default;

Clock::Mode Clock::mode() const {
  platform::MutexLock lock(mutex_);
  return mode_;
}

void Clock::useVirtualTime(double unixSeconds) {
  platform::MutexLock lock(mutex_);
  mode_ = Mode::Virtual;
  virtualNow_ = unixSeconds;
}

void Clock::useSystemTime() {
  platform::MutexLock lock(mutex_);
  mode_ = Mode::System;
  // Leaving virtual mode also drops any boot-time override.
  bootOverridden_ = false;
  bootOverride_.reset();
}

double Clock::now() const {
  platform::MutexLock lock(mutex_);
  if (mode_ == Mode::Virtual) {
    return virtualNow_;
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

std::optional<double> Clock::bootTime() const {
  {
    platform::MutexLock lock(mutex_);
    if (bootOverridden_) {
      return bootOverride_;
    }
  }
  // The override is read, and the lock released, before the kernel is asked. CLOCK_BOOTTIME counts
  // time since boot including suspend, so wall time minus it gives the boot instant.
  struct timespec boottime {};
  if (clock_gettime(CLOCK_BOOTTIME, &boottime) != 0) {
    return std::nullopt;
  }
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  double wallSeconds = std::chrono::duration<double>(wall).count();
  return wallSeconds - (static_cast<double>(boottime.tv_sec) + boottime.tv_nsec / 1e9);
}

double Clock::uptime() const {
  auto boot = bootTime();
  // A boot time of 0 or less counts as unreadable. In virtual mode now() is virtual, so uptime
  // follows virtual time.
  if (boot && *boot > 0) {
    return now() - *boot;
  }
  struct timespec mono {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return static_cast<double>(mono.tv_sec) + mono.tv_nsec / 1e9;
}

void Clock::setBootTime(std::optional<double> unixSeconds) {
  platform::MutexLock lock(mutex_);
  bootOverridden_ = true;
  bootOverride_ = unixSeconds;
}

void Clock::clearBootTimeOverride() {
  platform::MutexLock lock(mutex_);
  bootOverridden_ = false;
  bootOverride_.reset();
}

void Clock::setVirtualNow(double unixSeconds) {
  platform::MutexLock lock(mutex_);
  // Moves only forward, and is ignored in system mode.
  if (mode_ == Mode::Virtual && unixSeconds > virtualNow_) {
    virtualNow_ = unixSeconds;
  }
}

}  // namespace platform
