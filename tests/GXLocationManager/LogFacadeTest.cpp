/*
 * Tests the GXLog facade end to end on the virtual clock. Configuring from GXConfig opens a SQLite
 * log in the engine folder and applies level and retention settings. Lines pass a level mask, wait
 * in a buffer until the save interval or a commit, and can be read back, destroyed or reloaded
 * after a reset. The fixture points platform paths at a temporary home, resets defaults, config
 * and the log singleton, and collects every message through a sink. Notifications, sounds and
 * alerts are checked to appear only on a later main-loop turn.
 */
#include "GXLocationManager/Log/GXLog.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "Platform/UI/AlertController.hpp"
#include "Platform/UI/LocalNotifications.hpp"
#include "Platform/UI/SystemSounds.hpp"
#include "Platform/UI/ViewController.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {

using gx::GXLog;
using gx::LogQuery;
using platform::Dictionary;

// Each test starts from a fresh log singleton whose files live under a throwaway home folder, with
// every emitted message text recorded in seen.
class LogFacadeTest : public testsupport::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    // The root is redirected before config and log are reset, so anything they create lands inside
    // the temporary folder rather than the real application support directory.
    platform::Paths::shared().useRoot(home.path());
    platform::UserDefaults::resetStandardForTesting(std::nullopt);
    gx::GXConfig::resetForTesting();
    GXLog::resetForTesting();
    // With the system log off, the sink below is the only place lines go, which keeps test output
    // quiet and makes sawLine the single observation point.
    GXLog::sharedInstance().setSystemLogEnabled(false);
    sink = GXLog::sharedInstance().addSink([this](const gx::LogMessage& line) {
      // The mutex guards seen between the sink callback and sawLine.
      std::lock_guard lock(mutex);
      seen.push_back(line.message);
    });
    platform::LocalNotifications::shared().resetForTesting();
    platform::SystemSounds::shared().resetForTesting();
  }
  void TearDown() override {
    // The sink is removed before the reset, and the system root is restored afterwards so later
    // suites do not write into a deleted temporary folder.
    GXLog::sharedInstance().removeSink(sink);
    GXLog::resetForTesting();
    gx::GXConfig::resetForTesting();
    platform::Paths::shared().useSystemRoot();
    VirtualTimeTest::TearDown();
  }

  void configure(const Dictionary& settings) {
    // The test at the top shows a second configure keeps the existing database logger, so only the
    // first call after a reset uses these settings for the database.
    gx::GXConfig::sharedInstance().updateWithDictionary(settings);
    GXLog::sharedInstance().configure();
  }
  std::filesystem::path engineFolder() const {
    // Dereferences the optional application support path, so it is only usable while application
    // support is available.
    return *platform::Paths::shared().applicationSupportDirectory() / "GXLocationManager";
  }
  bool sawLine(const std::string& text) {
    std::lock_guard lock(mutex);
    // Matches whole message texts exactly, not substrings.
    return std::find(seen.begin(), seen.end(), text) != seen.end();
  }
  // The log as stored once everything handed over so far is saved.
  std::string savedLog() {
    GXLog::sharedInstance().commit();
    // commit only hands pending lines to the database logger; waiting until it is idle makes
    // getLog see them.
    GXLog::sharedInstance().dbLogger()->waitIdle();
    return GXLog::sharedInstance().getLog(LogQuery());
  }

  // Its path becomes the platform paths root in SetUp.
  testsupport::TempDir home;
  std::shared_ptr<GXLog::Sink> sink;
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Level 3 maps to mask 7, the low three bits. The retention setting is in days and stored in
// seconds: 5 days gives 5 * 86400. The other database values are the defaults when no setting
// overrides them.
TEST_F(LogFacadeTest, ConfigureMakesTheEngineFolderAndAppliesTheLevel) {
  configure({{"logLevel", 3}, {"logMaxDays", 5}});
  GXLog& log = GXLog::sharedInstance();
  ASSERT_TRUE(log.isConfigured());
  EXPECT_TRUE(std::filesystem::exists(engineFolder() / "log.sqlite"));
  EXPECT_EQ(GXLog::mask(), 7u);
  auto database = log.dbLogger();
  EXPECT_EQ(database->saveThreshold(), 500u);
  EXPECT_DOUBLE_EQ(database->saveInterval(), 60);
  EXPECT_DOUBLE_EQ(database->deleteInterval(), 300);
  EXPECT_DOUBLE_EQ(database->maxAge(), 5 * 86400);
  EXPECT_FALSE(database->deleteOnEverySave());
  // A repeated configure must not replace the logger, so the same shared pointer comes back.
  log.configure();
  EXPECT_EQ(log.dbLogger(), database) << "configure runs once";
  // setMaxAge also takes days, 2 here, and updates the live logger in place.
  log.setMaxAge(2);
  EXPECT_DOUBLE_EQ(database->maxAge(), 2 * 86400);
}

