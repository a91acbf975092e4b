#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "GXLocationManager/Schedule/GXScheduleEvent.hpp"
#include "GXLocationManager/Schedule/GXScheduler.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "Platform/UI/Application.hpp"
#include "Platform/UI/BackgroundFetch.hpp"
#include "tests/GXLocationManager/EngineTestFixture.hpp"

namespace gx::testing {
namespace {

using FixRef = GXLocationManager::FixRef;

// The heartbeat, the scheduler's handler, the elapsed-minutes stop and app
// termination.
class EngineHeartbeatTest : public EngineTest {
 protected:
  void listenToHeartbeats() {
    engine().onHeartbeat(
        [this](const std::shared_ptr<const GXHeartbeatEvent>& e) { beats_.push_back(e); });
  }

  // Started, stationary at the depot, heartbeat every 60 s.
  void startWithHeartbeat(platform::Dictionary settings = platform::Dictionary::object()) {
    settings["preventSuspend"] = true;
    settings["heartbeatInterval"] = 60;
    configureAndReady(settings);
    listenToHeartbeats();
    engine().start();
    loop().runUntilIdle();
    feed(fixAt(0));
    ASSERT_TRUE(engine().stationaryRegion());
    ASSERT_TRUE(engine().isHeartbeatEnabled());
  }

  // The records announced to the listeners, and those stored, by uuid.
  std::set<std::string> announcedUuids() const {
    std::set<std::string> uuids;
    for (const auto& records : {locations_, motionChanges_}) {
      for (const auto& record : records) {
        uuids.insert(record->uuid());
      }
    }
    return uuids;
  }
  static std::set<std::string> storedUuids() {
    std::set<std::string> uuids;
    for (const auto& row : LocationDAO::sharedInstance().all()) {
      uuids.insert(row["uuid"].get<std::string>());
    }
    return uuids;
  }

  // Moving, one fix stored, nothing uploaded. Answers the position reached.
  double startMovingWithAStoredFix() {
    configureAndReady({{"stopOnTerminate", false}, {"autoSync", false}});
    listen();
    engine().start();
    loop().runUntilIdle();
    engine().changePace(true);
    const double east = drive(0, 15, 1);
    drain();
    return east;
  }

  // Drives on for 10 s from `east`, runs `justBefore`, then terminates;
  // `took` is how long termination took, in real seconds. Answers how many
  // records were announced on the way.
  size_t driveThenTerminate(double east, double* took,
                            const std::function<void()>& justBefore = {}) {
    const size_t before = announcedUuids().size();
    drive(east, 15, 10);
    const size_t announced = announcedUuids().size() - before;
    EXPECT_GE(announced, 3u);
    if (justBefore) {
      justBefore();
    }
    const auto start = std::chrono::steady_clock::now();
    platform::NotificationCenter::shared().post(platform::kApplicationWillTerminateNotification);
    *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return announced;
  }

  std::vector<std::shared_ptr<const GXHeartbeatEvent>> beats_;
};

// Real seconds within which termination returns, whatever it waits for.
constexpr double kTerminationBound = 4;

// Waits (bounded) until `condition` holds, without running main.
bool waitFor(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Holds the thread of the work `holder` gives until `open` (or the
// destruction, or 60 s, so that a failing test never hangs).
class Gate {
 public:
  Gate() = default;
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  std::function<void()> holder() {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->open; });
    };
  }
  bool waitEntered() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return state_->entered; });
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Adds `count` rows to a database in one statement, each a copy of values
// `select` answers with the row's number as `i`, and folds the journal in.
void addRows(platform::SqliteDatabase& db, const std::string& insert, int64_t count) {
  ASSERT_TRUE(
      db.executeUpdate("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                       "WHERE i < ?) " +
                           insert,
                       {count}))
      << db.lastErrorMessage();
  ASSERT_TRUE(db.executeUpdate("PRAGMA wal_checkpoint(TRUNCATE)")) << db.lastErrorMessage();
}

