/*
 * Tests the database logger: it creates a private folder and an SQLite file with a logs table,
 * stores each rendered line with its level, context and timestamp, and renders stored lines back
 * through getLog and readLog. The fixture switches the time zone so local rendering shows, and
 * opens the logger on a temporary folder. storedRows opens the same file through a second
 * connection and counts its rows, so it sees only what has been saved. Cases cover permissions and
 * WAL mode, read-back order and format, millisecond time ranges, header lines, save timing, the
 * busy text, destroy, max-age deletes, an unusable folder and timestamp formatting.
 */
#include "GXLocationManager/Log/GXDBLogger.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {

using gx::GXDBLogger;
using gx::LogFlag;
using gx::LogMessage;
using gx::LogQuery;
using testsupport::kVirtualEpoch;

// Builds a log line calling a function named run; the context is 2905 only when a tag is given and
// 0 otherwise.
LogMessage line(const std::string& text, double at, LogFlag flag = LogFlag::Info,
                const std::string& tag = "") {
  LogMessage m;
  m.flag = flag;
  m.tag = tag;
  m.context = tag.empty() ? 0 : 2905;
  m.function = "run";
  m.message = text;
  m.timestamp = at;
  return m;
}

class LogDatabaseTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    // Half an hour off a whole hour, so a mistaken UTC rendering shows.
    setenv("TZ", "IST-5:30", 1);
    // tzset makes the C library's local-time conversions pick up the TZ just set; TearDown unsets
    // it and calls tzset again.
    tzset();
  }
  void TearDown() override {
    logger.reset();
    unsetenv("TZ");
    tzset();
    VirtualTimeTest::TearDown();
  }

  GXDBLogger& open() {
    logger = std::make_unique<GXDBLogger>(dir.path() / "GXLocationManager");
    return *logger;
  }
  // Returns -1 when the file cannot be opened or the count query gives no row, so an empty table
  // (0) is told apart from a missing file.
  int64_t storedRows() {
    platform::SqliteDatabase db((dir.path() / "GXLocationManager" / "log.sqlite").string());
    if (!db.open()) {
      return -1;
    }
    auto rows = db.executeQuery("SELECT COUNT(*) AS n FROM logs");
    return rows.empty() ? -1 : rows[0]["n"].get<int64_t>();
  }

  testsupport::TempDir dir;
  std::unique_ptr<GXDBLogger> logger;
};

TEST_F(LogDatabaseTest, MakesAPrivateFolderAndTheTable) {
  auto& db = open();
  ASSERT_TRUE(db.hasDatabase());
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "GXLocationManager").c_str(), &info), 0);
  // The folder is readable only by its owner (0700) and the database file by its owner only
  // (0600).
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "GXLocationManager" / "log.sqlite").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(storedRows(), 0);
  EXPECT_EQ(db.getLog(LogQuery()), "");
  platform::SqliteDatabase reader((dir.path() / "GXLocationManager" / "log.sqlite").string());
  ASSERT_TRUE(reader.open());
  EXPECT_EQ(reader.executeQuery("PRAGMA journal_mode")[0]["journal_mode"], "wal");
}

// Entries come back oldest first with an empty line between them; order 0 with limit 1 gives just
// the newest.
TEST_F(LogDatabaseTest, TwoEntriesReadBackWithLocalTimeAndAnEmptyLineBetween) {
  auto& db = open();
  db.log(line("first", kVirtualEpoch + 0.25));
  db.log(line("second", kVirtualEpoch + 61.5, LogFlag::Warning));
  db.waitIdle();
  EXPECT_EQ(db.getLog(LogQuery()),
            "2026-12-16 13:30:00.250 \u2139\uFE0Frun first\n"
            "\n"
            "2026-12-16 13:31:01.500 \u26A0\uFE0Frun second\n");
  LogQuery descending;
  descending.order = 0;
  descending.limit = 1;
  EXPECT_EQ(db.getLog(descending), "2026-12-16 13:31:01.500 \u26A0\uFE0Frun second\n");

  // Stored as rendered, with context and level flag.
  platform::SqliteDatabase file((dir.path() / "GXLocationManager" / "log.sqlite").string());
  ASSERT_TRUE(file.open());
  auto rows = file.executeQuery("SELECT * FROM logs ORDER BY timestamp");
  ASSERT_EQ(rows.size(), 2u);
  // The warning line is stored with level 2 and context 0, since it was built without a tag.
  EXPECT_EQ(rows[1]["level"], 2);
  EXPECT_EQ(rows[1]["context"], 0);
  EXPECT_DOUBLE_EQ(rows[1]["timestamp"].get<double>(), kVirtualEpoch + 61.5);
}

// Lines sit at 0, 10, 20, 30 and 40 s; a range of 10 s to 30 s, given in milliseconds, keeps n1
// and n3 at its bounds and drops n0 and n4, so both bounds are inclusive.
TEST_F(LogDatabaseTest, TimeRangeSelectsByMilliseconds) {
  auto& db = open();
  for (int i = 0; i < 5; ++i) {
    db.log(line(fmt::format("n{}", i), kVirtualEpoch + i * 10));
  }
  db.waitIdle();
  LogQuery query;
  query.start = (kVirtualEpoch + 10) * 1000;
  query.end = (kVirtualEpoch + 30) * 1000;
  std::string text = db.getLog(query);
  EXPECT_EQ(text.find("n0"), std::string::npos);
  EXPECT_NE(text.find("n1"), std::string::npos);
  EXPECT_NE(text.find("n3"), std::string::npos);
  EXPECT_EQ(text.find("n4"), std::string::npos);
}

