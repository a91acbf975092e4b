#include "Platform/Foundation/Calendar.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/UniqueFd.hpp"

namespace {

using platform::Calendar;
using platform::DateComponents;
using platform::TimeZone;

// 2026-12-16 08:00:00 UTC, a Wednesday.
constexpr double kWednesday = 1797408000.0;

Calendar berlin() {
  return Calendar(*TimeZone::named("Europe/Berlin"));
}

TEST(CalendarTest, ComponentsInAZoneIncludingWeekday) {
  DateComponents utc = Calendar(TimeZone()).components(kWednesday + 0.25);
  EXPECT_EQ(utc.year, 2026);
  EXPECT_EQ(utc.month, 12);
  EXPECT_EQ(utc.day, 16);
  EXPECT_EQ(utc.hour, 8);
  EXPECT_EQ(utc.weekday, 4);
  EXPECT_DOUBLE_EQ(utc.fraction, 0.25);
  DateComponents local = berlin().components(kWednesday);
  EXPECT_EQ(local.hour, 9);
  // Just before midnight UTC is already Thursday in Berlin.
  EXPECT_EQ(berlin().components(kWednesday + 15.5 * 3600).weekday, 5);
  EXPECT_EQ(Calendar(TimeZone()).components(-1).year, 1969);
}

TEST(CalendarTest, DatesRoundTripAndRollOver) {
  Calendar calendar = berlin();
  DateComponents c = calendar.components(kWednesday);
  EXPECT_EQ(calendar.date(c), kWednesday);
  c.month = 13;
  c.day = 1;
  DateComponents rolled = calendar.components(*calendar.date(c));
  EXPECT_EQ(rolled.year, 2027);
  EXPECT_EQ(rolled.month, 1);
  c.year = 10000;
  EXPECT_FALSE(calendar.date(c).has_value());
}

TEST(CalendarTest, DaylightSavingGapsRepeatsAndFarFutureRules) {
  Calendar calendar = berlin();
  // 2026-03-29 02:30 does not exist; 2026-10-25 02:30 happens twice.
  DateComponents gap{2026, 3, 29, 2, 30, 0, 0, 0};
  EXPECT_EQ(calendar.components(*calendar.date(gap)).hour, 3);
  EXPECT_EQ(calendar.components(*calendar.date(gap)).minute, 30);
  // The first valid moment after the gap is the change itself, 03:00 summer time.
  double change = *calendar.firstValidDate(gap);
  EXPECT_EQ(change, 1774746000.0);  // 2026-03-29 01:00 UTC
  EXPECT_EQ(calendar.timeZone().offsetAt(change), 7200);
  EXPECT_EQ(calendar.timeZone().offsetAt(change - 1), 3600);
  DateComponents twice{2026, 10, 25, 2, 30, 0, 0, 0};
  double first = *calendar.date(twice);
  EXPECT_EQ(calendar.timeZone().offsetAt(first), 7200);
  EXPECT_EQ(calendar.firstValidDate(twice), first);
  // Adding a day across the change keeps the wall time.
  DateComponents before{2026, 3, 28, 12, 0, 0, 0, 0};
  EXPECT_EQ(calendar.firstValidDate(before), calendar.date(before));
  double next = calendar.addingDays(*calendar.date(before), 1);
  EXPECT_EQ(calendar.components(next).hour, 12);
  EXPECT_EQ(calendar.components(calendar.startOfDay(next)).hour, 0);
  // Beyond the listed transitions the zone's rule takes over, south of the
  // equator too.
  EXPECT_EQ(calendar.timeZone().offsetAt(2224929600.0), 7200);  // 2040-07-04
  auto sydney = TimeZone::named("Australia/Sydney");
  ASSERT_TRUE(sydney.has_value());
  EXPECT_EQ(sydney->offsetAt(2209032000.0), 11 * 3600);  // 2040-01-01
  EXPECT_EQ(sydney->offsetAt(2224929600.0), 10 * 3600);
}

// Long past the last transition a zone file lists (2037), each zone's
// closing rule still decides, in both hemispheres and across the 2100
// non-leap year.
TEST(CalendarTest, FarFutureOffsetsFollowEachZonesRule) {
  constexpr double k2040January = 2209032000.0;  // 2040-01-01 12:00 UTC
  constexpr double k2040July = 2225016000.0;     // 2040-07-04 12:00 UTC
  constexpr double k2100January = 4102488000.0;  // 2100-01-01 12:00 UTC
  constexpr double k2100July = 4118385600.0;     // 2100-07-04 12:00 UTC
  struct Row {
    const char* zone;
    int32_t january;
    int32_t july;
    bool summerInJanuary;
  };
  const Row rows[] = {
      {"Europe/Berlin", 3600, 7200, false},
      {"America/New_York", -5 * 3600, -4 * 3600, false},
      {"Australia/Sydney", 11 * 3600, 10 * 3600, true},
      {"America/Santiago", -3 * 3600, -4 * 3600, true},
  };
  for (const Row& row : rows) {
    auto zone = TimeZone::named(row.zone);
    ASSERT_TRUE(zone.has_value()) << row.zone;
    for (double january : {k2040January, k2100January}) {
      EXPECT_EQ(zone->offsetAt(january), row.january) << row.zone << " " << january;
      EXPECT_EQ(zone->isDaylightSavingAt(january), row.summerInJanuary) << row.zone;
    }
    for (double july : {k2040July, k2100July}) {
      EXPECT_EQ(zone->offsetAt(july), row.july) << row.zone << " " << july;
      EXPECT_EQ(zone->isDaylightSavingAt(july), !row.summerInJanuary) << row.zone;
    }
  }
  // The wall clock of a far-future summer day in Berlin.
  EXPECT_EQ(berlin().components(k2100July).hour, 14);
}

TEST(CalendarTest, UnknownOrEscapingZoneNamesAreRefused) {
  for (const char* name : {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "",
                           "Europe/./Berlin", "Europe/Berlin\n", "EST5EDT4", "UTC+5"}) {
    EXPECT_FALSE(TimeZone::named(name).has_value()) << name;
  }
  EXPECT_EQ(TimeZone::fixed(3600).name(), "GMT+0100");
  EXPECT_EQ(TimeZone::fixed(-5400).offsetAt(0), -5400);
}

// What `work` writes to the process's stderr, read back from a file.
std::string stderrOf(const std::function<void()>& work) {
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  EXPECT_NE(capture, nullptr);
  if (capture == nullptr) {
    return "";
  }
  platform::UniqueFd saved(::dup(STDERR_FILENO));
  ::dup2(::fileno(capture), STDERR_FILENO);
  work();
  std::fflush(stderr);
  ::dup2(saved.get(), STDERR_FILENO);
  std::string text;
  std::rewind(capture);
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
    text += static_cast<char>(c);
  }
  std::fclose(capture);
  return text;
}