TEST_F(EngineHeartbeatTest, BeatsEveryIntervalAndCatchesUpAfterSuspension) {
  startWithHeartbeat();
  EXPECT_NE(engine().preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
  advance(59);
  EXPECT_TRUE(beats_.empty());
  advance(1);
  ASSERT_EQ(beats_.size(), 1u);
  ASSERT_TRUE(beats_[0]->location());
  EXPECT_DOUBLE_EQ(beats_[0]->location()->latitude(), engine().stationaryLocation()->latitude);
  advance(120);
  EXPECT_EQ(beats_.size(), 3u);

  // Ten minutes suspended: the wake-up itself delivers the missed beat, at
  // once and while it still holds the wake-up, and restarts the timer.
  world().sendToBackground();
  loop().runUntilIdle();
  world().suspend();
  advance(600);
  EXPECT_EQ(beats_.size(), 3u);
  std::vector<size_t> wakeUpsHeld;
  engine().onHeartbeat([&](const std::shared_ptr<const GXHeartbeatEvent>&) {
    wakeUpsHeld.push_back(platform::BackgroundFetch::shared().pendingTasks().size());
  });
  platform::BackgroundFetch::shared().fireForTesting();
  loop().runUntilIdle();
  EXPECT_EQ(beats_.size(), 4u);
  EXPECT_EQ(wakeUpsHeld, std::vector<size_t>{1});
  EXPECT_NEAR(engine().heartbeatFireDate(), now() + 60, 1);
  advance(60);
  EXPECT_EQ(beats_.size(), 5u);
}

TEST_F(EngineHeartbeatTest, IntervalAndPreventSuspendChangesRestartOrEndTheHeartbeat) {
  startWithHeartbeat();
  advance(30);
  config().updateWithDictionary({{"heartbeatInterval", 120}});
  loop().runUntilIdle();
  EXPECT_NEAR(engine().heartbeatFireDate(), now() + 120, 0.01);
  advance(119);
  EXPECT_TRUE(beats_.empty());
  advance(1);
  EXPECT_EQ(beats_.size(), 1u);

  config().updateWithDictionary({{"preventSuspend", false}});
  loop().runUntilIdle();
  EXPECT_FALSE(engine().isHeartbeatEnabled());
  EXPECT_EQ(engine().preventSuspendTask(), BackgroundTaskManager::kInvalidTask);
  advance(120);
  EXPECT_EQ(beats_.size(), 1u);
  // Without the suspension guard an interval change starts nothing.
  config().updateWithDictionary({{"heartbeatInterval", 90}});
  loop().runUntilIdle();
  EXPECT_FALSE(engine().isHeartbeatEnabled());

  config().updateWithDictionary({{"preventSuspend", true}});
  loop().runUntilIdle();
  EXPECT_TRUE(engine().isHeartbeatEnabled());
  advance(90);
  EXPECT_EQ(beats_.size(), 2u);
}

TEST_F(EngineHeartbeatTest, MovingIsHeardOnlyThroughTheStateMachine) {
  startWithHeartbeat();
  EXPECT_FALSE(engine().hasMotionTriggerTimer());
  platform::MotionActivity automotive;
  automotive.automotive = true;
  automotive.confidence = platform::MotionActivityConfidence::High;
  world().setActivity(automotive);
  loop().runUntilIdle();
  // The activity itself starts the trigger; cancel it to see the heartbeat's.
  engine().setPace(false);
  feed(fixAt(0));
  ASSERT_FALSE(engine().hasMotionTriggerTimer());
  advance(60);
  EXPECT_TRUE(engine().hasMotionTriggerTimer()) << "the beat handed the motion on";
}

// A motionchange listener that changes the pace in the same turn as the
// stationary position was taken: the heartbeat posted for that position
// must not begin once the engine is moving.
TEST_F(EngineHeartbeatTest, NoHeartbeatBeginsOnceTheEngineMoves) {
  configureAndReady({{"preventSuspend", true}, {"heartbeatInterval", 60}});
  listenToHeartbeats();
  bool paced = false;
  engine().onMotionChange([&](const GXLocationManager::LocationRef& record) {
    if (!record->isMoving() && !paced) {
      paced = true;
      engine().changePace(true);
    }
  });
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_TRUE(paced);
  EXPECT_TRUE(config().isMoving());
  EXPECT_FALSE(engine().isHeartbeatEnabled());
  drive(0, 15, 200);
  EXPECT_TRUE(config().isMoving());
  EXPECT_FALSE(engine().hasHeartbeatTimer());
  EXPECT_TRUE(beats_.empty());
}

TEST_F(EngineHeartbeatTest, StoppingBeforeThePostedStartLeavesNoTimer) {
  configureAndReady({{"preventSuspend", true}, {"heartbeatInterval", 60}});
  engine().start();
  loop().runUntilIdle();
  engine().beginHeartbeat();
  engine().stop();
  loop().runUntilIdle();
  EXPECT_FALSE(engine().hasHeartbeatTimer());
  EXPECT_FALSE(engine().isHeartbeatEnabled());
}

TEST_F(EngineHeartbeatTest, StartingTheHeartbeatKeepsItsShakeDetection) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  configureAndReady({{"preventSuspend", true},
                     {"heartbeatInterval", 60},
                     {"disableMotionActivityUpdates", true}});
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_FALSE(detector().isUsingM7());
  ASSERT_TRUE(engine().isHeartbeatEnabled());
  EXPECT_TRUE(detector().isShakeDetecting()) << "accelerometer sampling at 1 s while stationary";
  engine().beginHeartbeat();
  loop().runUntilIdle();
  EXPECT_TRUE(detector().isShakeDetecting());
  EXPECT_TRUE(engine().hasHeartbeatTimer());
}

