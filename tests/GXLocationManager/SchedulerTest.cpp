/*
 * Drives the GXScheduler singleton through parse, start, evaluate and stop on the virtual clock.
 * The fixture's handler stands in for the engine: each report records the schedule's triggered
 * state, its tracking mode and the time, and then sets config().enabled to match. Tests can
 * therefore check both the sequence of reports and its effect on tracking. The singleton is reset
 * around every test, and tests that need a fresh instance partway through reset it and install the
 * handler again. The scenarios cover overnight, multi-day and several-per-day windows, clock
 * changes, restarts, malformed input and calls from another thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GXLocationManager/Schedule/GXScheduler.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "tests/GXLocationManager/ScheduleTestFixture.hpp"

namespace gx {
namespace {

using testing::at;

// A fresh scheduler whose handler plays the engine: tracking follows each
// reported state.
class SchedulerTest : public testing::ScheduleTest {
 protected:
  // One handler call: whether the schedule is on, its tracking mode, and the virtual time of the
  // call.
  struct Report {
    bool on;
    int64_t mode;
    double at;
  };

  void SetUp() override {
    ScheduleTest::SetUp();
    // Every test that resets mid-way installs the handler again afterwards, so here too the
    // handler is set only after the reset.
    GXScheduler::resetForTesting();
    installHandler();
  }
  void TearDown() override {
    GXScheduler::resetForTesting();
    ScheduleTest::TearDown();
  }

  void installHandler() {
    // The handler is installed on the main thread only.
    TRAILKEEP_CHECK_MAIN_THREAD();
    scheduler().setHandlerBlock([this](const std::shared_ptr<GXSchedule>& schedule) {
      reports_.push_back({schedule->triggered(), schedule->trackingMode(), now()});
      // Mirrors the engine: tracking is on exactly while the reported schedule is triggered.
      config().setEnabled(schedule->triggered());
    });
  }

  GXScheduler& scheduler() { return GXScheduler::sharedInstance(); }

  // Moves the virtual clock to the given moment and then runs a single evaluation there.
  void evaluateAt(double date) {
    advanceTo(date);
    scheduler().evaluate();
  }

  // Just the on/off sequence, the form most tests compare.
  std::vector<bool> states() const {
    std::vector<bool> out;
    for (const Report& r : reports_) {
      out.push_back(r.on);
    }
    return out;
  }

  std::vector<Report> reports_;
};

TEST_F(SchedulerTest, OvernightWindowRunsThroughMidnight) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Start enables both the scheduler and the persisted config flag. At 08:00 no window is open and
  // tracking was off, so nothing is reported.
  scheduler().parse(std::vector<std::string>{"1-7 22:00-02:00"});
  scheduler().start();
  EXPECT_TRUE(scheduler().enabled());
  EXPECT_TRUE(config().schedulerEnabled());
  EXPECT_TRUE(reports_.empty());

  evaluateAt(at(21, 59));
  EXPECT_TRUE(reports_.empty());
  // The window opens exactly at 22:00, one minute after the quiet 21:59 evaluation.
  evaluateAt(at(22));
  ASSERT_EQ(states(), std::vector<bool>{true});
  EXPECT_TRUE(scheduler().triggered());
  EXPECT_TRUE(config().enabled());
  evaluateAt(at(23, 59));
  evaluateAt(at(0, 30, 1));
  evaluateAt(at(1, 59, 1));
  // Evaluations inside the window, including those after midnight, add no report.
  EXPECT_EQ(reports_.size(), 1u);
  // The window closes at 02:00 on the next day, which is also the end of its exclusive off time.
  evaluateAt(at(2, 0, 1));
  ASSERT_EQ(states(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(scheduler().triggered());
  EXPECT_FALSE(config().enabled());

  // The next night's window follows.
  ASSERT_TRUE(scheduler().currentSchedule());
  // Once the window closes, the current schedule is already the next night's window.
  EXPECT_EQ(scheduler().currentSchedule()->onDate(), at(22, 0, 1));
  evaluateAt(at(22, 0, 1));
  EXPECT_EQ(states(), (std::vector<bool>{true, false, true}));
}

TEST_F(SchedulerTest, TwoWindowsInOneDay) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // parse orders the windows by today's on moment, so the 09:00 geofence window comes first
  // although it is listed second.
  scheduler().parse(std::vector<std::string>{"1-7 12:00-13:00", "1-7 09:00-10:00 geofence"});
  ASSERT_EQ(scheduler().schedules().size(), 2u);
  EXPECT_EQ(scheduler().schedules()[0]->onDate(), at(9));
  scheduler().start();

  evaluateAt(at(9, 30));
  evaluateAt(at(10));
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_TRUE(reports_[0].on);
  // The first report comes from the geofence record, so its mode is 0.
  EXPECT_EQ(reports_[0].mode, 0);
  EXPECT_FALSE(reports_[1].on);
  // The search moved on to the second window at once; it reports nothing
  // until it begins.
  ASSERT_TRUE(scheduler().currentSchedule());
  EXPECT_EQ(scheduler().currentSchedule()->onDate(), at(12));
  evaluateAt(at(11));
  EXPECT_EQ(reports_.size(), 2u);
  // An evaluation one minute after the start still opens the window, and the one at 13:05 closes
  // it.
  evaluateAt(at(12, 1));
  evaluateAt(at(13, 5));
  ASSERT_EQ(states(), (std::vector<bool>{true, false, true, false}));
  // The third report comes from the plain record, so its mode is 1.
  EXPECT_EQ(reports_[2].mode, 1);
}

// The virtual epoch is a Wednesday; the dated window lies on Sunday.
TEST_F(SchedulerTest, AWindowDatedDaysAheadLeavesTheWeeklyWindowsBeforeItWorking) {
  // Days 0 to 4 run from Wednesday to Sunday. On Sunday both the weekly 09:00 window and the dated
  // 12:00 window run, so waiting for the dated window must not hold back the weekly one on any
  // earlier day.
  scheduler().parse(std::vector<std::string>{"1-7 09:00-10:00", "2026-12-20 12:00-13:00"});
  scheduler().start();
  std::vector<bool> expected;
  for (int day = 0; day <= 4; ++day) {
    SCOPED_TRACE(day);
    evaluateAt(at(9, 30, day));
    evaluateAt(at(10, 0, day));
    expected.insert(expected.end(), {true, false});
    EXPECT_EQ(states(), expected);
  }
  evaluateAt(at(12, 30, 4));
  evaluateAt(at(13, 0, 4));
  expected.insert(expected.end(), {true, false});
  EXPECT_EQ(states(), expected);
  // After the dated window has passed, the weekly window still follows. It is reported at the
  // 09:30 evaluation that finds it open.
  evaluateAt(at(9, 30, 5));
  EXPECT_EQ(reports_.back().at, at(9, 30, 5));
  EXPECT_TRUE(reports_.back().on);
}

TEST_F(SchedulerTest, TheEarliestWindowOfTheDayComesFirstWhateverTheListOrder) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Sorted at parse by today's moments: the weekly window first.
  scheduler().parse(std::vector<std::string>{"2026-12-17 09:00-10:00", "1-7 12:00-13:00"});
  ASSERT_EQ(scheduler().schedules().size(), 2u);
  ASSERT_FALSE(scheduler().schedules()[0]->isLiteralDate());
  // The clock moves to 08:00 on the next day, the literal window's day, before start.
  advanceTo(at(8, 0, 1));
  scheduler().start();
  evaluateAt(at(9, 30, 1));
  evaluateAt(at(10, 0, 1));
  evaluateAt(at(12, 30, 1));
  ASSERT_EQ(states(), (std::vector<bool>{true, false, true}));
  // The list still begins with the weekly window, yet the first report comes from the literal
  // window at 09:30. The search takes the day's earliest window, not the head of the list.
  EXPECT_EQ(reports_[0].at, at(9, 30, 1));
}

TEST_F(SchedulerTest, ClockChangesNeitherStretchNorSkipAWindow) {
  platform::Calendar::setDeviceTimeZone(*platform::TimeZone::named("Europe/Berlin"));
  const auto when = testing::utc2027;
  struct Step {
    double at;
    std::vector<bool> states;
  };
  struct Case {
    const char* name;
    int month, day;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // 02:30 does not exist: the window opens at the change (03:00 summer
      // time) and lasts its half hour; Monday's is as written.
      {"spring",
       3,
       28,
       {{when(3, 28, 0, 59), {}},
        {when(3, 28, 1, 0), {true}},
        {when(3, 28, 1, 29), {true}},
        {when(3, 28, 1, 30), {true, false}},
        {when(3, 28, 12, 0), {true, false}},
        {when(3, 29, 0, 30), {true, false, true}},
        {when(3, 29, 1, 0), {true, false, true, false}}}},
      // 02:30 happens twice: the window opens at the first and closes half an
      // hour later, not at 03:00 winter time; Monday's is as written.
      {"autumn",
       10,
       31,
       {{when(10, 31, 0, 29), {}},
        {when(10, 31, 0, 30), {true}},
        {when(10, 31, 1, 0), {true, false}},
        {when(10, 31, 1, 45), {true, false}},
        {when(11, 1, 1, 30), {true, false, true}},
        {when(11, 1, 2, 0), {true, false, true, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each season starts with a fresh scheduler, no reports and a handler installed anew.
    GXScheduler::resetForTesting();
    reports_.clear();
    installHandler();
    // The clock starts at 12:00 UTC on the day before the change, so the first window is found
    // through the search rather than at start.
    advanceTo(when(c.month, c.day - 1, 12, 0));
    scheduler().parse(std::vector<std::string>{"1-7 02:30-03:00"});
    scheduler().start();
    for (const Step& step : c.steps) {
      evaluateAt(step.at);
      // On a failure, the local hour of the step is printed next to the mismatch.
      EXPECT_EQ(states(), step.states) << platform::Calendar().components(step.at).hour;
    }
  }
}

TEST_F(SchedulerTest, StartWhileTrackingOutsideEveryWindowStopsTracking) {
  // Tracking is on before start. At 08:00 start finds no open window and reports off once, and the
  // handler then turns tracking off.
  config().setEnabled(true);
  scheduler().parse(std::vector<std::string>{"1-7 12:00-13:00"});
  scheduler().start();
  ASSERT_EQ(states(), std::vector<bool>{false});
  EXPECT_FALSE(config().enabled());
  evaluateAt(at(12));
  EXPECT_EQ(states(), (std::vector<bool>{false, true}));
}

TEST_F(SchedulerTest, NoWindowTodayChangesNothing) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  config().setEnabled(true);
  // One window is only for Sunday and the other has no days, so Wednesday has none. Start leaves
  // tracking as it was, keeps no current schedule and logs the miss once.
  scheduler().parse(std::vector<std::string>{"1 09:00-17:00", "6-2 09:00-17:00"});
  scheduler().start();
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(config().enabled());
  EXPECT_FALSE(scheduler().currentSchedule());
  EXPECT_EQ(countLines(LogFlag::Info, "Failed to find schedule for this day"), 1u);
  // Sunday 09:00.
  evaluateAt(at(9, 0, 4));
  EXPECT_EQ(states(), std::vector<bool>{true});
}

TEST_F(SchedulerTest, LiteralWindowsOverAtParseAreDropped) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // At 08:00 on the epoch's day, the previous day's window and the 06:00-07:30 window are over, so
  // only the 09:00 window is kept.
  scheduler().parse(std::vector<std::string>{"2026-12-15 09:00-17:00", "2026-12-16 06:00-07:30",
                                             "2026-12-16 09:00-10:00"});
  ASSERT_EQ(scheduler().schedules().size(), 1u);
  EXPECT_EQ(scheduler().schedules()[0]->onDate(), at(9));
  EXPECT_TRUE(scheduler().loaded());
  scheduler().start();
  evaluateAt(at(9));
  evaluateAt(at(10));
  EXPECT_EQ(states(), (std::vector<bool>{true, false}));

  // A list in which every window is over loads nothing, and it also turns off the scheduler and
  // its persisted flag.
  scheduler().parse(std::vector<std::string>{"2026-12-16 06:00-07:30"});
  EXPECT_FALSE(scheduler().loaded());
  EXPECT_FALSE(scheduler().enabled());
  EXPECT_FALSE(config().schedulerEnabled());
}

TEST_F(SchedulerTest, LiteralDateTimeWindowSpansDays) {
  scheduler().parse(std::vector<std::string>{"2026-12-16-20:00 2026-12-18-06:00"});
  scheduler().start();
  // One window from 20:00 to 06:00 two days later. The noon evaluation in between reports nothing.
  evaluateAt(at(20));
  evaluateAt(at(12, 0, 1));
  evaluateAt(at(6, 0, 2));
  EXPECT_EQ(states(), (std::vector<bool>{true, false}));
}

TEST_F(SchedulerTest, RestartInsideAnOvernightWindowTurnsItOn) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Thursday 01:00, inside Wednesday's 22:00-02:00.
  advanceTo(at(1, 0, 1));
  // Start inside the previous day's overnight window reports on at once and takes that window's
  // end.
  scheduler().parse(std::vector<std::string>{"4 22:00-02:00", "1-7 09:00-10:00"});
  scheduler().start();
  ASSERT_EQ(states(), std::vector<bool>{true});
  EXPECT_EQ(scheduler().currentSchedule()->offDate(), at(2, 0, 1));

  // A new process over the same configuration.
  GXScheduler::resetForTesting();
  // relaunch stands in for a new process and keeps the persisted configuration, which still has
  // the scheduler flag set.
  relaunch();
  reports_.clear();
  installHandler();
  EXPECT_TRUE(config().schedulerEnabled());
  scheduler().parse(std::vector<std::string>{"4 22:00-02:00", "1-7 09:00-10:00"});
  scheduler().start();
  // The new scheduler reports on again for the same open window instead of relying on what the old
  // one reported.
  ASSERT_EQ(states(), std::vector<bool>{true});

  evaluateAt(at(2, 0, 1));
  EXPECT_EQ(states(), (std::vector<bool>{true, false}));
  // After the overnight window ends, the weekly 09:00 window follows on the same day.
  evaluateAt(at(9, 0, 1));
  EXPECT_EQ(states(), (std::vector<bool>{true, false, true}));
}

TEST_F(SchedulerTest, NewParseWhileOnReportsOnAgain) {
  scheduler().parse(std::vector<std::string>{"1-7 07:00-12:00"});
  scheduler().start();
  ASSERT_EQ(states(), std::vector<bool>{true});
  // Parsing again while a window is on reports on once more, even though the new window is also
  // open.
  scheduler().parse(std::vector<std::string>{"1-7 07:30-11:00"});
  EXPECT_EQ(states(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(scheduler().triggered());
}

TEST_F(SchedulerTest, MalformedStringsAreSkippedAndTheRestWork) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  scheduler().parse(
      std::vector<std::string>{"garbage", "1-7 25:00-26:00", "1-7 07:00-12:00", "1-7"});
  ASSERT_EQ(scheduler().schedules().size(), 1u);
  EXPECT_EQ(countLines(LogFlag::Warning, "\"garbage\""), 1u);
  EXPECT_EQ(countLines(LogFlag::Warning, "\"1-7 25:00-26:00\""), 1u);
  scheduler().start();
  EXPECT_EQ(states(), std::vector<bool>{true});
}

TEST_F(SchedulerTest, DictionaryFormTakesTheStrings) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Array members that are not strings are ignored.
  scheduler().parse(platform::Dictionary::array({"1-7 07:00-12:00", 5}));
  EXPECT_EQ(scheduler().schedules().size(), 1u);
}

TEST_F(SchedulerTest, StopForgetsReportedStatesAndStartReportsAgain) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Start with no schedules only logs a warning and leaves the scheduler disabled.
  scheduler().start();
  EXPECT_FALSE(scheduler().enabled());
  EXPECT_EQ(countLines(LogFlag::Warning, "Scheduler #start called with an empty schedule!"), 1u);

  scheduler().parse(std::vector<std::string>{"1-7 07:00-12:00"});
  scheduler().start();
  // A second start while the window is already on adds no report.
  scheduler().start();
  ASSERT_EQ(states(), std::vector<bool>{true});
  // stop clears the enabled and triggered states, the persisted flag and the current schedule. The
  // evaluate that follows reports nothing.
  scheduler().stop();
  EXPECT_FALSE(scheduler().enabled());
  EXPECT_FALSE(scheduler().triggered());
  EXPECT_FALSE(config().schedulerEnabled());
  EXPECT_FALSE(scheduler().currentSchedule());
  scheduler().evaluate();
  EXPECT_EQ(reports_.size(), 1u);
  // Because stop forgot the reported state, start reports the open window as on again.
  scheduler().start();
  EXPECT_EQ(states(), (std::vector<bool>{true, true}));
}

TEST_F(SchedulerTest, CallsFromAnotherThreadRunOnMainInOrder) {
  // Calls from another thread are queued for the main loop. After join nothing has run yet, and
  // runUntilIdle runs them in order, ending with a single on report.
  std::thread caller([this] {
    scheduler().parse(std::vector<std::string>{"1-7 07:00-12:00"});
    scheduler().start();
    scheduler().evaluate();
  });
  caller.join();
  EXPECT_FALSE(scheduler().enabled());
  EXPECT_TRUE(reports_.empty());
  loop().runUntilIdle();
  EXPECT_TRUE(scheduler().enabled());
  EXPECT_EQ(states(), std::vector<bool>{true});
}

}  // namespace
}  // namespace gx
