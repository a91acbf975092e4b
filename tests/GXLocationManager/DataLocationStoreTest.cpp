/*
 * Tests the SQLite-backed location store reached through LocationDAO's shared instance, checking
 * each behaviour only through what the store returns, what it logs and what the table holds
 * afterwards. The fixture makes rows whose latitude works as a label: store(n) adds latitudes
 * 0..n-1 in rising id order, and latitudes() reads them back, so an expected order is a plain list
 * of numbers. sql() and query() run raw statements on the same DatabaseQueue the store uses, so
 * tests can lock, corrupt or delete rows without going through the store. A test must call
 * openDatabase() before the store does anything; the first test shows what happens without it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "GXLocationManager/Location/GXLocation.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "tests/GXLocationManager/RecordsTestFixture.hpp"

namespace gx {
namespace {

using platform::Dictionary;
using platform::SqliteDatabase;

class DataLocationStoreTest : public testing::RecordsTest {
 protected:
  // Every helper and test talks to the one shared instance, so settings such as an observer or a
  // before-insert block stay set until a test clears them.
  LocationDAO& dao() { return LocationDAO::sharedInstance(); }

  // The fix is taken `age` seconds before now(), one second by default, which is why a stored
  // timestamp reads now() - 1.
  GXLocation record(double latitude, double age = 1) {
    return GXLocation(fixAt(latitude, 2, now() - age), GXLocationTypeTracking, std::nullopt);
  }
  // An ASSERT inside this void helper ends only the helper when it fails, and the test then goes
  // on with fewer rows.
  void store(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(dao().create(record(i)));
    }
  }
  // The flag is set inside the block given to inDatabase and read after it; the failure message
  // carries the statement text, so a broken setup step names its SQL.
  void sql(const std::string& statement, const platform::SqliteArguments& args = {}) {
    bool ok = false;
    DatabaseQueue::sharedInstance().queue()->inDatabase(
        [&](SqliteDatabase& db) { ok = db.executeUpdate(statement, args); });
    ASSERT_TRUE(ok) << statement;
  }
  // Gives back the rows as dictionaries, or an empty vector when the statement matches nothing.
  std::vector<Dictionary> query(const std::string& statement) {
    std::vector<Dictionary> rows;
    DatabaseQueue::sharedInstance().queue()->inDatabase(
        [&](SqliteDatabase& db) { rows = db.executeQuery(statement); });
    return rows;
  }
  // Reads location.coords.latitude from each row; for rows made by store() this is the row's
  // position in insertion order.
  static std::vector<double> latitudes(const std::vector<LocationDAO::Row>& rows) {
    std::vector<double> out;
    for (const auto& row : rows) {
      out.push_back(row["location"]["coords"]["latitude"].get<double>());
    }
    return out;
  }
  // Reads the locked flag from the table itself, because the store's own readers such as first()
  // lock the rows they return.
  std::vector<int64_t> lockedIds() {
    std::vector<int64_t> ids;
    for (const auto& row : query("SELECT id FROM locations WHERE locked=1 ORDER BY id")) {
      ids.push_back(row["id"].get<int64_t>());
    }
    return ids;
  }
  // A legacy file of the older generation with `rows` JSON texts.
  static void writeLegacy(const std::filesystem::path& path, const std::vector<std::string>& json,
                          double firstTimestamp) {
    // Builds a file with the older table shape, where each row holds a JSON text column and the
    // uuid "old"; timestamps rise one per row from firstTimestamp (100, 101, ...), so a test can
    // pick out one row by its timestamp.
    SqliteDatabase db(path.string());
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate(
        "CREATE TABLE locations (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, timestamp "
        "DOUBLE, json TEXT, locked BOOLEAN NOT NULL DEFAULT 0)"));
    for (size_t i = 0; i < json.size(); ++i) {
      ASSERT_TRUE(db.executeUpdate("INSERT INTO locations (uuid, timestamp, json) VALUES (?, ?, ?)",
                                   {"old", firstTimestamp + static_cast<double>(i), json[i]}));
    }
  }
};

// Before openDatabase(), every call fails or gives back nothing instead of touching a file: writes
// answer false, reads answer empty, and the count is 0.
TEST_F(DataLocationStoreTest, WithoutADatabaseEverythingAnswersNothing) {
  EXPECT_FALSE(dao().create(record(1)));
  EXPECT_TRUE(dao().all().empty());
  EXPECT_FALSE(dao().first());
  EXPECT_EQ(dao().getCount(), 0);
  EXPECT_FALSE(dao().clear());
  EXPECT_FALSE(dao().unlock());
  EXPECT_FALSE(dao().purge(1));
  EXPECT_FALSE(dao().persist(Dictionary{{"a", 1}}, now(), -1));
}

// Opening an empty folder creates the table with indexes named timestamp and uuid; the single
// UNLOCKED log line shows that the first use unlocks every row once.
TEST_F(DataLocationStoreTest, FirstStartCreatesPrivateSchema) {
  openDatabase();
  EXPECT_EQ(dao().getCount(), 0);
  EXPECT_TRUE(dao().unlock());
  EXPECT_EQ(countLines(LogFlag::Info, "UNLOCKED ALL RECORDS"), 1u);
  std::set<std::string> indexes;
  for (const auto& row : query("SELECT name FROM sqlite_master WHERE type='index'")) {
    indexes.insert(row["name"].get<std::string>());
  }
  EXPECT_TRUE(indexes.count("timestamp"));
  EXPECT_TRUE(indexes.count("uuid"));
  // Masking with 0777 keeps only the permission bits, so the checks are 0600 for the database file
  // and 0700 for its folder.
  struct stat st {};
  ASSERT_EQ(stat((engineFolder() / "gx_location_manager.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(engineFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One fsync per commit, and still durable on a power loss.
TEST_F(DataLocationStoreTest, TheStoreRunsAWriteAheadJournalWithFullSync) {
  // A umask of 022 would normally leave new files at 0644, so the store has to set 0600 on the
  // -wal and -shm files itself; the write makes sure there is a journal to check, and the old
  // umask goes back right after so later tests are not affected.
  const mode_t previous = ::umask(022);
  openDatabase();
  store(1);
  ::umask(previous);
  EXPECT_EQ(query("PRAGMA journal_mode")[0]["journal_mode"], "wal");
  // In SQLite a synchronous value of 2 is FULL.
  EXPECT_EQ(query("PRAGMA synchronous")[0]["synchronous"], 2);
  const auto file = engineFolder() / "gx_location_manager.sqlite";
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat((file.string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

// Each row returned carries the uuid, the raw data as binary, an encrypted flag of false, and a
// decoded location whose uuid matches the row's.
TEST_F(DataLocationStoreTest, StoresJsonAndReadsInConfiguredOrder) {
  openDatabase();
  store(3);
  auto rows = dao().all();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(latitudes(rows), (std::vector<double>{0, 1, 2}));
  EXPECT_TRUE(rows[0].contains("uuid"));
  EXPECT_TRUE(rows[0]["data"].is_binary());
  EXPECT_EQ(rows[0]["encrypted"], false);
  EXPECT_EQ(rows[0]["location"]["uuid"], rows[0]["uuid"]);
  auto stored = query("SELECT timestamp FROM locations ORDER BY id LIMIT 1");
  EXPECT_DOUBLE_EQ(stored[0]["timestamp"].get<double>(), now() - 1);

  // The direction is matched without regard to case; any other text, including one carrying a
  // second statement, falls back to ascending order, and the count of 3 afterwards shows the table
  // is still there.
  const std::pair<const char*, std::vector<double>> orders[] = {
      {"DESC", {2, 1, 0}}, {"desc", {2, 1, 0}},     {"Desc", {2, 1, 0}},
      {"ASC", {0, 1, 2}},  {"sideways", {0, 1, 2}}, {"DESC; DROP TABLE locations", {0, 1, 2}}};
  for (const auto& [direction, expected] : orders) {
    configure(Dictionary{{"locationsOrderDirection", direction}});
    EXPECT_EQ(latitudes(dao().all()), expected) << direction;
  }
  EXPECT_EQ(dao().getCount(), 3);
}

// A file in the older shape, with a json text column, is upgraded when the store opens: every
// row's JSON moves into the binary column and its text is emptied, and each row logs one MIGRATE
// line.
TEST_F(DataLocationStoreTest, OlderTableShapeIsMigrated) {
  std::filesystem::create_directories(engineFolder());
  {
    SqliteDatabase db((engineFolder() / "gx_location_manager.sqlite").string());
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate(
        "CREATE TABLE locations (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, timestamp "
        "DOUBLE, json TEXT, locked BOOLEAN NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(
        db.executeUpdate("INSERT INTO locations (uuid, timestamp, json, locked) VALUES "
                         "('u1', 1, '{\"n\":1}', 1), ('u2', 2, '{\"n\":2}', 0)"));
  }
  openDatabase();
  auto rows = dao().all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["location"], (Dictionary{{"n", 1}}));
  EXPECT_EQ(rows[1]["uuid"], "u2");
  // No row may still hold JSON text once the migration is done.
  EXPECT_EQ(query("SELECT json FROM locations WHERE json != ''").size(), 0u);
  EXPECT_EQ(countLines(LogFlag::Info, "MIGRATE u1 JSON -> BLOB success"), 1u);
  EXPECT_TRUE(lockedIds().empty());  // a new process unlocks everything
}

// Old files in the caches and documents folders are imported caches first, in id order within each
// file; every imported row gets the uuid UNKNOWN but keeps its timestamp (200 for the documents
// row), and then the files and their journals are removed.
TEST_F(DataLocationStoreTest, LegacyFilesAreImportedThenDeleted) {
  auto caches = platform::Paths::shared().cachesDirectory() / "locations.db";
  auto documents = platform::Paths::shared().documentsDirectory() / "locations.db";
  writeLegacy(caches, {"{\"from\":\"caches\"}", "{\"from\":\"caches2\"}"}, 100);
  writeLegacy(documents, {"{\"from\":\"documents\"}"}, 200);
  // Empty journals of the older file: harmless to read past, but nothing may
  // stay behind once the file is gone.
  for (const auto& companion : SqliteDatabase::companionFiles(caches.string())) {
    std::ofstream(companion).close();
  }
  openDatabase();
  // The migration flag is set once the open has imported rows; by the end of the test, after the
  // rows have been read, it is no longer set.
  EXPECT_TRUE(DatabaseQueue::sharedInstance().hasMigratedLocations());
  auto rows = dao().all();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["location"]["from"], "caches");
  EXPECT_EQ(rows[1]["location"]["from"], "caches2");
  EXPECT_EQ(rows[2]["location"]["from"], "documents");
  for (const auto& row : rows) {
    EXPECT_EQ(row["uuid"], "UNKNOWN");
  }
  EXPECT_EQ(query("SELECT timestamp FROM locations ORDER BY id")[2]["timestamp"], 200.0);
  EXPECT_FALSE(std::filesystem::exists(caches));
  EXPECT_FALSE(std::filesystem::exists(documents));
  for (const auto& companion : SqliteDatabase::companionFiles(caches.string())) {
    EXPECT_FALSE(std::filesystem::exists(companion)) << companion;
  }
  EXPECT_FALSE(DatabaseQueue::sharedInstance().hasMigratedLocations());
}

// The import runs as one transaction. A trigger refuses the second old row (timestamp 100 + 1), so
// the first row is rolled back too, the count stays 0 and the old file is kept; once the trigger
// is dropped, the next launch imports both rows and deletes the file.
TEST_F(DataLocationStoreTest, FailedImportKeepsTheLegacyFilesForTheNextStart) {
  auto caches = platform::Paths::shared().cachesDirectory() / "locations.db";
  writeLegacy(caches, {"{\"n\":1}", "{\"n\":2}"}, 100);
  std::filesystem::create_directories(engineFolder());
  {
    SqliteDatabase db((engineFolder() / "gx_location_manager.sqlite").string());
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate(
        "CREATE TABLE locations (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, timestamp "
        "DOUBLE, data BLOB, encrypted BOOLEAN NOT NULL DEFAULT 0, locked BOOLEAN NOT NULL DEFAULT "
        "0)"));
    ASSERT_TRUE(db.executeUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON locations WHEN NEW.timestamp = 101 BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END"));
  }
  openDatabase();
  EXPECT_EQ(dao().getCount(), 0);  // rolled back whole
  EXPECT_TRUE(std::filesystem::exists(caches));
  EXPECT_EQ(countLines(LogFlag::Error, "Error migrating record"), 1u);

  sql("DROP TRIGGER refuse");
  relaunch();
  EXPECT_EQ(dao().getCount(), 2);
  EXPECT_FALSE(std::filesystem::exists(caches));
}

// A file at an old path that cannot be read as a database stays where it is; only the caches file,
// which was imported, is removed.
TEST_F(DataLocationStoreTest, OnlyLegacyFilesThatWereReadAreDeleted) {
  auto caches = platform::Paths::shared().cachesDirectory() / "locations.db";
  auto documents = platform::Paths::shared().documentsDirectory() / "locations.db";
  writeLegacy(caches, {"{\"n\":1}"}, 100);
  {
    std::ofstream out(documents, std::ios::binary);
    out << "this is not a database, and it is not ours to delete";
  }
  openDatabase();
  EXPECT_EQ(dao().getCount(), 1);
  EXPECT_FALSE(std::filesystem::exists(caches));
  EXPECT_TRUE(std::filesystem::exists(documents));
}

// allWithLocking(n) locks and returns up to n unlocked rows in the configured order, and a limit
// of 0 or -1 takes every unlocked row. first() returns the first unlocked row and locks it, so the
// locked count goes from 2 to 3. Once every row is locked, both readers return nothing, and a
// relaunch unlocks all rows again.
TEST_F(DataLocationStoreTest, LockingProtocolAndRestart) {
  openDatabase();
  EXPECT_TRUE(dao().allWithLocking(5).empty());
  store(5);
  auto batch = dao().allWithLocking(2);
  EXPECT_EQ(latitudes(batch), (std::vector<double>{0, 1}));
  EXPECT_EQ(lockedIds().size(), 2u);
  EXPECT_EQ(countLines(LogFlag::Info, "LOCKED 2 RECORDS"), 1u);
  // Locked rows stay visible to reads and counts, invisible to lockers.
  EXPECT_EQ(dao().all().size(), 5u);
  EXPECT_EQ(dao().getCount(), 5);
  auto single = dao().first();
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)["location"]["coords"]["latitude"], 2);
  EXPECT_EQ(lockedIds().size(), 3u);
  EXPECT_TRUE(dao().unlockAll(batch));
  EXPECT_TRUE(dao().destroy((*single)["id"].get<int64_t>()));
  EXPECT_EQ(latitudes(dao().allWithLocking(0)), (std::vector<double>{0, 1, 3, 4}));
  EXPECT_TRUE(dao().allWithLocking(-1).empty());
  EXPECT_FALSE(dao().first());

  relaunch();
  EXPECT_EQ(dao().getCount(), 4);  // first use in the new process
  EXPECT_TRUE(lockedIds().empty());
  auto again = dao().allWithLocking(-1);
  EXPECT_EQ(again.size(), 4u);
  EXPECT_TRUE(dao().destroyAll(again));
  EXPECT_EQ(dao().getCount(), 0);
  // An empty list is a valid argument to destroyAll and unlockAll, and both succeed.
  EXPECT_TRUE(dao().destroyAll({}));
  EXPECT_TRUE(dao().unlockAll({}));
}

// A batch upload's step after a 2xx: the delivered rows go and the next
// batch is locked, in either order of the store, past rows that another
// locker holds in between (they stay locked and out of the batch) and past
// an undecodable row (deleted and left out).
TEST_F(DataLocationStoreTest, DeliveredBatchGoesAndTheNextIsLocked) {
  // Per order: the latitudes of the next batch and of the row that no longer
  // reads; latitude i is the row with the i-th lowest id.
  const std::vector<std::tuple<std::string, std::vector<double>, int>> cases = {
      {"ASC", {2, 4}, 5}, {"DESC", {4, 2}, 1}};
  openDatabase();
  // Trace for ASC: latitudes 0..6 sit at ids low..low+6, and rows 0 and 1 are delivered. The call
  // deletes them and locks the next two free rows, 2 and 4, because 3 is held by another locker.
  // The next call deletes 2 and 4, drops the corrupt row 5 and locks 6. DESC runs the same way
  // from the other end: 4 and 2, then the corrupt row 1 is dropped and 0 is locked.
  for (const auto& [direction, expected, bad] : cases) {
    configure(Dictionary{{"locationsOrderDirection", direction}});
    // Ids keep rising after a clear, so `low` is read again for each direction and never taken as
    // 1.
    ASSERT_TRUE(dao().clear());
    store(7);
    std::vector<LocationDAO::Row> delivered = dao().allWithLocking(2, false);
    ASSERT_EQ(delivered.size(), 2u);
    const int64_t low = query("SELECT min(id) AS low FROM locations").front()["low"].get<int64_t>();
    // The middle row is held by another locker.
    sql("UPDATE locations SET locked=1 WHERE id=?", {low + 3});
    // Two bytes that do not parse as JSON, put at the row the case names as unreadable.
    sql("UPDATE locations SET data=? WHERE id=?", {platform::SqliteBytes{'{', 'x'}, low + bad});
    std::vector<LocationDAO::Row> next = dao().destroyAllAndLockNext(delivered, 2, true);
    EXPECT_EQ(latitudes(next), expected) << direction;
    EXPECT_EQ(dao().getCount(), 5) << direction;
    EXPECT_EQ(lockedIds(), (std::vector<int64_t>{low + 2, low + 3, low + 4})) << direction;
    // The next step meets the unreadable row: deleted and left out.
    std::vector<LocationDAO::Row> rest = dao().destroyAllAndLockNext(next, 2, false);
    EXPECT_EQ(rest.size(), 1u) << direction;
    EXPECT_EQ(dao().getCount(), 2) << direction;
    EXPECT_TRUE(dao().destroyAllAndLockNext(rest, 2, false).empty()) << direction;
    EXPECT_EQ(lockedIds(), (std::vector<int64_t>{low + 3})) << direction;
  }
  // One JSON error for each direction: the corrupt row is logged once, when it is deleted.
  EXPECT_EQ(countLines(LogFlag::Error, "JSON ERROR!"), 2u);
}

// 400 rows are shared by four threads, two locking batches of 7 and two taking one row at a time
// with first(), each looping until nothing is left. After sorting, a total of exactly 400 with no
// equal neighbours proves every row was handed out once and only once.
TEST_F(DataLocationStoreTest, ConcurrentLockersNeverShareARow) {
  openDatabase();
  ASSERT_EQ(dao().getCount(), 0);  // first use creates the table
  // One transaction for all 400 inserts; the data is an empty JSON object, so no row is dropped as
  // undecodable.
  sql("BEGIN");
  for (int i = 0; i < 400; ++i) {
    sql("INSERT INTO locations (uuid, timestamp, data) VALUES (?, ?, ?)",
        {fmt::format("u{}", i), now(), platform::SqliteBytes{'{', '}'}});
  }
  sql("COMMIT");
  std::mutex mutex;
  std::vector<int64_t> taken;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (true) {
        std::vector<LocationDAO::Row> rows;
        if (t % 2 == 0) {
          rows = LocationDAO::sharedInstance().allWithLocking(7);
        } else if (auto row = LocationDAO::sharedInstance().first()) {
          rows.push_back(*row);
        }
        if (rows.empty()) {
          return;
        }
        std::lock_guard lock(mutex);
        for (const auto& row : rows) {
          taken.push_back(row["id"].get<int64_t>());
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken.size(), 400u);
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
}

// A limit of 0 lets create() succeed while keeping nothing, and -1 means no limit. shrink(10) with
// 8 rows does nothing, and shrink(5) drops the three oldest, leaving 3..7.
TEST_F(DataLocationStoreTest, TrimByCount) {
  openDatabase();
  configure(Dictionary{{"maxRecordsToPersist", 0}});
  EXPECT_TRUE(dao().create(record(1)));
  EXPECT_EQ(dao().getCount(), 0);

  configure(Dictionary{{"maxRecordsToPersist", -1}});
  store(8);
  EXPECT_EQ(dao().getCount(), 8);
  EXPECT_TRUE(dao().shrink(10));
  EXPECT_EQ(dao().getCount(), 8);
  EXPECT_TRUE(dao().shrink(5));
  EXPECT_EQ(latitudes(dao().all()), (std::vector<double>{3, 4, 5, 6, 7}));
  EXPECT_EQ(countLines(LogFlag::Info, "maxRecordsToPersist: 5"), 1u);

  // The count stays right across every other way rows come and go.
  configure(Dictionary{{"maxRecordsToPersist", 4}});
  // Deleting the oldest row directly leaves 4..7, and the store's count of 4 matches. Then
  // persist() leads to 5, 6, 7 and the new row, the uuid delete leaves 5, 6, 7, and the creates of
  // 20 and 21 push out 5, leaving 6, 7, 20, 21. After clear(), six creates under a limit of 4 keep
  // 2..5.
  sql("DELETE FROM locations WHERE id = (SELECT min(id) FROM locations)");  // behind its back
  EXPECT_EQ(dao().getCount(), 4);
  ASSERT_TRUE(dao().persist(Dictionary{{"n", 1}}, now(), 4));
  EXPECT_TRUE(dao().destroyByUuid(dao().all().back()["uuid"].get<std::string>()));
  ASSERT_TRUE(dao().create(record(20)));
  ASSERT_TRUE(dao().create(record(21)));
  EXPECT_EQ(latitudes(dao().all()), (std::vector<double>{6, 7, 20, 21}));
  EXPECT_TRUE(dao().clear());
  store(6);
  EXPECT_EQ(latitudes(dao().all()), (std::vector<double>{2, 3, 4, 5}));
}

TEST_F(DataLocationStoreTest, PurgeOnTheVirtualClock) {
  openDatabase();
  // Each row's latitude equals its age in seconds, so the rows left behind can be told apart.
  const double ages[] = {3 * 86400 + 5, 2 * 86400 - 5, 86400 + 1, 0.4, 0};
  for (double age : ages) {
    ASSERT_TRUE(dao().create(record(age, age)));
  }
  // With -1 nothing is purged. With 3 days only the row aged 3 days + 5 s goes, and the purge time
  // becomes now().
  EXPECT_TRUE(dao().purge(-1));
  EXPECT_EQ(dao().getCount(), 5);
  EXPECT_TRUE(dao().purge(3));
  EXPECT_EQ(dao().getCount(), 4);
  EXPECT_EQ(dao().queueLastPurgedAt(), now());
  advance(10);
  EXPECT_TRUE(dao().purge(5));  // nothing stale: no delete, time kept
  EXPECT_EQ(dao().queueLastPurgedAt(), now() - 10);
  // Ten seconds later, ages 2 days - 5 s + 10 and 1 day + 1 s + 10 are both past one day, so two
  // rows go and the ones aged 10.4 s and 10 s are left.
  EXPECT_TRUE(dao().purge(1));
  EXPECT_EQ(dao().getCount(), 2);
  // 0 days: every fix before the current second, locked rows included.
  dao().allWithLocking(-1);
  EXPECT_TRUE(dao().purge(0));
  EXPECT_EQ(dao().getCount(), 0);
  EXPECT_EQ(countLines(LogFlag::Info, "stale records older than 0 days"), 1u);
}

// A removal observer gets the uuids each deletion took and a reason; calls that are not given a
// reason report Undelivered.
TEST_F(DataLocationStoreTest, EveryDeletionIsReportedWithItsRowsAndWhy) {
  openDatabase();
  struct Report {
    std::vector<std::string> uuids;
    LocationDAO::Removal why;
  };
  std::vector<Report> reports;
  dao().setRemovalObserver([&](const std::vector<std::string>& uuids, LocationDAO::Removal why) {
    reports.push_back({uuids, why});
  });
  // The store outlives the test; the observer goes with it, however it ends.
  struct Unobserved {
    ~Unobserved() { LocationDAO::sharedInstance().setRemovalObserver(nullptr); }
  } unobserved;
  auto uuids = [&] {
    std::vector<std::string> out;
    for (const auto& row : dao().all()) {
      out.push_back(row["uuid"].get<std::string>());
    }
    return out;
  };
  using Removal = LocationDAO::Removal;
  store(6);
  std::vector<std::string> stored = uuids();
  // An upload's 2xx takes its rows, and nothing else does.
  std::vector<LocationDAO::Row> posted = dao().allWithLocking(2);
  EXPECT_TRUE(dao().destroyAll(posted, Removal::Delivered));
  auto single = dao().first();
  ASSERT_TRUE(single);
  EXPECT_TRUE(dao().destroy((*single)["id"].get<int64_t>(), Removal::Delivered));
  EXPECT_TRUE(dao().destroyByUuid(stored[3]));
  EXPECT_TRUE(dao().shrink(1));
  EXPECT_TRUE(dao().clear());
  // Deletions that take nothing are not reported.
  EXPECT_TRUE(dao().clear());
  EXPECT_TRUE(dao().destroyByUuid("none"));
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].uuids, (std::vector<std::string>{stored[0], stored[1]}));
  EXPECT_EQ(reports[0].why, Removal::Delivered);
  EXPECT_EQ(reports[1].uuids, (std::vector<std::string>{stored[2]}));
  EXPECT_EQ(reports[1].why, Removal::Delivered);
  EXPECT_EQ(reports[2].uuids, (std::vector<std::string>{stored[3]}));
  EXPECT_EQ(reports[3].uuids, (std::vector<std::string>{stored[4]}));
  EXPECT_EQ(reports[4].uuids, (std::vector<std::string>{stored[5]}));
  for (size_t i = 2; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].why, Removal::Undelivered) << i;
  }
  // The age limit and an undecodable row, undelivered too.
  reports.clear();
  // A row three days old is taken by purge(1), and first() deletes the undecodable row it meets;
  // both are reported.
  ASSERT_TRUE(dao().create(record(1, 3 * 86400)));
  std::string old = uuids().front();
  EXPECT_TRUE(dao().purge(1));
  sql("INSERT INTO locations (uuid, timestamp, data) VALUES ('bad', 1, ?)",
      {platform::SqliteBytes{'{', 'x'}});
  EXPECT_FALSE(dao().first());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].uuids, (std::vector<std::string>{old}));
  EXPECT_EQ(reports[1].uuids, (std::vector<std::string>{"bad"}));
  EXPECT_EQ(reports[1].why, Removal::Undelivered);
}

// Only rows strictly older than the cutoff go: one taken exactly a day
// before stays at a purge of one day.
TEST_F(DataLocationStoreTest, PurgeKeepsARowExactlyAtTheCutoff) {
  openDatabase();
  // now() must be a whole second so that the ages below are exact: 86400.001 s is older than one
  // day and goes, while 86400 s and 86399.999 s stay.
  ASSERT_EQ(now(), std::floor(now()));
  ASSERT_TRUE(dao().create(record(1, 86400.001)));
  ASSERT_TRUE(dao().create(record(2, 86400)));
  ASSERT_TRUE(dao().create(record(3, 86399.999)));
  EXPECT_TRUE(dao().purge(1));
  EXPECT_EQ(latitudes(dao().all()), (std::vector<double>{2, 3}));
}

// Reading deletes undecodable rows, logging a NULL blob and a broken blob under different
// messages, and the count drops with them to the two good rows.
TEST_F(DataLocationStoreTest, UndecodableRowsAreDeletedAndSkipped) {
  openDatabase();
  store(1);
  sql("INSERT INTO locations (uuid, timestamp, data) VALUES ('null', 1, NULL)");
  sql("INSERT INTO locations (uuid, timestamp, data) VALUES ('bad', 1, ?)",
      {platform::SqliteBytes{'{', 'x'}});
  store(1);
  auto rows = dao().all();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(dao().getCount(), 2);
  EXPECT_EQ(countLines(LogFlag::Error, "nil data provided"), 1u);
  EXPECT_EQ(countLines(LogFlag::Error, "JSON ERROR!"), 1u);

  // `first` walks past undecodable rows to the next good one.
  dao().clear();
  sql("INSERT INTO locations (uuid, timestamp, data) VALUES ('null', 1, NULL)");
  sql("INSERT INTO locations (uuid, timestamp, data) VALUES ('bad', 1, ?)",
      {platform::SqliteBytes{'[', '['}});
  store(1);
  auto row = dao().first();
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["location"]["coords"]["latitude"], 0);
  EXPECT_EQ(dao().getCount(), 1);
  EXPECT_EQ(countLines(LogFlag::Error, "Failed to decode JSON"), 2u);
  // With the only good row locked, first() deletes the new NULL row and returns nothing, and the
  // count stays at 1.
  sql("INSERT INTO locations (uuid, timestamp, data) VALUES ('null', 1, NULL)");
  EXPECT_FALSE(dao().first());
  EXPECT_EQ(dao().getCount(), 1);
}

// When the before-insert block returns nullopt, create() fails with no message; a dictionary it
// returns is stored as the location instead; a string that is not valid UTF-8 fails with a
// message.
TEST_F(DataLocationStoreTest, BeforeInsertBlockAndTemplateFailures) {
  openDatabase();
  dao().setBeforeInsertBlock([](const GXLocation&) { return std::nullopt; });
  platform::Error error;
  EXPECT_FALSE(dao().create(record(1), &error));
  EXPECT_TRUE(error.message.empty());
  dao().setBeforeInsertBlock([](const GXLocation& l) {
    return Dictionary{{"mine", l.latitude()}};
  });
  EXPECT_TRUE(dao().create(record(7)));
  EXPECT_EQ(dao().all()[0]["location"], (Dictionary{{"mine", 7}}));
  dao().setBeforeInsertBlock([](const GXLocation&) {
    return Dictionary{{"bad", std::string("\xFF")}};
  });
  EXPECT_FALSE(dao().create(record(1), &error));
  EXPECT_FALSE(error.message.empty());
  dao().setBeforeInsertBlock(nullptr);

  // A template with a placeholder it cannot fill fails with code 3840 and adds nothing, so the one
  // row from the block stays.
  configure(Dictionary{{"locationTemplate", "{\"a\": <%= nope %>}"}});
  error = {};
  EXPECT_FALSE(dao().create(record(1), &error));
  EXPECT_EQ(error.code, 3840);
  EXPECT_EQ(dao().getCount(), 1);
}

// JSON cannot hold NaN or infinity; the writer would store them as null, so
// the value the caller gave would be lost while the store answered success.
TEST_F(DataLocationStoreTest, NonFiniteNumbersAreNotStoredAsNull) {
  openDatabase();
  // Both values are refused whether they are nested in a dictionary from the block or sit in an
  // array given to persist(), and nothing is stored.
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity()};
  for (double value : values) {
    dao().setBeforeInsertBlock([value](const GXLocation&) {
      return Dictionary{{"nested", Dictionary{{"x", value}}}};
    });
    platform::Error error;
    EXPECT_FALSE(dao().create(record(1), &error)) << value;
    EXPECT_FALSE(error.message.empty()) << value;
    dao().setBeforeInsertBlock(nullptr);
    EXPECT_FALSE(dao().persist(Dictionary{{"x", Dictionary::array({1, value})}}, now(), -1))
        << value;
  }
  EXPECT_EQ(dao().getCount(), 0);
}

// Dictionaries from the script nested beyond the bound are refused before
// they are copied or written, both of which recurse once per level.
TEST_F(DataLocationStoreTest, DictionariesNestedBeyondTheBoundAreRefused) {
  openDatabase();
  for (size_t levels : {100u, 101u, 100000u}) {
    SCOPED_TRACE(levels);
    // Depth equals `levels`: the outer object plus levels - 1 brackets, so 100 fits and 101 is one
    // too many. Only the two writes at 100 levels are stored.
    const std::string text =
        R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    const bool fits = levels <= 100;
    EXPECT_EQ(dao().persist(Dictionary::parse(text), now(), -1).has_value(), fits);
    dao().setBeforeInsertBlock([&text](const GXLocation&) { return Dictionary::parse(text); });
    platform::Error error;
    EXPECT_EQ(dao().create(record(1), &error), fits);
    EXPECT_EQ(error.message, fits ? "" : "nested deeper than 100 levels");
    dao().setBeforeInsertBlock(nullptr);
  }
  EXPECT_EQ(dao().getCount(), 2);
}

// persist() ignores the uuid it is given and writes a new valid one into both the row and the
// location, storing the timestamp as given. A limit of 1 leaves a single row, deleting a missing
// uuid still succeeds, and text that is not valid UTF-8 is refused.
TEST_F(DataLocationStoreTest, PersistGivesAFreshUuid) {
  openDatabase();
  auto uuid = dao().persist(Dictionary{{"uuid", "given"}, {"n", 1}}, 1234.5, -1);
  ASSERT_TRUE(uuid);
  EXPECT_TRUE(platform::Uuid::isValid(*uuid));
  auto rows = dao().all();
  EXPECT_EQ(rows[0]["uuid"], *uuid);
  EXPECT_EQ(rows[0]["location"]["uuid"], *uuid);
  EXPECT_EQ(query("SELECT timestamp FROM locations")[0]["timestamp"], 1234.5);
  ASSERT_TRUE(dao().persist(Dictionary{{"n", 2}}, 1, 1));
  EXPECT_EQ(dao().getCount(), 1);
  EXPECT_TRUE(dao().destroyByUuid("not there"));
  EXPECT_FALSE(dao().persist(Dictionary{{"bad", std::string("\xFF")}}, 1, -1));
}

}  // namespace
}  // namespace gx