TEST_F(EngineHeartbeatTest, WithoutAStationaryFixTheLastFixOrNothing) {
  configureAndReady(
      {{"preventSuspend", true}, {"heartbeatInterval", 60}, {"useSignificantChangesOnly", true}});
  listenToHeartbeats();
  engine().start();
  advance(61);
  ASSERT_EQ(beats_.size(), 1u);
  EXPECT_FALSE(beats_[0]->location()) << "no fix yet: none invented";
  feed(fixAt(250));
  advance(60);
  ASSERT_EQ(beats_.size(), 2u);
  ASSERT_TRUE(beats_[1]->location());
  EXPECT_NEAR(beats_[1]->location()->longitude(), fixAt(250).longitude, 1e-9);
}

TEST_F(EngineHeartbeatTest, AScheduleStartsAndStopsTrackingAndReportsIt) {
  // The virtual day starts at 08:00 UTC.
  configureAndReady({{"schedule", {"1-7 08:00-08:10"}}});
  std::vector<bool> states;
  engine().onSchedule([&](const std::shared_ptr<const GXScheduleEvent>& e) {
    states.push_back(e->state()["enabled"].get<bool>());
  });
  engine().startSchedule();
  loop().runUntilIdle();
  EXPECT_TRUE(engine().enabled());
  advance(11 * 60);
  GXScheduler::sharedInstance().evaluate();
  loop().runUntilIdle();
  EXPECT_FALSE(engine().enabled());
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
}

TEST_F(EngineHeartbeatTest, ElapsedMinutesStopAtTheNextEventAfterTheDeadline) {
  configureAndReady({{"stopAfterElapsedMinutes", 1}});
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_TRUE(engine().stopUpdatingLocationAt());
  advance(120);
  EXPECT_TRUE(engine().enabled()) << "no timer of its own";
  engine().queue(ref(fixAt(0)), GXLocationTypeTracking);
  EXPECT_FALSE(engine().enabled());
  EXPECT_EQ(countLines("stopAfterElapsedMinutes has elapsed.  Stopping"), 1u);
}

TEST_F(EngineHeartbeatTest, TerminationLeavesARegionSizedByTheDrive) {
  struct Case {
    double speed;
    double age;
    double expected;
  };
  configureAndReady({{"stationaryRadius", 25}, {"stopOnTerminate", false}});
  for (const Case& c : {Case{0, 0, 200}, Case{10, 30, 325}, Case{10, 200, 1000}}) {
    config().setIsMoving(true);
    engine().start();
    loop().runUntilIdle();
    engine().setLastLocation(ref(fixAt(0, 5, c.speed, c.age)));
    ASSERT_TRUE(engine().lastLocation());
    platform::NotificationCenter::shared().post(platform::kApplicationWillTerminateNotification);
    ASSERT_TRUE(engine().stationaryRegion());
    EXPECT_DOUBLE_EQ(engine().stationaryRegion()->radius(), c.expected) << c.speed << " " << c.age;
    EXPECT_TRUE(engine().isMonitoringSignificantLocationChanges());
    engine().stop();
    advance(300);
  }
}