// Files of the zone folder that hold no zone, and folders, are refused
// before GLib sees them: GLib would refuse them too, but print criticals
// first. Zone files keep loading, a link to one too.
TEST(CalendarTest, FilesOfTheZoneFolderThatAreNoZoneAreRefusedQuietly) {
  struct Row {
    const char* name;
    bool zone;
  };
  const Row rows[] = {
      {"leapseconds", false}, {"posix", false},    {"right", false},  {"Europe", false},
      {"Factory", true},      {"localtime", true}, {"EST5EDT", true},
  };
  for (const Row& row : rows) {
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + row.name)) {
      continue;
    }
    bool loaded = false;
    const std::string printed = stderrOf([&] { loaded = TimeZone::named(row.name).has_value(); });
    EXPECT_EQ(loaded, row.zone) << row.name;
    EXPECT_EQ(printed, "") << row.name;
  }
}

// GLib expands each zone's closing rule through the year 2998 only (see
// TimeZone): the last summer that still reads as summer.
TEST(CalendarTest, ZonesFollowTheirRulesThrough2998) {
  struct Row {
    const char* zone;
    double summer2998;  // 12:00 UTC on a summer day of 2998
    int32_t offset;
  };
  const Row rows[] = {
      {"Europe/Berlin", 32456548800.0, 7200},          // 2998-07-04
      {"America/New_York", 32456548800.0, -4 * 3600},  // 2998-07-04
      {"Australia/Sydney", 32471496000.0, 11 * 3600},  // 2998-12-24
  };
  for (const Row& row : rows) {
    auto zone = TimeZone::named(row.zone);
    ASSERT_TRUE(zone.has_value()) << row.zone;
    EXPECT_EQ(zone->offsetAt(row.summer2998), row.offset) << row.zone;
  }
}

TEST(CalendarTest, TheDeviceZoneComesFromTheEnvironmentAndCanBeSet) {
  platform::Environment::shared().set("TZ", ":America/New_York");
  Calendar::resetDeviceTimeZoneForTesting();
  EXPECT_EQ(Calendar().timeZone().name(), "America/New_York");
  Calendar::setDeviceTimeZone(*TimeZone::named("Asia/Tokyo"));
  EXPECT_EQ(Calendar().components(kWednesday).hour, 17);
  platform::Environment::shared().set("TZ", "Nowhere/Else");
  Calendar::resetDeviceTimeZoneForTesting();
  EXPECT_EQ(Calendar().timeZone().name(), "UTC");
  platform::Environment::shared().clear();
  Calendar::resetDeviceTimeZoneForTesting();
}

}  // namespace
