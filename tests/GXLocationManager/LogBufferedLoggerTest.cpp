/*
 * Tests a buffered logger base class that batches accepted lines and hands them to overridable
 * save and delete hooks, driven on a virtual clock. RecordingLogger overrides each hook to record
 * its name, the platform clock time and how many accepted lines were still pending. The fixture
 * sets a threshold of 500 lines, a save interval of 60 s and a delete interval of 300 s. settle()
 * drains the logger's queue, advances virtual time and drains again, so work posted by timers has
 * run before a test asserts. Cases cover threshold batches, interval timing, refused lines,
 * explicit commits, max-age deletes, the combined hook, logging during a blocked save, concurrent
 * callers and stop.
 */
#include "GXLocationManager/Log/BufferedDatabaseLogger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/VirtualTimeTest.hpp"

namespace {

using gx::LogFlag;
using gx::LogMessage;

// Records which hook ran, and when on the platform clock.
class RecordingLogger : public gx::BufferedDatabaseLogger {
 public:
  RecordingLogger() : BufferedDatabaseLogger("test.logger") {}
  // Stops the base logger while this subclass's mutex and vectors still exist, since every
  // overridden hook touches them.
  ~RecordingLogger() override { stop(); }

  struct Event {
    std::string hook;
    double at;
    // Lines accepted since the last save when the hook ran; a delete hook leaves this count
    // untouched.
    size_t pending;
  };

  // Returns a copy taken under the lock, so a test can read it while the logger's queue may still
  // be appending.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> hooks() {
    std::vector<std::string> names;
    for (const auto& e : events()) {
      names.push_back(e.hook);
    }
    return names;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // When set, logMessage rejects each line; RefusedLinesDoNotCount shows a rejected line starts no
  // save timer.
  std::atomic<bool> refuse{false};
  // Runs once inside the next save, on the logger's queue.
  std::function<void()> blockSave;

 protected:
  // Returning false reports the line as not taken; true adds its text to the pending batch that
  // the next save records.
  bool logMessage(const LogMessage& line) override {
    if (refuse.load()) {
      return false;
    }
    std::lock_guard lock(mutex_);
    pending_.push_back(line.message);
    return true;
  }
  void saveEntries() override {
    // exchange empties blockSave, so the block runs inside one save only; it runs before record,
    // so the recorded pending count includes lines taken while it blocked.
    if (auto block = std::exchange(blockSave, nullptr)) {
      block();
    }
    record("save");
  }
  void deleteOldEntries() override { record("delete"); }
  void saveAndDeleteEntries() override { record("saveAndDelete"); }

 private:
  void record(const char* hook) {
    std::lock_guard lock(mutex_);
    events_.push_back({hook, platform::Clock::shared().now(), pending_.size()});
    // Only saving hooks empty the batch; a delete saves nothing, so the next save still counts the
    // lines pending before it.
    if (std::string(hook) != "delete") {
      pending_.clear();
    }
  }

  std::mutex mutex_;
  std::vector<std::string> pending_;
  std::vector<Event> events_;
};

LogMessage info(const std::string& text) {
  LogMessage line;
  line.message = text;
  return line;
}

class LogBufferedLoggerTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    logger = std::make_unique<RecordingLogger>();
    logger->setSaveThreshold(500);
    logger->setSaveInterval(60);
    logger->setDeleteInterval(300);
  }
  void TearDown() override {
    logger.reset();
    VirtualTimeTest::TearDown();
  }
  // Lets the logger's queue take what was handed over, fires due timers and
  // lets the queue run what they posted.
  void settle(double seconds = 0) {
    logger->waitIdle();
    advance(seconds);
    logger->waitIdle();
  }

  std::unique_ptr<RecordingLogger> logger;
};

// 1250 lines against a threshold of 500 give two saves of 500 at once, with no virtual time
// passing; the last 250 wait for the interval.
TEST_F(LogBufferedLoggerTest, ThresholdSavesAtOnceInBatchesOfIt) {
  for (int i = 0; i < 1250; ++i) {
    logger->log(info("line"));
  }
  settle();
  auto events = logger->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].pending, 500u);
  EXPECT_EQ(events[1].pending, 500u);
  EXPECT_DOUBLE_EQ(events[1].at, testsupport::kVirtualEpoch) << "no time had to pass";
  // The remaining 250 wait for the interval started by the first of them.
  settle(59.9);
  EXPECT_EQ(logger->events().size(), 2u);
  settle(0.1);
  events = logger->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].pending, 250u);
}

// Line a starts the 60 s interval at 0 and b, at 30 s, does not restart it: one save of both lines
// at 60 s, not at 90 s.
TEST_F(LogBufferedLoggerTest, IntervalCountsFromTheFirstUnsavedLine) {
  logger->log(info("a"));
  settle(30);
  logger->log(info("b"));
  settle(29);
  EXPECT_TRUE(logger->events().empty());
  settle(1);
  auto events = logger->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_DOUBLE_EQ(events[0].at - testsupport::kVirtualEpoch, 60);
  EXPECT_EQ(events[0].pending, 2u);
  // Nothing unsaved: no timer, no empty saves.
  settle(600);
  EXPECT_EQ(logger->events().size(), 1u);
}