TEST_F(EngineHeartbeatTest, TerminationWithStopOnTerminateStopsTheSchedulerFirst) {
  configureAndReady({{"stopOnTerminate", true}, {"schedule", {"1-7 00:00-23:59"}}});
  engine().startSchedule();
  loop().runUntilIdle();
  ASSERT_TRUE(engine().enabled());
  platform::NotificationCenter::shared().post(platform::kApplicationWillTerminateNotification);
  EXPECT_FALSE(config().schedulerEnabled());
  EXPECT_FALSE(config().enabled());
  EXPECT_EQ(engine().getListeners("location")->count(), 0u);
}

TEST_F(EngineHeartbeatTest, TerminationWritesTheLogAndTheDefaultsBeforeReturning) {
  configureAndReady({{"stopOnTerminate", false}});
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  platform::NotificationCenter::shared().post(platform::kApplicationWillTerminateNotification);
  // Read back by fresh readers, as the next process would.
  platform::UserDefaults next(dir_ / "defaults.cbor");
  EXPECT_TRUE(next.hasKey(GXConfig::kArchiveKey));
  EXPECT_TRUE(next.hasKey(GXLocationManager::kOdometerCoordinateKey));
  EXPECT_NE(GXLog::sharedInstance().getLog(LogQuery()).find("stopOnTerminate? 0"),
            std::string::npos);
}

// The queue is held by work that, once let go, waits on main (as work that
// hops to main does): the fixes announced meanwhile are all stored by the
// time termination returns, and main was never stuck.
TEST_F(EngineHeartbeatTest, TerminationStoresEveryAnnouncedFixStillQueued) {
  configureAndReady({{"stopOnTerminate", false}});
  listen();
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    void release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  // Let go also when an assertion ends the test early.
  std::shared_ptr<void> releaseAtEnd(nullptr, [hold](void*) { hold->release(); });
  GXQueue::sharedInstance().runInBackground([hold] {
    {
      std::unique_lock lock(hold->mutex);
      hold->changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold->released; });
    }
    GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking([] {});
  });
  engine().start();
  loop().runUntilIdle();
  engine().changePace(true);
  feed(fixAt(0, 5, 15));
  drive(0, 15, 30);
  const std::set<std::string> announced = announcedUuids();
  ASSERT_GE(announced.size(), 5u);
  ASSERT_EQ(LocationDAO::sharedInstance().getCount(), 0) << "the queue is held";
  hold->release();
  platform::NotificationCenter::shared().post(platform::kApplicationWillTerminateNotification);
  EXPECT_EQ(storedUuids(), announced);
  EXPECT_EQ(countLines("at termination"), 0u);
}

// A log upload waiting for its reply holds no insert back: termination 30 s
// later finds every announced fix stored at once.
TEST_F(EngineHeartbeatTest, TerminationDuringAHeldLogUploadStoresEveryAnnouncedFix) {
  configureAndReady({{"stopOnTerminate", false}, {"autoSync", false}});
  listen();
  engine().start();
  loop().runUntilIdle();
  engine().changePace(true);
  double east = drive(0, 15, 10);
  server_.holdReplies();
  // Let go also when an assertion ends the test early.
  std::shared_ptr<void> releaseAtEnd(nullptr, [this](void*) { server_.releaseAll(); });
  std::atomic<bool> answered{false};
  engine().uploadLog(
      server_.url("/logs"), LogQuery(), [&] { answered = true; },
      [&](const std::string&) { answered = true; });
  ASSERT_TRUE(server_.waitForHeld(1, 30));
  drive(east, 15, 30);
  const std::set<std::string> announced = announcedUuids();
  ASSERT_GE(announced.size(), 10u);

  platform::NotificationCenter::shared().post(platform::kApplicationWillTerminateNotification);
  EXPECT_EQ(storedUuids(), announced);
  EXPECT_EQ(countLines("at termination"), 0u);
  server_.releaseAll();
  EXPECT_TRUE(loop().runUntil([&] { return answered.load(); }, 60));
}