TEST_F(LogFacadeTest, WithoutApplicationSupportTheFolderGoesUnderThePrivateTemporaryFolder) {
  // With application support unavailable, the engine folder falls back to the temporary directory
  // and a database is still created. Availability is restored at the end because Paths is shared
  // across tests.
  platform::Paths::shared().setApplicationSupportAvailable(false);
  configure({});
  EXPECT_EQ(*GXLog::sharedInstance().dbLogger()->logDirectory(),
            platform::Paths::shared().temporaryDirectory() / "GXLocationManager");
  EXPECT_TRUE(GXLog::sharedInstance().dbLogger()->hasDatabase());
  platform::Paths::shared().setApplicationSupportAvailable(true);
}

// Level 4 stores info but not verbose. Each stored line ends with the formatter output: prefix,
// the calling function (gtest's TestBody) and the message. The tagged line gets its tag's prefix
// instead of the level's.
TEST_F(LogFacadeTest, PassingLinesReachTheDatabaseRenderedWithTheirFunction) {
  configure({{"logLevel", 4}});
  GXLogInfo("Tracking {}", "started");
  GXLogTagged(Info, Ok, "Fix {}", 42);
  GXLogVerbose("not stored");
  GXLogError("Bad {}", "thing");
  std::string text = savedLog();
  EXPECT_NE(text.find(" \u2139\uFE0FTestBody Tracking started\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" \u2705TestBody Fix 42\n"), std::string::npos);
  EXPECT_NE(text.find(" \u203C\uFE0FTestBody Bad thing\n"), std::string::npos);
  EXPECT_EQ(text.find("not stored"), std::string::npos);
}

// A line reaches the file only after the 60 second save interval or an explicit commit. The first
// waitIdle makes the zero count mean not yet saved rather than still being written.
TEST_F(LogFacadeTest, LinesWaitForTheIntervalUnlessCommitted) {
  configure({{"logLevel", 4}});
  GXLogInfo("one");
  auto database = GXLog::sharedInstance().dbLogger();
  database->waitIdle();
  // A second connection reads the file directly, so the counts reflect what is on disk, not what
  // getLog might merge in.
  platform::SqliteDatabase file((engineFolder() / "log.sqlite").string());
  ASSERT_TRUE(file.open());
  auto count = [&] { return file.executeQuery("SELECT COUNT(*) AS n FROM logs")[0]["n"]; };
  EXPECT_EQ(count(), 0);
  advance(60);
  database->waitIdle();
  EXPECT_EQ(count(), 1);
  GXLogInfo("two");
  GXLog::sharedInstance().commit();
  database->waitIdle();
  EXPECT_EQ(count(), 2);
}

// Rows older than logMaxDays are deleted during configure, even when an earlier run left them.
TEST_F(LogFacadeTest, MaxDaysAtStartUpDeletesWhateverEarlierStartsKept) {
  // An earlier process left rows of 2, 4 and 10 days ago.
  std::filesystem::create_directories(engineFolder());
  {
    platform::SqliteDatabase file((engineFolder() / "log.sqlite").string());
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.executeUpdate(
        "CREATE TABLE logs (context integer, level integer, message text, timestamp double)"));
    for (int days : {2, 4, 10}) {
      // Timestamps are seconds on the virtual clock: now() minus the age in days times 86400.
      ASSERT_TRUE(file.executeUpdate("INSERT INTO logs VALUES (0, 4, ?, ?)",
                                     {"age " + std::to_string(days), now() - days * 86400.0}));
    }
  }
  // Level 0 masks every line, so configure's own output adds nothing to the text read back.
  configure({{"logLevel", 0}, {"logMaxDays", 3}});
  std::string text = GXLog::sharedInstance().getLog(LogQuery());
  EXPECT_NE(text.find("age 2"), std::string::npos);
  EXPECT_EQ(text.find("age 4"), std::string::npos);
  EXPECT_EQ(text.find("age 10"), std::string::npos);
}

TEST_F(LogFacadeTest, DestroyEmptiesTheLogAndSaysSo) {
  GXLog& log = GXLog::sharedInstance();
  // Before configure there is no database: destroy fails, reports FAILURE through the log, and
  // getLog returns an empty string.
  EXPECT_FALSE(log.destroy()) << "no database before configure";
  EXPECT_TRUE(sawLine("FAILURE"));
  EXPECT_EQ(log.getLog(LogQuery()), "");

  configure({{"logLevel", 3}});
  GXLogInfo("before");
  log.commit();
  GXLogInfo("pending");
  // Destroy removes both committed and still-pending lines. The SUCCESS line logged afterwards is
  // the only row that remains.
  EXPECT_TRUE(log.destroy());
  EXPECT_TRUE(sawLine("SUCCESS"));
  std::string text = savedLog();
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("pending"), std::string::npos);
  EXPECT_NE(text.find("SUCCESS"), std::string::npos);
}