TEST_F(LogBufferedLoggerTest, RefusedLinesDoNotCount) {
  logger->refuse = true;
  logger->log(info("a"));
  settle(120);
  EXPECT_TRUE(logger->events().empty());
}

// savePendingEntries saves the one line at once and cancels its interval timer, so 120 s later no
// second save has run.
TEST_F(LogBufferedLoggerTest, CommitSavesNowAndStopsTheIntervalTimer) {
  logger->log(info("a"));
  logger->savePendingEntries();
  settle();
  ASSERT_EQ(logger->hooks(), std::vector<std::string>{"save"});
  settle(120);
  EXPECT_EQ(logger->hooks(), std::vector<std::string>{"save"});
}

TEST_F(LogBufferedLoggerTest, DeleteRunsEveryIntervalOnlyWhileMaxAgeIsPositive) {
  logger->setMaxAge(86400);
  settle();
  ASSERT_EQ(logger->hooks(), std::vector<std::string>{"delete"}) << "from 0 to positive";
  logger->clear();
  // One round at a time: a hook reads the clock when the queue runs it.
  for (int round = 1; round <= 3; ++round) {
    settle(299);
    EXPECT_EQ(logger->events().size(), static_cast<size_t>(round - 1));
    settle(1);
    auto events = logger->events();
    ASSERT_EQ(events.size(), static_cast<size_t>(round));
    EXPECT_DOUBLE_EQ(events.back().at - testsupport::kVirtualEpoch, 300.0 * round);
  }

  logger->clear();
  // A max age of 0 stops the delete timer: 900 s pass without a delete.
  logger->setMaxAge(0);
  settle(900);
  EXPECT_TRUE(logger->events().empty());
}

TEST_F(LogBufferedLoggerTest, MaxAgeChangesDeleteAtOnceOnlyWhenShrinking) {
  struct Step {
    double maxAge;
    bool deletesAtOnce;
  };
  const Step steps[] = {
      {7 * 86400.0, true},    // 0 -> positive
      {10 * 86400.0, false},  // larger
      {3 * 86400.0, true},    // smaller
      {3 * 86400.0, false},   // same
      {-1, false},            // stops
      {86400.0, true},        // from below 0
  };
  for (const auto& step : steps) {
    logger->clear();
    logger->setMaxAge(step.maxAge);
    settle();
    EXPECT_EQ(logger->events().size(), step.deletesAtOnce ? 1u : 0u) << step.maxAge;
  }
  // The immediate delete restarted the timer: the next one is 300 s later.
  logger->clear();
  settle(299);
  EXPECT_TRUE(logger->events().empty());
  settle(1);
  EXPECT_EQ(logger->hooks(), std::vector<std::string>{"delete"});
}

// With delete-on-every-save set, the interval save calls saveAndDeleteEntries instead of
// saveEntries.
TEST_F(LogBufferedLoggerTest, DeleteOnEverySaveUsesTheCombinedHook) {
  logger->setDeleteOnEverySave(true);
  logger->log(info("a"));
  settle(60);
  EXPECT_EQ(logger->hooks(), std::vector<std::string>{"saveAndDelete"});
}

TEST_F(LogBufferedLoggerTest, NoLineWaitsForASaveInProgressErrorsIncluded) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the first save on the logger's queue until release is set, so the error line below is
  // logged while a save is in progress.
  logger->blockSave = [&] {
    entered.set_value();
    released.wait();
  };
  logger->log(info("a"));
  logger->savePendingEntries();
  entered.get_future().wait();
  LogMessage error = info("boom");
  error.flag = LogFlag::Error;
  error.asynchronous = false;
  // Would hang here if the caller waited for the blocked save.
  logger->log(error);
  logger->log(info("b"));
  release.set_value();
  logger->savePendingEntries();
  settle();
  auto events = logger->events();
  ASSERT_EQ(events.size(), 2u);
  // The second save took both lines logged during the blocked save: the error line and b.
  EXPECT_EQ(events[1].pending, 2u);
}

// Four threads log 250 lines each with a threshold of 100; the pending counts of all saves must
// add up to exactly 1000.
TEST_F(LogBufferedLoggerTest, LinesFromManyThreadsAreAllTaken) {
  logger->setSaveThreshold(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        logger->log(info("x"));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  settle();
  size_t saved = 0;
  for (const auto& event : logger->events()) {
    saved += event.pending;
  }
  EXPECT_EQ(saved, 1000u);
}

TEST_F(LogBufferedLoggerTest, StoppedLoggerTakesNothingAndItsTimersAreGone) {
  logger->setMaxAge(86400);
  logger->log(info("a"));
  settle();
  logger->clear();
  logger->stop();
  logger->log(info("b"));
  advance(1000);
  EXPECT_TRUE(logger->events().empty());
  // stop leaves no live timers on the loop, so 1000 s of virtual time run no hook and the line
  // logged after it is dropped.
  EXPECT_EQ(loop().liveTimers(), 0u);
}

}  // namespace