// A read of the whole store (100,000 rows, as after days offline with no
// limit) holds no insert back: termination during it finds every announced
// fix stored and returns while the read is still under way.
TEST_F(EngineHeartbeatTest, TerminationDuringAWholeStoreReadStoresEveryAnnouncedFix) {
  constexpr int64_t kRows = 100000;
  const double east = startMovingWithAStoredFix();
  ASSERT_GE(LocationDAO::sharedInstance().getCount(), 1);
  DatabaseQueue::sharedInstance().queue()->inDatabase([&](platform::SqliteDatabase& db) {
    addRows(db,
            "INSERT INTO locations (uuid, timestamp, data, encrypted, locked) SELECT 'filler-' "
            "|| i, timestamp, data, 0, 0 FROM n, (SELECT timestamp, data FROM locations LIMIT 1)",
            kRows);
  });
  const int64_t before = LocationDAO::sharedInstance().getCount();
  ASSERT_GT(before, kRows);
  std::atomic<size_t> answered{0};
  engine().getLocations([&](const platform::Dictionary& locations) { answered = locations.size(); },
                        {});
  double took = 0;
  const size_t announced = driveThenTerminate(east, &took);
  EXPECT_EQ(LocationDAO::sharedInstance().getCount(), before + static_cast<int64_t>(announced));
  EXPECT_FALSE(GXQueue::sharedInstance().isLongWorkIdle()) << "the read was waited for";
  EXPECT_LT(took, kTerminationBound);
  EXPECT_EQ(countLines("at termination"), 0u);
  EXPECT_TRUE(loop().runUntil([&] { return answered.load() > 0; }, 300));
  EXPECT_GE(answered.load(), static_cast<size_t>(before));
}

// A read of a long log (1,000,000 lines) holds the end of termination back
// no more than the inserts: termination, which stores every announced fix,
// the configuration and the user defaults first, meets the read under way
// (held after its first row until termination cuts reads), cuts it short
// and then writes the last log lines.
TEST_F(EngineHeartbeatTest, TerminationDuringALongLogReadIsBounded) {
  constexpr int64_t kLines = 1000000;
  const double east = startMovingWithAStoredFix();
  const std::optional<std::filesystem::path> folder = GXLog::engineFolder();
  ASSERT_TRUE(folder);
  {
    platform::SqliteDatabase log((*folder / GXDBLogger::kFileName).string());
    ASSERT_TRUE(log.open());
    addRows(log,
            "INSERT INTO logs (context, level, message, timestamp) SELECT 0, 4, 'line ' || i, "
            "1700000000 + i * 0.001 FROM n",
            kLines);
  }
  const std::shared_ptr<GXDBLogger> logger = GXLog::sharedInstance().dbLogger();
  ASSERT_TRUE(logger);
  // The first read to take a row of the log waits after it until
  // termination has cut reads (or the test is over), so that what it read
  // is a part of the log; every read tells how many rows it took.
  struct Read {
    std::atomic<bool> began{false};
    std::atomic<bool> over{false};
    std::atomic<size_t> rows{0};
  };
  auto read = std::make_shared<Read>();
  const uint64_t askedAt = GXLog::sharedInstance().terminations();
  logger->setReadObserverForTesting([read, askedAt](size_t rows) {
    read->rows = rows;
    if (rows == 1 && !read->began.exchange(true)) {
      waitFor(
          [&] { return read->over.load() || GXLog::sharedInstance().terminations() != askedAt; });
    }
  });
  // Let go also when an assertion ends the test early.
  std::shared_ptr<void> letGo(nullptr, [read, logger](void*) {
    read->over = true;
    logger->setReadObserverForTesting(nullptr);
  });

  const int64_t before = LocationDAO::sharedInstance().getCount();
  double took = 0;
  // The answers of the reads asked for, by attempt: a read that finds a
  // save under way answers the busy text at once and is asked for again.
  std::vector<std::string> answers(20);
  size_t attempts = 0;
  // The read begins once the fixes are announced, so that termination
  // meets it with inserts still queued.
  const size_t announced = driveThenTerminate(east, &took, [&] {
    GXQueue& queue = GXQueue::sharedInstance();
    while (!read->began && attempts < answers.size()) {
      logger->waitIdle();
      std::string* answer = &answers[attempts++];
      engine().getLog(
          LogQuery(),
          [answer](const std::string& text) { *answer = "log of " + std::to_string(text.size()); },
          [answer](const std::string& message) { *answer = message; });
      ASSERT_TRUE(waitFor([&] { return queue.isBackgroundIdle(); }));
      ASSERT_TRUE(waitFor([&] { return read->began || queue.isLongWorkIdle(); }));
    }
    ASSERT_TRUE(read->began) << "the read never began";
  });
  EXPECT_LT(took, kTerminationBound);
  EXPECT_EQ(LocationDAO::sharedInstance().getCount(), before + static_cast<int64_t>(announced));
  {
    platform::UserDefaults next(dir_ / "defaults.cbor");
    EXPECT_TRUE(next.hasKey(GXConfig::kArchiveKey));
    EXPECT_TRUE(next.hasKey(GXLocationManager::kOdometerCoordinateKey));
  }
  ASSERT_GE(attempts, 1u);
  EXPECT_TRUE(loop().runUntil([&] { return !answers[attempts - 1].empty(); }, 300));
  // Termination did not wait for the whole read: it stopped short.
  EXPECT_LT(read->rows.load(), static_cast<size_t>(kLines));
  // What it read is not the log: it fails rather than hand out a part.
  EXPECT_EQ(answers[attempts - 1], GXLog::kReadCut);
  letGo.reset();
  LogQuery termination;
  termination.start = (now() - 1) * 1000;
  EXPECT_NE(logger->readLog(termination).find("stopOnTerminate? 0"), std::string::npos);
}