// A line tagged header renders as four lines after its timestamp: a top bar of 59 box characters,
// the function and message, and a bottom bar.
TEST_F(LogDatabaseTest, HeaderLineIsStoredAsFourLines) {
  auto& db = open();
  db.log(line("Engine started", kVirtualEpoch, LogFlag::Info, "header"));
  db.waitIdle();
  std::string text = db.getLog(LogQuery());
  std::string bar;
  for (int i = 0; i < 59; ++i) {
    bar += "\u2550";
  }
  EXPECT_EQ(text, "2026-12-16 13:30:00.000 \n\u2554" + bar + "\n\u2551 run Engine started\n\u255A" +
                      bar + "\n");
}

// With a threshold of 3, a and b stay pending; c fills a batch of three that is saved at once, and
// d waits for the 60 s interval.
TEST_F(LogDatabaseTest, SavesOnlyAtTheThresholdOrAfterTheInterval) {
  auto& db = open();
  db.setSaveThreshold(3);
  db.setSaveInterval(60);
  db.log(line("a", now()));
  db.log(line("b", now()));
  db.waitIdle();
  EXPECT_EQ(storedRows(), 0);
  db.log(line("c", now()));
  db.log(line("d", now()));
  db.waitIdle();
  EXPECT_EQ(storedRows(), 3);
  advance(60);
  db.waitIdle();
  EXPECT_EQ(storedRows(), 4);
}

// The save observer holds the first save open; getLog returns kBusyText at once instead of
// waiting, while readLog on another thread waits for the save and then sees the line.
TEST_F(LogDatabaseTest, GetLogAnswersBusyDuringASaveWhileTheExportReadWaitsForIt) {
  auto& db = open();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  db.setSaveObserverForTesting([&] {
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
  });
  db.log(line("kept", now()));
  db.savePendingEntries();
  entered.get_future().wait();

  EXPECT_EQ(db.getLog(LogQuery()), GXDBLogger::kBusyText);
  std::string exported;
  std::thread reader([&] { exported = db.readLog(LogQuery()); });
  release.set_value();
  reader.join();
  EXPECT_NE(exported.find("kept"), std::string::npos);
  EXPECT_NE(db.getLog(LogQuery()).find("kept"), std::string::npos);
}

// destroy removes saved rows and drops the pending line too, so neither the commit nor the
// interval stores it; the logger keeps taking lines afterwards.
TEST_F(LogDatabaseTest, DestroyDropsStoredAndPendingLines) {
  auto& db = open();
  db.log(line("saved", now()));
  db.savePendingEntries();
  db.waitIdle();
  db.log(line("pending", now()));
  EXPECT_TRUE(db.destroy());
  db.savePendingEntries();
  advance(120);
  db.waitIdle();
  EXPECT_EQ(storedRows(), 0);
  EXPECT_EQ(db.getLog(LogQuery()), "");
  db.log(line("after", now()));
  db.waitIdle();
  EXPECT_NE(db.getLog(LogQuery()).find("after"), std::string::npos);
}

TEST_F(LogDatabaseTest, OldLinesGoWhenTheMaxAgeShrinksAndOnTheDeleteTimer) {
  auto& db = open();
  db.setDeleteInterval(300);
  db.log(line("old", now() - 4 * 86400));
  db.log(line("fresh", now() - 2 * 86400));
  db.savePendingEntries();
  db.waitIdle();
  ASSERT_EQ(storedRows(), 2);
  // Shrinking the max age deletes at once on the calling thread: the count drops without waiting,
  // as the 4-day-old line is past 3 days.
  db.setMaxAge(3 * 86400);
  EXPECT_EQ(storedRows(), 1);
  // "fresh" passes the age a day later; the next 300-second round takes it.
  advance(86400 + 300);
  db.waitIdle();
  EXPECT_EQ(storedRows(), 0);
}

// A regular file used as the folder, and a path below that file, both leave the logger without a
// database; it logs a console error, takes lines and drops them, reads empty text and cannot
// destroy.
TEST_F(LogDatabaseTest, WithoutAFolderLinesAreTakenAndDropped) {
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    std::filesystem::path folder;
    const char* console;
  };
  const Case cases[] = {
      {dir.path() / "file", "GXDBLogger: validateLogDirectory - logDirectory("},
      {dir.path() / "file" / "below", "Unable to create logDirectory("},
  };
  for (const auto& c : cases) {
    platform::Console::shared().startCapture();
    GXDBLogger db(c.folder);
    auto lines = platform::Console::shared().stopCapture();
    EXPECT_FALSE(db.hasDatabase());
    EXPECT_FALSE(db.logDirectory());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(c.console), std::string::npos) << lines[0];
    db.log(line("lost", now()));
    db.savePendingEntries();
    db.waitIdle();
    EXPECT_EQ(db.getLog(LogQuery()), "");
    EXPECT_EQ(db.readLog(LogQuery()), "");
    EXPECT_FALSE(db.destroy());
  }
  GXDBLogger none(std::nullopt);
  EXPECT_FALSE(none.hasDatabase());
}

// Milliseconds are cut, not rounded: 0.9999 s renders .999. A negative time floors, so -0.5 s
// renders half a second before the epoch in local time.
TEST_F(LogDatabaseTest, TimestampRendersInTheDefaultTimeZoneWithTruncatedMillis) {
  EXPECT_EQ(GXDBLogger::formatTimestamp(kVirtualEpoch + 0.9999), "2026-12-16 13:30:00.999");
  EXPECT_EQ(GXDBLogger::formatTimestamp(1700000000.123), "2023-11-15 03:43:20.123");
  EXPECT_EQ(GXDBLogger::formatTimestamp(-0.5), "1970-01-01 05:29:59.500");
}

}  // namespace
