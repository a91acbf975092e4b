/*
 * Tests the shared Clock in virtual and system modes. They cover absolute time as an offset from
 * now, a virtual now that moves only forward, a boot time that can be overridden or made
 * unreadable, and a switch back to system time that drops every override.
 */
#include "Platform/Foundation/Clock.hpp"

#include <gtest/gtest.h>

#include "tests/support/VirtualTimeTest.hpp"

namespace {

using platform::Clock;

// The tests here expect virtual time to start at testsupport::kVirtualEpoch and to move only
// through advance() or setVirtualNow().
class ClockTest : public testsupport::VirtualTimeTest {};

TEST_F(ClockTest, AbsoluteTimeCountsFrom2001) {
  Clock& clock = Clock::shared();
  clock.useVirtualTime(978307200.0);
  // A virtual now of 978307200 gives an absoluteTime of exactly 0, so absoluteTime is now minus
  // 978307200, and advance(90.5) adds exactly 90.5 to it.
  EXPECT_EQ(clock.absoluteTime(), 0.0);
  clock.useVirtualTime(testsupport::kVirtualEpoch);
  EXPECT_DOUBLE_EQ(clock.absoluteTime(), testsupport::kVirtualEpoch - 978307200.0);
  advance(90.5);
  EXPECT_DOUBLE_EQ(clock.absoluteTime(), testsupport::kVirtualEpoch + 90.5 - 978307200.0);
}

TEST_F(ClockTest, VirtualTimeNeverRunsBackwards) {
  Clock& clock = Clock::shared();
  // A step back of 100 is ignored and now() stays at kVirtualEpoch, while the step forward below
  // is taken in full.
  clock.setVirtualNow(now() - 100);
  EXPECT_EQ(now(), testsupport::kVirtualEpoch);
  clock.setVirtualNow(now() + 100);
  EXPECT_EQ(now(), testsupport::kVirtualEpoch + 100);
}

TEST_F(ClockTest, BootTimeOverrideDrivesUptime) {
  Clock& clock = Clock::shared();
  clock.setBootTime(now() - 3600);
  EXPECT_EQ(clock.bootTime(), now() - 3600);
  // Uptime is now minus the boot time: 3600 here, then 3660 after advance(60).
  EXPECT_DOUBLE_EQ(clock.uptime(), 3600);
  advance(60);
  EXPECT_DOUBLE_EQ(clock.uptime(), 3660);

  // Unreadable, or read as 0: callers get no boot time and a monotonic uptime.
  clock.setBootTime(std::nullopt);
  EXPECT_FALSE(clock.bootTime());
  EXPECT_GE(clock.uptime(), 0);
  clock.setBootTime(0.0);
  EXPECT_EQ(clock.bootTime(), 0.0);
  EXPECT_GE(clock.uptime(), 0);
  // A boot time read as 0 does not yield now minus 0 as uptime; it stays below now - 1, like an
  // unreadable boot time.
  EXPECT_LT(clock.uptime(), now() - 1);

  clock.clearBootTimeOverride();
  auto real = clock.bootTime();
  ASSERT_TRUE(real);
  EXPECT_GT(*real, 0);
}

// This is a plain TEST with no virtual fixture, because it leaves the clock in system mode. It
// first sets a virtual now and a missing boot time, so it can show that useSystemTime undoes both.
TEST(ClockSystemTest, SystemModeReadsTheWallClockAndClearsOverrides) {
  Clock& clock = Clock::shared();
  clock.useVirtualTime(1000);
  clock.setBootTime(std::nullopt);
  clock.useSystemTime();
  EXPECT_EQ(clock.mode(), Clock::Mode::System);
  // Any run of this test is after 2024.
  EXPECT_GT(clock.now(), 1704067200.0);
  auto boot = clock.bootTime();
  ASSERT_TRUE(boot);
  EXPECT_LT(*boot, clock.now());
  // The one-second tolerance covers the separate reads of now, bootTime and uptime.
  EXPECT_NEAR(clock.uptime(), clock.now() - *boot, 1.0);
}

}  // namespace