// Inserts held past the bound: termination still returns at its 4 s (3.5 s
// for the inserts, the rest for the log's last commit), says how many
// records it could not store, and the line is in the log.
TEST_F(EngineHeartbeatTest, TerminationWithInsertsHeldPastItsBoundReturnsAtTheBound) {
  const double east = startMovingWithAStoredFix();
  Gate gate;
  double took = 0;
  driveThenTerminate(east, &took, [&] {
    GXQueue::sharedInstance().runInBackground(gate.holder());
    ASSERT_TRUE(gate.waitEntered());
    drive(east + 150, 15, 3);
  });
  EXPECT_GE(took, kTerminationBound - 0.5);
  EXPECT_LT(took, kTerminationBound + 2);
  EXPECT_EQ(countLines("Queued work still running after 3.5 s at termination: "), 1u);
  EXPECT_EQ(countLines("records not stored"), 1u);
  EXPECT_EQ(countLines(": 0 records not stored"), 0u);
  gate.open();
  drain();
  LogQuery newest;
  newest.start = (now() - 60) * 1000;
  // Read behind any save still under way, never beside it (busy).
  EXPECT_NE(GXLog::sharedInstance().dbLogger()->readLog(newest).find("records not stored"),
            std::string::npos);
}

// The log's last commit held past the bound: termination returns at it and
// one console line says that the last lines may be missing.
TEST_F(EngineHeartbeatTest, ALogCommitMissingTheBoundIsToldOnTheConsole) {
  const double east = startMovingWithAStoredFix();
  Gate gate;
  platform::Console::shared().startCapture();
  double took = 0;
  driveThenTerminate(east, &took, [&] {
    drain();
    GXLog::sharedInstance().dbLogger()->setSaveObserverForTesting(gate.holder());
  });
  const std::vector<std::string> console = platform::Console::shared().stopCapture();
  gate.open();
  GXLog::sharedInstance().dbLogger()->setSaveObserverForTesting(nullptr);
  EXPECT_LT(took, kTerminationBound + 2);
  size_t told = 0;
  for (const auto& line : console) {
    told += line.find("log's last lines were not committed within the 4 s of termination") !=
            std::string::npos;
  }
  EXPECT_EQ(told, 1u);
}

