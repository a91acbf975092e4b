/*
 * Exercises GXSchedule on its own. It checks how a record string is parsed into weekdays or a
 * literal date, on and off times and a tracking mode, and how make() turns that into on and off
 * moments for a given day, including overnight windows, the device time zone and clock changes. It
 * also checks the trigger logic of isNext, isRunningFromDayBefore and evaluate. Every test runs on
 * the fixture's virtual clock, which starts at 08:00 UTC on a Wednesday with the device in UTC, so
 * at(h, m, d) names a moment on that day or d days later.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Schedule/GXSchedule.hpp"
#include "GXLocationManager/Schedule/GXScheduleEvent.hpp"
#include "tests/GXLocationManager/ScheduleTestFixture.hpp"

namespace gx {
namespace {

using testing::at;
using testing::ScheduleTest;

// One expected parse result. The fields after valid are compared only when valid is true, which is
// why the malformed rows fill them with zeros and mode 1.
struct ParseCase {
  std::string record;
  bool valid;
  // Weekday numbers the record expands to, with 1 as Sunday and 4 as the epoch's Wednesday. This
  // is empty for a literal date or for a range that runs backwards.
  std::vector<int> days;
  bool literal;
  int onHour, onMinute, offHour, offMinute;
  // Expected trackingMode(): 1 for a plain or "location" record, and 0 when the third field names
  // geofences in any spelling the table uses.
  int64_t mode;
};

TEST_F(ScheduleTest, ParsesEveryForm) {
  // The valid rows show the parse rules. Ranges expand inclusively, a descending range such as 6-2
  // yields no days, and an upper bound past 7 stops at 7. A non-numeric list item becomes day 0,
  // and an off time before the on time is kept as written. A literal date may carry its own time,
  // and then the second field is a date-time as well. Rows are rejected for a missing or empty
  // field (two spaces make one), hour 24 or more, minute 60, non-digits, a third time part, or
  // month 13.
  const std::vector<ParseCase> cases = {
      {"2-6 09:00-17:00", true, {2, 3, 4, 5, 6}, false, 9, 0, 17, 0, 1},
      {"1,7 9:30-17:45", true, {1, 7}, false, 9, 30, 17, 45, 1},
      {"4 22:00-02:00", true, {4}, false, 22, 0, 2, 0, 1},
      {"6-2 09:00-17:00", true, {}, false, 9, 0, 17, 0, 1},
      {"1-2000000000 09:00-17:00", true, {1, 2, 3, 4, 5, 6, 7}, false, 9, 0, 17, 0, 1},
      {"1,x,3 09:00-17:00", true, {1, 0, 3}, false, 9, 0, 17, 0, 1},
      {"1-7 09:00-17:00 geofences", true, {1, 2, 3, 4, 5, 6, 7}, false, 9, 0, 17, 0, 0},
      {"1-7 09:00-17:00 trackgeofence", true, {1, 2, 3, 4, 5, 6, 7}, false, 9, 0, 17, 0, 0},
      {"1-7 09:00-17:00 location", true, {1, 2, 3, 4, 5, 6, 7}, false, 9, 0, 17, 0, 1},
      {"2026-12-16 09:00-17:00", true, {}, true, 9, 0, 17, 0, 1},
      {"2026-12-16-11:00 09:00-17:00", true, {}, true, 9, 0, 17, 0, 1},
      {"2026-12-16-22:00 2026-12-17-02:30 geofence", true, {}, true, 22, 0, 2, 30, 0},
      // White space around the string is not a field.
      {" 1-7 09:00-17:00 ", true, {1, 2, 3, 4, 5, 6, 7}, false, 9, 0, 17, 0, 1},
      {"\t2026-12-16 09:00-17:00 geofence\r\n", true, {}, true, 9, 0, 17, 0, 0},
      // Malformed: skipped by the scheduler.
      {"", false, {}, false, 0, 0, 0, 0, 1},
      {"1-7", false, {}, false, 0, 0, 0, 0, 1},
      {"1-7 09:00", false, {}, false, 0, 0, 0, 0, 1},
      {"1-7  09:00-17:00", false, {}, false, 0, 0, 0, 0, 1},
      {"1-7 24:00-25:00", false, {}, false, 0, 0, 0, 0, 1},
      {"1-7 09:60-10:00", false, {}, false, 0, 0, 0, 0, 1},
      {"1-7 ab:cd-10:00", false, {}, false, 0, 0, 0, 0, 1},
      {"1-7 09:00-10:00-11:00", false, {}, false, 0, 0, 0, 0, 1},
      {"2026-12-16-09:00 2026-12-17", false, {}, true, 0, 0, 0, 0, 1},
      {"2026-13-01 09:00-10:00", false, {}, true, 0, 0, 0, 0, 1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.record);
    auto schedule = std::make_shared<GXSchedule>(c.record);
    // ASSERT ends the whole test on a validity mismatch, so the later cases are not checked
    // either.
    ASSERT_EQ(schedule->isValid(), c.valid);
    if (!c.valid) {
      continue;
    }
    EXPECT_EQ(schedule->days(), c.days);
    EXPECT_EQ(schedule->isLiteralDate(), c.literal);
    EXPECT_EQ(schedule->onTime().hour, c.onHour);
    EXPECT_EQ(schedule->onTime().minute, c.onMinute);
    EXPECT_EQ(schedule->offTime().hour, c.offHour);
    EXPECT_EQ(schedule->offTime().minute, c.offMinute);
    EXPECT_EQ(schedule->trackingMode(), c.mode);
    // A freshly parsed schedule is neither triggered nor marked as having triggered.
    EXPECT_FALSE(schedule->triggered());
    EXPECT_FALSE(schedule->hasTriggered());
  }
}

TEST_F(ScheduleTest, LiteralWindowsTakeTheirMomentsAtOnce) {
  struct Case {
    std::string record;
    double on, off;
  };
  // A literal window has its moments as soon as it is built, without make(). An off time before
  // the on time lands on the next day, so 22:00-02:00 ends at at(2, 0, 1). The last row has a
  // written end date one day before the start, and it expects the end on the start's day at 02:00.
  const std::vector<Case> cases = {
      {"2026-12-16 09:00-17:00", at(9), at(17)},
      {"2026-12-16 22:00-02:00", at(22), at(2, 0, 1)},
      {"2026-12-16-22:00 2026-12-17-02:30", at(22), at(2, 30, 1)},
      // An end before the start moves one day later.
      {"2026-12-16-22:00 2026-12-15-02:00", at(22), at(2, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto schedule = std::make_shared<GXSchedule>(c.record);
    ASSERT_TRUE(schedule->isValid());
    EXPECT_EQ(schedule->onDate(), c.on);
    EXPECT_EQ(schedule->offDate(), c.off);
    // Literal windows ignore the day they are made for.
    schedule->make(platform::Calendar().components(at(9, 0, 3)));
    EXPECT_EQ(schedule->onDate(), c.on);
  }
}

// Schedule strings come from outside (the script, a server's configuration):
// a very long field must parse like a short one, not exhaust the stack.
TEST_F(ScheduleTest, LongFieldsParseLikeShortOnes) {
  // A million-character tail follows the date, and then the off date-time. The expected moments
  // show that the tail is ignored once a date prefix has been read.
  const std::string tail(1000000, 'x');
  auto longOn = std::make_shared<GXSchedule>("2026-12-16" + tail + " 09:00-17:00");
  ASSERT_TRUE(longOn->isValid());
  EXPECT_TRUE(longOn->isLiteralDate());
  EXPECT_EQ(longOn->onDate(), at(9));
  EXPECT_EQ(longOn->offDate(), at(17));

  auto longOff =
      std::make_shared<GXSchedule>("2026-12-16-22:00 2026-12-17-02:30-" + tail + " geofence");
  ASSERT_TRUE(longOff->isValid());
  EXPECT_EQ(longOff->onDate(), at(22));
  EXPECT_EQ(longOff->offDate(), at(2, 30, 1));

  // A line break after the date is no literal date.
  auto broken = std::make_shared<GXSchedule>("2026-12-16\n 09:00-17:00");
  // The line break makes the record valid but neither literal nor weekly: it has no days, so no
  // day can match it.
  ASSERT_TRUE(broken->isValid());
  EXPECT_FALSE(broken->isLiteralDate());
  EXPECT_TRUE(broken->days().empty());
}

TEST_F(ScheduleTest, WeeklyWindowIsMadeForADayAndMayCrossMidnight) {
  auto overnight = std::make_shared<GXSchedule>("1-7 22:00-02:00");
  overnight->make(platform::Calendar().components(now()));
  EXPECT_EQ(overnight->onDate(), at(22));
  EXPECT_EQ(overnight->offDate(), at(2, 0, 1));
  // make() uses the day it is given. The overnight off moment lands on the following day, and
  // offTime().day records it as 17, the day after the epoch's day.
  EXPECT_EQ(overnight->offTime().day, 17);

  // Equal on and off times mean a full day. Made at noon two days later, the window opens at 09:00
  // that day and closes at 09:00 the next.
  auto allDay = std::make_shared<GXSchedule>("1-7 09:00-09:00");
  allDay->make(platform::Calendar().components(at(12, 0, 2)));
  EXPECT_EQ(allDay->onDate(), at(9, 0, 2));
  EXPECT_EQ(allDay->offDate(), at(9, 0, 3));
}

TEST_F(ScheduleTest, MomentsFollowTheDeviceTimeZone) {
  // Written times are local to the device. Berlin is UTC+1 in winter, so 09:00-17:00 maps to
  // 08:00-16:00 UTC.
  platform::Calendar::setDeviceTimeZone(*platform::TimeZone::named("Europe/Berlin"));
  auto schedule = std::make_shared<GXSchedule>("2026-12-16 09:00-17:00");
  EXPECT_EQ(schedule->onDate(), at(8));
  EXPECT_EQ(schedule->offDate(), at(16));
}

TEST_F(ScheduleTest, AroundAClockChangeAWindowOpensAtTheChangeAndKeepsItsLength) {
  platform::Calendar::setDeviceTimeZone(*platform::TimeZone::named("Europe/Berlin"));
  // utc2027 yields UTC moments, so Berlin local times show up one hour earlier in winter and two
  // hours earlier in summer.
  const auto when = testing::utc2027;
  struct Case {
    std::string record;
    int month, day;  // the day the window is made for
    double on, off;
  };
  // In spring the local hour from 02:00 to 03:00 does not exist. A start inside it moves to the
  // change at 01:00 UTC and keeps its written length, and an end inside it is cut to the change.
  // In autumn that hour happens twice. A start inside it takes the first occurrence, and the end
  // follows from the written length: for example, 01:00-04:00 runs three hours from 23:00 UTC.
  const std::vector<Case> cases = {
      // Start skipped: at the change, then the written half hour.
      {"1-7 02:30-03:00", 3, 28, when(3, 28, 1, 0), when(3, 28, 1, 30)},
      {"1-7 02:30-04:00", 3, 28, when(3, 28, 1, 0), when(3, 28, 2, 0)},
      // End skipped: the window closes at the change.
      {"1-7 01:30-02:30", 3, 28, when(3, 28, 0, 30), when(3, 28, 1, 0)},
      {"1-7 22:00-02:30", 3, 27, when(3, 27, 21, 0), when(3, 28, 1, 0)},
      {"2027-03-28 02:15-02:45", 3, 28, when(3, 28, 1, 0), when(3, 28, 1, 30)},
      // The repeated hour: opens at the first 02:30, lasts no longer than written.
      {"1-7 02:30-03:00", 10, 31, when(10, 31, 0, 30), when(10, 31, 1, 0)},
      {"1-7 01:00-04:00", 10, 31, when(10, 30, 23, 0), when(10, 31, 2, 0)},
      {"1-7 22:00-02:00", 10, 30, when(10, 30, 20, 0), when(10, 31, 0, 0)},
      // A day without a change is as written.
      {"1-7 02:30-03:00", 3, 29, when(3, 29, 0, 30), when(3, 29, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + " on " + std::to_string(c.month) + "-" + std::to_string(c.day));
    auto schedule = std::make_shared<GXSchedule>(c.record);
    ASSERT_TRUE(schedule->isValid());
    schedule->make(platform::DateComponents{2027, c.month, c.day, 12, 0, 0, 0, 0});
    EXPECT_EQ(schedule->onDate(), c.on);
    EXPECT_EQ(schedule->offDate(), c.off);
  }
}

TEST_F(ScheduleTest, IsNextNeedsTheWeekdayAndAnOpenWindow) {
  auto weekdays = std::make_shared<GXSchedule>("2-6 09:00-17:00");
  // now() is 08:00, before the window opens, and it still counts as next. So does 16:59, but 17:00
  // does not, so the off time is exclusive.
  EXPECT_TRUE(weekdays->isNext(now()));
  EXPECT_TRUE(weekdays->isNext(at(16, 59)));
  EXPECT_FALSE(weekdays->isNext(at(17)));
  EXPECT_FALSE(weekdays->isNext(at(10, 0, 4)));  // Sunday
  // A descending range has no days, so it is never next.
  auto never = std::make_shared<GXSchedule>("6-2 09:00-17:00");
  EXPECT_FALSE(never->isNext(now()));

  auto overnight = std::make_shared<GXSchedule>("4 22:00-02:00");
  // At 01:00 on Thursday, Wednesday's window is still open, and the call leaves the schedule made
  // for Wednesday, as the onDate check shows. At 02:00 the window has ended, and 23:00 on
  // Wednesday is not a carried-over moment.
  EXPECT_TRUE(overnight->isRunningFromDayBefore(at(1, 0, 1)));
  EXPECT_EQ(overnight->onDate(), at(22));
  EXPECT_FALSE(overnight->isRunningFromDayBefore(at(2, 0, 1)));
  EXPECT_FALSE(overnight->isRunningFromDayBefore(at(23)));
}

TEST_F(ScheduleTest, EvaluateReportsEachChangeOnce) {
  std::vector<bool> reports;
  auto schedule = std::make_shared<GXSchedule>(
      "1-7 09:00-10:00",
      [&](const std::shared_ptr<GXSchedule>& s) { reports.push_back(s->triggered()); });
  schedule->make(platform::Calendar().components(now()));
  // At 08:00 the window has not opened yet, so there is no report.
  schedule->evaluate();
  EXPECT_TRUE(reports.empty());
  advanceTo(at(9));
  schedule->evaluate();
  // A second evaluation inside the open window reports nothing new.
  schedule->evaluate();
  advanceTo(at(10));
  // expired() is already true at the off moment itself.
  EXPECT_TRUE(schedule->expired());
  schedule->evaluate();
  schedule->evaluate();
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  // trigger(false) on a schedule that is already off does not call back. After reset() the same
  // call reports again, so reset clears the remembered state.
  schedule->trigger(false);
  EXPECT_EQ(reports.size(), 2u);
  schedule->reset();
  schedule->trigger(false);
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(ScheduleTest, DescriptionAndEvent) {
  auto schedule = std::make_shared<GXSchedule>("2-6 09:05-17:00 geofence");
  // Hours and minutes are printed unpadded (09:05 becomes 9:5), and the days are comma-separated.
  EXPECT_EQ(schedule->description(),
            "GXSchedule[triggered: 0, 9:5 - 17:0, Days:2,3,4,5,6, trackingMode: 0]");
  // The event keeps the schedule it was made with and exposes a state dictionary holding a
  // "schedule" entry.
  GXScheduleEvent event(schedule, config().toDictionary());
  EXPECT_EQ(event.schedule(), schedule);
  EXPECT_TRUE(event.state().contains("schedule"));
}

}  // namespace
}  // namespace gx
