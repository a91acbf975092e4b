#pragma once

#include <gtest/gtest.h>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace testsupport {

// 2026-12-16 08:00:00 UTC: every virtual-time test starts here.
inline constexpr double kVirtualEpoch = 1797408000.0;

// A fixture on the virtual clock with a fresh main loop bound to the test thread.
class VirtualTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::shared().useVirtualTime(kVirtualEpoch);
    platform::MainLoop::shared().startAfresh();
  }
  void TearDown() override {
    platform::MainLoop::shared().runUntilIdle();
    platform::MainLoop::shared().startAfresh();
    platform::Clock::shared().useSystemTime();
  }

  platform::MainLoop& loop() { return platform::MainLoop::shared(); }
  double now() const { return platform::Clock::shared().now(); }
  void advance(double seconds) { loop().advance(seconds); }
};

}  // namespace testsupport