// Reads queued on the long-work queue behind a long one (here held) when
// termination comes answer failure once they run, without reading: the
// process ends within its bound instead of waiting for them, and no part
// of the log is handed out as the log.
TEST_F(EngineHeartbeatTest, ALogReadQueuedBeforeTerminationIsCut) {
  const double east = startMovingWithAStoredFix();
  Gate gate;
  GXQueue::sharedInstance().runLongWork(gate.holder());
  ASSERT_TRUE(gate.waitEntered());
  std::vector<std::string> answers;
  engine().getLocations([&](const platform::Dictionary&) { answers.push_back("locations"); }, {});
  engine().getLog(
      LogQuery(), [&](const std::string&) { answers.push_back("log"); },
      [&](const std::string& message) { answers.push_back(message); });
  double took = 0;
  driveThenTerminate(east, &took);
  EXPECT_LT(took, kTerminationBound);
  gate.open();
  ASSERT_TRUE(loop().runUntil([&] { return answers.size() == 2; }, 60));
  EXPECT_EQ(answers, (std::vector<std::string>{"locations", GXLog::kReadCut}));
  // A read asked for after termination reads the log again (once no save
  // is under way, which would make it answer busy).
  GXLog::sharedInstance().dbLogger()->waitIdle();
  std::optional<std::string> after;
  engine().getLog(LogQuery(), [&](const std::string& log) { after = log; });
  ASSERT_TRUE(loop().runUntil([&] { return after.has_value(); }, 60));
  EXPECT_NE(after->find("stopOnTerminate? 0"), std::string::npos);
}

// A script's start from the bridge's thread, arriving while termination
// waits for the inserts, waits until termination is over: the process ends
// stopped, as stopOnTerminate asks, and the stored configuration says so.
TEST_F(EngineHeartbeatTest, AStartFromAnotherThreadDuringTerminationWaitsUntilItIsOver) {
  configureAndReady({{"stopOnTerminate", true}, {"autoSync", false}});
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  ASSERT_TRUE(engine().enabled());
  // The inserts' queue is busy until the other thread's call waits for main;
  // then it waits on main itself, as an insert that hops there does, so that
  // main serves calls while the other one is queued ahead.
  GXQueue::sharedInstance().runInBackground([] {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::MainLoop::shared().waitingSyncCalls() == 0 &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking([] {});
  });
  std::thread script([this] {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (config().enabled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    engine().start();
  });
  platform::NotificationCenter::shared().post(platform::kApplicationWillTerminateNotification);
  EXPECT_FALSE(engine().enabled());
  EXPECT_FALSE(engine().isUpdatingLocation());
  std::optional<platform::Dictionary> archive;
  {
    platform::UserDefaults next(dir_ / "defaults.cbor");
    if (auto data = next.dataForKey(GXConfig::kArchiveKey)) {
      archive = platform::Dictionary::parse(data->begin(), data->end(), nullptr, false);
    }
  }
  ASSERT_TRUE(archive && archive->is_object());
  EXPECT_EQ(archive->value("enabled", true), false);
  // The process ends here; the waiting call is let go without running.
  loop().shutdown();
  script.join();
  loop().startAfresh();
  EXPECT_FALSE(engine().enabled());
}

// After termination each database file is whole on its own: no journal or
// shared-memory file beside it, and a copy of the file alone holds the fix.
TEST_F(EngineHeartbeatTest, TerminationLeavesEachDatabaseWholeOnItsOwn) {
  configureAndReady({{"stopOnTerminate", false}, {"autoSync", false}});
  engine().start();
  loop().runUntilIdle();
  feed(fixAt(0));
  drain();
  ASSERT_EQ(LocationDAO::sharedInstance().getCount(), 1);
  platform::NotificationCenter::shared().post(platform::kApplicationWillTerminateNotification);
  const std::optional<std::filesystem::path> folder = GXLog::engineFolder();
  ASSERT_TRUE(folder);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) {
      left.push_back(name);
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  const auto copy = dir_.path() / "copy.sqlite";
  std::filesystem::copy_file(*folder / DatabaseQueue::kDatabaseFileName, copy);
  platform::SqliteDatabase copied(copy.string());
  ASSERT_TRUE(copied.open());
  const auto rows = copied.executeQuery("SELECT count(*) AS n FROM locations");
  ASSERT_EQ(rows.size(), 1u) << copied.lastErrorMessage();
  EXPECT_EQ(rows[0]["n"], 1);
}

}  // namespace
}  // namespace gx::testing
