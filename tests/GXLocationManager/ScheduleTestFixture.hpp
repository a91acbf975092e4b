#pragma once

#include <gtest/gtest.h>

#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/TimeZone.hpp"
#include "tests/GXLocationManager/ConfigTestFixture.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace gx::testing {

// The virtual epoch, 2026-12-16 08:00 UTC, is a Wednesday (weekday 4).
inline constexpr double kHour = 3600;
inline constexpr int kEpochWeekday = 4;

// Seconds since 1970 of `hour`:`minute` UTC on the epoch's day plus `days`.
inline double at(int hour, int minute = 0, int days = 0) {
  return testsupport::kVirtualEpoch + (hour - 8) * kHour + minute * 60 + days * 86400.0;
}

// Seconds since 1970 of a UTC time in 2027, the year of the clock changes
// the tests in Berlin cross: 2027-03-28 02:00 -> 03:00 and 2027-10-31
// 03:00 -> 02:00 (both Sundays).
inline double utc2027(int month, int day, int hour, int minute) {
  return *platform::Calendar(platform::TimeZone())
              .date(platform::DateComponents{2027, month, day, hour, minute, 0, 0, 0});
}

// Schedules on a device in UTC unless a test picks another zone.
class ScheduleTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    platform::Calendar::setDeviceTimeZone(platform::TimeZone());
  }
  void TearDown() override {
    platform::Calendar::resetDeviceTimeZoneForTesting();
    ConfigTest::TearDown();
  }

  // Moves the clock to `date`.
  void advanceTo(double date) { advance(date - now()); }
};

}  // namespace gx::testing