// resetForTesting stands in for a new process. A line committed and waited for survives, while an
// uncommitted one is lost with the reset.
TEST_F(LogFacadeTest, NewProcessReadsWhatTheLastOneSaved) {
  configure({{"logLevel", 3}});
  GXLogInfo("from the first run");
  GXLog::sharedInstance().commit();
  GXLog::sharedInstance().dbLogger()->waitIdle();
  GXLogInfo("never saved");
  GXLog::resetForTesting();
  // The system log is switched off again after the reset, and configure is called directly because
  // GXConfig still holds the level set above.
  GXLog::sharedInstance().setSystemLogEnabled(false);
  GXLog::sharedInstance().configure();
  std::string text = GXLog::sharedInstance().getLog(LogQuery());
  EXPECT_NE(text.find("from the first run"), std::string::npos);
  EXPECT_EQ(text.find("never saved"), std::string::npos);
}

// Calls passing false are dropped, and playSound's default counts as allowed. Nothing reaches the
// platform until the main loop runs; the notification fires at the current virtual time with its
// body passed through verbatim.
TEST_F(LogFacadeTest, NotificationsAndSoundsOnlyInDebugAndOnMain) {
  GXLog& log = GXLog::sharedInstance();
  log.notify("quiet", false);
  log.playSound(1104, false);
  log.notify("Entered \"home\"", true);
  log.playSound(1005, true);
  log.playSound(1103);
  EXPECT_TRUE(platform::SystemSounds::shared().played().empty()) << "posted to main";
  loop().runUntilIdle();
  auto notes = platform::LocalNotifications::shared().scheduled();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].body, "Entered \"home\"");
  EXPECT_DOUBLE_EQ(notes[0].fireDate, now());
  EXPECT_EQ(platform::SystemSounds::shared().played(), (std::vector<uint32_t>{1005, 1103}));
}

// Nothing is presented without a provider or while it returns null. Once a controller exists, the
// alert appears on a later main turn, animated, with a single OK action that dismisses it when
// tapped.
TEST_F(LogFacadeTest, AlertNeedsTheEnginesViewController) {
  GXLog& log = GXLog::sharedInstance();
  log.alert("Template error", "no provider");
  loop().runUntilIdle();

  std::shared_ptr<platform::ViewController> root;
  log.setViewControllerProvider([&] { return root; });
  log.alert("Template error", "no controller");
  loop().runUntilIdle();

  root = std::make_shared<platform::ViewController>("root");
  log.alert("Template error", "{bad} in template");
  EXPECT_EQ(root->presentedViewController(), nullptr) << "shown on a later main turn";
  loop().runUntilIdle();
  auto alert =
      std::dynamic_pointer_cast<platform::AlertController>(root->presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Template error");
  EXPECT_EQ(alert->message(), "{bad} in template");
  EXPECT_TRUE(alert->wasPresentedAnimated());
  ASSERT_EQ(alert->actions().size(), 1u);
  EXPECT_EQ(alert->actions()[0].title, "OK");
  EXPECT_TRUE(alert->tapActionForTesting("OK"));
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

}  // namespace
